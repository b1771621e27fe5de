// Integers that remember where in a model they live, so a trace can tell which integer
// attributes reached a recorded call.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/unpack.hpp"
#include "weakrefs.hpp"

#include <structmember.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

nb::handle TraceableInt, named_values, replace_named_value, getattr_complex;
// The module class's own __dir__ and __getattr__, whose results the walk below computes directly.
nb::handle module_dir_fn, module_getattr_fn, object_getattribute;
nb::handle module_setattr_fn, module_delattr_fn, module_named_modules_fn, object_hash, object_eq;
nb::handle s_named_modules, s_hash, s_eq;
// Container classes' __dir__: the module class's listing less the all-digit names, which it has
// left out already.
std::vector<PyObject *> filtering_dir_fns;
nb::handle s_dir, s_getattr, s_getattribute, s_setattr, s_delattr, s_stores[3];  // interned names: _parameters, _buffers, _modules
nb::handle is_plain_int, is_traceable_int;  // the predicates handed to named_values

nb::handle int_type() { return (PyObject *)&PyLong_Type; }

nb::object plain_int(nb::handle value) {
    PyObject *r = PyNumber_Long(value.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

nb::object dict_of_pairs(nb::handle pairs) {
    nb::dict out;
    if (PyDict_MergeFromSeq2(out.ptr(), pairs.ptr(), 1)) kivo::raise_current();
    return out;
}

void warn(nb::handle text) { kivo::warn(PyExc_UserWarning, text, 1); }

// Marks a TraceableInt that stands in the instance for a value of its class (or of `__getattr__`):
// putting a plain int back there would pin the class's value on the instance, so it is removed.
const char *const CLASS_VALUE_MARK = "_stands_for_class_value";
// The int object a TraceableInt replaced, put back itself when the value has not changed, so the
// model ends with the very objects it had.
const char *const REPLACED_MARK = "_replaced_int";

// -- TraceableInt ---------------------------------------------------------------------------------

nb::object traceable_int_new(nb::handle cls, nb::handle value, nb::handle) {
    return int_type().attr("__new__")(cls, value);
}

nb::object traceable_int_init(nb::handle self, nb::handle, nb::handle link_in_model) {
    kivo::super_(TraceableInt, self).attr("__init__")();
    kivo::check_str_or_none(link_in_model, "link_in_model");
    nb::setattr(self, "_link_in_model", link_in_model);
    nb::setattr(self, "_used_during_tracing", nb::bool_(false));
    return nb::none();
}

// Copies start unused: a copy has not been seen by any traced call.
nb::object traceable_int_copy(nb::handle self) { return TraceableInt(plain_int(self), self.attr("_link_in_model")); }

nb::object traceable_int_deepcopy(nb::handle self, nb::handle) { return traceable_int_copy(self); }

// Pickles as value and path; the flag starts false again, as for copies.
nb::object traceable_int_getnewargs(nb::handle self) { return nb::make_tuple(plain_int(self), self.attr("_link_in_model")); }

nb::object link_in_model(nb::handle self) { return self.attr("_link_in_model"); }

nb::object used_during_tracing(nb::handle self) { return self.attr("_used_during_tracing"); }

nb::object set_used_during_tracing(nb::handle self, nb::handle value) {
    nb::setattr(self, "_used_during_tracing", value);
    return nb::none();
}

// A TraceableInt of a plain int and a path, as TraceableInt(value, path) makes it, built directly
// while the class's own __new__ and __init__ are in place (the walk makes one per model integer).
nb::handle own_new, own_init, s_new, s_init, s_link, s_used;

bool own_traceable_int_class() {
    PyTypeObject *type = (PyTypeObject *)TraceableInt.ptr();
    PyObject *found_new = PyDict_GetItemWithError(type->tp_dict, s_new.ptr());
    if (!found_new && PyErr_Occurred()) kivo::raise_current();
    return found_new == own_new.ptr() && _PyType_Lookup(type, s_init.ptr()) == own_init.ptr();
}

nb::object new_traceable_int(nb::handle value, nb::handle path) {
    PyTypeObject *type = (PyTypeObject *)TraceableInt.ptr();
    bool own = own_traceable_int_class();
    if (!own || !PyUnicode_CheckExact(path.ptr()) || !PyLong_CheckExact(value.ptr())) return TraceableInt(value, path);
    nb::object args = nb::make_tuple(value);
    PyObject *made = PyLong_Type.tp_new(type, args.ptr(), nullptr);
    if (!made) kivo::raise_current();
    nb::object out = nb::steal(made);
    if (PyObject_GenericSetAttr(made, s_link.ptr(), path.ptr()) || PyObject_GenericSetAttr(made, s_used.ptr(), Py_False))
        kivo::raise_current();
    return out;
}

// -- listing and replacing --------------------------------------------------------------------------

nb::object named_ints(nb::handle model) { return named_values(model, is_plain_int); }

nb::object named_traceable_ints(nb::handle model) { return named_values(model, is_traceable_int); }

void put_back(nb::handle model, nb::handle path, nb::handle value) {
    replace_named_value("model"_a = model, "attr_name"_a = path, "attr"_a = value);
}

// The object that holds the attribute at `path` and the attribute's name there.
struct Slot {
    nb::object parent, name;
};

// The instance dict of `obj`, or an invalid object when it has none.
nb::object instance_dict(nb::handle obj) {
    PyObject *d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!d) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kivo::raise_current();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(d);
}

// d[key] as a new reference, or an invalid object when it is missing.
nb::object dict_get(nb::handle d, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) kivo::raise_current();
    return nb::borrow(v);
}

bool in_instance_dict(const Slot &slot) {
    nb::object d = instance_dict(slot.parent);
    if (!d.is_valid()) return false;
    int has = PyDict_Contains(d.ptr(), slot.name.ptr());
    if (has < 0) kivo::raise_current();
    return has;
}

// Where the value at a slot lives, which decides how it is put back.
enum class Home { Instance, Descriptor, Class };

Home home_of(const Slot &slot) {
    if (in_instance_dict(slot)) return Home::Instance;
    PyObject *found = _PyType_Lookup(Py_TYPE(slot.parent.ptr()), slot.name.ptr());  // no user code runs
    if (found && Py_TYPE(found)->tp_descr_set) return Home::Descriptor;
    return Home::Class;
}

// Whether the class holds a data descriptor at the slot that is known to refuse assignment: a
// property without a setter (such as a module's channel count read from a child), a read-only
// getset or member. Such a slot is never stored to; what it reads belongs to whatever it reads.
bool read_only_descriptor(const Slot &slot) {
    if (!PyUnicode_CheckExact(slot.name.ptr())) return false;
    nb::object found = nb::borrow(_PyType_Lookup(Py_TYPE(slot.parent.ptr()), slot.name.ptr()));
    if (!found.is_valid()) return false;
    PyTypeObject *t = Py_TYPE(found.ptr());
    if (t == &PyGetSetDescr_Type) return !((PyGetSetDescrObject *)found.ptr())->d_getset->set;
    if (t == &PyMemberDescr_Type) return ((PyMemberDescrObject *)found.ptr())->d_member->flags & READONLY;
    if (PyObject_TypeCheck(found.ptr(), &PyProperty_Type) && t->tp_descr_set == PyProperty_Type.tp_descr_set) {
        PyObject *fset = PyObject_GetAttrString(found.ptr(), "fset");
        if (!fset) kivo::raise_current();
        bool none = fset == Py_None;
        Py_DECREF(fset);
        return none;
    }
    return false;
}

