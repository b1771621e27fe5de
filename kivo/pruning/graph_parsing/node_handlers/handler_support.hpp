// What every node handler module needs: reading call arguments, raising the engine's error,
// and registering a handler under the key its operations are recorded with.
#pragma once

#include "kivo/class_builder.hpp"

namespace kivo::handlers {

inline nb::handle imported(const char *module, const char *name) {
    return keep(nb::module_::import_(module).attr(name));
}

// `imported` on first use, cached in `slot` (a function-local `static nb::handle`, which needs
// no initialisation guard). Not a guarded static initialiser: an import can release the GIL,
// and a second thread waiting on the guard while holding the GIL would deadlock the first.
// Two threads may both look the name up; they store the same object.
inline nb::handle imported_once(nb::handle &slot, const char *module, const char *name) {
    if (!slot.ptr()) slot = imported(module, name);
    return slot;
}

// A call argument by position, else by keyword, else the default; as the tracer recorded it.
inline nb::object get_argument(Py_ssize_t pos, const char *key, nb::handle args, nb::handle kwargs,
                               nb::handle default_value = nb::none()) {
    static nb::handle fn;
    return imported_once(fn, "kivo.utils.paramgrab", "get_argument")(
        "arg_pos"_a = pos, "arg_key"_a = key, "args"_a = args, "kwargs"_a = kwargs, "default_value"_a = default_value);
}

[[noreturn]] inline void engine_error(nb::handle message) {
    static nb::handle type;
    imported_once(type, "kivo.pruning.graph_parsing.exceptions", "PruningEngineRuntimeException");
    PyErr_SetObject(type.ptr(), message.ptr());
    throw nb::python_error();
}

using kivo::length;

// A warning that names the first frame outside the package's generated wrappers (their code
// is named "<kivo ...>"): the line of the user's call that led to the parse.
inline void warn(PyObject *category, nb::handle text) {
    int level = 1;
    PyFrameObject *frame = PyEval_GetFrame();  // borrowed
    nb::object held = nb::borrow((PyObject *)frame);
    while (frame) {
        nb::object code = nb::steal((PyObject *)PyFrame_GetCode(frame));
        nb::object name = nb::steal(PyObject_GetAttrString(code.ptr(), "co_filename"));
        if (!name.is_valid()) raise_current();
        int generated = PyUnicode_Check(name.ptr()) ? PyUnicode_Tailmatch(name.ptr(), nb::str("<kivo ").ptr(), 0,
                                                                          PY_SSIZE_T_MAX, -1)
                                                    : 0;
        if (generated < 0) raise_current();
        if (!generated) break;
        ++level;
        held = nb::steal((PyObject *)PyFrame_GetBack(frame));
        frame = (PyFrameObject *)held.ptr();
    }
    kivo::warn(category, text, level);
}

// New list or tuple of a sequence's items. (Converting an accessor with nb::list(...) would
// wrap the object unchecked instead of copying it.)
using kivo::as_list;
using kivo::as_tuple;

inline nb::object slice(nb::handle sequence, Py_ssize_t lo, Py_ssize_t hi = PY_SSIZE_T_MAX) {
    PyObject *r = PySequence_GetSlice(sequence.ptr(), lo, hi);
    if (!r) raise_current();
    return nb::steal(r);
}

inline Py_ssize_t to_index(nb::handle value) {
    Py_ssize_t n = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) raise_current();
    return n;
}

// Membership by equality of callables, as operation lists are read.
inline bool contains(nb::handle sequence, nb::handle value) {
    int r = PySequence_Contains(sequence.ptr(), value.ptr());
    if (r < 0) raise_current();
    return r != 0;
}

using kivo::equal;

// Index `dim` (possibly negative) of a sequence of `n` entries, counted from the front.
inline Py_ssize_t wrap_dim(Py_ssize_t dim, Py_ssize_t n) {
    if (n == 0) raise(PyExc_IndexError, "dimension %zd of a tensor without dimensions", dim);
    Py_ssize_t r = dim % n;
    return r < 0 ? r + n : r;
}

// ---- the parser state, as every handler calls it ------------------------------------------------

inline nb::object labels_of(nb::handle state, nb::handle node) { return state.attr("get_labels")(node); }

// Entry `d` (negative counts from the end) of a label record or any other sequence.
inline nb::object item(nb::handle sequence, Py_ssize_t d) {
    PyObject *r = PySequence_GetItem(sequence.ptr(), d);
    if (!r) raise_current();
    return nb::steal(r);
}

inline void mark(nb::handle state, nb::handle labels) {
    if (!labels.is_none()) state.attr("mark_labels_as_non_prunable")(labels);
}

inline nb::object merge(nb::handle state, const std::vector<nb::object> &groups) {
    nb::list list;
    for (const nb::object &group : groups) list.append(group);
    return state.attr("merge_label_groups")(list);
}

