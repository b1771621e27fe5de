// Checks on search spaces shared by the pretraining helpers.
#include "kivo/class_builder.hpp"

namespace {

nb::object check_even_blocks(nb::handle search_space) {
    // Lengths are gathered before any comparison so that the error can show the whole list.
    nb::list lengths;
    for (nb::handle block : kivo::as_list(search_space.attr("search_blocks")))
        lengths.append(nb::int_(kivo::length(block)));
    Py_ssize_t count = PyList_GET_SIZE(lengths.ptr());
    // Every block is compared with block 0: lengths 4, 4, 4 pass, while 4, 3, 4 raise at index 1
    // with [4, 3, 4] in the message. With no block or a single one the loop does not run and the
    // check passes.
    for (Py_ssize_t i = 1; i < count; ++i) {
        int equal = PyObject_RichCompareBool(kivo::seq_item(lengths, i).ptr(), kivo::seq_item(lengths, 0).ptr(), Py_EQ);
        if (equal < 0) kivo::raise_current();
        if (!equal)
            kivo::raise(PyExc_ValueError, "Search space blocks must all have the same number of operations, got: %R",
                        lengths.ptr());
    }
    return nb::none();
}

}  // namespace

NB_MODULE(utils, m) {
    m.attr("nn") = kivo::nn();
    m.doc() = "Checks on search spaces.";
    kivo::def(m, "check_search_space_is_with_even_blocks", check_even_blocks, "(search_space: nn.Module) -> None",
              "Raises ValueError naming the block lengths unless every search block has one length.");
    kivo::set_all(m, {"check_search_space_is_with_even_blocks"});
}