// Collects the first Python error of a series of steps that must all run, to raise it at the end.
class FirstError {
  public:
    template <typename F>
    void run(F &&step) {
        try {
            step();
        } catch (nb::python_error &e) {
            if (!error_) error_ = std::make_unique<nb::python_error>(std::move(e));
        }
    }
    void raise_if_any() {
        if (error_) {
            std::unique_ptr<nb::python_error> e = std::move(error_);
            throw nb::python_error(std::move(*e));
        }
    }

  private:
    std::unique_ptr<nb::python_error> error_;
};

// The module class's __setattr__ and __delattr__ of an int under a name that none of the module's
// parameter, buffer and submodule dicts holds come down to the object's own assignment, which is
// done directly (they are Python code, met twice per integer per trace).
bool plain_module_slot(nb::handle obj, nb::handle name, nb::handle hook, nb::handle module_hook) {
    if (!PyUnicode_CheckExact(name.ptr()) || _PyType_Lookup(Py_TYPE(obj.ptr()), hook.ptr()) != module_hook.ptr())
        return false;
    nb::object dict = instance_dict(obj);
    if (!dict.is_valid() || !PyDict_CheckExact(dict.ptr())) return false;
    for (nb::handle store : s_stores) {
        nb::object held = dict_get(dict, store);
        if (!held.is_valid() || !PyDict_CheckExact(held.ptr())) return false;
        int has = PyDict_Contains(held.ptr(), name.ptr());
        if (has < 0) kivo::raise_current();
        if (has) return false;
    }
    return true;
}

// True when the direct assignment was made (no code of the model's ran).
bool set_int_attr(nb::handle obj, nb::handle name, nb::handle value) {
    if (PyLong_Check(value.ptr()) && plain_module_slot(obj, name, s_setattr, module_setattr_fn)) {
        if (PyObject_GenericSetAttr(obj.ptr(), name.ptr(), value.ptr())) kivo::raise_current();
        return true;
    }
    nb::setattr(obj, name, value);
    return false;
}

void del_int_attr(nb::handle obj, nb::handle name) {
    if (plain_module_slot(obj, name, s_delattr, module_delattr_fn)) {
        if (PyObject_GenericSetAttr(obj.ptr(), name.ptr(), nullptr)) kivo::raise_current();
        return;
    }
    nb::delattr(obj, name);
}

// Drops the instance's own entry so the class's value shows again.
void unpin(const Slot &slot) {
    if (in_instance_dict(slot)) del_int_attr(slot.parent, slot.name);
}

// Assigns at a slot the walk found. The walk knows the module, so the path is not resolved again;
// names the path form would refuse go through it, for its errors.
// True when it was the direct assignment.
bool store(nb::handle model, nb::handle path, const Slot &slot, nb::handle value) {
    if (!PyUnicode_CheckExact(path.ptr()) || !PyUnicode_CheckExact(slot.name.ptr()) ||
        !PyUnicode_GET_LENGTH(slot.name.ptr())) {
        put_back(model, path, value);
        return false;
    }
    return set_int_attr(slot.parent, slot.name, value);
}

// -- the walk -------------------------------------------------------------------------------------
// Every attribute of every module, as `named_values` lists them, but with the listing of a module
// class's attributes taken once per class and without reading what cannot hold an integer: a method
// found on the class and not shadowed by the instance reads as a new bound method, with no effect.
// Whatever could run user code (properties, other descriptors, `__getattr__` of other classes) is
// read as the ordinary read does.

nb::object ordinary_read(nb::handle obj, nb::handle name) {
    PyObject *read = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!read) kivo::raise_no_stop_iteration("reading", name);  // as `named_values` does
    return nb::steal(read);
}

bool reads_as_bound_method(PyObject *descr) {
    PyTypeObject *t = Py_TYPE(descr);
    return t == &PyFunction_Type || t == &PyMethodDescr_Type || t == &PyWrapperDescr_Type ||
           t == &PyClassMethodDescr_Type;
}

struct Read {
    nb::object value;      // invalid: the attribute cannot hold an integer, not read
    bool ordinary = false;  // read as the ordinary read does (user code may have run)
};

// Getters of `__class__`, an instance's `__dict__` and `__weakref__`: they return the object's own
// type, dict or weak reference, never an integer, and run no code.
std::vector<getter> inert_getters;

bool inert_descriptor(PyObject *descr) {
    if (Py_TYPE(descr) != &PyGetSetDescr_Type) return false;
    getter get = ((PyGetSetDescrObject *)descr)->d_getset->get;
    return std::find(inert_getters.begin(), inert_getters.end(), get) != inert_getters.end();
}

// Whether isinstance(value, TraceableInt) runs no code: for an object of another class it reads
// `value.__class__`, which is the plain read of the type here.
nb::handle object_class_descr, s_class;
bool inert_class_test(nb::handle value) {
    PyTypeObject *t = Py_TYPE(value.ptr());
    return PyLong_CheckExact(value.ptr()) || PyObject_TypeCheck(value.ptr(), (PyTypeObject *)TraceableInt.ptr()) ||
           (t->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(t, s_class.ptr()) == object_class_descr.ptr());
}

// isinstance(value, TraceableInt) also runs no code for an object whose class reads attributes as
// the module class does (`__getattr__` is only asked for names the plain read misses, and
// `__class__` never is) with the plain `__getattribute__` and `__class__`.
getattrofunc module_getattro = nullptr;
bool inert_value(PyObject *value) {
    if (inert_class_test(value)) return true;
    PyTypeObject *t = Py_TYPE(value);
    return t->tp_getattro == module_getattro && _PyType_Lookup(t, s_getattribute.ptr()) == object_getattribute.ptr() &&
           _PyType_Lookup(t, s_class.ptr()) == object_class_descr.ptr();
}

using kivo::trace::referent;

class Walk {
  public:
    // dir(module): the module class's own __dir__ computed from the class listing (cached per class
    // for the length of the walk, checked against the class's version tag) and the instance's dicts.
    nb::list names_of(nb::handle module) {
        PyTypeObject *type = Py_TYPE(module.ptr());
        nb::object fast = module_dir_fn.is_valid() ? module_dir(module, type) : nb::object();
        if (fast.is_valid()) return nb::steal<nb::list>(fast.release());
        nb::object listed = nb::steal(PyObject_Dir(module.ptr()));
        if (!listed.is_valid()) kivo::raise_current();
        return kivo::as_list(listed);  // a __dir__ may return any iterable
    }

    Read read(nb::handle module, nb::handle dict, nb::handle name) {
        PyTypeObject *type = Py_TYPE(module.ptr());
        if (!generic(type) || !PyUnicode_CheckExact(name.ptr())) return {ordinary_read(module, name), true};
        nb::object descr = nb::borrow(_PyType_Lookup(type, name.ptr()));
        if (descr.is_valid() && Py_TYPE(descr.ptr())->tp_descr_set) return {ordinary_read(module, name), true};
        if (dict.is_valid()) {
            nb::object own = dict_get(dict, name);
            if (own.is_valid()) return {own, false};
        }
        if (descr.is_valid()) {
            if (!Py_TYPE(descr.ptr())->tp_descr_get) return {descr, false};
            if (reads_as_bound_method(descr.ptr())) return {};
            return {ordinary_read(module, name), true};
        }
        if (dict.is_valid() && _PyType_Lookup(type, s_getattr.ptr()) == module_getattr_fn.ptr()) {
            // What the module class's __getattr__ returns, in its order.
            for (nb::handle store : s_stores) {
                nb::object held = dict_get(dict, store);
                if (!held.is_valid()) continue;
                if (!PyDict_CheckExact(held.ptr())) return {ordinary_read(module, name), true};
                nb::object value = dict_get(held, name);
                if (value.is_valid()) return {value, false};
            }
        }
        return {ordinary_read(module, name), true};
    }

