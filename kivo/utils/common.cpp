// Small helpers for reaching into a model: attributes by dotted path, submodules by name, every
// parameter and buffer under its dotted name, and saving, loading and comparing a model's state.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/numbers.hpp"
#include "kivo/unpack.hpp"

#include <cmath>

namespace {

bool is_empty_str(nb::handle s) { return PyUnicode_Check(s.ptr()) && PyUnicode_GET_LENGTH(s.ptr()) == 0; }

nb::object getattr_complex(nb::handle obj, nb::handle path) {
    if (!PyUnicode_Check(path.ptr()))
        kivo::raise(PyExc_TypeError, "getattr_complex() path must be str, not %.200s", Py_TYPE(path.ptr())->tp_name);
    nb::object current = nb::borrow(obj);
    if (is_empty_str(path)) return current;
    nb::object parts = nb::steal(PyUnicode_Split(path.ptr(), nb::str(".").ptr(), -1));
    if (!parts.is_valid()) kivo::raise_current();
    for (nb::handle part : nb::borrow<nb::list>(parts)) current = nb::getattr(current, part);
    return current;
}

// What nn.Module's own lookup resolves to, read once: the fast walk below is taken only where the
// module's class leaves these as they are.
PyObject *module_type, *module_get_submodule, *module_getattr, *object_getattribute;
PyObject *GET_SUBMODULE, *GETATTR, *GETATTRIBUTE, *MODULES;

bool resolves_to(PyTypeObject *type, PyObject *name, PyObject *expected) {
    return _PyType_Lookup(type, name) == expected;
}

// The instance dict, or an invalid object for an object without one.
nb::object instance_dict(PyObject *obj) {
    PyObject *dict = PyObject_GenericGetDict(obj, nullptr);
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kivo::raise_current();
        PyErr_Clear();
    }
    return nb::steal(dict);
}

// `mod.<atom>` when nn.Module's attribute lookup would find it in `_modules` (nothing in the
// class or the instance dict shadows it, no attribute hook of the class's own), or an invalid
// object where the walk must take the module's own lookup.
nb::object registered_child(PyObject *mod, PyObject *atom) {
    PyTypeObject *type = Py_TYPE(mod);
    if (!resolves_to(type, GETATTRIBUTE, object_getattribute) || !resolves_to(type, GETATTR, module_getattr) ||
        _PyType_Lookup(type, atom))
        return nb::object();
    nb::object dict = instance_dict(mod);
    if (!dict.is_valid() || !PyDict_CheckExact(dict.ptr())) return nb::object();
    PyObject *shadow = PyDict_GetItemWithError(dict.ptr(), atom);
    if (shadow || PyErr_Occurred()) {
        if (PyErr_Occurred()) kivo::raise_current();
        return nb::object();
    }
    PyObject *found = PyDict_GetItemWithError(dict.ptr(), MODULES);
    if (!found && PyErr_Occurred()) kivo::raise_current();
    nb::object modules = nb::borrow(found);  // a key's __eq__ may run code in the next lookup
    if (!found || !PyDict_CheckExact(found)) return nb::object();
    PyObject *child = PyDict_GetItemWithError(modules.ptr(), atom);
    if (!child && PyErr_Occurred()) kivo::raise_current();
    return nb::borrow(child);
}

// The lookup the node rules make for every module call: the module dicts walked directly gives
// the same module as nn.Module.get_submodule at a small part of its cost. Anything else (a class
// with its own lookup, a name that is not registered, a step that is no module) takes the
// model's own get_submodule, with its errors.
nb::object get_submodule(nb::handle model, nb::handle name) {
    if (is_empty_str(name)) return nb::borrow(model);
    if (PyUnicode_Check(name.ptr()) && resolves_to(Py_TYPE(model.ptr()), GET_SUBMODULE, module_get_submodule)) {
        nb::object dict = instance_dict(model.ptr());
        int overridden = dict.is_valid() && PyDict_Check(dict.ptr()) ? PyDict_Contains(dict.ptr(), GET_SUBMODULE) : 1;
        if (overridden < 0) kivo::raise_current();
        if (!overridden) {
            nb::object parts = nb::steal(PyUnicode_Split(name.ptr(), nb::str(".").ptr(), -1));
            if (!parts.is_valid()) kivo::raise_current();
            nb::object current = nb::borrow(model);
            bool found = true;
            for (Py_ssize_t i = 0; found && i < PyList_GET_SIZE(parts.ptr()); ++i) {
                nb::object child = registered_child(current.ptr(), PyList_GET_ITEM(parts.ptr(), i));
                found = child.is_valid() && kivo::is_instance(child, module_type);
                if (found) current = child;
            }
            if (found) return current;
        }
    }
    return model.attr("get_submodule")(name);
}

