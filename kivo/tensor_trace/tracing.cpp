// Records one forward pass of a model as a flat list of traced nodes.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/nest.hpp"

#include <atomic>
#include <charconv>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

nb::handle KivoNode, KivoOpNode, KivoLeafNode, KivoParameterNode, KivoPlaceholderNode;
nb::handle TraceTensor, TraceParameter, TRACING_IGNORE_LIST;
nb::handle Tensor, Parameter, TraceableInt;
nb::handle trace_context, traceble_int_context;
nb::handle get_tensor_uid, get_links_to_tensor, extend_links_to_tensor, reset_tensor_registry;
nb::handle named_tensors, replace_named_value, getattr_complex;
nb::handle tensor_torch_function, disable_subclass_dispatch;  // torch.Tensor.__torch_function__'s function; the guard class

// The recording steps call each other through the class, so a subclass may override any of them;
// TraceTensor's own are called directly. `own[k]` is the class attribute as defined here.
enum Step { AddNodeToGraph, AddLeafNode, GetNode, ToNodeInputs, AddToHistory, NSteps };
const char *const kStepNames[NSteps] = {"add_node_to_graph", "add_leaf_node_by_tensor", "get_node_by_tensor",
                                        "_tensors_to_node_inputs", "add_function_to_history"};
nb::handle own_steps[NSteps], step_names[NSteps];

bool is_own_step(nb::handle cls, Step step) {
    if (!PyType_Check(cls.ptr())) return false;
    return _PyType_Lookup((PyTypeObject *)cls.ptr(), step_names[step].ptr()) == own_steps[step].ptr();
}

// Held from the concurrent-trace test to the end of a trace. The graph test alone runs Python code,
// so two threads could both pass it; the flag is claimed before, in one step.
std::atomic<bool> trace_running{false};

// -- traced nodes -------------------------------------------------------------------------------
nb::handle int_or_slice, s_graph, s_index;
nb::handle s_unique_name, s_result_shape, s_extra_info, s_all_shapes, s_operation, s_args, s_kwargs, s_links;

void node_init_fields(nb::handle self, nb::handle unique_name, nb::handle result_shape, nb::handle extra_info) {
    kivo::check_str_or_none(unique_name, "unique_name");
    nb::setattr(self, s_unique_name, unique_name);
    nb::setattr(self, s_result_shape, result_shape);
    nb::setattr(self, s_extra_info, extra_info);  // the wrapper's own **extra dict, never the caller's
    nb::setattr(self, s_all_shapes, nb::list());
}

nb::object node_init(nb::handle self, nb::handle unique_name, nb::handle result_shape, nb::handle extra_info) {
    node_init_fields(self, unique_name, result_shape, extra_info);
    return nb::none();
}

nb::object op_node_init(nb::handle self, nb::handle unique_name, nb::handle result_shape, nb::handle operation,
                        nb::handle args, nb::handle kwargs, nb::handle extra_info) {
    node_init_fields(self, unique_name, result_shape, extra_info);
    nb::setattr(self, s_operation, operation);
    nb::setattr(self, s_args, args);
    nb::setattr(self, s_kwargs, kwargs);
    return nb::none();
}

nb::object parameter_node_init(nb::handle self, nb::handle unique_name, nb::handle result_shape,
                               nb::handle links_to_tensor_in_model, nb::handle extra_info) {
    node_init_fields(self, unique_name, result_shape, extra_info);
    nb::setattr(self, s_links, links_to_tensor_in_model);
    return nb::none();
}

// A node is made per recorded call and per model tensor. While the class's own __init__, object's
// __new__ and the metaclass's plain call are in place, the instance is made here and its __init__'s
// body run directly (with no extra keywords); else an invalid object.
nb::handle node_inits[3], object_new, s_init, s_new, empty_args;  // KivoOpNode, KivoParameterNode, KivoPlaceholderNode
enum NodeKind { OpKind, ParameterKind, PlaceholderKind };

nb::object new_own_node(nb::handle cls, NodeKind kind) {
    PyTypeObject *type = (PyTypeObject *)cls.ptr();
    if (Py_TYPE(cls.ptr())->tp_call != PyType_Type.tp_call || _PyType_Lookup(type, s_init.ptr()) != node_inits[kind].ptr() ||
        _PyType_Lookup(type, s_new.ptr()) != object_new.ptr())
        return {};
    PyObject *made = type->tp_new(type, empty_args.ptr(), nullptr);
    if (!made) kivo::raise_current();
    return nb::steal(made);
}

auto field(const char *name) {
    return [name](nb::handle self) { return nb::getattr(self, name); };
}
auto field_setter(const char *name) {
    return [name](nb::handle self, nb::handle value) {
        nb::setattr(self, name, value);
        return nb::none();
    };
}

nb::object operation_name(nb::handle self) {
    nb::object name = nb::getattr(self, "_operation").attr("__name__");
    if (!PyUnicode_Check(name.ptr()))
        kivo::raise(PyExc_TypeError, "__name__ must be a string, not %.200s", Py_TYPE(name.ptr())->tp_name);
    return name;
}

// isinstance(x, node class) goes through the abstract-class check, a Python frame per object; the
// parser asks it for every argument of every node. Its answers are kept per object class while the
// abstract-class machinery is in place and its cache token unchanged, as that machinery keeps them,
// for classes whose `__class__` is the plain one (so the object's class is its type).
nb::handle abc_token_fn, abc_instancecheck, abc_module_dict, abc_check_fn, s_instancecheck, s_abc_check, s_class;
nb::handle object_class_descr, node_classes[5];
struct NodeCheckCache {
    nb::object token;
    std::unordered_map<PyTypeObject *, unsigned> known;  // bit 2k: known for class k, bit 2k+1: answer
    std::vector<nb::object> types;                       // keeps the classes of `known` alive
};
NodeCheckCache *node_checks = new NodeCheckCache();

// The index of `cls` among the node classes when its answers may be kept, else -1.
int cached_node_class(nb::handle cls) {
    int k = -1;
    for (int i = 0; i < 5; ++i)
        if (cls.is(node_classes[i])) k = i;
    if (k < 0 || _PyType_Lookup(Py_TYPE(cls.ptr()), s_instancecheck.ptr()) != abc_instancecheck.ptr()) return -1;
    PyObject *check = PyDict_GetItemWithError(abc_module_dict.ptr(), s_abc_check.ptr());
    if (!check && PyErr_Occurred()) kivo::raise_current();
    if (check != abc_check_fn.ptr()) return -1;
    nb::object token = abc_token_fn();
    int same = node_checks->token.is_valid() ? PyObject_RichCompareBool(token.ptr(), node_checks->token.ptr(), Py_EQ) : 0;
    if (same < 0) kivo::raise_current();
    if (!same || node_checks->types.size() > 512) {
        node_checks->known.clear();
        node_checks->types.clear();
        node_checks->token = token;
    }
    return k;
}

bool node_instance(nb::handle x, nb::handle cls, int k) {
    PyTypeObject *t = Py_TYPE(x.ptr());
    bool plain_class = k >= 0 && t->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(t, s_class.ptr()) == object_class_descr.ptr();
    if (plain_class) {
        auto it = node_checks->known.find(t);
        if (it != node_checks->known.end() && (it->second >> (2 * k) & 1)) return it->second >> (2 * k + 1) & 1;
    }
    bool answer = kivo::is_instance(x, cls);
    if (plain_class) {
        auto [it, fresh] = node_checks->known.emplace(t, 0u);
        if (fresh) node_checks->types.push_back(nb::borrow((PyObject *)t));
        it->second |= (1u << (2 * k)) | (unsigned(answer) << (2 * k + 1));
    }
    return answer;
}

void collect_nodes(nb::handle data, nb::handle node_type, int k, nb::list &found) {
    auto collector = [&](nb::handle x) -> nb::object {
        if (node_instance(x, node_type, k)) found.append(x);
        return nb::borrow(x);
    };
    kivo::walk(data, collector, true);
}

nb::object collect_input_nodes(nb::handle self, nb::handle node_type) {
    nb::list found;
    int k = cached_node_class(node_type);
    collect_nodes(self.attr("args"), node_type, k, found);
    collect_nodes(self.attr("kwargs"), node_type, k, found);
    return found;
}