    // The same listing and reads in the same order for a module whose dir() is the module class's,
    // without a read of the class's names that cannot hold an integer: the class part is classified
    // once per class and merged with the sorted instance part. `visit` returns whether code other than
    // the walk's own may have run; the class part's facts are checked again after every visit.
    // Returns false, having read nothing, when the module does not fit.
    template <typename Visit>
    bool walk_module(nb::handle module_name, nb::handle module, Visit &visit) {
#if PY_VERSION_HEX >= 0x030E0000
        return false;  // no dict version to check the instance part against
#else
        PyTypeObject *type = Py_TYPE(module.ptr());
        if (!module_dir_fn.is_valid() || !generic(type) || !lists_as_module(type)) return false;
        nb::object dict = instance_dict(module);
        if (!dict.is_valid() || !PyDict_CheckExact(dict.ptr())) return false;
        nb::object parts[4] = {dict};
        nb::handle stores[3] = {s_stores[0], s_stores[2], s_stores[1]};
        for (int k = 0; k < 3; ++k) {
            if (_PyType_Lookup(type, stores[k].ptr())) return false;
            parts[k + 1] = dict_get(dict, stores[k]);
            if (!parts[k + 1].is_valid() || !PyDict_CheckExact(parts[k + 1].ptr())) return false;
        }
        std::shared_ptr<const ClassListing> cls = class_listing(type);
        if (!cls || !cls->sorted) return false;
        if (quick_module(module_name, module, type, dict, parts, *cls, visit)) return true;
        nb::list own_names;
        for (nb::object &part : parts) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(part.ptr(), &pos, &key, &value)) {
                if (!PyUnicode_CheckExact(key) || !PyUnicode_GET_LENGTH(key)) return false;
                if (Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(key, 0))) continue;
                if (PyList_Append(own_names.ptr(), key)) kivo::raise_current();
            }
        }
        if (PyList_Sort(own_names.ptr())) kivo::raise_current();

        const std::vector<ClassName> &names = *cls->sorted;
        std::vector<char> shadowed(names.size(), 0);  // also in the instance dict: read as any name
        auto mark_shadowed = [&] {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
                PyObject *at = PyDict_GetItemWithError(cls->positions.ptr(), key);  // our dict of str keys
                if (!at && PyErr_Occurred()) kivo::raise_current();
                if (at) shadowed[PyLong_AsSsize_t(at)] = 1;
            }
        };
        mark_shadowed();
        uint64_t version = ((PyDictObject *)dict.ptr())->ma_version_tag;
        bool facts_hold = true;
        size_t i = 0;
        Py_ssize_t j = 0, n_own = PyList_GET_SIZE(own_names.ptr());
        while (true) {
            if (facts_hold)
                while (i < names.size() && names[i].kind == ClassName::Skip && !shadowed[i]) ++i;
            bool more_class = i < names.size(), more_own = j < n_own;
            if (!more_class && !more_own) break;
            bool take_class = more_class;
            if (more_class && more_own) {
                int order = PyUnicode_Compare(names[i].name.ptr(), PyList_GET_ITEM(own_names.ptr(), j));
                if (order == -1 && PyErr_Occurred()) kivo::raise_current();
                take_class = order <= 0;
            }
            nb::object attr_name;
            Read found;
            if (take_class) {
                const ClassName &entry = names[i];
                attr_name = entry.name;
                if (facts_hold && !shadowed[i] && entry.kind == ClassName::Value) found = {entry.value, false};
                else found = read(module, dict, attr_name);
                ++i;
            } else {
                attr_name = nb::borrow(PyList_GET_ITEM(own_names.ptr(), j++));
                found = read(module, dict, attr_name);
            }
            bool foreign = found.ordinary;
            if (found.value.is_valid() && visit(module_name, module, attr_name, found)) foreign = true;
            if (!facts_hold) continue;
            if (Py_TYPE(module.ptr()) != type || !PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ||
                type->tp_version_tag != cls->tag) {
                facts_hold = false;
                continue;
            }
            uint64_t now = ((PyDictObject *)dict.ptr())->ma_version_tag;
            // The walk's own assignments only store the name just visited.
            if (now != version && foreign) mark_shadowed();
            version = now;
        }
        return true;
