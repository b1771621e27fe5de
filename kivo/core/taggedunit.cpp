// Named modules: every searchable module carries a string name, by default its class name.
#include "kivo/class_builder.hpp"

namespace {

// Both handles stay empty until NB_MODULE fills them. module_init reads them on each construction,
// and the release() calls there give up ownership without dropping the reference, so the classes
// stay alive for it.
nb::handle NamedMixin, NamedLatencyModule;

nb::object mixin_init(nb::handle self) {
    // Py_TYPE gives the most derived class, so an instance of a subclass Foo is named "Foo", not
    // after this mixin.
    nb::setattr(self, "_name", nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__name__"));
    return nb::none();
}

nb::object mixin_name(nb::handle self) { return self.attr("_name"); }

nb::object set_custom_name(nb::handle self, nb::handle custom_name) {
    kivo::check_str_or_none(custom_name, "custom_name");
    nb::setattr(self, "_name", custom_name);
    return nb::none();
}

nb::object module_init(nb::handle self, nb::handle name) {
    kivo::check_str_or_none(name, "name");
    // The order of the three steps matters: the mixin's __init__ writes the class name into _name,
    // so a custom name set before it would be overwritten. For a class Foo with name "bar", _name
    // is first "Foo" and then "bar"; with None it stays "Foo".
    kivo::super_(NamedLatencyModule, self).attr("__init__")();
    // torch's Module.__init__ does not go on along the MRO, so the mixin is initialised here.
    NamedMixin.attr("__init__")(self);
    if (!name.is_none()) self.attr("_set_custom_name")(name);
    return nb::none();
}

}  // namespace

NB_MODULE(taggedunit, m) {
    nb::handle lagaware = kivo::import_cached("kivo.core.lagaware");
    nb::object interface = lagaware.attr("IOperationWithLatency");
    m.attr("IOperationWithLatency") = interface;

    NamedMixin = kivo::PyClass(m, "NamedMixin")
                     .doc("Base class for all classes that could have some custom class name.")
                     .method("__init__", mixin_init, "() -> None")
                     .typed_property("name", mixin_name, "() -> str",
                                     "The object's name: its class name by default; `_set_custom_name` sets another.")
                     .method("_set_custom_name", set_custom_name, "(custom_name: str) -> None",
                             "Replaces the name with `custom_name`.")
                     .finish()
                     .release();

    // NamedMixin must be finished first because it is a base here. Module comes ahead of it in the
    // bases, so the super call in module_init reaches torch's __init__.
    NamedLatencyModule =
        kivo::PyClass(m, "NamedLatencyModule", {kivo::nn().attr("Module"), NamedMixin, interface})
            .doc("Named latency module.\n\n"
                 "A module whose latency can be measured (and need not be constant) and which has a specific\n"
                 "name, a string identifier of its kind inside a search space. Subclasses define the four\n"
                 "latency properties of `IOperationWithLatency`.")
            .method("__init__", module_init, "(name: str = None) -> None",
                    "Args:\n    name: the module's custom name; None keeps the class name.")
            .finish()
            .release();
}