bool has_submodule(nb::handle root, nb::handle complex_name) {
    try {
        get_submodule(root, complex_name);
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return false;
    }
}

// Containers missing on the way are made as empty modules, so a module-call node with the dotted
// target reaches the new module. A failure takes back the containers this call made.
void add_submodule(nb::handle root, nb::handle complex_name, nb::handle module) {
    if (!PyUnicode_Check(complex_name.ptr()))
        kivo::raise(PyExc_TypeError, "add_submodule() name must be str, not %.200s", Py_TYPE(complex_name.ptr())->tp_name);
    if (!kivo::is_instance(module, module_type))
        kivo::raise(PyExc_TypeError, "add_submodule() expects a torch.nn.Module, got %.200s", Py_TYPE(module.ptr())->tp_name);
    nb::object parts = nb::steal(PyUnicode_Split(complex_name.ptr(), nb::str(".").ptr(), -1));
    if (!parts.is_valid()) kivo::raise_current();
    Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_GET_LENGTH(PyList_GET_ITEM(parts.ptr(), i)) == 0)
            kivo::raise(PyExc_KeyError, "add_submodule() name %R has an empty part", complex_name.ptr());
    nb::object made_in, made_name;  // the outermost container this call created
    kivo::ScopeGuard undo([&] {
        if (made_in.is_valid()) nb::delattr(made_in, made_name);
    });
    nb::object current = nb::borrow(root);
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        nb::handle part = PyList_GET_ITEM(parts.ptr(), i);
        nb::object child = nb::getattr(current, part, nb::none());
        if (child.is_none()) {
            child = nb::handle(module_type)();
            current.attr("add_module")(part, child);
            if (!made_in.is_valid()) made_in = current, made_name = nb::borrow(part);
        } else if (!kivo::is_instance(child, module_type)) {
            kivo::raise(PyExc_AttributeError, "add_submodule(): %R is not an nn.Module (in %R)", part.ptr(), complex_name.ptr());
        }
        current = child;
    }
    current.attr("add_module")(nb::handle(PyList_GET_ITEM(parts.ptr(), n - 1)), module);
    undo.dismiss();
}

nb::object dotted_name(nb::handle prefix, nb::handle attr) {
    if (is_empty_str(prefix)) return nb::borrow(attr);
    return nb::str("{}.{}").format(prefix, attr);
}

// One (name, tensor) pair per entry of `tensors` (a module's `_parameters` or `_buffers`).
void append_named(nb::list &out, nb::handle prefix, nb::handle tensors) {
    for (nb::handle item : tensors.attr("items")()) {
        nb::object attr, tensor;
        kivo::unpack_pair(item, attr, tensor);
        if (tensor.is_none()) continue;
        out.append(nb::make_tuple(dotted_name(prefix, attr), tensor));
    }
}

// The whole list is taken before the caller sees the first pair: callers assign tensors back under
// these names while iterating, which would otherwise disturb the walk over the modules' dicts.
// Duplicates are kept on purpose, so a tied tensor comes under each of its names.
nb::object named_tensors(nb::handle model) {
    nb::list out;
    for (nb::handle item : model.attr("named_modules")("remove_duplicate"_a = false)) {
        nb::object prefix, module;
        kivo::unpack_pair(item, prefix, module);
        append_named(out, prefix, module.attr("_parameters"));
        append_named(out, prefix, module.attr("_buffers"));
    }
    return nb::steal(PyObject_GetIter(out.ptr()));
}