#endif
    }

  private:
    struct ClassListing;

    // The walk of one module when only integers can matter: every name the full walk would read
    // without effect (a value that is neither an int nor a TraceableInt, whose class test runs no
    // code) is left out, and the rest are visited in the full walk's order. It applies only where
    // no read runs code and no visit can: no data descriptor under an own name, no class value that
    // is read, the module class's own attribute assignment and the integer class's own making;
    // anything else gets the full walk, with nothing visited here.
    template <typename Visit>
    bool quick_module(nb::handle module_name, nb::handle module, PyTypeObject *type, nb::handle dict,
                      const nb::object (&parts)[4], const ClassListing &cls, Visit &visit) {
        if (!cls.quick || !PyUnicode_CheckExact(module_name.ptr()) || !module_getattro ||
            _PyType_Lookup(type, s_setattr.ptr()) != module_setattr_fn.ptr() ||
            _PyType_Lookup(type, s_delattr.ptr()) != module_delattr_fn.ptr() ||
            _PyType_Lookup(type, s_getattr.ptr()) != module_getattr_fn.ptr() || !own_traceable_int_class())
            return false;
        auto is_int = [](PyObject *v) { return PyLong_CheckExact(v) || Py_TYPE(v) == (PyTypeObject *)TraceableInt.ptr(); };
        std::vector<nb::object> own;  // candidate names; a name the class lists too is read twice
        for (int k = 0; k < 4; ++k) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(parts[k].ptr(), &pos, &key, &value)) {
                if (!PyUnicode_CheckExact(key) || !PyUnicode_GET_LENGTH(key)) return false;
                if (Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(key, 0))) continue;
                PyObject *descr = _PyType_Lookup(type, key);
                if (descr && Py_TYPE(descr)->tp_descr_set) return false;
                PyObject *listed = PyDict_GetItemWithError(cls.positions.ptr(), key);  // our dict of str keys
                if (!listed && PyErr_Occurred()) kivo::raise_current();
                if (k > 0) {
                    // A store's entry reads through the module class's __getattr__ only when
                    // nothing else answers the name, and is never an integer of its own.
                    int in_dict = PyDict_Contains(dict.ptr(), key);
                    if (in_dict < 0) kivo::raise_current();
                    if (in_dict || descr || listed || is_int(value) || !inert_value(value)) return false;
                    continue;
                }
                if (!is_int(value)) {
                    if (!inert_value(value)) return false;
                    continue;
                }
                own.push_back(nb::borrow(key));
                if (listed) own.push_back(nb::borrow(key));
            }
        }
        std::stable_sort(own.begin(), own.end(),
                         [](const nb::object &a, const nb::object &b) { return PyUnicode_Compare(a.ptr(), b.ptr()) < 0; });
        std::vector<const ClassName *> listed;  // class values that may be integers, unless shadowed
        for (const ClassName *entry : cls.values) {
            int shadowed = PyDict_Contains(dict.ptr(), entry->name.ptr());
            if (shadowed < 0) kivo::raise_current();
            if (!shadowed) listed.push_back(entry);
        }
        size_t i = 0, j = 0;
        while (i < listed.size() || j < own.size()) {
            bool take_class = i < listed.size() && (j == own.size() || PyUnicode_Compare(listed[i]->name.ptr(), own[j].ptr()) <= 0);
            if (take_class) {
                const ClassName &entry = *listed[i++];
                visit(module_name, module, entry.name, Read{entry.value, false});
                continue;
            }
            nb::object name = own[j++];
            Read found = read(module, dict, name);
            if (found.value.is_valid()) visit(module_name, module, name, found);
        }
        return true;
    }

    // One name of the class listing: never an integer (a method or one of the inert descriptors, or
    // a class value of another kind), a class value that may be one, or a name read as any other.
    struct ClassName {
        enum Kind { Skip, Value, Read } kind;
        nb::object name, value;
    };
    struct ClassListing {
        nb::object type, names;
        unsigned int tag;
        std::shared_ptr<std::vector<ClassName>> sorted = nullptr;  // null when the listing is not plain names
        nb::object positions = nb::object();                       // name -> index in `sorted`
        bool classified = false;
        // For the quick walk: the class values that may be integers, and whether the class lists
        // nothing that reads as another attribute or holds a value whose class test runs code.
        std::vector<const ClassName *> values;
        bool quick = false;
    };
    std::unordered_map<PyTypeObject *, std::shared_ptr<ClassListing>> classes_;

    static ClassName::Kind kind_of(PyTypeObject *type, nb::handle name, nb::object &value) {
        PyObject *descr = _PyType_Lookup(type, name.ptr());
        if (!descr) return ClassName::Read;
        PyTypeObject *t = Py_TYPE(descr);
        if (t->tp_descr_set) return inert_descriptor(descr) ? ClassName::Skip : ClassName::Read;
        if (!t->tp_descr_get) {
            if (!PyLong_CheckExact(descr) && inert_class_test(descr) &&
                !PyObject_TypeCheck(descr, (PyTypeObject *)TraceableInt.ptr()))
                return ClassName::Skip;
            value = nb::borrow(descr);
            return ClassName::Value;
        }
        return reads_as_bound_method(descr) ? ClassName::Skip : ClassName::Read;
    }

    // The classified, sorted class part of dir(), made from the cached listing.
    static void classify(PyTypeObject *type, ClassListing &listing) {
        auto sorted = std::make_shared<std::vector<ClassName>>();
        nb::object order = kivo::as_list(listing.names);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(order.ptr()); ++i) {
            PyObject *key = PyList_GET_ITEM(order.ptr(), i);
            if (!PyUnicode_CheckExact(key) || !PyUnicode_GET_LENGTH(key)) return;
        }
        if (PyList_Sort(order.ptr())) kivo::raise_current();
        nb::dict positions;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(order.ptr()); ++i) {
            nb::object key = nb::borrow(PyList_GET_ITEM(order.ptr(), i));
            if (Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(key.ptr(), 0))) continue;
            ClassName entry{ClassName::Skip, key, nb::object()};
            entry.kind = kind_of(type, key, entry.value);
            if (PyDict_SetItem(positions.ptr(), key.ptr(), nb::int_(sorted->size()).ptr())) kivo::raise_current();
            sorted->push_back(std::move(entry));
        }
        listing.quick = true;
        for (const ClassName &entry : *sorted) {
            if (entry.kind == ClassName::Read) listing.quick = false;
            if (entry.kind != ClassName::Value) continue;
            PyObject *v = entry.value.ptr();
            if (PyLong_CheckExact(v) || Py_TYPE(v) == (PyTypeObject *)TraceableInt.ptr()) listing.values.push_back(&entry);
            else listing.quick = false;
        }
        listing.sorted = std::move(sorted);
        listing.positions = std::move(positions);
    }

    // The cached listing of a class with a valid version tag, classified on first use; else null.
    std::shared_ptr<const ClassListing> class_listing(PyTypeObject *type) {
        class_names(type);
        auto it = classes_.find(type);
        if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) || it == classes_.end() ||
            it->second->tag != type->tp_version_tag)
            return nullptr;
        std::shared_ptr<ClassListing> listing = it->second;
        if (!listing->classified) {
            classify(type, *listing);
            listing->classified = true;
            if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == listing->tag)
                share_listing(type, listing);
        }
        return listing;
    }

    // Listings outlive a walk (a trace walks the model twice, and every trace again), kept while
    // the class is alive and neither it nor any mutable class its listing was classified by (the
    // metaclass, a descriptor's or a class value's class) has changed, as their version tags tell.
    struct SharedListing {
        nb::object ref;  // weak reference to the class
        unsigned int tag;
        std::vector<std::pair<PyTypeObject *, unsigned int>> watched;  // kept alive by the class and the listing
        std::shared_ptr<ClassListing> listing;
    };
    static std::unordered_map<PyTypeObject *, SharedListing> &shared_listings() {
        static auto *map = new std::unordered_map<PyTypeObject *, SharedListing>();
        return *map;
    }

    static bool unchanged(PyTypeObject *t, unsigned int tag) {
        return PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) && t->tp_version_tag == tag;
    }

    static std::shared_ptr<ClassListing> shared_listing(PyTypeObject *type) {
        auto &map = shared_listings();
        auto it = map.find(type);
        if (it == map.end()) return nullptr;
        const SharedListing &shared = it->second;
        bool valid = referent(shared.ref) == (PyObject *)type && unchanged(type, shared.tag);
        for (auto &[t, tag] : shared.watched) valid = valid && unchanged(t, tag);
        if (!valid) {
            SharedListing stale = std::move(it->second);
            map.erase(it);
            return nullptr;  // `stale` is released here, with the map consistent again
        }
        auto listing = std::make_shared<ClassListing>(*shared.listing);
        listing->type = nb::borrow((PyObject *)type);
        return listing;
    }

    static void share_listing(PyTypeObject *type, const std::shared_ptr<ClassListing> &listing) {
        std::vector<std::pair<PyTypeObject *, unsigned int>> watched;
        auto watch = [&](PyTypeObject *t) {
            if (!PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE)) return true;  // static classes never change
            if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
            watched.emplace_back(t, t->tp_version_tag);
            return true;
        };
        if (!watch(Py_TYPE((PyObject *)type))) return;
        if (listing->sorted)
            for (const ClassName &entry : *listing->sorted) {
                PyObject *descr = _PyType_Lookup(type, entry.name.ptr());
                if (descr && !watch(Py_TYPE(descr))) return;
            }
        nb::object ref = nb::steal(PyWeakref_NewRef((PyObject *)type, nullptr));
        if (!ref.is_valid()) {
            PyErr_Clear();  // a class without weak references is listed again by every walk
            return;
        }
        auto kept = std::make_shared<ClassListing>(*listing);
        kept->type = nb::object();  // never keeps the class alive
        auto &map = shared_listings();
        if (map.size() > 256) {
            std::unordered_map<PyTypeObject *, SharedListing> old;
            old.swap(map);
        }
        map[type] = SharedListing{std::move(ref), listing->tag, std::move(watched), std::move(kept)};
    }

    // Whether dir() of an instance of `type` is the module class's listing.
    static bool lists_as_module(PyTypeObject *type) {
        PyObject *found = _PyType_Lookup(type, s_dir.ptr());
        if (found == module_dir_fn.ptr()) return true;
        if (std::find(filtering_dir_fns.begin(), filtering_dir_fns.end(), found) == filtering_dir_fns.end())
            return false;
        // Its super().__dir__() must be the module class's.
        PyObject *mro = type->tp_mro;
        if (!mro || !PyTuple_Check(mro)) return false;
        bool past = false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            PyObject *dict = ((PyTypeObject *)PyTuple_GET_ITEM(mro, i))->tp_dict;
            if (!dict) return false;
            PyObject *own = PyDict_GetItemWithError(dict, s_dir.ptr());
            if (!own) {
                if (PyErr_Occurred()) kivo::raise_current();
                continue;
            }
            if (past) return own == module_dir_fn.ptr();
            if (own != found) return false;
            past = true;
        }
        return false;
    }

    static bool generic(PyTypeObject *type) {
        return _PyType_Lookup(type, s_getattribute.ptr()) == object_getattribute.ptr();
    }

    nb::object class_names(PyTypeObject *type) {
        bool tagged = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
        auto it = classes_.find(type);
        if (tagged && it != classes_.end() && it->second->tag == type->tp_version_tag) return it->second->names;
        if (tagged) {
            std::shared_ptr<ClassListing> known = shared_listing(type);
            if (known) {
                classes_[type] = known;
                return known->names;
            }
        }
        nb::object listed = nb::steal(PyObject_Dir((PyObject *)type));
        if (!listed.is_valid()) kivo::raise_current();
        nb::object names = kivo::as_list(listed);
        // The listing may have run code that changed the class: its tag tells.
        if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG))
            classes_[type] = std::make_shared<ClassListing>(ClassListing{nb::borrow((PyObject *)type), names, type->tp_version_tag});
        return names;
    }

    // Module.__dir__: class listing, instance dict keys, parameter, submodule and buffer names, those
    // starting with a digit left out, sorted. Anything unusual goes to the real __dir__.
    nb::object module_dir(nb::handle module, PyTypeObject *type) {
        if (!lists_as_module(type)) return {};
        nb::object dict = instance_dict(module);
        if (!dict.is_valid() || !PyDict_CheckExact(dict.ptr())) return {};
        nb::object parts[4] = {dict};
        nb::handle stores[3] = {s_stores[0], s_stores[2], s_stores[1]};  // the order __dir__ lists them in
        for (int k = 0; k < 3; ++k) {
            nb::handle key = stores[k];
            if (_PyType_Lookup(type, key.ptr())) return {};
            parts[k + 1] = dict_get(dict, key);
            if (!parts[k + 1].is_valid() || !PyDict_CheckExact(parts[k + 1].ptr())) return {};
        }
        nb::object names = class_names(type);
        nb::list out = kivo::as_list(names);
        for (nb::object &part : parts) {
            nb::object keys = nb::steal(PyDict_Keys(part.ptr()));
            if (!keys.is_valid()) kivo::raise_current();
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i)
                if (PyList_Append(out.ptr(), PyList_GET_ITEM(keys.ptr(), i))) kivo::raise_current();
        }
        nb::list kept;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(out.ptr()); ++i) {
            PyObject *key = PyList_GET_ITEM(out.ptr(), i);
            if (!PyUnicode_CheckExact(key) || !PyUnicode_GET_LENGTH(key)) return {};
            if (Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(key, 0))) continue;
            if (PyList_Append(kept.ptr(), key)) kivo::raise_current();
        }
        if (PyList_Sort(kept.ptr())) kivo::raise_current();
        return std::move(kept);
    }
};