// self._collect_input_nodes(cls), called directly while it is the class's own and not shadowed.
nb::handle own_collect, s_collect;
nb::object collect_of(nb::handle self, nb::handle cls) {
    if (_PyType_Lookup(Py_TYPE(self.ptr()), s_collect.ptr()) == own_collect.ptr()) {
        PyObject **slot = _PyObject_GetDictPtr(self.ptr());
        PyObject *shadow = slot && *slot ? PyDict_GetItemWithError(*slot, s_collect.ptr()) : nullptr;
        if (!shadow && PyErr_Occurred()) kivo::raise_current();
        if (!shadow) return collect_input_nodes(self, cls);
    }
    return self.attr("_collect_input_nodes")(cls);
}

nb::object no_inputs(nb::handle) { return nb::list(); }

nb::object abstract_body(nb::handle) { return nb::none(); }

bool is_a(nb::handle arg, nb::handle cls) { return node_instance(arg, cls, cached_node_class(cls)); }

// -- trace recording ----------------------------------------------------------------------------
nb::object reset_tracing(nb::handle cls) {
    nb::setattr(cls, "_GRAPH", nb::list());
    nb::setattr(cls, "_NODES_BY_OUTPUT_ID", nb::dict());
    reset_tensor_registry();
    return nb::none();
}

nb::object current_graph(nb::handle cls) { return nb::getattr(cls, "_GRAPH"); }

nb::object has_graph(nb::handle cls) { return nb::bool_(nb::len(nb::getattr(cls, "_GRAPH")) > 0); }

nb::object trace_ignore_list(nb::handle) { return nb::borrow(TRACING_IGNORE_LIST); }

nb::object add_node_to_graph(nb::handle cls, nb::handle tensor, nb::handle node) {
    nb::getattr(cls, s_index)[get_tensor_uid(tensor)] = node;
    nb::getattr(cls, s_graph).attr("append")(node);
    return nb::none();
}

nb::object create_leaf_node_by_tensor(nb::handle tensor) {
    nb::object links = get_links_to_tensor(tensor);
    nb::object uid = get_tensor_uid(tensor);
    nb::object uid_text = nb::steal(PyObject_Format(uid.ptr(), nullptr));
    if (!uid_text.is_valid()) kivo::raise_current();
    nb::object shape = tensor.attr("shape");
    if (nb::len(links) >= 1) {
        nb::object name = nb::str("parameter_node_") + uid_text;
        nb::object node = new_own_node(KivoParameterNode, ParameterKind);
        if (!node.is_valid())
            return KivoParameterNode("unique_name"_a = name, "result_shape"_a = shape, "links_to_tensor_in_model"_a = nb::list(links));
        parameter_node_init(node, name, shape, links, nb::dict());
        return node;
    }
    nb::object name = nb::str("placeholder_node_") + uid_text;
    nb::object node = new_own_node(KivoPlaceholderNode, PlaceholderKind);
    if (!node.is_valid()) return KivoPlaceholderNode("unique_name"_a = name, "result_shape"_a = shape);
    node_init_fields(node, name, shape, nb::dict());
    return node;
}

nb::object add_leaf_node_by_tensor(nb::handle cls, nb::handle tensor) {
    nb::object leaf = create_leaf_node_by_tensor(tensor);
    if (is_own_step(cls, AddNodeToGraph)) add_node_to_graph(cls, tensor, leaf);
    else cls.attr("add_node_to_graph")(tensor, leaf);
    return leaf;
}

nb::object get_node_by_tensor(nb::handle cls, nb::handle tensor) {
    nb::object index = nb::getattr(cls, s_index);
    PyObject *node = PyDict_GetItemWithError(index.ptr(), get_tensor_uid(tensor).ptr());
    if (node && node != Py_None) return nb::borrow(node);
    if (PyErr_Occurred()) kivo::raise_current();
    if (is_own_step(cls, AddLeafNode)) return add_leaf_node_by_tensor(cls, tensor);
    return cls.attr("add_leaf_node_by_tensor")(tensor);
}

// `found`, when given, collects the integers and slices met on the way, in walk order.
nb::object node_inputs(nb::handle cls, nb::handle data, nb::list *found) {
    bool own = is_own_step(cls, GetNode);
    nb::object get_node = own ? nb::object() : cls.attr("get_node_by_tensor");
    auto remap = [&](nb::handle x) -> nb::object {
        if (!kivo::is_instance(x, Tensor)) {
            if (found && kivo::is_instance(x, int_or_slice)) found->append(x);
            return nb::borrow(x);
        }
        return own ? get_node_by_tensor(cls, x) : get_node(x);
    };
    return kivo::walk(data, remap, true);
}

nb::object tensors_to_node_inputs(nb::handle cls, nb::handle data) { return node_inputs(cls, data, nullptr); }

// A plain tuple, never the library's size class.
nb::object shape_tuple(nb::handle tensor) {
    nb::object shape = tensor.attr("shape");
    PyObject *t = PySequence_Tuple(shape.ptr());
    if (!t) kivo::raise_current();
    return nb::steal(t);
}

// Integers met inside slices count as used too: a slice bound such as `x[:, :self.k]` counts
// channels, which the integer pruners must see.
void mark_ints(nb::handle found) {
    auto mark = [](nb::handle value) {
        if (kivo::is_instance(value, TraceableInt)) nb::setattr(value, "used_during_tracing", nb::bool_(true));
    };
    for (nb::handle item : found) {
        if (!PySlice_Check(item.ptr())) {
            mark(item);
            continue;
        }
        for (const char *bound : {"start", "stop", "step"}) mark(item.attr(bound));
    }
}

void mark_used_ints(nb::handle args, nb::handle kwargs) {
    // One walk per recorded call (a hot path): integers and slices are collected together.
    nb::list found;
    kivo::collect_instances(nb::make_tuple(args, kwargs), int_or_slice, true, found);
    mark_ints(found);
}

bool own_steps_only(nb::handle cls);
nb::handle s_all_shapes_name, own_all_shapes;  // KivoNode's `all_shapes` property, as defined here

nb::object add_function_to_history(nb::handle cls, nb::handle func, nb::handle args, nb::handle kwargs,
                                   nb::handle result) {
    nb::object result_shape = kivo::is_instance(result, Tensor) ? shape_tuple(result) : nb::none();
    nb::object func_name = nb::steal(PyObject_Format(func.attr("__name__").ptr(), nullptr));
    if (!func_name.is_valid()) kivo::raise_current();
    nb::object graph = nb::getattr(cls, s_graph);
    // The count is written here: the formatter hands integers to the C library's printf.
    char count[24];
    *std::to_chars(count, count + sizeof count - 1, (long long)nb::len(graph)).ptr = '\0';
    nb::object name = PyUnicode_CheckExact(func_name.ptr())
                          ? nb::steal(PyUnicode_FromFormat("operation_node_%U_%s", func_name.ptr(), count))
                          : nb::object(nb::str("operation_node_{}_{}").format(func_name, nb::len(graph)));
    if (!name.is_valid()) kivo::raise_current();

    // With every step the recorder's own, nothing but the walk reads the arguments, so the walk
    // that maps tensors to nodes also collects the integers to mark.
    bool own = is_own_step(cls, ToNodeInputs);
    bool one_walk = own && own_steps_only(cls);
    nb::list used;
    nb::object node_args = own ? node_inputs(cls, args, one_walk ? &used : nullptr) : cls.attr("_tensors_to_node_inputs")(args);
    nb::object node_kwargs = own ? node_inputs(cls, kwargs, one_walk ? &used : nullptr) : cls.attr("_tensors_to_node_inputs")(kwargs);
    nb::object node = new_own_node(KivoOpNode, OpKind);
    bool own_node = node.is_valid();
    if (own_node) {
        op_node_init(node, name, result_shape, func, node_args, node_kwargs, nb::dict());
    } else {
        node = KivoOpNode("unique_name"_a = name, "operation"_a = func, "args"_a = node_args, "kwargs"_a = node_kwargs,
                          "result_shape"_a = result_shape);
    }

    if (one_walk && own_node) mark_ints(used);
    else mark_used_ints(args, kwargs);

    nb::object graph_now = nb::getattr(cls, s_graph);
    if (PyList_CheckExact(graph_now.ptr())) {
        if (PyList_Append(graph_now.ptr(), node.ptr())) kivo::raise_current();
    } else {
        graph_now.attr("append")(node);
    }

    nb::object index = nb::getattr(cls, s_index);
    if (own_node && one_walk && !result_shape.is_none() &&
        _PyType_Lookup((PyTypeObject *)KivoOpNode.ptr(), s_all_shapes_name.ptr()) == own_all_shapes.ptr()) {
        // The node's own list, and the shape tuple just made for the same tensor.
        nb::object shapes = nb::getattr(node, s_all_shapes);
        if (PyList_CheckExact(shapes.ptr())) {
            if (PyList_Append(shapes.ptr(), result_shape.ptr())) kivo::raise_current();
            index[get_tensor_uid(result)] = node;
            return nb::none();
        }
    }
    nb::list outputs;
    kivo::collect_instances(result, Tensor, true, outputs);
    if (nb::len(outputs)) {
        nb::object shapes = node.attr("all_shapes");
        for (nb::handle t : outputs) {
            shapes.attr("append")(shape_tuple(t));
            index[get_tensor_uid(t)] = node;
        }
    }
    return nb::none();
}

