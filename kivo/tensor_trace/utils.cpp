// Tensor identifiers and the dotted model paths recorded for tensors during one trace.
//
// An identifier is a counter value handed out per trace, never an address: a tensor freed during
// the forward pass cannot pass its identifier on to a new tensor at the same address. The registry
// holds only weak references, so it keeps no activation alive.
#include "kivo/py.hpp"
#include "weakrefs.hpp"

#include <unordered_map>

namespace {

struct Entry {
    nb::object ref;    // weak reference to the tensor
    nb::object uid;
    nb::object links;  // list of dotted paths
};

std::unordered_map<PyObject *, Entry> *registry = new std::unordered_map<PyObject *, Entry>();
long long next_uid = 0;

using kivo::trace::referent;

// A copy of the tensor's entry (new references), so no reference into the map is held while Python
// code runs: freeing an old entry's links can run any `__del__`, which may come back here.
Entry entry_of(nb::handle tensor) {
    auto it = registry->find(tensor.ptr());
    if (it != registry->end()) {
        if (referent(it->second.ref) == tensor.ptr()) return it->second;
        Entry dead = std::move(it->second);  // a dead tensor's address, now reused
        registry->erase(it);
        // `dead` is released here, with the map consistent again.
    }
    nb::object ref = nb::steal(PyWeakref_NewRef(tensor.ptr(), nullptr));
    if (!ref.is_valid()) kivo::raise_current();
    Entry e{ref, nb::int_(next_uid++), nb::list()};
    auto [slot, fresh] = registry->emplace(tensor.ptr(), e);
    if (!fresh) slot->second = e;  // a `__del__` above registered this address meanwhile
    return e;
}

nb::object get_tensor_uid(nb::handle tensor) { return entry_of(tensor).uid; }

nb::object get_links_to_tensor(nb::handle tensor) { return entry_of(tensor).links; }

nb::object extend_links_to_tensor(nb::handle tensor, nb::handle name) {
    nb::object links = entry_of(tensor).links;
    if (PyList_Append(links.ptr(), name.ptr())) kivo::raise_current();
    return nb::none();
}

nb::object reset_tensor_registry() {
    // Emptied first, freed after: the entries' links may run `__del__` code that uses the registry.
    std::unordered_map<PyObject *, Entry> old;
    old.swap(*registry);
    next_uid = 0;
    old.clear();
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