// The channel count of a layer narrowed by a width multiplier: exact at 1.0, none at 0.0, else at
// least one; halves round to even, as Python's round() does.
nb::object scale_channels_number(nb::handle channels, nb::handle width_mult) {
    if (PyBool_Check(channels.ptr()) || !PyIndex_Check(channels.ptr()))
        kivo::raise(PyExc_TypeError, "scale_channels_number() channels must be an int, got %.200s",
                    Py_TYPE(channels.ptr())->tp_name);
    long long count = PyLong_AsLongLong(channels.ptr());
    if (count == -1 && PyErr_Occurred()) kivo::raise_current();
    if (count < 0) kivo::raise(PyExc_ValueError, "scale_channels_number() channels must be >= 0, got %lld", count);
    double mult = kivo::to_double(width_mult);
    if (!(mult >= 0.0) || std::isinf(mult))
        kivo::raise(PyExc_ValueError, "scale_channels_number() width multiplier must be a finite number >= 0, got %R",
                    width_mult.ptr());
    if (mult == 1.0) return nb::int_(count);
    if (mult == 0.0) return nb::int_(0);
    double scaled = std::nearbyint(static_cast<double>(count) * mult);  // the default mode rounds halves to even
    if (!(scaled < 9.0e18))
        kivo::raise(PyExc_OverflowError, "scale_channels_number() result is too large: %lld * %R", count,
                    width_mult.ptr());
    return nb::int_(std::max<long long>(1, static_cast<long long>(scaled)));
}

nb::object is_floating_tensor(nb::handle tensor) { return kivo::torch().attr("is_floating_point")(tensor); }

nb::object save(nb::handle model, nb::handle path) {
    kivo::torch().attr("save")(model.attr("state_dict")(), path);
    return nb::none();
}

nb::object key_list(nb::handle keys) {
    nb::list quoted;
    for (nb::handle key : keys) quoted.append(nb::str("\"{}\"").format(key));
    return nb::str(", ").attr("join")(quoted);
}

// load_state_dict copies every entry that fits before it reports those that do not, which leaves
// a model half-loaded. The same checks first, in torch's words, so a state that does not fit
// changes nothing.
void check_state_fits(nb::handle model, nb::handle state, bool strict) {
    nb::handle torch = kivo::torch();
    nb::object own = model.attr("state_dict")();
    nb::object is_lazy = kivo::import_cached("torch.nn.parameter").attr("is_lazy");
    nb::list missing, unexpected, errors;
    for (nb::handle key : kivo::as_list(own.attr("keys")())) {
        int given = PySequence_Contains(state.ptr(), key.ptr());
        if (given < 0) kivo::raise_current();
        if (!given) missing.append(key);
    }
    for (nb::handle key : kivo::as_list(state.attr("keys")())) {
        int known = PySequence_Contains(own.ptr(), key.ptr());
        if (known < 0) kivo::raise_current();
        if (!known) {
            unexpected.append(key);
            continue;
        }
        nb::object mine = kivo::item(own, key), given = kivo::item(state, key);
        if (!kivo::is_instance(mine, torch.attr("Tensor")) || !kivo::is_instance(given, torch.attr("Tensor")) ||
            kivo::truthy(is_lazy(mine)))
            continue;
        nb::object given_shape = given.attr("shape"), own_shape = mine.attr("shape");
        int same = PyObject_RichCompareBool(given_shape.ptr(), own_shape.ptr(), Py_EQ);
        if (same < 0) kivo::raise_current();
        if (!same)
            errors.append(nb::str("size mismatch for {}: copying a param with shape {} from checkpoint, the shape in "
                                  "current model is {}.")
                              .format(key, given_shape, own_shape));
    }
    nb::list messages;
    if (strict && nb::len(missing)) messages.append(nb::str("Missing key(s) in state_dict: {}. ").format(key_list(missing)));
    if (strict && nb::len(unexpected))
        messages.append(nb::str("Unexpected key(s) in state_dict: {}. ").format(key_list(unexpected)));
    for (nb::handle error : errors) messages.append(error);
    if (nb::len(messages) == 0) return;
    nb::object text = nb::str("Error(s) in loading state_dict for {}:\n\t{}")
                          .format(nb::handle((PyObject *)Py_TYPE(model.ptr())).attr("__name__"),
                                  nb::str("\n\t").attr("join")(messages));
    PyErr_SetObject(PyExc_RuntimeError, text.ptr());
    kivo::raise_current();
}