using kivo::with_context;

// The call itself, as super(TraceTensor, cls).__torch_function__ makes it with the trace off: the
// base class's handler finds the switch off and hands the call to the library's own handler with no
// types. For TraceTensor itself, with those handlers and the switch methods as defined, the library's
// handler is called directly.
nb::handle Kivoarray, kivoarray_torch_function, kivoarray_is_enabled, kivoarray_set_enabled, tensor_torch_function_cm;
nb::handle s_torch_function, s_is_enabled, s_set_enabled;

bool direct_call(nb::handle cls) {
    PyTypeObject *type = (PyTypeObject *)cls.ptr();
    PyObject *mro = PyType_Check(cls.ptr()) ? type->tp_mro : nullptr;
    return cls.is(TraceTensor) && mro && PyTuple_Check(mro) && PyTuple_GET_SIZE(mro) > 2 &&
           PyTuple_GET_ITEM(mro, 1) == Kivoarray.ptr() && PyTuple_GET_ITEM(mro, 2) == Tensor.ptr() &&
           _PyType_Lookup((PyTypeObject *)Kivoarray.ptr(), s_torch_function.ptr()) == kivoarray_torch_function.ptr() &&
           _PyType_Lookup(type, s_is_enabled.ptr()) == kivoarray_is_enabled.ptr() &&
           _PyType_Lookup(type, s_set_enabled.ptr()) == kivoarray_set_enabled.ptr() &&
           _PyType_Lookup((PyTypeObject *)Tensor.ptr(), s_torch_function.ptr()) == tensor_torch_function_cm.ptr();
}

nb::object plain_call(nb::handle cls, nb::handle func, nb::handle types, nb::handle args, nb::handle kwargs) {
    if (!direct_call(cls)) return kivo::super_(TraceTensor, cls).attr("__torch_function__")(func, types, args, kwargs);
    return tensor_torch_function(cls, func, nb::tuple(), args, kwargs);
}

// The library's handler reads these names from its module at call time; its steps are taken here
// only while each is the object it was at load.
nb::handle tensor_module_dict, tensor_convert, nowrap_functions, torch_C;
nb::handle s_convert, s_nowrap, s_C, s_Tensor, s_disable_guard, s_as_subclass, s_trace_switches, tuple_or_list;

bool handler_globals_in_place() {
    struct Name { nb::handle name, value; };
    for (Name n : {Name{s_convert, tensor_convert}, Name{s_nowrap, nowrap_functions}, Name{s_C, torch_C}, Name{s_Tensor, Tensor}}) {
        PyObject *v = PyDict_GetItemWithError(tensor_module_dict.ptr(), n.name.ptr());
        if (!v && PyErr_Occurred()) kivo::raise_current();
        if (v != n.value.ptr()) return false;
    }
    PyObject *guard = PyObject_GetAttr(torch_C.ptr(), s_disable_guard.ptr());
    if (!guard) kivo::raise_current();
    bool same = guard == disable_subclass_dispatch.ptr();
    Py_DECREF(guard);
    return same;
}

// The library's result conversion: a tensor not of `cls` is viewed as one, the items of a tuple or
// list are converted alike. Containers of other classes go to the library's own function. A plain
// tensor that nothing but this call holds (`sole`) changes class in place instead: the view would
// put an alias node after every call, and an in-place call on it (an activation after a norm) a copy
// of the whole tensor into the autograd graph.
nb::object convert_result(nb::handle ret, nb::handle cls, bool sole) {
    nb::object out = nb::borrow(ret);
    if (kivo::is_instance(out, Tensor) && !kivo::is_instance(out, cls)) {
        if (sole && Py_TYPE(out.ptr()) == (PyTypeObject *)Tensor.ptr()) {
            if (PyObject_SetAttr(out.ptr(), s_class.ptr(), cls.ptr()) == 0) return out;
            PyErr_Clear();  // a class of another layout: viewed as below
        }
        PyObject *viewed = PyObject_CallMethodOneArg(out.ptr(), s_as_subclass.ptr(), cls.ptr());
        if (!viewed) kivo::raise_current();
        out = nb::steal(viewed);
    }
    if (!kivo::is_instance(out, tuple_or_list)) return out;
    PyObject *o = out.ptr();
    if (PyTuple_CheckExact(o)) {
        Py_ssize_t n = PyTuple_GET_SIZE(o);
        nb::object made = nb::steal(PyTuple_New(n));
        if (!made.is_valid()) kivo::raise_current();
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *item = PyTuple_GET_ITEM(o, i);
            // `out` and the caller's reference both hold a sole tuple here.
            bool item_sole = sole && Py_REFCNT(o) == 2 && Py_REFCNT(item) == 1;
            PyTuple_SET_ITEM(made.ptr(), i, convert_result(item, cls, item_sole).release().ptr());
        }
        return made;
    }
    if (PyList_CheckExact(o)) {
        nb::list made;
        // As list(generator) over a list: the length is read again at every step.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(o, i));
            if (PyList_Append(made.ptr(), convert_result(item, cls, false).ptr())) kivo::raise_current();
        }
        return std::move(made);
    }
    return tensor_convert(out, cls);
}

// The switch of `cls` in the base class's switch dictionary, read as its own `is_trace_enabled`
// reads it (a missing entry is stored as off), or an invalid object when that dictionary is not a
// plain dict.
nb::object switch_dict(nb::handle cls) {
    nb::object switches = nb::steal(PyObject_GetAttr(cls.ptr(), s_trace_switches.ptr()));
    if (!switches.is_valid()) kivo::raise_current();
    if (!PyDict_CheckExact(switches.ptr())) return {};
    return switches;
}

nb::object read_switch(nb::handle switches, nb::handle cls) {
    PyObject *value = PyDict_GetItemWithError(switches.ptr(), cls.ptr());
    if (value) return nb::borrow(value);
    if (PyErr_Occurred()) kivo::raise_current();
    if (PyDict_SetItem(switches.ptr(), cls.ptr(), Py_False)) kivo::raise_current();
    return nb::borrow(Py_False);
}

void write_switch(nb::handle cls, nb::handle value) {
    nb::object switches = nb::steal(PyObject_GetAttr(cls.ptr(), s_trace_switches.ptr()));
    if (!switches.is_valid() || PyObject_SetItem(switches.ptr(), cls.ptr(), value.ptr())) kivo::raise_current();
}

bool own_steps_only(nb::handle cls) {
    for (int k = 0; k < NSteps; ++k)
        if (!is_own_step(cls, Step(k))) return false;
    return true;
}

