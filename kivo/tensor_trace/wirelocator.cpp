// Resolving a tensor's dotted link in a model to the tensor, its module's name and its module.
#include "kivo/class_builder.hpp"

namespace {

// Plain handles filled in once by the module init below, which must run before the functions here.
// They hold references that are not given back, because an owning global would drop its reference
// at static destruction, possibly after the interpreter has shut down.
nb::handle Tensor, get_submodule;

// A checked link, with None refused as the split that would follow fails on it.
void check_link(nb::handle link_to_tensor, const char *split_method) {
    kivo::check_str_or_none(link_to_tensor, "link_to_tensor");
    if (link_to_tensor.is_none())
        kivo::raise(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", split_method);
}

// With -1 as `max_split` there is no limit. With 1 and `from_right`, only the last dot splits, so
// "a.b.c" becomes ["a.b", "c"].
nb::list split_link(nb::handle link, Py_ssize_t max_split, bool from_right) {
    nb::str dot(".");
    PyObject *parts = from_right ? PyUnicode_RSplit(link.ptr(), dot.ptr(), max_split)
                                 : PyUnicode_Split(link.ptr(), dot.ptr(), max_split);
    if (!parts) kivo::raise_current();
    return nb::steal<nb::list>(parts);
}

nb::object get_tensor_by_link_in_model(nb::handle model, nb::handle link_to_tensor) {
    check_link(link_to_tensor, "split");
    nb::object current = nb::borrow(model);
    // Each part is read from the object the previous one gave, starting at the model. Numbered
    // parts such as "0" work too, since nn.Module's attribute lookup finds children registered
    // under such names. A wrong part raises AttributeError here, before the type check.
    for (nb::handle part : split_link(link_to_tensor, -1, false)) current = nb::getattr(current, part);
    if (!kivo::is_instance(current, Tensor)) {
        nb::str type_text(current.type());
        kivo::raise(PyExc_RuntimeError, "Expected tensor type, but got %U", type_text.ptr());
    }
    return current;
}

// Expects a link that has passed `check_link`. "block.0.weight" gives "block.0"; "weight" has no
// dot, so the split returns one part and the result is the empty string.
nb::object parent_module_name(nb::handle link_to_tensor) {
    nb::list parts = split_link(link_to_tensor, 1, true);
    return parts.size() == 1 ? nb::object(nb::str("")) : nb::object(parts[0]);
}

nb::object get_parent_module_name_by_link_to_tensor(nb::handle link_to_tensor) {
    check_link(link_to_tensor, "rsplit");
    return parent_module_name(link_to_tensor);
}

nb::object get_parent_module_by_link_to_tensor(nb::handle model, nb::handle link_to_tensor) {
    check_link(link_to_tensor, "rsplit");
    // The last part of the link is cut off and not looked up, so a misspelt tensor name still
    // returns the parent module.
    return get_submodule(model, parent_module_name(link_to_tensor));
}

}  // namespace

NB_MODULE(wirelocator, m) {
    m.attr("torch") = kivo::torch();
    // `release` hands the reference to the plain global handle, which keeps the type alive for
    // later calls.
    Tensor = nb::object(kivo::torch().attr("Tensor")).release();
    nb::object submodule_fn = kivo::import_cached("kivo.utils.common").attr("get_submodule");
    m.attr("get_submodule") = submodule_fn;
    get_submodule = submodule_fn.release();

    kivo::def(m, "get_tensor_by_link_in_model", get_tensor_by_link_in_model,
              "(model: torch.nn.Module, link_to_tensor: str) -> torch.Tensor",
              "Return the tensor that the dotted link `link_to_tensor` names in `model`; RuntimeError when\n"
              "the link ends at anything but a tensor.");
    kivo::def(m, "get_parent_module_name_by_link_to_tensor", get_parent_module_name_by_link_to_tensor,
              "(link_to_tensor: str) -> str",
              "Return the name of the module that holds the linked tensor: the link without its last part;\n"
              "the empty string (the model itself) for a link without a \".\".");
    kivo::def(m, "get_parent_module_by_link_to_tensor", get_parent_module_by_link_to_tensor,
              "(model: torch.nn.Module, link_to_tensor: str) -> torch.nn.Module",
              "Return the module of `model` that holds the linked tensor (the tensor itself is not read).");

    kivo::set_all(m, {"get_tensor_by_link_in_model", "get_parent_module_name_by_link_to_tensor",
                             "get_parent_module_by_link_to_tensor"});
}