// Only tensors and plain containers are read back: a state file never runs code when loaded.
nb::object load(nb::handle model, nb::handle path, nb::handle cpu, nb::handle strict) {
    nb::object map_location = kivo::truthy(cpu) ? nb::object(nb::str("cpu")) : nb::none();
    nb::object state = kivo::torch().attr("load")(path, "map_location"_a = map_location, "weights_only"_a = true);
    check_state_fits(model, state, kivo::truthy(strict));
    model.attr("load_state_dict")(state, "strict"_a = nb::bool_(kivo::truthy(strict)));
    return nb::none();
}

// Index tensors of any integer type, on any device, to an int64 array with the same values in the
// same order. Floating and boolean tensors are refused rather than truncated or read as masks.
nb::object cast_to_numpy(nb::handle tensor) {
    nb::handle torch = kivo::torch();
    if (!kivo::is_instance(tensor, torch.attr("Tensor")))
        kivo::raise(PyExc_TypeError, "cast_to_numpy() expects a torch.Tensor, got %.200s", Py_TYPE(tensor.ptr())->tp_name);
    nb::object dtype = tensor.attr("dtype");
    if (kivo::truthy(dtype.attr("is_floating_point")) || kivo::truthy(dtype.attr("is_complex")) ||
        dtype.is(torch.attr("bool")))
        kivo::raise(PyExc_TypeError, "cast_to_numpy() expects an integer tensor, got %S", dtype.ptr());
    return tensor.attr("detach")().attr("to")("device"_a = "cpu", "dtype"_a = torch.attr("int64")).attr("numpy")();
}

bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) kivo::raise_current();
    return r != 0;
}

nb::object sorted_difference(nb::handle a, nb::handle b) {
    nb::object left = nb::steal(PyNumber_Subtract(a.ptr(), b.ptr()));
    if (!left.is_valid()) kivo::raise_current();
    return kivo::builtins().attr("sorted")(left);
}

// The largest relative difference over the model's state: per entry, the largest absolute
// difference divided by the larger of the two largest absolute values plus `eps`. A NaN anywhere
// makes the result NaN, so a threshold test on it fails rather than passes.
nb::object compare_model_with_checkpoint(nb::handle model, nb::handle checkpoint_path, nb::handle eps) {
    double eps_value = PyFloat_AsDouble(eps.ptr());
    if (eps_value == -1.0 && PyErr_Occurred()) kivo::raise_current();
    nb::handle torch = kivo::torch();
    nb::object stored = torch.attr("load")(checkpoint_path, "map_location"_a = "cpu", "weights_only"_a = true);
    if (!PyDict_Check(stored.ptr()))
        kivo::raise(PyExc_TypeError, "the checkpoint at %R holds %.200s, not a state dictionary", checkpoint_path.ptr(),
                    Py_TYPE(stored.ptr())->tp_name);
    nb::object current = model.attr("state_dict")();
    nb::object current_keys = kivo::builtins().attr("set")(current), stored_keys = kivo::builtins().attr("set")(stored);
    if (!equal(current_keys, stored_keys))
        kivo::raise(PyExc_ValueError, "the model and the checkpoint at %R hold different entries: missing from the "
                    "checkpoint %S, not in the model %S", checkpoint_path.ptr(),
                    sorted_difference(current_keys, stored_keys).ptr(), sorted_difference(stored_keys, current_keys).ptr());

    nb::handle tensor_type = torch.attr("Tensor");
    double result = 0.0;
    nb::object items = nb::steal(PySequence_List(current.attr("items")().ptr()));
    if (!items.is_valid()) kivo::raise_current();
    for (nb::handle item : items) {
        nb::object key, value;
        kivo::unpack_pair(item, key, value);
        nb::object reference = nb::steal(PyObject_GetItem(stored.ptr(), key.ptr()));
        if (!reference.is_valid()) kivo::raise_current();
        if (!kivo::is_instance(value, tensor_type) || !kivo::is_instance(reference, tensor_type))
            kivo::raise(PyExc_TypeError, "state entry %R is not a tensor in both the model and the checkpoint", key.ptr());
        nb::object a = value.attr("detach")().attr("cpu")().attr("double")();
        nb::object b = reference.attr("double")();
        if (!equal(a.attr("shape"), b.attr("shape")))
            kivo::raise(PyExc_ValueError, "state entry %R has shape %S in the model and %S in the checkpoint", key.ptr(),
                        a.attr("shape").ptr(), b.attr("shape").ptr());
        if (!kivo::truthy(a.attr("numel")())) continue;
        nb::object difference = (a - b).attr("abs")().attr("max")();
        nb::object scale = torch.attr("maximum")(a.attr("abs")().attr("max")(), b.attr("abs")().attr("max")());
        double relative = PyFloat_AsDouble((difference / (scale + nb::float_(eps_value))).attr("item")().ptr());
        if (relative == -1.0 && PyErr_Occurred()) kivo::raise_current();
        if (std::isnan(relative)) return nb::float_(relative);
        if (relative > result) result = relative;
    }
    return nb::float_(result);
}