// TraceTensor's own call with every step its own: the library handler's work (subclass dispatch
// off, the call, the result viewed as the class) and the recording share one dispatch guard, and
// the switch is flipped in its dictionary.
bool own_torch_call(nb::handle cls, nb::handle func, nb::handle args, nb::handle kwargs, nb::object &result) {
    if (!direct_call(cls) || !own_steps_only(cls) || !PyTuple_CheckExact(args.ptr()) || !PyDict_CheckExact(kwargs.ptr()) ||
        !handler_globals_in_place())
        return false;
    nb::object switches = switch_dict(cls);
    if (!switches.is_valid()) return false;
    nb::object was_on = read_switch(switches, cls);
    if (PyDict_SetItem(switches.ptr(), cls.ptr(), Py_False)) kivo::raise_current();
    kivo::ScopeGuard restore([&] { write_switch(cls, was_on); });
    result = with_context(disable_subclass_dispatch(), [&] {
        PyObject *ret = PyObject_Call(func.ptr(), args.ptr(), kwargs.ptr());
        if (!ret) kivo::raise_current();
        nb::object out = nb::steal(ret);
        nb::object nowrap = nowrap_functions();
        int plain = PySequence_Contains(nowrap.ptr(), func.ptr());
        if (plain < 0) kivo::raise_current();
        if (!plain) out = convert_result(out, cls, Py_REFCNT(out.ptr()) == 1);
        add_function_to_history(cls, func, args, kwargs, out);
        return out;
    });
    restore.dismiss();
    write_switch(cls, was_on);
    return true;
}

// The call runs with the trace switched off (what `trace_context(cls, enable=False)` does, without
// a context object per call), then is recorded with the library's subclass dispatch off: the
// recording reads shapes of tracing tensors, and each read would otherwise pass through
// __torch_function__ with the trace off, only to end in the plain read.
nb::object process_torch_call(nb::handle cls, nb::handle func, nb::handle types, nb::handle args, nb::handle kwargs) {
    nb::object fast;
    if (own_torch_call(cls, func, args, kwargs, fast)) return fast;
    nb::object was_on = cls.attr("is_trace_enabled")();
    nb::object set_enabled = cls.attr("set_trace_enabled");
    set_enabled(false);
    kivo::ScopeGuard restore([&] { set_enabled(was_on); });
    nb::object result = plain_call(cls, func, types, args, kwargs);
    if (own_steps_only(cls)) {  // no step of a subclass runs with the dispatch off
        with_context(disable_subclass_dispatch(), [&] { return add_function_to_history(cls, func, args, kwargs, result); });
    } else {
        cls.attr("add_function_to_history")(func, args, kwargs, result);
    }
    restore.dismiss();
    set_enabled(was_on);
    return result;
}

// -- casting a model's tensors ------------------------------------------------------------------
// A new leaf of class `to_type` over the tensor's data, keeping requires_grad: not an autograd view
// of the model's tensor, so a parameter that requires grad can be stored back into its module.
// `_make_subclass` detaches its data itself; a tensor or parameter of exactly the library's classes,
// with `detach` and `requires_grad` as the library defines them, goes to it as it is.
nb::handle make_subclass, tensor_detach, tensor_requires_grad, s_detach, s_requires_grad;
nb::object retype(nb::handle tensor, nb::handle to_type) {
    PyTypeObject *type = Py_TYPE(tensor.ptr());
    bool plain = ((PyObject *)type == Tensor.ptr() || (PyObject *)type == Parameter.ptr()) &&
                 _PyType_Lookup(type, s_detach.ptr()) == tensor_detach.ptr() &&
                 _PyType_Lookup(type, s_requires_grad.ptr()) == tensor_requires_grad.ptr();
    if (!plain) {
        nb::object data = tensor.attr("detach")();
        return Tensor.attr("_make_subclass")(to_type, data, tensor.attr("requires_grad"));
    }
    nb::object requires_grad = nb::steal(PyObject_GetAttr(tensor.ptr(), s_requires_grad.ptr()));
    if (!requires_grad.is_valid()) kivo::raise_current();
    PyObject *made = PyObject_CallFunctionObjArgs(make_subclass.ptr(), to_type.ptr(), tensor.ptr(), requires_grad.ptr(), nullptr);
    if (!made) kivo::raise_current();
    return nb::steal(made);
}

// The original of a (re-typed, original) record of an entry.
nb::object original_of(nb::handle record) {
    if (!PyTuple_CheckExact(record.ptr()) || PyTuple_GET_SIZE(record.ptr()) != 2)
        kivo::raise(PyExc_TypeError, "corrupted casting record: expected a (re-typed, original) pair, got %.200s",
                    Py_TYPE(record.ptr())->tp_name);
    return nb::borrow(PyTuple_GET_ITEM(record.ptr(), 1));
}

void store_by_path(nb::handle model, nb::handle name, nb::handle value) {
    replace_named_value("model"_a = model, "attr_name"_a = name, "attr"_a = value);
}

// Module attribute assignment of a tensor under a name its parameter (or buffer) dict holds already,
// with the module class's own __setattr__ and register method and no registration hooks, comes down
// to that dict entry. The casting walks store every tensor of a model four times per trace, so that
// entry is written directly; anything else goes through the ordinary assignment.
nb::handle module_setattr, module_register_parameter, module_register_buffer, parameter_hooks, buffer_hooks, Buffer;
nb::handle s_setattr, s_register_parameter, s_register_buffer, s_parameters, s_buffers, s_modules, s_non_persistent,
    s_grad_fn;

nb::object own_entry(nb::handle dict, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) kivo::raise_current();
    return nb::borrow(v);
}

bool holds(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());  // exact dicts and sets of str keys
    if (r < 0) kivo::raise_current();
    return r;
}

// isinstance(value, cls) for the parameter and buffer classes, whose check also accepts any tensor
// carrying `flag`: for the tensor classes known here, with no such class attribute and no such
// instance entry, that is the plain subclass test and runs no code.
nb::handle known_tensor_types[4], s_is_param, s_is_buffer;
bool tensor_isinstance(nb::handle value, nb::handle cls, nb::handle flag) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    bool known = false;
    for (nb::handle t : known_tensor_types) known = known || (PyObject *)type == t.ptr();
    if (known && !_PyType_Lookup(type, flag.ptr())) {
        PyObject **slot = _PyObject_GetDictPtr(value.ptr());
        PyObject *own = slot && *slot ? PyDict_GetItemWithError(*slot, flag.ptr()) : nullptr;
        if (!own && PyErr_Occurred()) kivo::raise_current();
        if (!own) return PyObject_TypeCheck(value.ptr(), (PyTypeObject *)cls.ptr());
    }
    return kivo::is_instance(value, cls);
}

bool store_in_module_dict(nb::handle parent, nb::handle name, nb::handle value) {
    PyTypeObject *type = Py_TYPE(parent.ptr());
    if (!PyUnicode_CheckExact(name.ptr()) || _PyType_Lookup(type, s_setattr.ptr()) != module_setattr.ptr()) return false;
    PyObject *raw = PyObject_GenericGetDict(parent.ptr(), nullptr);
    if (!raw) kivo::raise_current();
    nb::object dict = nb::steal(raw);
    if (!PyDict_CheckExact(dict.ptr())) return false;
    nb::object params = own_entry(dict, s_parameters), buffers = own_entry(dict, s_buffers),
               modules = own_entry(dict, s_modules), non_persistent = own_entry(dict, s_non_persistent);
    for (nb::handle d : {params, buffers, modules})
        if (!d.is_valid() || !PyDict_CheckExact(d.ptr())) return false;
    if (!non_persistent.is_valid() || !PySet_CheckExact(non_persistent.ptr())) return false;
    if (holds(dict, name) || holds(modules, name)) return false;
    if (tensor_isinstance(value, Parameter, s_is_param)) {
        if (!holds(params, name) || holds(buffers, name) || holds(non_persistent, name)) return false;
        if (_PyType_Lookup(type, s_register_parameter.ptr()) != module_register_parameter.ptr()) return false;
        if (!PyDict_Check(parameter_hooks.ptr()) || PyDict_GET_SIZE(parameter_hooks.ptr())) return false;
        nb::object grad_fn = with_context(disable_subclass_dispatch(), [&] { return nb::getattr(value, s_grad_fn); });
        if (!grad_fn.is_none()) return false;  // refused there, with its message
        if (PyDict_SetItem(params.ptr(), name.ptr(), value.ptr())) kivo::raise_current();
        return true;
    }
    if (holds(params, name) || !holds(buffers, name)) return false;
    if (tensor_isinstance(value, Buffer, s_is_buffer) || !kivo::is_instance(value, Tensor)) return false;
    if (_PyType_Lookup(type, s_register_buffer.ptr()) != module_register_buffer.ptr()) return false;
    if (!PyDict_Check(buffer_hooks.ptr()) || PyDict_GET_SIZE(buffer_hooks.ptr())) return false;
    if (PyDict_SetItem(buffers.ptr(), name.ptr(), value.ptr())) kivo::raise_current();
    return true;
}

