// Node rules for the activations that an int8 engine runs fused into the convolution or linear layer
// before them. A fused activation moves the layer's output quantizer behind it, so a rule admits
// only what the engine really fuses (a missed activation just stays in floating point, while a wrong
// admission would put a quantizer where the engine has none), and only nodes whose further arguments
// are constants, since the replacement turns the node into a module of one input.
#include "kivo/class_builder.hpp"
#include "kivo/named_attr.hpp"

#include <string>

namespace {

nb::handle TrtQActivationRule, OpenvinoQActivationRule;
nb::handle get_submodule, Node, ReLU, Hardtanh;
nb::handle OP, TARGET, ARGS, KWARGS, MIN_VAL, MAX_VAL, MIN, MAX;
nb::handle CALL_FUNCTION, CALL_METHOD, CALL_MODULE;
nb::handle relu_functions, hardtanh_functions, clamp_functions, relu_methods, clamp_methods;

bool contains(nb::handle collection, nb::handle value) {
    int r = PySequence_Contains(collection.ptr(), value.ptr());
    if (r < 0) kivo::raise_current();
    return r != 0;
}

bool is_graph_value(nb::handle value) { return kivo::is_instance(value, Node); }

// A plain number (bool excluded) equal to `expected`.
bool number_is(nb::handle value, double expected) {
    if (PyBool_Check(value.ptr()) || !(PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))) return false;
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) kivo::raise_current();
    return v == expected;
}

// The argument at `index` or under `name`, else `fallback`.
nb::object argument(nb::handle args, nb::handle kwargs, Py_ssize_t index, nb::handle name, nb::handle fallback) {
    if (kivo::length(args) > index) return kivo::seq_item(args, index);
    PyObject *value = PyDict_GetItemWithError(kwargs.ptr(), name.ptr());
    if (value) return nb::borrow(value);
    if (PyErr_Occurred()) kivo::raise_current();
    return nb::borrow(fallback);
}

// The bounds of a clamping call are those of ReLU6.
bool clamps_to_relu6(nb::handle args, nb::handle kwargs, nb::handle min_name, nb::handle max_name,
                     nb::handle min_default, nb::handle max_default) {
    return number_is(argument(args, kwargs, 1, min_name, min_default), 0.0) &&
           number_is(argument(args, kwargs, 2, max_name, max_default), 6.0);
}

// The first argument is the one graph value; the rest are constants.
bool takes_one_graph_value(nb::handle args, nb::handle kwargs) {
    Py_ssize_t n = kivo::length(args);
    if (n == 0 || !is_graph_value(kivo::seq_item(args, 0))) return false;
    for (Py_ssize_t i = 1; i < n; ++i)
        if (is_graph_value(kivo::seq_item(args, i))) return false;
    nb::object values = nb::steal(PyDict_Values(kwargs.ptr()));
    if (!values.is_valid()) kivo::raise_current();
    for (nb::handle value : kivo::as_tuple(values))
        if (is_graph_value(value)) return false;
    return true;
}

bool admits_module(nb::handle module) {
    if (kivo::is_instance(module, ReLU)) return true;
    if (!kivo::is_instance(module, Hardtanh)) return false;  // ReLU6 is a Hardtanh(0, 6)
    return number_is(kivo::get_attr(module, MIN_VAL), 0.0) && number_is(kivo::get_attr(module, MAX_VAL), 6.0);
}

// ReLU and ReLU6 as a module, a function (torch.relu, F.relu, F.relu6, F.hardtanh(x, 0, 6),
// torch.clamp(x, 0, 6), their in-place forms) or a tensor method (relu, clamp, clip).
bool admits_relu_family(nb::handle root_module, nb::handle graph_node) {
    nb::object op = kivo::get_attr(graph_node, OP);
    nb::object target = kivo::get_attr(graph_node, TARGET);
    if (kivo::equal(op, CALL_MODULE)) {
        PyObject *argv[] = {root_module.ptr(), target.ptr()};
        nb::object module = nb::steal(PyObject_Vectorcall(get_submodule.ptr(), argv, 2, nullptr));
        if (!module.is_valid()) kivo::raise_current();
        return admits_module(module);
    }
    bool function = kivo::equal(op, CALL_FUNCTION);
    if (!function && !kivo::equal(op, CALL_METHOD)) return false;
    nb::object args = kivo::as_tuple(kivo::get_attr(graph_node, ARGS));
    nb::object kwargs = nb::steal(PyDict_Copy(kivo::get_attr(graph_node, KWARGS).ptr()));
    if (!kwargs.is_valid()) kivo::raise_current();
    if (!takes_one_graph_value(args, kwargs)) return false;
    nb::handle none = nb::none();
    if (function) {
        if (contains(relu_functions, target)) return true;
        if (contains(hardtanh_functions, target))
            return clamps_to_relu6(args, kwargs, MIN_VAL, MAX_VAL, nb::float_(-1.0), nb::float_(1.0));
        return contains(clamp_functions, target) && clamps_to_relu6(args, kwargs, MIN, MAX, none, none);
    }
    if (!PyUnicode_Check(target.ptr())) return false;
    if (contains(relu_methods, target)) return true;
    return contains(clamp_methods, target) && clamps_to_relu6(args, kwargs, MIN, MAX, none, none);
}