kivo::LazyIterator *make_submodules_iterator = nullptr;

// state: [root_module.modules() iterator, submodule_class, root_module]
nb::object submodules_step(nb::handle state) {
    nb::object modules = kivo::seq_item(state, 0), cls = kivo::seq_item(state, 1), root = kivo::seq_item(state, 2);
    while (nb::object module = kivo::next_item(modules))
        if (!module.is(root) && kivo::is_instance(module, cls)) return module;
    return nb::object();
}

// Lazy, in the pre-order of `modules()`, which also yields a module reachable twice only once.
nb::object iterate_by_submodules(nb::handle root_module, nb::handle submodule_class) {
    nb::list state;
    state.append(kivo::iterate(root_module.attr("modules")()));
    state.append(submodule_class);
    state.append(root_module);
    return (*make_submodules_iterator)(state);
}

// (n, n) for an integer, the two values of a pair unchanged (as a tuple). A text such as the
// padding "same" or "valid" names a setting rather than sizes, so it comes back as it is.
nb::object as_pair(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyLong_Check(v)) return nb::make_tuple(value, value);
    if (PyUnicode_Check(v)) return nb::borrow(value);
    if (PyBytes_Check(v) || PyByteArray_Check(v))
        kivo::raise(PyExc_TypeError, "as_pair() expects an int or a pair of ints, got %.200s", Py_TYPE(v)->tp_name);
    if (PySequence_Check(v)) {
        nb::tuple pair = kivo::as_tuple(value);
        if (PyTuple_GET_SIZE(pair.ptr()) != 2)
            kivo::raise(PyExc_ValueError, "as_pair() expects a pair, got %zd values", PyTuple_GET_SIZE(pair.ptr()));
        return pair;
    }
    if (PyIndex_Check(v)) return nb::make_tuple(value, value);
    kivo::raise(PyExc_TypeError, "as_pair() expects an int or a pair of ints, got %.200s", Py_TYPE(v)->tp_name);
}

// The last two sizes of the first positional input; a bare tensor is that input itself.
nb::object input_hw(nb::handle inputs) {
    nb::handle tensor_type = kivo::torch().attr("Tensor");
    nb::object first;
    if (kivo::is_instance(inputs, tensor_type)) {
        first = nb::borrow(inputs);
    } else {
        nb::tuple all = kivo::as_tuple(inputs);
        if (PyTuple_GET_SIZE(all.ptr()) == 0) kivo::raise(PyExc_ValueError, "input_hw() needs at least one positional input");
        first = nb::borrow(PyTuple_GET_ITEM(all.ptr(), 0));
    }
    nb::tuple shape = kivo::as_tuple(first.attr("shape"));
    Py_ssize_t n = PyTuple_GET_SIZE(shape.ptr());
    if (n < 2)
        kivo::raise(PyExc_ValueError, "input_hw() needs an input of at least two dimensions, got shape %S", shape.ptr());
    return nb::make_tuple(nb::borrow(PyTuple_GET_ITEM(shape.ptr(), n - 2)), nb::borrow(PyTuple_GET_ITEM(shape.ptr(), n - 1)));
}

