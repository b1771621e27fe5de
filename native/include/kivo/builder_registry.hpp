// The form shared by registries of builders keyed by a quantization description: a `_builders`
// dict in registration order, replaced silently, and a lookup whose failure lists the keys.
#pragma once

#include "kivo/py.hpp"

namespace kivo::builder_registry {

inline nb::object init(nb::handle self) {
    nb::setattr(self, "_builders", nb::dict());
    return nb::none();
}

// `_builders` lives in the instance dict, so it is checked when read back.
inline nb::object builders_of(nb::handle self) {
    nb::object builders = self.attr("_builders");
    if (!PyDict_Check(builders.ptr()))
        raise(PyExc_TypeError, "_builders must be a dict, not %.200s", Py_TYPE(builders.ptr())->tp_name);
    return builders;
}

inline nb::object register_builder(nb::handle self, nb::handle key, nb::handle builder) {
    if (PyDict_SetItem(builders_of(self).ptr(), key.ptr(), builder.ptr()) < 0) raise_current();
    return nb::none();
}

// The builder for `key`; a missing or false one raises the ValueError naming the registered keys,
// the message closed by `ending`.
inline nb::object find(nb::handle self, nb::handle key, const char *ending) {
    nb::object builders = builders_of(self);
    nb::object builder = builders.attr("get")(key);
    if (truthy(builder)) return builder;
    nb::object message = nb::str("{} is not implemented yet, please use the following types of quantization: {}{}")
                             .format(key, as_list(builders), ending);
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    raise_current();
}

}  // namespace kivo::builder_registry