const char *const CALL_SIG = "def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool";
std::string call_doc;  // the base rule's call documentation, read at load

nb::object rule_call() {
    return nb::cpp_function(
        [](nb::handle, nb::handle root_module, nb::handle graph_node) {
            return admits_relu_family(root_module, graph_node);
        },
        nb::is_method(), nb::name("__call__"), nb::arg("root_module").none(), nb::arg("graph_node").none(),
        nb::sig(CALL_SIG), call_doc.c_str());
}

template <nb::handle *Cls>
nb::object rule_init(nb::handle self) {
    kivo::super_(*Cls, self).attr("__init__")();
    return nb::none();
}

template <nb::handle *Cls>
nb::handle activation_rule_class(nb::module_ &m, nb::handle Rule, const char *name, const char *doc) {
    return kivo::PyClass(m, name, {Rule})
        .doc(doc)
        .method("__init__", rule_init<Cls>, "() -> None")
        .attr("__call__", rule_call())
        .finish()
        .release();
}

nb::object tuple_of(std::initializer_list<nb::handle> items) {
    nb::list out;
    for (nb::handle item : items) out.append(item);
    return nb::tuple(out);
}

}  // namespace

NB_MODULE(vertexcheck, m) {
    m.doc() = "Node rules of the activations that int8 engines fuse into a convolution or linear layer.";
    using kivo::interned;
    OP = interned("op"), TARGET = interned("target"), ARGS = interned("args"), KWARGS = interned("kwargs");
    MIN_VAL = interned("min_val"), MAX_VAL = interned("max_val"), MIN = interned("min"), MAX = interned("max");
    CALL_FUNCTION = interned("call_function"), CALL_METHOD = interned("call_method");
    CALL_MODULE = interned("call_module");
    nb::handle torch = kivo::torch(), nn = kivo::nn(), F = kivo::functional();
    get_submodule = kivo::keep(kivo::import_cached("kivo.utils.common").attr("get_submodule"));
    Node = kivo::keep(kivo::fx().attr("Node"));
    ReLU = kivo::keep(nn.attr("ReLU"));
    Hardtanh = kivo::keep(nn.attr("Hardtanh"));
    relu_functions = kivo::keep(
        tuple_of({torch.attr("relu"), torch.attr("relu_"), F.attr("relu"), F.attr("relu_"), F.attr("relu6")}));
    hardtanh_functions = kivo::keep(tuple_of({F.attr("hardtanh"), F.attr("hardtanh_")}));
    clamp_functions =
        kivo::keep(tuple_of({torch.attr("clamp"), torch.attr("clamp_"), torch.attr("clip"), torch.attr("clip_")}));
    relu_methods = kivo::keep(nb::make_tuple("relu", "relu_"));
    clamp_methods = kivo::keep(nb::make_tuple("clamp", "clamp_", "clip", "clip_"));

    nb::handle Rule = kivo::import_cached("kivo.graph.vertexcheck").attr("Rule");
    m.attr("Rule") = Rule;
    call_doc = nb::cast<std::string>(Rule.attr("__call__").attr("__doc__"));
    TrtQActivationRule = activation_rule_class<&TrtQActivationRule>(
        m, Rule, "TrtQActivationRule",
        "True for the activations that TensorRT fuses into an int8 convolution or fully-connected layer:\n"
        "ReLU and ReLU6 (a clamp to [0, 6]) as a module, a function or a tensor method, False otherwise.");
    OpenvinoQActivationRule = activation_rule_class<&OpenvinoQActivationRule>(
        m, Rule, "OpenvinoQActivationRule",
        "True for the activations that OpenVINO fuses into an int8 convolution or fully-connected layer:\n"
        "ReLU and ReLU6 (a clamp to [0, 6]) as a module, a function or a tensor method, False otherwise.");
    kivo::set_all(m, {"TrtQActivationRule", "OpenvinoQActivationRule"});
}