// Stores `value` at the dotted path `name`; `parents` caches the modules of the paths' prefixes
// for one walk (storing tensors does not change which module a prefix leads to).
void store(nb::handle model, nb::handle name, nb::handle value, nb::handle parents) {
    if (PyUnicode_CheckExact(name.ptr())) {
        Py_ssize_t at = PyUnicode_FindChar(name.ptr(), '.', 0, PyUnicode_GET_LENGTH(name.ptr()), -1);
        if (at == -2) kivo::raise_current();
        nb::object prefix, attr, parent;
        if (at < 0) {
            attr = nb::borrow(name);
            parent = nb::borrow(model);
        } else {
            prefix = nb::steal(PyUnicode_Substring(name.ptr(), 0, at));
            attr = nb::steal(PyUnicode_Substring(name.ptr(), at + 1, PyUnicode_GET_LENGTH(name.ptr())));
            if (!prefix.is_valid() || !attr.is_valid()) kivo::raise_current();
            parent = own_entry(parents, prefix);
            if (!parent.is_valid()) {
                parent = getattr_complex(model, prefix);
                if (PyDict_SetItem(parents.ptr(), prefix.ptr(), parent.ptr())) kivo::raise_current();
            }
        }
        if (PyUnicode_GET_LENGTH(attr.ptr()) && store_in_module_dict(parent, attr, value)) return;
    }
    store_by_path(model, name, value);
}

// One (dotted name, tensor) pair of `named_tensors`, with the module that holds it and its name
// there when the dotted prefix is known to lead to that module by attribute reads.
struct TensorSlot {
    nb::object name, tensor, module, attr;
};

nb::handle module_named_modules, module_getattr, object_getattribute, object_hash, object_eq;
nb::handle s_named_modules, s_getattr, s_getattribute, s_hash, s_eq;

// `name` leads from `parent` to its submodule of that name by attribute reads: nothing on the class
// or in the instance dict shadows it, and the module class's __getattr__ finds it in `_modules`.
// A non-empty name without a dot: one step of a dotted path.
bool plain_part(nb::handle name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    return n && PyUnicode_FindChar(name.ptr(), '.', 0, n, 1) == -1;
}

// `prefix.name`, or `name` under the empty prefix (both exact str).
nb::object joined(nb::handle prefix, nb::handle name) {
    if (!PyUnicode_GET_LENGTH(prefix.ptr())) return nb::borrow(name);
    PyObject *made = PyUnicode_FromFormat("%U.%U", prefix.ptr(), name.ptr());
    if (!made) kivo::raise_current();
    return nb::steal(made);
}

bool child_by_attribute(nb::handle parent, nb::handle dict, nb::handle params, nb::handle buffers, nb::handle name) {
    PyTypeObject *type = Py_TYPE(parent.ptr());
    if (!plain_part(name)) return false;
    if (_PyType_Lookup(type, name.ptr()) || _PyType_Lookup(type, s_getattr.ptr()) != module_getattr.ptr()) return false;
    return !holds(dict, name) && !holds(params, name) && !holds(buffers, name);
}

// named_tensors(model) read from the modules' own dicts, as the module class's named_modules and
// the listing read them, when every module uses those methods, the plain attribute read and
// identity hashing; else false, with nothing listed.
bool tensor_slots(nb::handle model, std::vector<TensorSlot> &out) {
    bool plain = true;
    auto visit = [&](auto &&self, nb::handle module, nb::handle prefix, bool reached, int depth) -> void {
        if (!plain) return;
        PyTypeObject *type = Py_TYPE(module.ptr());
        if (depth > 200 || _PyType_Lookup(type, s_named_modules.ptr()) != module_named_modules.ptr() ||
            _PyType_Lookup(type, s_hash.ptr()) != object_hash.ptr() || _PyType_Lookup(type, s_eq.ptr()) != object_eq.ptr() ||
            _PyType_Lookup(type, s_getattribute.ptr()) != object_getattribute.ptr()) {
            plain = false;
            return;
        }
        PyObject *raw = PyObject_GenericGetDict(module.ptr(), nullptr);
        if (!raw) kivo::raise_current();
        nb::object dict = nb::steal(raw);
        nb::object stores[3];
        nb::handle names[3] = {s_parameters, s_buffers, s_modules};
        for (int k = 0; k < 3; ++k) {
            if (!PyDict_CheckExact(dict.ptr()) || _PyType_Lookup(type, names[k].ptr()) || holds(dict, s_named_modules)) {
                plain = false;
                return;
            }
            stores[k] = own_entry(dict, names[k]);
            if (!stores[k].is_valid() || !PyDict_CheckExact(stores[k].ptr())) {
                plain = false;
                return;
            }
        }
        for (int k = 0; k < 2; ++k) {
            nb::object items = nb::steal(PyDict_Items(stores[k].ptr()));
            if (!items.is_valid()) kivo::raise_current();
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
                nb::handle attr = PyTuple_GET_ITEM(pair, 0), tensor = PyTuple_GET_ITEM(pair, 1);
                if (tensor.is_none()) continue;
                if (!PyUnicode_CheckExact(attr.ptr())) {
                    plain = false;
                    return;
                }
                bool direct = reached && plain_part(attr);
                out.push_back({joined(prefix, attr), nb::borrow(tensor), direct ? nb::borrow(module) : nb::object(), nb::borrow(attr)});
            }
        }
        nb::object children = nb::steal(PyDict_Items(stores[2].ptr()));
        if (!children.is_valid()) kivo::raise_current();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.ptr()) && plain; ++i) {
            PyObject *pair = PyList_GET_ITEM(children.ptr(), i);
            nb::handle name = PyTuple_GET_ITEM(pair, 0), child = PyTuple_GET_ITEM(pair, 1);
            if (child.is_none()) continue;
            if (!PyUnicode_CheckExact(name.ptr())) {
                plain = false;
                return;
            }
            nb::object child_prefix = joined(prefix, name);
            bool by_attribute = reached && child_by_attribute(module, dict, stores[0], stores[1], name);
            self(self, child, child_prefix, by_attribute, depth + 1);
        }
    };
    visit(visit, model, nb::str(""), true, 0);
    if (!plain) out.clear();
    return plain;
}

std::vector<TensorSlot> model_tensor_slots(nb::handle model) {
    std::vector<TensorSlot> slots;
    if (tensor_slots(model, slots)) return slots;
    for (nb::handle item : named_tensors(model)) {
        TensorSlot slot;
        kivo::detail::unpack_item(item, slot.name, slot.tensor);
        slots.push_back(std::move(slot));
    }
    return slots;
}

// Re-types every tensor of exactly `from_type`. A tensor met under several names (tied weights) is
// re-typed once and stored under all of them. `restore` maps re-typed objects back to the objects
// to reinstate; `created` collects the pairs made here, for a later restore. A walk that fails
// part-way puts back what it had stored, so the model is never left half re-typed.
void cast_model_tensors(nb::handle model, nb::handle from_type, nb::handle to_type, nb::handle restore,
                        nb::handle created) {
    std::vector<std::pair<nb::object, nb::object>> stored;  // (name, object it replaced)
    nb::dict parents;
    kivo::ScopeGuard rollback([&] {
        for (auto it = stored.rbegin(); it != stored.rend(); ++it) store(model, it->first, it->second, parents);
        if (!created.is_none()) PyDict_Clear(created.ptr());
    });
    if (!restore.is_none()) rollback.dismiss();  // leaving goes as far as it can; nothing to go back to
    nb::dict memo;  // id(original) -> replacement
    for (TensorSlot &slot : model_tensor_slots(model)) {
        nb::object name = slot.name, tensor = slot.tensor;
        if (!tensor.type().is(from_type)) continue;
        nb::object key = nb::int_((intptr_t)tensor.ptr());
        nb::object replacement;
        if (memo.contains(key)) {
            replacement = memo[key];
        } else {
            nb::object known;
            if (!restore.is_none()) {
                PyObject *entry = PyDict_GetItemWithError(restore.ptr(), key.ptr());
                if (!entry && PyErr_Occurred()) kivo::raise_current();
                if (entry) known = nb::borrow(entry);
            }
            replacement = known.is_valid() ? original_of(known) : retype(tensor, to_type);
            memo[key] = replacement;
            if (!created.is_none()) created[nb::int_((intptr_t)replacement.ptr())] = nb::make_tuple(replacement, tensor);
        }
        if (!slot.module.is_valid() || !store_in_module_dict(slot.module, slot.attr, replacement))
            store(model, name, replacement, parents);
        stored.emplace_back(std::move(name), std::move(tensor));
    }
    rollback.dismiss();
}