nb::object value_path(nb::handle module_name, nb::handle attr_name) {
    int root = PyObject_RichCompareBool(module_name.ptr(), nb::str("").ptr(), Py_EQ);
    if (root < 0) kivo::raise_current();
    if (root) return nb::borrow(attr_name);
    return nb::str(module_name) + nb::str(".") + nb::str(attr_name);
}

bool is_traceable(nb::handle value) { return kivo::is_instance(value, TraceableInt); }

// model.named_modules() as a list, read from the modules' `_modules` dicts in the order the module
// class's own generator yields them (depth first, each module once under its first name), when every
// module uses that generator and is hashed by identity; else an invalid object.
nb::object module_tree(nb::handle model) {
    nb::list out;
    std::unordered_set<PyObject *> seen;
    std::vector<nb::object> keep;  // holds every module visited while the walk goes on
    bool plain = true;
    auto visit = [&](auto &&self, nb::handle module, nb::handle prefix) -> void {
        if (!plain) return;
        PyTypeObject *type = Py_TYPE(module.ptr());
        if (_PyType_Lookup(type, s_named_modules.ptr()) != module_named_modules_fn.ptr() ||
            _PyType_Lookup(type, s_hash.ptr()) != object_hash.ptr() || _PyType_Lookup(type, s_eq.ptr()) != object_eq.ptr() ||
            _PyType_Lookup(type, s_stores[2].ptr())) {
            plain = false;
            return;
        }
        if (!seen.insert(module.ptr()).second) return;
        keep.push_back(nb::borrow(module));
        out.append(nb::make_tuple(prefix, module));
        nb::object dict = instance_dict(module);
        nb::object children = dict.is_valid() ? dict_get(dict, s_stores[2]) : nb::object();
        if (!children.is_valid() || !PyDict_CheckExact(children.ptr())) {
            plain = false;
            return;
        }
        nb::object items = nb::steal(PyDict_Items(children.ptr()));
        if (!items.is_valid()) kivo::raise_current();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()) && plain; ++i) {
            PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
            nb::handle name = PyTuple_GET_ITEM(pair, 0), child = PyTuple_GET_ITEM(pair, 1);
            if (child.is_none()) continue;
            if (!PyUnicode_CheckExact(name.ptr())) {
                plain = false;
                return;
            }
            nb::object child_prefix = PyUnicode_GET_LENGTH(prefix.ptr()) ? nb::str(prefix) + nb::str(".") + nb::str(name)
                                                                         : nb::borrow(name);
            self(self, child, child_prefix);
        }
    };
    visit(visit, model, nb::str(""));
    if (!plain) return {};
    return std::move(out);
}

// Calls `visit(module_name, module, dict, name, read)` for every attribute the walk reads.
template <typename Visit>
void walk_model(Walk &walk, nb::handle model, Visit &&visit) {
    nb::object listing = module_tree(model);
    if (!listing.is_valid()) listing = model.attr("named_modules")();
    nb::object modules = kivo::iterate(listing);
    for (nb::object item = kivo::next_item(modules); item.is_valid(); item = kivo::next_item(modules)) {
        nb::object name, module;
        kivo::unpack_pair(item, name, module);
        if (walk.walk_module(name, module, visit)) continue;
        nb::list names = walk.names_of(module);  // our own list: nothing else can change it
        nb::object dict = instance_dict(module);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
            nb::object attr_name = nb::borrow(PyList_GET_ITEM(names.ptr(), i));
            Read read = walk.read(module, dict, attr_name);
            if (read.value.is_valid()) visit(name, module, attr_name, read);
        }
    }
}

struct Replaced {
    nb::object path, value;
    Slot slot;
    Home home;
};

// One warning for the read-only attributes that hold a plain integer: their uses cannot be
// recorded. A few names, then how many more.
void warn_untraced(const std::vector<nb::object> &paths) {
    if (paths.empty()) return;
    if (paths.size() == 1) {
        PyObject *text = PyUnicode_FromFormat(
            "Integer value with name \"%S\" is a read-only attribute and cannot be traced, its uses are not recorded",
            paths[0].ptr());
        if (!text) kivo::raise_current();
        warn(nb::steal(text));
        return;
    }
    constexpr size_t kShown = 3;
    nb::list quoted;
    for (size_t i = 0; i < paths.size() && i < kShown; ++i) quoted.append(nb::str("\"{}\"").format(paths[i]));
    nb::object names = nb::str(", ").attr("join")(quoted);
    if (paths.size() > kShown) names = nb::str("{} and {} more").format(names, paths.size() - kShown);
    warn(nb::str("Integer values with names {} are read-only attributes and cannot be traced, their uses are not "
                 "recorded").format(names));
}