// Kaiming He initialisation for convolutions (fan-out, as for ReLU networks), unit scale and zero
// shift for normalisations, small normal weights for linear layers; biases start at zero.
nb::object init_convnet_params(nb::handle model) {
    nb::handle nn = kivo::nn(), init = nn.attr("init");
    nb::object conv_types = nb::make_tuple(nn.attr("Conv1d"), nn.attr("Conv2d"), nn.attr("Conv3d"));
    nb::object norm_types = nb::make_tuple(nn.attr("modules").attr("batchnorm").attr("_NormBase"), nn.attr("GroupNorm"),
                                           nn.attr("LayerNorm"));
    auto zero_bias = [&](nb::handle module) {
        nb::object bias = nb::getattr(module, "bias", nb::none());
        if (!bias.is_none()) init.attr("zeros_")(bias);
    };
    for (nb::handle module : kivo::as_list(model.attr("modules")())) {
        if (kivo::is_instance(module, conv_types)) {
            init.attr("kaiming_normal_")(module.attr("weight"), "mode"_a = "fan_out");
            zero_bias(module);
        } else if (kivo::is_instance(module, norm_types)) {
            nb::object weight = nb::getattr(module, "weight", nb::none());
            if (!weight.is_none()) init.attr("ones_")(weight);
            zero_bias(module);
        } else if (kivo::is_instance(module, nn.attr("Linear"))) {
            init.attr("normal_")(module.attr("weight"), 0.0, 0.01);
            zero_bias(module);
        }
    }
    return nb::none();
}

}  // namespace