nb::object cast_model_tensors_fn(nb::handle model, nb::handle casted_tensor_type, nb::handle to_tensor_type) {
    cast_model_tensors(model, casted_tensor_type, to_tensor_type, nb::none(), nb::none());
    return nb::none();
}

nb::object cast_context_init(nb::handle self, nb::handle model, nb::handle original_type, nb::handle to_type) {
    nb::setattr(self, "_model", model);
    nb::setattr(self, "_original_tensor_type", original_type);
    nb::setattr(self, "_new_tensor_type", to_type);
    nb::setattr(self, "_entries", nb::list());  // per active entry: re-typed id -> (re-typed, original)
    return nb::none();
}

nb::object cast_context_enter(nb::handle self) {
    nb::dict created;
    cast_model_tensors(self.attr("_model"), self.attr("_original_tensor_type"), self.attr("_new_tensor_type"),
                       nb::none(), created);
    self.attr("_entries").attr("append")(created);  // only an entry that succeeded is left again
    return nb::borrow(self);
}

// Every tensor of exactly the new class goes back: the very object it replaced when this entry made
// it (so optimizers, hooks and ties keep working), else a re-typed copy (a tensor stored during the
// block).
nb::object cast_context_exit(nb::handle self, nb::handle, nb::handle, nb::handle) {
    nb::object entries = self.attr("_entries");
    nb::object created = nb::len(entries) ? entries.attr("pop")() : nb::dict();
    if (!PyDict_Check(created.ptr()))
        kivo::raise(PyExc_TypeError, "corrupted casting context: entry record is %.200s, not a dict",
                    Py_TYPE(created.ptr())->tp_name);
    cast_model_tensors(self.attr("_model"), self.attr("_new_tensor_type"), self.attr("_original_tensor_type"), created,
                       nb::none());
    return nb::none();
}

// -- tracing entry point ------------------------------------------------------------------------
nb::object prepare_args_for_tracing(nb::handle args, nb::handle kwargs) {
    return nb::module_::import_("kivo.tensor_trace.kivoarray")
        .attr("convert_args")("tensor_type"_a = TraceTensor, "args"_a = args, "kwargs"_a = kwargs);
}

nb::object add_parameter_nodes_by_model(nb::handle model) {
    nb::dict unique_tensors;  // keyed by identity, in the model's order
    for (TensorSlot &slot : model_tensor_slots(model)) {
        nb::handle name = slot.name, tensor = slot.tensor;
        extend_links_to_tensor(tensor, name);
        nb::object key = nb::int_((intptr_t)tensor.ptr());
        if (!unique_tensors.contains(key)) unique_tensors[key] = tensor;
    }
    nb::object tensors = unique_tensors.values();
    if (is_own_step(TraceTensor, AddLeafNode) && is_own_step(TraceTensor, AddNodeToGraph)) {
        // Only the recorder's own code runs here: shapes are read without a dispatch per tensor.
        with_context(disable_subclass_dispatch(), [&] {
            for (nb::handle tensor : tensors) add_leaf_node_by_tensor(TraceTensor, tensor);
            return nb::none();
        });
    } else {
        for (nb::handle tensor : tensors) TraceTensor.attr("add_leaf_node_by_tensor")(tensor);
    }
    return nb::none();
}

nb::object call_entry_point(nb::handle entry_point, nb::handle args, nb::handle kwargs) {
    nb::object call_args = PyTuple_CheckExact(args.ptr()) ? nb::borrow(args) : nb::steal(PySequence_Tuple(args.ptr()));
    if (!call_args.is_valid()) kivo::raise_current();
    nb::object call_kwargs = nb::handle((PyObject *)&PyDict_Type)(kwargs);
    PyObject *out = PyObject_Call(entry_point.ptr(), call_args.ptr(), call_kwargs.ptr());
    if (!out) kivo::raise_current();
    return nb::steal(out);
}

nb::object tensor_trace_model(nb::handle model, nb::handle args, nb::handle kwargs, nb::handle entry_point) {
    if (trace_running.exchange(true)) kivo::raise(PyExc_RuntimeError, "Concurrent graph tracing through tensor");
    kivo::ScopeGuard release([] { trace_running = false; });
    if (kivo::truthy(TraceTensor.attr("has_graph")()))
        kivo::raise(PyExc_RuntimeError, "Concurrent graph tracing through tensor");
    // A failed trace never blocks the next one: on every way out, after the contexts are left.
    kivo::ScopeGuard reset([] { TraceTensor.attr("reset_tracing")(); });
    // A trace allocates nodes, integers and re-typed tensors and frees few of them until it ends, so
    // collector runs during it find little to free and walk the whole model each time.
    bool collecting = PyGC_Disable();
    kivo::ScopeGuard resume([collecting] {
        if (collecting) PyGC_Enable();
    });
    {
        // A tensor is iterable, but spreading it over its first dimension is never a call's arguments.
        if (kivo::is_instance(args, Tensor))
            kivo::raise(PyExc_TypeError, "args must be a tuple of the call's arguments, not a tensor: pass (x,) for one input");
        nb::object entry = PyUnicode_Check(entry_point.ptr()) ? nb::getattr(model, entry_point) : nb::borrow(entry_point);
        nb::object prepared = prepare_args_for_tracing(args, kwargs);
        nb::object call_args, call_kwargs;
        kivo::detail::unpack_item(prepared, call_args, call_kwargs);

        nb::object replace_int_with_trace_int = traceble_int_context(model);
        nb::handle tracing = nb::module_::import_("kivo.tensor_trace.tracing");
        nb::object cast_params_to_trace_params = tracing.attr("cast_named_parameters")(model, "to_type"_a = TraceParameter);
        nb::object cast_tensors_to_trace_tensors = tracing.attr("cast_named_tensors")(model, "to_type"_a = TraceTensor);

        nb::object outputs = with_context(replace_int_with_trace_int, [&] {
            return with_context(cast_params_to_trace_params, [&] {
                return with_context(cast_tensors_to_trace_tensors, [&] {
                    add_parameter_nodes_by_model(model);
                    return with_context(trace_context(TraceTensor, "enable"_a = true),
                                        [&] { return call_entry_point(entry, call_args, call_kwargs); });
                });
            });
        });

        nb::list found;
        kivo::collect_instances(outputs, TraceTensor, true, found);
        nb::list output_nodes;
        for (nb::handle t : found) output_nodes.append(TraceTensor.attr("get_node_by_tensor")(t));
        nb::object graph = TraceTensor.attr("current_graph")();
        reset.dismiss();
        TraceTensor.attr("reset_tracing")();
        nb::object used_ints = replace_int_with_trace_int.attr("filtered_name_to_int_mapping");
        return nb::make_tuple(graph, output_nodes, used_ints);
    }
}