// Replaces every plain int attribute by a TraceableInt, each as soon as it is listed (the walk then
// passes over the new object). A read-only attribute is never stored to: when it reads a traced
// integer after the walk (a property that forwards a child's count), that integer is the child's
// and its uses are recorded there; when it still reads a plain one, one warning names it. Any
// other failure puts back every integer replaced so far before it propagates. The mapping is then
// read again from the attributes that can hold one, in listing order.
nb::object replace_ints(nb::handle model, nb::handle created_paths) {
    std::vector<Replaced> done;
    kivo::ScopeGuard rollback([&] {
        FirstError first;
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            first.run([&] {
                if (it->home == Home::Class) unpin(it->slot);
                else store(model, it->path, it->slot, it->value);
            });
        first.raise_if_any();
    });
    struct Seen {
        Slot slot;
        nb::object path;
    };
    std::vector<Seen> seen, read_only;
    Walk walk;
    walk_model(walk, model, [&](nb::handle module_name, nb::handle module, nb::handle attr_name, const Read &read) {
        nb::handle value = read.value;
        bool plain = PyLong_CheckExact(value.ptr());
        bool foreign = !inert_class_test(value) || !PyUnicode_CheckExact(module_name.ptr());
        if (!plain && !read.ordinary && !is_traceable(value)) return foreign;
        nb::object path = value_path(module_name, attr_name);
        Slot slot{nb::borrow(module), nb::borrow(attr_name)};
        if (plain) {
            Home home = home_of(slot);
            if (home == Home::Descriptor && read_only_descriptor(slot)) {
                read_only.push_back({std::move(slot), std::move(path)});
                return foreign;
            }
            if (!own_traceable_int_class() || !PyUnicode_CheckExact(path.ptr())) foreign = true;
            nb::object traceable = new_traceable_int(value, path);
            if (home == Home::Class) nb::setattr(traceable, CLASS_VALUE_MARK, nb::bool_(true));
            nb::setattr(traceable, REPLACED_MARK, value);
            try {
                if (!store(model, path, slot, traceable)) foreign = true;
            } catch (nb::python_error &e) {
                if (home != Home::Descriptor || !e.matches(PyExc_AttributeError)) throw;
                read_only.push_back({std::move(slot), std::move(path)});
                return true;
            }
            done.push_back({path, nb::borrow(value), slot, home});
            if (!created_paths.is_none() && PySet_Add(created_paths.ptr(), path.ptr())) kivo::raise_current();
        }
        seen.push_back({std::move(slot), std::move(path)});
        return foreign;
    });
    nb::dict mapping;
    for (const Seen &s : seen) {
        Read read = walk.read(s.slot.parent, instance_dict(s.slot.parent), s.slot.name);
        if (!read.value.is_valid() || !is_traceable(read.value)) continue;
        if (read.ordinary && read_only_descriptor(s.slot)) continue;  // another attribute's integer
        mapping[s.path] = read.value;
    }
    std::vector<nb::object> untraced;
    for (const Seen &s : read_only) {
        Read read = walk.read(s.slot.parent, instance_dict(s.slot.parent), s.slot.name);
        if (read.value.is_valid() && !is_traceable(read.value)) untraced.push_back(s.path);
    }
    warn_untraced(untraced);
    rollback.dismiss();
    return std::move(mapping);
}

nb::object replace_int_with_traceable_int_in_model(nb::handle model) { return replace_ints(model, nb::none()); }

// getattr(obj, name, None) without raising and clearing an AttributeError for a missing name (the
// marks are missing on most integers).
nb::object optional_attr(nb::handle obj, const char *name) {
    nb::object key = nb::steal(PyUnicode_InternFromString(name));
    if (!key.is_valid()) kivo::raise_current();
    PyObject *found = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject_GetOptionalAttr(obj.ptr(), key.ptr(), &found) < 0) kivo::raise_current();
#else
    if (_PyObject_LookupAttr(obj.ptr(), key.ptr(), &found) < 0) kivo::raise_current();
#endif
    return found ? nb::steal(found) : nb::none();
}

// Puts the plain value back at the slot, or unpins it where the TraceableInt stood for a class value.
void restore_int(nb::handle model, nb::handle path, const Slot &slot, nb::handle traceable, nb::handle value) {
    nb::object marked = optional_attr(traceable, CLASS_VALUE_MARK);
    if (kivo::truthy(marked)) {
        nb::object d = instance_dict(slot.parent);
        PyObject *held = d.is_valid() ? PyDict_GetItemWithError(d.ptr(), slot.name.ptr()) : nullptr;
        if (!held && PyErr_Occurred()) kivo::raise_current();
        if (held == traceable.ptr()) {
            del_int_attr(slot.parent, slot.name);
            return;
        }
    }
    nb::object replaced = optional_attr(traceable, REPLACED_MARK);
    if (PyLong_CheckExact(replaced.ptr())) {
        int same = PyObject_RichCompareBool(replaced.ptr(), value.ptr(), Py_EQ);
        if (same < 0) kivo::raise_current();
        if (same) {
            store(model, path, slot, replaced);
            return;
        }
    }
    store(model, path, slot, value);
}

bool has_keys_missing_from(nb::handle keys_of, nb::handle other) {
    nb::object a = nb::steal(PySet_New(keys_of.attr("keys")().ptr()));
    if (!a.is_valid()) kivo::raise_current();
    nb::object b = nb::steal(PySet_New(other.attr("keys")().ptr()));
    if (!b.is_valid()) kivo::raise_current();
    nb::object rest = nb::steal(PyNumber_Subtract(a.ptr(), b.ptr()));
    if (!rest.is_valid()) kivo::raise_current();
    return PySet_GET_SIZE(rest.ptr()) > 0;
}

nb::object entry_value(nb::handle previous, nb::handle path, nb::handle fallback) {
    int known = PySequence_Contains(previous.ptr(), path.ptr());
    if (known < 0) kivo::raise_current();
    return known ? plain_int(previous[path]) : nb::borrow(fallback);
}

// The TraceableInt at `path` is the one found there on entry, and this entry did not make it.
bool belongs_to_outer_entry(nb::handle previous, nb::handle own_paths, nb::handle path, nb::handle traceable) {
    int own = PySet_Contains(own_paths.ptr(), path.ptr());
    if (own < 0) kivo::raise_current();
    if (own) return false;
    int known = PySequence_Contains(previous.ptr(), path.ptr());
    if (known < 0) kivo::raise_current();
    return known && nb::object(previous[path]).is(traceable);
}

void warn_if_changed(nb::handle path, nb::handle old_value, nb::handle new_value) {
    int differs = PyObject_RichCompareBool(old_value.ptr(), new_value.ptr(), Py_NE);
    if (differs < 0) kivo::raise_current();
    if (!differs) return;
    PyObject *text = PyUnicode_FromFormat(
        "Integer value with name \"%S\" has changed during tracing (%S -> %S), this behaviour is not expected",
        path.ptr(), old_value.ptr(), new_value.ptr());
    if (!text) kivo::raise_current();
    warn(nb::steal(text));
}