inline void record(nb::handle state, nb::handle node, nb::handle labels) {
    state.attr("add_node_output_info")(node, labels);
}

inline nb::list nones(Py_ssize_t n) {
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i) out.append(nb::none());
    return out;
}

// After every merge of a call: what the merged entries now hold. Recorded lists are rewritten
// in place by each merge, while a list a merge returned is not, and goes stale when a later
// merge of the same call unites one of its labels. `recorded` are entries of recorded label
// lists that were merged together; one non-None entry is returned itself (as a merge of one
// returns it), several as a new list of what the first now holds.
inline nb::object settled(std::initializer_list<nb::handle> recorded) {
    nb::handle first;
    int n = 0;
    for (nb::handle entry : recorded)
        if (!entry.is_none() && n++ == 0) first = entry;
    if (n == 0) return nb::none();
    if (n == 1) return nb::borrow(first);
    return as_list(first);
}

// A node's result shape as sizes; `ok` is false when the call produced no single tensor.
inline std::vector<Py_ssize_t> shape_of(nb::handle node, bool *ok = nullptr) {
    std::vector<Py_ssize_t> out;
    nb::object shape = node.attr("result_shape");
    if (ok) *ok = !shape.is_none();
    if (shape.is_none()) return out;
    for (nb::handle size : shape) out.push_back(to_index(size));
    return out;
}

inline bool is_node(nb::handle value) {
    static nb::handle KivoNode;
    return kivo::is_instance(value, imported_once(KivoNode, "kivo.tensor_trace.tracing", "KivoNode"));
}

inline bool is_traceable_int(nb::handle value) {
    static nb::handle TraceableInt;
    return kivo::is_instance(value, imported_once(TraceableInt, "kivo.tensor_trace.numtrail", "TraceableInt"));
}

// A channel-count integer pruner for a traced integer, under its link in the model: after
// pruning, the integer becomes its value minus the pruned occurrences of `labels`.
inline void add_int_pruner(nb::handle state, nb::handle value, nb::handle labels) {
    static nb::handle ChannelCountIntPruner;
    imported_once(ChannelCountIntPruner, "kivo.pruning.numtrim", "ChannelCountIntPruner");
    nb::object pruners = state.attr("int_pruners");
    nb::object pruner = ChannelCountIntPruner(value, labels);
    if (PyObject_SetItem(pruners.ptr(), nb::object(value.attr("link_in_model")).ptr(), pruner.ptr()))
        raise_current();
}

inline nb::object default_node_handler(nb::handle state, nb::handle node) {
    static nb::handle fn;
    return imported_once(fn, "kivo.pruning.graph_parsing.node_handlers.base", "default_node_handler")(state, node);
}

// Merges labels[lo:hi] of a recorded list into one label (a block pruned as a whole).
inline void fuse_block(nb::handle state, nb::handle labels, Py_ssize_t lo, Py_ssize_t hi) {
    nb::object block = nb::steal(PySet_New(slice(labels, lo, hi).ptr()));
    if (!block.is_valid()) raise_current();
    state.attr("tagfuse")(block);
}

// Fresh labels are capped like the parser caps leaf labels: more would cost memory for
// channels nobody prunes.
constexpr Py_ssize_t kMaxLabelsPerDim = 4096;

// The module logger `_LOGGER`, named after the module path. Debug texts are built only when a
// debug record would be kept.
struct Logger {
    nb::handle logger;
    bool debug_enabled() const { return kivo::truthy(logger.attr("isEnabledFor")(10)); }
    void debug(const nb::object &text) const { logger.attr("debug")(text); }
};

inline Logger module_logger(nb::module_ &m) {
    nb::object logger = nb::module_::import_("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("_LOGGER") = logger;
    return Logger{keep(logger)};
}

// The names handler signatures are annotated with.
inline void import_names(nb::module_ &m) {
    nb::module_ ledger = nb::module_::import_("kivo.pruning.graph_parsing.weftledger");
    for (const char *name : {"TrimweaverState", "TensorLabels", "DimensionLabels"}) m.attr(name) = ledger.attr(name);
    nb::module_ tracing = nb::module_::import_("kivo.tensor_trace.tracing");
    for (const char *name : {"KivoNode", "KivoOpNode"}) m.attr(name) = tracing.attr(name);
}

// Defines the handler `name` on the module and registers it for `key` (a callable or a list of
// them). The module attribute is what the registry's decorator returns: the function itself.
template <typename F>
nb::object def_handler(nb::module_ &m, const char *name, nb::handle key, F &&fn, const char *sig, const char *doc) {
    static nb::handle register_node_handler;
    imported_once(register_node_handler, "kivo.pruning.graph_parsing.node_handlers.registry", "register_node_handler");
    nb::object handler = kivo::def(m, name, std::forward<F>(fn), sig, doc);
    nb::object registered = register_node_handler(key)(handler);
    m.attr(name) = registered;
    return registered;
}

}  // namespace kivo::handlers
