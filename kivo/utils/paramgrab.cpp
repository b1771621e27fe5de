// Reading one argument of a recorded call, by position first, then by keyword, then a default.
#include "kivo/class_builder.hpp"

namespace {

// Looks an argument up in the recorded positionals, then in the keywords, and falls back to the
// default. `arg_key` is checked first, so a bad key type is refused even when the position alone
// would answer.
nb::object get_argument(nb::handle arg_pos, nb::handle arg_key, nb::handle args, nb::handle kwargs,
                        nb::handle default_value) {
    kivo::check_str_or_none(arg_key, "arg_key");
    Py_ssize_t n = PyObject_Length(args.ptr());
    if (n < 0) kivo::raise_current();
    // With two positionals `last` is 1: positions 0 and 1 are read from `args`, position 2 moves
    // on to the keywords.
    nb::object last = nb::int_(n - 1);
    int reaches = PyObject_RichCompareBool(last.ptr(), arg_pos.ptr(), Py_GE);
    if (reaches < 0) kivo::raise_current();
    if (reaches) return args[arg_pos];
    if (!kwargs.is_none()) {
        int has = PySequence_Contains(kwargs.ptr(), arg_key.ptr());
        if (has < 0) kivo::raise_current();
        // Presence decides, not the value, so a keyword passed as None wins over the default.
        if (has) return kwargs[arg_key];
    }
    return nb::borrow(default_value);
}

}  // namespace

NB_MODULE(paramgrab, m) {
    kivo::def(m, "get_argument", get_argument,
              "(arg_pos: int, arg_key: str, args: Tuple[Any, ...], kwargs: Optional[Dict[str, Any]] = None, "
              "default_value: Any = None) -> Any",
              "Return the value of a call's argument: the positional argument at `arg_pos` when the call\n"
              "passed that many, else the keyword argument `arg_key`, else `default_value`.");
}