// `own_paths`, when given, are the paths the entry being left replaced itself: an integer that an
// enclosing entry replaced is then left to that entry. One walk lists the traceable and the plain
// integers together.
nb::object restore_ints(nb::handle model, nb::handle previous_named_int, nb::handle own_paths) {
    nb::dict current_named_int, current_non_traceable_int, slots;
    Walk walk;
    walk_model(walk, model, [&](nb::handle module_name, nb::handle module, nb::handle attr_name, const Read &read) {
        nb::handle value = read.value;
        bool plain = PyLong_CheckExact(value.ptr());
        bool foreign = !inert_class_test(value) || !PyUnicode_CheckExact(module_name.ptr());
        if (!plain && !is_traceable(value)) return foreign;
        // What a read-only attribute reads is another attribute's, or nothing to restore.
        if (read.ordinary && read_only_descriptor(Slot{nb::borrow(module), nb::borrow(attr_name)})) return foreign;
        nb::object path = value_path(module_name, attr_name);
        if (plain) {
            current_non_traceable_int[path] = value;
            return foreign;
        }
        current_named_int[path] = value;
        slots[path] = nb::make_tuple(module, attr_name);
        return foreign;
    });
    bool new_names = has_keys_missing_from(current_named_int, previous_named_int);
    bool disappeared_names = has_keys_missing_from(previous_named_int, current_named_int);

    // Every integer is put back whatever fails on the way (a warning turned into an error, an
    // assignment that raises); the first error is raised after the last one.
    FirstError first;
    first.run([&] {
        if (PyDict_GET_SIZE(current_non_traceable_int.ptr()))
            warn(nb::str("Integer values were added to the model during tracing, this behaviour is not expected"));
    });
    first.run([&] {
        if (new_names)
            warn(nb::str("Custom integer values were added to the model during tracing, this behaviour is not expected"));
    });
    first.run([&] {
        if (disappeared_names)
            warn(nb::str("Some integer values were removed from the model during tracing, this behaviour is not expected"));
    });

    nb::object items = nb::steal(PyDict_Items(current_named_int.ptr()));
    if (!items.is_valid()) kivo::raise_current();
    for (nb::handle item : items) {
        nb::handle path = PyTuple_GET_ITEM(item.ptr(), 0), traceable = PyTuple_GET_ITEM(item.ptr(), 1);
        first.run([&] {
            if (!own_paths.is_none() && belongs_to_outer_entry(previous_named_int, own_paths, path, traceable)) return;
            nb::object new_value = plain_int(traceable);
            nb::object where = dict_get(slots, path);  // our own dict of our own tuples
            Slot slot{nb::borrow(PyTuple_GET_ITEM(where.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(where.ptr(), 1))};
            FirstError step;
            step.run([&] { warn_if_changed(path, entry_value(previous_named_int, path, new_value), new_value); });
            step.run([&] { restore_int(model, path, slot, traceable, new_value); });
            step.raise_if_any();
        });
    }
    first.raise_if_any();
    return nb::none();
}

nb::object replace_traceable_int_with_int_in_model(nb::handle model, nb::handle previous_named_int) {
    return restore_ints(model, previous_named_int, nb::none());
}

// -- traceble_int_context ---------------------------------------------------------------------------
// Every entry pushes its own record (mapping, paths it replaced or None, model), so an instance
// entered again while active (nested, or a recursive decorated function) hands each exit the record
// of its own entry. An entry made while another is open on the same model leaves that entry's
// integers alone when it exits; the outer exit restores them.

// Open entries per model, the one process-wide state of this module (touched only under the GIL,
// with no Python code in between).
std::unordered_map<PyObject *, Py_ssize_t> open_entries;

nb::object context_init(nb::handle self, nb::handle model) {
    nb::setattr(self, "_model", model);
    return nb::none();
}

nb::object mapping_stack(nb::handle self) {
    nb::object stack = nb::getattr(self, "_mapping_stack", nb::none());
    if (stack.is_none()) {
        stack = nb::list();
        nb::setattr(self, "_mapping_stack", stack);
    }
    if (!PyList_CheckExact(stack.ptr()))
        kivo::raise(PyExc_TypeError, "corrupted traceble_int_context: _mapping_stack is %.200s, not a list",
                    Py_TYPE(stack.ptr())->tp_name);
    return stack;
}

// The parts of one entry record, checked: the stack is reachable from Python.
struct EntryRecord {
    nb::object mapping, own_paths, model;
};

EntryRecord entry_record(nb::handle record) {
    if (!PyTuple_CheckExact(record.ptr()) || PyTuple_GET_SIZE(record.ptr()) != 3)
        kivo::raise(PyExc_TypeError, "corrupted traceble_int_context: entry record is %.200s, not a 3-tuple",
                    Py_TYPE(record.ptr())->tp_name);
    EntryRecord r{nb::borrow(PyTuple_GET_ITEM(record.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(record.ptr(), 1)),
                  nb::borrow(PyTuple_GET_ITEM(record.ptr(), 2))};
    if (!r.own_paths.is_none() && !PyAnySet_CheckExact(r.own_paths.ptr()))
        kivo::raise(PyExc_TypeError, "corrupted traceble_int_context: entry paths are %.200s, not a set",
                    Py_TYPE(r.own_paths.ptr())->tp_name);
    return r;
}

nb::object context_enter(nb::handle self) {
    nb::object model = self.attr("_model");
    nb::object stack = mapping_stack(self);
    auto open = open_entries.find(model.ptr());
    bool nested = open != open_entries.end() && open->second > 0;
    nb::object own_paths = nb::steal(PySet_New(nullptr));
    if (!own_paths.is_valid()) kivo::raise_current();
    nb::object mapping = replace_ints(model, own_paths);
    kivo::ScopeGuard undo([&] { restore_ints(model, mapping, own_paths); });
    stack.attr("append")(nb::make_tuple(mapping, nested ? own_paths : nb::none(), model));
    nb::setattr(self, "_name_to_int_mapping", mapping);
    ++open_entries[model.ptr()];
    undo.dismiss();
    return nb::borrow(self);
}

void close_entry(nb::handle model) {
    auto open = open_entries.find(model.ptr());
    if (open != open_entries.end() && --open->second <= 0) open_entries.erase(open);
}

nb::object context_exit(nb::handle self, nb::handle, nb::handle, nb::handle) {
    nb::object mapping = self.attr("_name_to_int_mapping");  // never entered: AttributeError, as it should
    nb::object stack = mapping_stack(self);
    if (!PyList_GET_SIZE(stack.ptr())) {
        restore_ints(self.attr("_model"), mapping, nb::none());
        return nb::none();
    }
    EntryRecord record = entry_record(PyList_GET_ITEM(stack.ptr(), PyList_GET_SIZE(stack.ptr()) - 1));
    if (PyList_SetSlice(stack.ptr(), PyList_GET_SIZE(stack.ptr()) - 1, PyList_GET_SIZE(stack.ptr()), nullptr))
        kivo::raise_current();
    close_entry(record.model);
    if (PyList_GET_SIZE(stack.ptr())) {
        EntryRecord outer = entry_record(PyList_GET_ITEM(stack.ptr(), PyList_GET_SIZE(stack.ptr()) - 1));
        nb::setattr(self, "_name_to_int_mapping", outer.mapping);
    }
    restore_ints(record.model, record.mapping, record.own_paths);
    return nb::none();
}

nb::object filtered_name_to_int_mapping(nb::handle self) {
    nb::dict out;
    nb::object items = self.attr("_name_to_int_mapping").attr("items")();
    for (nb::handle item : items) {
        nb::object path, traceable;
        kivo::unpack_pair(item, path, traceable);
        if (kivo::truthy(traceable.attr("used_during_tracing"))) out[path] = plain_int(traceable);
    }
    return out;
}

void export_imports(nb::module_ &m) {
    nb::handle typing = kivo::typing();
    m.attr("warnings") = kivo::import_cached("warnings");
    m.attr("ContextDecorator") = kivo::import_cached("contextlib").attr("ContextDecorator");
    for (const char *name : {"Dict", "Iterator", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("torch") = kivo::torch();
    nb::handle netsurgery = kivo::import_cached("kivo.tensor_trace.netsurgery");
    nb::object listing = netsurgery.attr("named_values"), replacing = netsurgery.attr("replace_named_value");
    m.attr("named_values") = listing;
    m.attr("replace_named_value") = replacing;
    named_values = listing.release();
    replace_named_value = replacing.release();
    getattr_complex = kivo::import_cached("kivo.utils.common").attr("getattr_complex");
    nb::object module_dict = kivo::nn().attr("Module").attr("__dict__");
    module_dir_fn = kivo::keep(module_dict["__dir__"]);
    module_getattr_fn = kivo::keep(module_dict["__getattr__"]);
    module_getattro = ((PyTypeObject *)kivo::nn().attr("Module").ptr())->tp_getattro;
    module_setattr_fn = kivo::keep(module_dict["__setattr__"]);
    module_delattr_fn = kivo::keep(module_dict["__delattr__"]);
    module_named_modules_fn = kivo::keep(module_dict["named_modules"]);
    nb::object object_dict = nb::handle((PyObject *)&PyBaseObject_Type).attr("__dict__");
    object_hash = kivo::keep(object_dict["__hash__"]);
    object_eq = kivo::keep(object_dict["__eq__"]);
    s_named_modules = nb::handle(PyUnicode_InternFromString("named_modules"));
    s_hash = nb::handle(PyUnicode_InternFromString("__hash__"));
    s_eq = nb::handle(PyUnicode_InternFromString("__eq__"));
    for (const char *container : {"Sequential", "ModuleList", "ParameterList"}) {
        nb::object fn = kivo::nn().attr(container).attr("__dict__")["__dir__"];
        filtering_dir_fns.push_back(kivo::keep(fn).ptr());
    }
    auto interned = [](const char *name) { return nb::handle(PyUnicode_InternFromString(name)); };
    s_dir = interned("__dir__");
    s_getattr = interned("__getattr__");
    s_getattribute = interned("__getattribute__");
    s_setattr = interned("__setattr__");
    s_delattr = interned("__delattr__");
    s_stores[0] = interned("_parameters");
    s_stores[1] = interned("_buffers");
    s_stores[2] = interned("_modules");
    object_getattribute = kivo::keep(nb::handle((PyObject *)&PyBaseObject_Type).attr("__dict__")["__getattribute__"]);
    s_class = interned("__class__");
    object_class_descr = kivo::keep(nb::handle((PyObject *)&PyBaseObject_Type).attr("__dict__")["__class__"]);
    nb::object probe = nb::handle((PyObject *)&PyType_Type)("_inert_probe", nb::make_tuple(), nb::dict());
    nb::object probe_dict = nb::getattr(probe, "__dict__");
    for (nb::handle descr : {object_class_descr, nb::handle(probe_dict["__dict__"]), nb::handle(probe_dict["__weakref__"])})
        if (Py_TYPE(descr.ptr()) == &PyGetSetDescr_Type) inert_getters.push_back(((PyGetSetDescrObject *)descr.ptr())->d_getset->get);
}

}  // namespace

NB_MODULE(numtrail, m) {
    export_imports(m);

    TraceableInt = kivo::PyClass(m, "TraceableInt", {int_type()})
                       .doc("An int that carries the dotted path of the model attribute it replaced and a flag\n"
                            "that tracing sets when the integer reaches a recorded call.")
                       .staticmethod("__new__", traceable_int_new, "(cls, value: int, link_in_model: str)")
                       .method("__init__", traceable_int_init, "(value: int, link_in_model: str) -> None")
                       .method("__copy__", traceable_int_copy, "() -> 'TraceableInt'")
                       .method("__deepcopy__", traceable_int_deepcopy, "(memo) -> 'TraceableInt'")
                       .method("__getnewargs__", traceable_int_getnewargs, "() -> tuple")
                       .property("link_in_model", link_in_model, "Dotted path of the attribute this integer replaced.")
                       .property("used_during_tracing", used_during_tracing, set_used_during_tracing,
                                 "Whether the integer reached a recorded call.")
                       .finish()
                       .release();

    {
        nb::object own_dict = nb::getattr(TraceableInt, "__dict__");
        own_new = kivo::keep(own_dict["__new__"]);
        own_init = kivo::keep(own_dict["__init__"]);
        s_new = nb::handle(PyUnicode_InternFromString("__new__"));
        s_init = nb::handle(PyUnicode_InternFromString("__init__"));
        s_link = nb::handle(PyUnicode_InternFromString("_link_in_model"));
        s_used = nb::handle(PyUnicode_InternFromString("_used_during_tracing"));
    }
    is_plain_int = kivo::cpp_function([](nb::handle v) { return nb::bool_(PyLong_CheckExact(v.ptr())); }, "is_int")
                       .release();
    is_traceable_int =
        kivo::cpp_function([](nb::handle v) { return nb::bool_(kivo::is_instance(v, TraceableInt)); }, "is_traceable_int")
            .release();

    kivo::def(m, "named_ints", named_ints, "(model: torch.nn.Module) -> Iterator[Tuple[str, int]]",
              "Recursively search the model, going over all submodules, for int attributes (exactly int:\n"
              "not bool, not TraceableInt) and yield the full attribute name, parent modules and attribute\n"
              "name separated by \".\", with the collected value.");
    kivo::def(m, "named_traceable_ints", named_traceable_ints,
              "(model: torch.nn.Module) -> Iterator[Tuple[str, TraceableInt]]",
              "Recursively search the model, going over all submodules, for TraceableInt attributes and\n"
              "yield the full attribute name, parent modules and attribute name separated by \".\", with the\n"
              "collected value.");
    kivo::def(m, "replace_int_with_traceable_int_in_model", replace_int_with_traceable_int_in_model,
              "(model: torch.nn.Module) -> Dict[str, TraceableInt]",
              "Replace all int values in the model with traceable int values and return a dictionary with\n"
              "full attribute names as keys and traceable integers as values.");
    kivo::def(m, "replace_traceable_int_with_int_in_model", replace_traceable_int_with_int_in_model,
              "(model: torch.nn.Module, previous_named_int: Dict[str, TraceableInt]) -> None",
              "Put plain ints back wherever the model holds a TraceableInt, warning when the model's\n"
              "integers were added, removed or changed since `previous_named_int` was taken.");

    kivo::PyClass(m, "traceble_int_context", {m.attr("ContextDecorator")})
        .doc("For the length of the context, the model's int attributes are TraceableInt objects;\n"
             "`filtered_name_to_int_mapping` then tells which of them reached a traced call.")
        .method("__init__", context_init, "(model: torch.nn.Module) -> None")
        .property("filtered_name_to_int_mapping", filtered_name_to_int_mapping,
                  "Dotted path to plain value of every integer used during tracing.")
        .method("__enter__", context_enter, "() -> 'traceble_int_context'")
        .method("__exit__", context_exit, "(exc_type, exc_value, exc_tb) -> None")
        .finish();
}
