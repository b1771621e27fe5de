// Validated name-to-object tables: a dict that checks keys and values on item assignment,
// with a decorator that registers a class or function where it is defined.
#include "kivo/class_builder.hpp"

namespace {

// Builds two dict subclasses in which item assignment runs optional validators on the key and the
// value before storing. Decorator registration takes the same route: add_item returns a function
// bound to the registry and key, and that function assigns through __setitem__. The string-keyed
// class adds nothing but a ready-made key validator, passed to its parent's __init__. The class
// handles and function factories are process-wide and filled in by the module init, which has to
// finish before an instance is built.
nb::handle Registry, RegistryWithStrKeys;
kivo::FunctionFactory *make_add_item = nullptr;
kivo::FunctionFactory *make_str_key_validator = nullptr;

// The validators are stored as instance attributes, where __setitem__ looks them up on every
// assignment, so replacing one later affects the next assignment. The dict itself starts empty.
nb::object registry_init(nb::handle self, nb::handle key_validator, nb::handle value_validator) {
    nb::setattr(self, "_key_validator", key_validator);
    nb::setattr(self, "_value_validator", value_validator);
    nb::handle((PyObject *)&PyDict_Type).attr("__init__")(self);
    return nb::none();
}

// Both checks run before the write, so a refused key or value leaves the table as it was. A
// validator of None skips its check, and a key already present is overwritten.
nb::object registry_setitem(nb::handle self, nb::handle key, nb::handle value) {
    nb::object key_validator = nb::getattr(self, "_key_validator");
    if (!key_validator.is_none() && !kivo::truthy(key_validator(key)))
        kivo::raise(PyExc_ValueError, "Validation of key is failed.");
    nb::object value_validator = nb::getattr(self, "_value_validator");
    if (!value_validator.is_none() && !kivo::truthy(value_validator(value)))
        kivo::raise(PyExc_ValueError, "Validation of value is failed.");
    // Writes straight into the dict storage. PyObject_SetItem would dispatch to this very
    // __setitem__ and recurse without end.
    if (PyDict_SetItem(self.ptr(), key.ptr(), value.ptr())) kivo::raise_current();
    return nb::none();
}

// Nothing is registered yet: the pair is captured here, and add_item_apply receives it ahead of
// the decorated item.
nb::object registry_add_item(nb::handle self, nb::handle key) { return (*make_add_item)({self, key}); }

nb::object add_item_apply(nb::handle registry, nb::handle key, nb::handle item) {
    // Goes through the type's __setitem__, so the validators see decorated items too;
    // PyDict_SetItem would bypass them.
    if (PyObject_SetItem(registry.ptr(), key.ptr(), item.ptr())) kivo::raise_current();
    // Handing the item back keeps the decorated name bound to the class or function itself.
    return nb::borrow(item);
}

nb::object str_registry_init(nb::handle self, nb::handle value_validator) {
    nb::object key_validator = (*make_str_key_validator)({});
    // The lookup starts after RegistryWithStrKeys in the method resolution order, so this reaches
    // Registry's __init__ and not this function again.
    kivo::super_(RegistryWithStrKeys, self).attr("__init__")("key_validator"_a = key_validator,
                                                             "value_validator"_a = value_validator);
    return nb::none();
}

// Instances of str subclasses pass as well.
nb::object is_str(nb::handle key) { return nb::bool_(PyUnicode_Check(key.ptr())); }

}  // namespace

NB_MODULE(registry, m) {
    nb::list validator_args;
    validator_args.append(kivo::typing().attr("Any"));
    m.attr("TRegistryValidator") =
        kivo::typing().attr("Callable")[nb::make_tuple(validator_args, nb::handle((PyObject *)&PyBool_Type))];

    Registry = kivo::PyClass(m, "Registry", {nb::handle((PyObject *)&PyDict_Type)})
                   .doc("Implement registry pattern logic with specified validators for key/value.")
                   .method("__init__", registry_init,
                           "(key_validator: Optional[TRegistryValidator] = None, "
                           "value_validator: Optional[TRegistryValidator] = None) -> None",
                           "Args:\n"
                           "    key_validator: Validator for registry keys (None by default).\n"
                           "    value_validator: Validator for registry values (None by default).")
                   .method("add_item", registry_add_item, "(key: Any) -> Callable[..., Any]",
                           "Decorator for adding data to a registry.\n\n"
                           "Args:\n    key: Key of new item.\n\nReturns:\n    Decorator function.")
                   .method("__setitem__", registry_setitem, "(key: Any, value: Any) -> None")
                   .finish()
                   .release();

    // Registry has to exist by now, since it is the base class.
    RegistryWithStrKeys = kivo::PyClass(m, "RegistryWithStrKeys", {Registry})
                              .doc("Registry with str keys.")
                              .method("__init__", str_registry_init,
                                      "(value_validator: Optional[TRegistryValidator] = None) -> None",
                                      "Args:\n    value_validator: Validator for registry values (None by default).")
                              .finish()
                              .release();

    nb::object apply = kivo::cpp_function(add_item_apply, "add_item");
    // The 2 matches the two values captured in registry_add_item; the item given to the decorator
    // becomes the third argument of add_item_apply.
    make_add_item = new kivo::FunctionFactory(m, "add_item", "(item: Any) -> Any", apply, 2,
                                              "Registry.add_item.<locals>.add_item");
    nb::object str_check = kivo::cpp_function(is_str, "key_validator");
    // Captures nothing, hence the 0 and the empty list in str_registry_init.
    make_str_key_validator = new kivo::FunctionFactory(m, "key_validator", "(key: Any) -> bool", str_check, 0,
                                                       "RegistryWithStrKeys.__init__.<locals>.key_validator");

    kivo::set_all(m, {"TRegistryValidator", "Registry", "RegistryWithStrKeys"});
}