NB_MODULE(common, m) {
    nb::handle module_class = kivo::nn().attr("Module");
    module_type = module_class.ptr();
    nb::object module_dict = module_class.attr("__dict__");
    module_get_submodule = kivo::keep(kivo::item(module_dict, nb::str("get_submodule"))).ptr();
    module_getattr = kivo::keep(kivo::item(module_dict, nb::str("__getattr__"))).ptr();
    object_getattribute = kivo::keep(kivo::item(nb::handle((PyObject *)&PyBaseObject_Type).attr("__dict__"),
                                                nb::str("__getattribute__"))).ptr();
    GET_SUBMODULE = PyUnicode_InternFromString("get_submodule");
    GETATTR = PyUnicode_InternFromString("__getattr__");
    GETATTRIBUTE = PyUnicode_InternFromString("__getattribute__");
    MODULES = PyUnicode_InternFromString("_modules");
    if (!GET_SUBMODULE || !GETATTR || !GETATTRIBUTE || !MODULES) kivo::raise_current();
    m.attr("torch") = kivo::torch();  // for the annotations
    m.attr("numpy") = kivo::import_cached("numpy");
    // The class whose `to`, `cpu` and `cuda` method objects reach `__torch_function__`.
    m.attr("TensorBase") = kivo::torch().attr("_C").attr("TensorBase");
    // The C-level namespaces behind torch.linalg and torch.special, searched by the call catalogue.
    m.attr("TorchLinalg") = kivo::torch().attr("_C").attr("_linalg");
    m.attr("TorchSpecial") = kivo::torch().attr("_C").attr("_special");

    kivo::def(m, "getattr_complex", getattr_complex, "(obj: Any, path: str) -> Any",
              "Read the attributes named by the \".\"-separated parts of `path` one after another, starting\n"
              "at `obj`; the empty path returns `obj` itself.");
    kivo::def(m, "get_submodule", get_submodule, "(model: torch.nn.Module, name: str) -> torch.nn.Module",
              "Return the submodule of `model` called `name`; the empty name stands for `model` itself.");
    kivo::def(m, "cast_to_numpy", cast_to_numpy, "(tensor: torch.Tensor) -> numpy.ndarray",
              "Return the values of an integer (index) tensor on any device as an int64 NumPy array,\n"
              "in the same order and shape. A CPU int64 tensor shares its memory with the result.");
    kivo::def(m, "named_tensors", named_tensors, "(model: torch.nn.Module) -> Iterator[Tuple[str, torch.Tensor]]",
              "Iterate over (dotted name, tensor) for every parameter and buffer of `model`, in the model's\n"
              "order (per module: parameters, then buffers). A tensor reachable under several names comes\n"
              "under each of them. The list is taken in full first, so tensors may be replaced under their\n"
              "names while iterating.");
    kivo::def(m, "has_submodule", has_submodule, "(root: torch.nn.Module, complex_name: str) -> bool",
              "Whether `root` has a submodule at the dotted name `complex_name`.");
    kivo::def(m, "add_submodule", add_submodule,
              "(root: torch.nn.Module, complex_name: str, module: torch.nn.Module) -> None",
              "Register `module` under `root` at the dotted name `complex_name`, making empty containers\n"
              "for the missing steps, so that a module-call node with that target reaches it. A module\n"
              "already at that name is replaced; on an error nothing stays registered.");
    make_submodules_iterator = new kivo::LazyIterator(m, "iterate_by_submodules", submodules_step);
    kivo::def(m, "iterate_by_submodules", iterate_by_submodules,
              "(root_module: torch.nn.Module, submodule_class: type) -> Iterator[torch.nn.Module]",
              "Iterate lazily over every module below `root_module` (at any depth, the root itself left out)\n"
              "that is an instance of `submodule_class`, each once, in pre-order.");
    kivo::def(m, "scale_channels_number", scale_channels_number, "(channels: int, width_mult: float) -> int",
              "The channel count of a layer of `channels` channels narrowed by `width_mult`: `channels` at\n"
              "1.0, 0 at 0.0, else max(1, round(channels * width_mult)) with halves rounded to even.");
    kivo::def(m, "is_floating_tensor", is_floating_tensor, "(tensor: torch.Tensor) -> bool",
              "Whether `tensor` has a floating-point element type.");
    kivo::def(m, "save", save, "(model: torch.nn.Module, path: Union[str, 'os.PathLike']) -> None",
              "Write the state dictionary of `model` to `path`.");
    kivo::def(m, "load", load,
              "(model: torch.nn.Module, path: Union[str, 'os.PathLike'], cpu: bool = True, strict: bool = True) -> None",
              "Load the state written by `save` at `path` into `model` in place. `cpu` reads the stored\n"
              "tensors onto the CPU rather than onto the devices they were saved from; `strict` asks that\n"
              "the stored keys and the model's keys match exactly.");
    nb::handle typing = kivo::typing();
    m.attr("TRepeatableInt") = typing.attr("Union")[nb::make_tuple(
        kivo::builtins().attr("int"), typing.attr("Tuple")[nb::make_tuple(kivo::builtins().attr("int"), kivo::builtins().attr("int"))])];
    kivo::def(m, "as_pair", as_pair, "(value: Union[TRepeatableInt, str]) -> Union[Tuple[int, int], str]",
              "(height, width) from an int-or-pair argument: an integer n gives (n, n), a pair comes back\n"
              "as a tuple of its two values, and a text setting (a padding of \"same\" or \"valid\") comes\n"
              "back unchanged.");
    kivo::def(m, "input_hw", input_hw, "(inputs: Tuple[torch.Tensor, ...]) -> Tuple[int, int]",
              "Height and width (the last two sizes) of the first positional input of a forward call;\n"
              "a bare tensor counts as the one input.");
    kivo::def(m, "init_convnet_params", init_convnet_params, "(model: torch.nn.Module) -> None",
              "Initialise the parameters of `model` in place: Kaiming He normal weights (fan-out) for\n"
              "convolutions, ones and zeros for normalisation layers, normal weights of standard deviation\n"
              "0.01 for linear layers, and zero biases.");
    kivo::def(m, "compare_model_with_checkpoint", compare_model_with_checkpoint,
              "(model: torch.nn.Module, checkpoint_path: Union[str, 'os.PathLike'], eps: float = 1e-6) -> float",
              "How far the state of `model` is from the state dictionary at `checkpoint_path`: the largest,\n"
              "over the entries, of the largest absolute difference divided by `eps` plus the larger of the\n"
              "two largest absolute values (0.0 when equal, NaN when a NaN takes part).\n"
              "The file is read with tensors and plain containers only; both must hold the same entries\n"
              "with the same shapes.");
}
