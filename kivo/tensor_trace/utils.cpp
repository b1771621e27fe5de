// Tensor identifiers and the dotted model paths recorded for tensors during one trace.
//
// An identifier is a counter value handed out per trace, never an address: a tensor freed during
// the forward pass cannot pass its identifier on to a new tensor at the same address. The registry
// holds only weak references, so it keeps no activation alive.
#include "kivo/py.hpp"

#include <unordered_map>

namespace {

struct Entry {
    nb::object ref;    // weak reference to the tensor
    nb::object uid;
    nb::object links;  // list of dotted paths
};

std::unordered_map<PyObject *, Entry> *registry = new std::unordered_map<PyObject *, Entry>();
long long next_uid = 0;

// The object a weak reference points to, or nullptr once it is gone (compared, never used).
PyObject *referent(nb::handle ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *alive = nullptr;
    if (PyWeakref_GetRef(ref.ptr(), &alive) < 0) kivo::raise_current();
    Py_XDECREF(alive);
    return alive;
#else
    PyObject *alive = PyWeakref_GetObject(ref.ptr());
    return alive == Py_None ? nullptr : alive;
#endif
}

Entry &entry_of(nb::handle tensor) {
    auto it = registry->find(tensor.ptr());
    if (it != registry->end()) {
        if (referent(it->second.ref) == tensor.ptr()) return it->second;
        registry->erase(it);  // a dead tensor's address, now reused
    }
    nb::object ref = nb::steal(PyWeakref_NewRef(tensor.ptr(), nullptr));
    if (!ref.is_valid()) kivo::raise_current();
    Entry e{ref, nb::int_(next_uid++), nb::list()};
    return registry->emplace(tensor.ptr(), std::move(e)).first->second;
}

nb::object get_tensor_uid(nb::handle tensor) { return entry_of(tensor).uid; }

nb::object get_links_to_tensor(nb::handle tensor) { return entry_of(tensor).links; }

nb::object extend_links_to_tensor(nb::handle tensor, nb::handle name) {
    entry_of(tensor).links.attr("append")(name);
    return nb::none();
}

nb::object reset_tensor_registry() {
    registry->clear();
    next_uid = 0;
    return nb::none();
}

}  // namespace

NB_MODULE(utils, m) {
    m.def("get_tensor_uid", &get_tensor_uid, "tensor"_a, "The tensor's identifier, unique within one trace.");
    m.def("get_links_to_tensor", &get_links_to_tensor, "tensor"_a, "The dotted paths recorded for the tensor.");
    m.def("extend_links_to_tensor", &extend_links_to_tensor, "tensor"_a, "name"_a,
          "Record `name` as one more dotted path of the tensor.");
    m.def("_reset_tensor_registry", &reset_tensor_registry,
          "Forget every identifier and path; the next trace numbers its tensors from 0.");
}