void import_collaborators() {
    nb::handle torch = kivo::torch();
    Tensor = torch.attr("Tensor");
    Parameter = kivo::nn().attr("Parameter");
    nb::handle kivoarray = kivo::import_cached("kivo.tensor_trace.kivoarray");
    trace_context = kivoarray.attr("trace_context");
    kivo::import_cached("kivo.utils.nestwalker");
    nb::handle numtrail = kivo::import_cached("kivo.tensor_trace.numtrail");
    TraceableInt = numtrail.attr("TraceableInt");
    traceble_int_context = numtrail.attr("traceble_int_context");
    replace_named_value = kivo::import_cached("kivo.tensor_trace.netsurgery").attr("replace_named_value");
    nb::handle common = kivo::import_cached("kivo.utils.common");
    named_tensors = common.attr("named_tensors");
    getattr_complex = kivo::keep(common.attr("getattr_complex"));
    nb::handle nn = kivo::nn();
    nb::object module_dict = nn.attr("Module").attr("__dict__");
    module_setattr = kivo::keep(module_dict["__setattr__"]);
    module_register_parameter = kivo::keep(module_dict["register_parameter"]);
    module_register_buffer = kivo::keep(module_dict["register_buffer"]);
    nb::handle module_module = kivo::import_cached("torch.nn.modules.module");
    parameter_hooks = kivo::keep(module_module.attr("_global_parameter_registration_hooks"));
    buffer_hooks = kivo::keep(module_module.attr("_global_buffer_registration_hooks"));
    Buffer = kivo::keep(nn.attr("Buffer"));
    auto interned = [](const char *text) { return nb::handle(PyUnicode_InternFromString(text)); };
    s_setattr = interned("__setattr__");
    s_register_parameter = interned("register_parameter");
    s_register_buffer = interned("register_buffer");
    s_parameters = interned("_parameters");
    s_buffers = interned("_buffers");
    s_modules = interned("_modules");
    s_non_persistent = interned("_non_persistent_buffers_set");
    s_grad_fn = interned("grad_fn");
    s_is_param = interned("_is_param");
    s_is_buffer = interned("_is_buffer");
    s_named_modules = interned("named_modules");
    s_getattr = interned("__getattr__");
    s_getattribute = interned("__getattribute__");
    s_hash = interned("__hash__");
    s_eq = interned("__eq__");
    module_named_modules = kivo::keep(module_dict["named_modules"]);
    module_getattr = kivo::keep(module_dict["__getattr__"]);
    nb::object object_dict = nb::handle((PyObject *)&PyBaseObject_Type).attr("__dict__");
    object_getattribute = kivo::keep(object_dict["__getattribute__"]);
    object_hash = kivo::keep(object_dict["__hash__"]);
    object_eq = kivo::keep(object_dict["__eq__"]);
    nb::handle utils = kivo::import_cached("kivo.tensor_trace.utils");
    get_tensor_uid = utils.attr("get_tensor_uid");
    get_links_to_tensor = utils.attr("get_links_to_tensor");
    extend_links_to_tensor = utils.attr("extend_links_to_tensor");
    reset_tensor_registry = utils.attr("_reset_tensor_registry");
    Kivoarray = kivo::keep(kivoarray.attr("Kivoarray"));
    nb::object kivoarray_dict = nb::getattr(Kivoarray, "__dict__");
    kivoarray_torch_function = kivo::keep(kivoarray_dict["__torch_function__"]);
    kivoarray_is_enabled = kivo::keep(kivoarray_dict["is_trace_enabled"]);
    kivoarray_set_enabled = kivo::keep(kivoarray_dict["set_trace_enabled"]);
    tensor_torch_function_cm = kivo::keep(nb::getattr(Tensor, "__dict__")["__torch_function__"]);
    tensor_torch_function = kivo::keep(nb::getattr(tensor_torch_function_cm, "__func__"));
    s_torch_function = nb::handle(PyUnicode_InternFromString("__torch_function__"));
    s_is_enabled = nb::handle(PyUnicode_InternFromString("is_trace_enabled"));
    s_set_enabled = nb::handle(PyUnicode_InternFromString("set_trace_enabled"));
    nb::handle tensor_module = kivo::import_cached("torch._tensor");
    tensor_module_dict = kivo::keep(nb::getattr(tensor_module, "__dict__"));
    tensor_convert = kivo::keep(tensor_module.attr("_convert"));
    nowrap_functions = kivo::keep(tensor_module.attr("get_default_nowrap_functions"));
    torch_C = kivo::keep(tensor_module.attr("_C"));
    s_convert = interned("_convert");
    s_nowrap = interned("get_default_nowrap_functions");
    s_C = interned("_C");
    s_Tensor = interned("Tensor");
    s_disable_guard = interned("DisableTorchFunctionSubclass");
    s_graph = interned("_GRAPH");
    s_index = interned("_NODES_BY_OUTPUT_ID");
    int_or_slice = nb::make_tuple(TraceableInt, nb::handle((PyObject *)&PySlice_Type)).release();
    for (auto [slot, text] : {std::pair{&s_unique_name, "_unique_name"}, {&s_result_shape, "_result_shape"},
                              {&s_extra_info, "_extra_info"}, {&s_all_shapes, "_all_shapes"}, {&s_operation, "_operation"},
                              {&s_args, "_args"}, {&s_kwargs, "_kwargs"}, {&s_links, "_links_to_tensor_in_model"},
                              {&s_init, "__init__"}, {&s_new, "__new__"}})
        *slot = interned(text);
    object_new = kivo::keep(nb::handle((PyObject *)&PyBaseObject_Type).attr("__dict__")["__new__"]);
    empty_args = nb::tuple().release();
    s_as_subclass = interned("as_subclass");
    s_trace_switches = interned("_TRACE_ENABLED");
    tuple_or_list = nb::make_tuple(nb::handle((PyObject *)&PyTuple_Type), nb::handle((PyObject *)&PyList_Type)).release();
    disable_subclass_dispatch = kivo::keep(torch.attr("_C").attr("DisableTorchFunctionSubclass"));
    make_subclass = kivo::keep(Tensor.attr("_make_subclass"));
    s_detach = interned("detach");
    s_requires_grad = interned("requires_grad");
    tensor_detach = kivo::keep(nb::borrow(_PyType_Lookup((PyTypeObject *)Tensor.ptr(), s_detach.ptr())));
    tensor_requires_grad = kivo::keep(nb::borrow(_PyType_Lookup((PyTypeObject *)Tensor.ptr(), s_requires_grad.ptr())));
}

void define_nodes(nb::module_ &m) {
    nb::handle abc = kivo::import_cached("abc");
    KivoNode = kivo::PyClass(m, "KivoNode", {}, abc.attr("ABCMeta"))
                   .doc("One source of tensor values in a trace: a recorded call or a leaf.")
                   .method("__init__", node_init, "(unique_name: str, result_shape, **extra_info) -> None")
                   .property("unique_name", field("_unique_name"))
                   .property("result_shape", field("_result_shape"), field_setter("_result_shape"))
                   .property("extra_info", field("_extra_info"))
                   .property("all_shapes", field("_all_shapes"), field_setter("_all_shapes"))
                   .method("collect_all_input_nodes", abstract_body, "() -> list")
                   .method("collect_leaf_input_nodes", abstract_body, "() -> list")
                   .method("collect_parameter_input_nodes", abstract_body, "() -> list")
                   .method("collect_placeholder_input_nodes", abstract_body, "() -> list")
                   .mark_abstract("collect_all_input_nodes")
                   .mark_abstract("collect_leaf_input_nodes")
                   .mark_abstract("collect_parameter_input_nodes")
                   .mark_abstract("collect_placeholder_input_nodes")
                   .finish()
                   .release();
    KivoOpNode = kivo::PyClass(m, "KivoOpNode", {KivoNode})
                     .doc("One recorded tensor-library call, its arguments holding the nodes of their tensors.")
                     .method("__init__", op_node_init,
                             "(unique_name: str, result_shape, operation, args, kwargs, **extra_info) -> None")
                     .property("operation", field("_operation"))
                     .property("operation_name", operation_name)
                     .property("args", field("_args"))
                     .property("kwargs", field("_kwargs"))
                     .method("_collect_input_nodes", collect_input_nodes, "(node_type) -> list")
                     .method("collect_all_input_nodes", [](nb::handle self) { return collect_of(self, KivoNode); }, "() -> list")
                     .method("collect_leaf_input_nodes", [](nb::handle self) { return collect_of(self, KivoLeafNode); }, "() -> list")
                     .method("collect_parameter_input_nodes", [](nb::handle self) { return collect_of(self, KivoParameterNode); }, "() -> list")
                     .method("collect_placeholder_input_nodes", [](nb::handle self) { return collect_of(self, KivoPlaceholderNode); }, "() -> list")
                     .finish()
                     .release();
    KivoLeafNode = kivo::PyClass(m, "KivoLeafNode", {KivoNode})
                       .doc("A node without inputs.")
                       .method("collect_all_input_nodes", no_inputs, "() -> list")
                       .method("collect_leaf_input_nodes", no_inputs, "() -> list")
                       .method("collect_parameter_input_nodes", no_inputs, "() -> list")
                       .method("collect_placeholder_input_nodes", no_inputs, "() -> list")
                       .finish()
                       .release();
    KivoParameterNode = kivo::PyClass(m, "KivoParameterNode", {KivoLeafNode})
                            .doc("Leaf of a tensor the model holds under one or more dotted paths.")
                            .method("__init__", parameter_node_init,
                                    "(unique_name: str, result_shape, links_to_tensor_in_model, **extra_info) -> None")
                            .property("links_to_tensor_in_model", field("_links_to_tensor_in_model"))
                            .finish()
                            .release();
    KivoPlaceholderNode = kivo::PyClass(m, "KivoPlaceholderNode", {KivoLeafNode})
                              .doc("Leaf of a tensor that is neither held by the model nor made by a recorded call.")
                              .finish()
                              .release();

    node_inits[OpKind] = kivo::keep(nb::getattr(KivoOpNode, "__dict__")["__init__"]);
    s_all_shapes_name = nb::handle(PyUnicode_InternFromString("all_shapes"));
    own_all_shapes = kivo::keep(nb::getattr(KivoNode, "__dict__")["all_shapes"]);
    own_collect = kivo::keep(nb::getattr(KivoOpNode, "__dict__")["_collect_input_nodes"]);
    s_collect = nb::handle(PyUnicode_InternFromString("_collect_input_nodes"));
    nb::handle abc_module = kivo::import_cached("abc");
    abc_token_fn = kivo::keep(abc_module.attr("get_cache_token"));
    abc_instancecheck = kivo::keep(nb::getattr(abc_module.attr("ABCMeta"), "__dict__")["__instancecheck__"]);
    abc_module_dict = kivo::keep(nb::getattr(abc_module, "__dict__"));
    abc_check_fn = kivo::keep(abc_module.attr("_abc_instancecheck"));
    s_instancecheck = nb::handle(PyUnicode_InternFromString("__instancecheck__"));
    s_abc_check = nb::handle(PyUnicode_InternFromString("_abc_instancecheck"));
    s_class = nb::handle(PyUnicode_InternFromString("__class__"));
    object_class_descr = kivo::keep(nb::handle((PyObject *)&PyBaseObject_Type).attr("__dict__")["__class__"]);
    nb::handle classes[5] = {KivoNode, KivoOpNode, KivoLeafNode, KivoParameterNode, KivoPlaceholderNode};
    for (int i = 0; i < 5; ++i) node_classes[i] = classes[i];
    node_inits[ParameterKind] = kivo::keep(nb::getattr(KivoParameterNode, "__dict__")["__init__"]);
    node_inits[PlaceholderKind] = kivo::keep(nb::getattr(KivoNode, "__dict__")["__init__"]);

    struct Predicate { const char *name; nb::handle *cls; };
    for (Predicate p : {Predicate{"is_kivo_node", &KivoNode}, Predicate{"is_operation_node", &KivoOpNode},
                        Predicate{"is_leaf_node", &KivoLeafNode}, Predicate{"is_parameter_node", &KivoParameterNode},
                        Predicate{"is_placeholder_node", &KivoPlaceholderNode}}) {
        nb::handle *cls = p.cls;
        kivo::def(m, p.name, [cls](nb::handle arg) { return is_a(arg, *cls); }, "(arg) -> bool");
    }
}

void define_trace_tensors(nb::module_ &m) {
    nb::handle common = kivo::import_cached("kivo.utils.common");
    nb::handle tensor_base = common.attr("TensorBase");
    nb::object ignore = nb::steal(PySet_New(nullptr));
    for (nb::handle f : {Tensor.attr("dim"), tensor_base.attr("to"), tensor_base.attr("cpu"), tensor_base.attr("cuda")})
        PySet_Add(ignore.ptr(), f.ptr());
    TRACING_IGNORE_LIST = ignore.release();
    m.attr("TRACING_IGNORE_LIST") = TRACING_IGNORE_LIST;

    nb::handle Kivoarray = kivo::import_cached("kivo.tensor_trace.kivoarray").attr("Kivoarray");
    TraceTensor = kivo::PyClass(m, "TraceTensor", {Kivoarray})
                      .doc("Tensor whose tensor-library calls are recorded into the one process-wide trace.")
                      .attr("_GRAPH", nb::list())
                      .attr("_NODES_BY_OUTPUT_ID", nb::dict())
                      .classmethod("reset_tracing", reset_tracing, "() -> None")
                      .classmethod("current_graph", current_graph, "() -> list")
                      .classmethod("has_graph", has_graph, "() -> bool")
                      .classmethod("ignore_list", trace_ignore_list)
                      .classmethod("add_node_to_graph", add_node_to_graph, "(tensor, node) -> None")
                      .classmethod("add_leaf_node_by_tensor", add_leaf_node_by_tensor, "(tensor)")
                      .classmethod("get_node_by_tensor", get_node_by_tensor, "(tensor)")
                      .classmethod("_tensors_to_node_inputs", tensors_to_node_inputs, "(data)")
                      .classmethod("add_function_to_history", add_function_to_history, "(func, args, kwargs, result) -> None")
                      .classmethod("_process_torch_call", process_torch_call, "(func, types, args, kwargs)")
                      .finish()
                      .release();
    nb::object own_dict = nb::getattr(TraceTensor, "__dict__");
    for (int k = 0; k < NSteps; ++k) {
        step_names[k] = nb::handle(PyUnicode_InternFromString(kStepNames[k]));
        own_steps[k] = kivo::keep(own_dict[step_names[k]]);
    }
    // Bound to TraceTensor, so calls on parameters use TraceTensor's switch, handler and state.
    TraceParameter = kivo::PyClass(m, "TraceParameter", {Parameter, TraceTensor})
                         .doc("Parameter form of TraceTensor.")
                         .attr("__torch_function__", TraceTensor.attr("__torch_function__"))
                         .finish()
                         .release();
    known_tensor_types[0] = Tensor;
    known_tensor_types[1] = Parameter;
    known_tensor_types[2] = TraceTensor;
    known_tensor_types[3] = TraceParameter;
    kivo::def(m, "create_leaf_node_by_tensor", create_leaf_node_by_tensor, "(tensor)",
              "The parameter leaf of a tensor with recorded model paths, else its placeholder leaf.");
}

void define_casting(nb::module_ &m) {
    kivo::def(m, "_cast_model_tensors", cast_model_tensors_fn, "(model, casted_tensor_type, to_tensor_type) -> None");
    nb::object ctx = kivo::PyClass(m, "_cast_tensor_context", {kivo::import_cached("contextlib").attr("ContextDecorator")})
                         .doc("Re-type a model's tensors of exactly one class to another class for a block.")
                         .method("__init__", cast_context_init, "(model, original_type, to_type) -> None")
                         .method("__enter__", cast_context_enter)
                         .method("__exit__", cast_context_exit, "(exc_type, exc_value, exc_tb)")
                         .finish();
    nb::handle partial = kivo::import_cached("functools").attr("partial");
    m.attr("cast_named_parameters") = partial(ctx, "original_type"_a = Parameter);
    m.attr("cast_named_tensors") = partial(ctx, "original_type"_a = Tensor);
}

}  // namespace

NB_MODULE(tracing, m) {
    import_collaborators();
    define_nodes(m);
    define_trace_tensors(m);
    define_casting(m);
    kivo::def(m, "prepare_args_for_tracing", prepare_args_for_tracing, "(args, kwargs=None)",
              "Re-type every tensor in the call arguments to TraceTensor.");
    kivo::def(m, "add_parameter_nodes_by_model", add_parameter_nodes_by_model, "(model) -> None",
              "Record the dotted paths of every model tensor and add one parameter leaf per distinct tensor.");
    kivo::def(m, "tensor_trace_model", tensor_trace_model, "(model, args, kwargs=None, entry_point='__call__')",
              "Trace one call of `model` and return (node list, output nodes, used integer attributes).");

    kivo::set_all(m, {"TRACING_IGNORE_LIST", "KivoNode", "KivoOpNode", "KivoLeafNode", "KivoParameterNode", "KivoPlaceholderNode",
          "is_kivo_node", "is_operation_node", "is_leaf_node", "is_parameter_node", "is_placeholder_node",
          "tensor_trace_model", "TraceTensor", "cast_named_parameters", "cast_named_tensors"});
}
