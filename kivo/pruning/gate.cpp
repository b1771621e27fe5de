// The two gate modules of channel pruning: one trainable multiplier per label of a group
// (GroupSharedGate), and the module at one tensor position that routes its group gates onto the
// indices carrying their labels (ChannelGate).
#include "kivo/class_builder.hpp"
#include "kivo/unpack.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace {

nb::handle GroupSharedGate;
nb::handle ChannelGate;
nb::handle ModuleList;
nb::handle GroupIndex;  // a (src, dst) mapping pair that also carries its fast lookup
nb::handle t_gather, t_ones, t_mul, t_frombuffer, t_int64, t_float32, t_parameter, t_pad, t_index_select;

// Module attribute stores and reads that come down to one dict access, made without the module
// class's Python methods: the class keeps Module's own __setattr__ and __getattr__, nothing on the
// class or in the instance dict has the name, and no registration hook is installed. Anything else
// takes the ordinary attribute call. Gate modules are made by the hundred per pruning record.
nb::handle module_setattr, module_getattr, module_globals, s_setattr, s_getattr, s_parameters, s_buffers, s_modules;
nb::handle Tensor, Module;
nb::handle registration_hooks[3];

// The instance dict of `self` when the fast store and read apply to `name`, else nothing.
nb::object plain_module_dict(nb::handle self, nb::handle name) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (_PyType_Lookup(type, s_setattr.ptr()) != module_setattr.ptr() ||
        _PyType_Lookup(type, s_getattr.ptr()) != module_getattr.ptr() || _PyType_Lookup(type, name.ptr()))
        return nb::object();
    for (nb::handle hooks_name : registration_hooks) {
        PyObject *hooks = PyDict_GetItemWithError(module_globals.ptr(), hooks_name.ptr());
        if (!hooks && PyErr_Occurred()) kivo::raise_current();
        if (!hooks || !PyDict_Check(hooks) || PyDict_GET_SIZE(hooks)) return nb::object();
    }
    PyObject *raw = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!raw) kivo::raise_current();
    nb::object dict = nb::steal(raw);
    if (!PyDict_CheckExact(dict.ptr())) return nb::object();
    int shadowed = PyDict_Contains(dict.ptr(), name.ptr());
    if (shadowed < 0) kivo::raise_current();
    return shadowed ? nb::object() : dict;
}

// The store of a module's member dict (`_parameters`, `_modules`) when it is a plain dict.
nb::object member_store(nb::handle dict, nb::handle store_name) {
    PyObject *store = PyDict_GetItemWithError(dict.ptr(), store_name.ptr());
    if (!store && PyErr_Occurred()) kivo::raise_current();
    return store && PyDict_CheckExact(store) ? nb::borrow(store) : nb::object();
}

// `self.<name> = value` for a parameter (`store_name` "_parameters") or a submodule ("_modules") of
// a module that holds nothing under that name yet, as the module class's store would make it.
void add_member(nb::handle self, const char *name, nb::handle store_name, nb::handle value) {
    nb::str key(name);
    nb::object dict = plain_module_dict(self, key);
    nb::object store = dict.is_valid() ? member_store(dict, store_name) : nb::object();
    if (store.is_valid()) {
        int held = PyDict_Contains(store.ptr(), key.ptr());
        if (held < 0) kivo::raise_current();
        if (!held && PyDict_SetItem(store.ptr(), key.ptr(), value.ptr()) == 0) return;
        if (!held) kivo::raise_current();
    }
    nb::setattr(self, key, value);
}

// `self.<name>` of a parameter or submodule, read from its store where the class's read would find it.
nb::object read_member(nb::handle self, nb::handle key, nb::handle store_name) {
    nb::object dict = plain_module_dict(self, key);
    nb::object store = dict.is_valid() ? member_store(dict, store_name) : nb::object();
    if (store.is_valid()) {
        PyObject *found = PyDict_GetItemWithError(store.ptr(), key.ptr());
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) kivo::raise_current();
    }
    return nb::getattr(self, key);
}

nb::handle s_weight, s_group_gates;

// `self.<name> = value` for a value that is neither a tensor nor a module, on a module that holds
// no member of that name: the module class's store puts it in the instance dict.
void set_plain(nb::handle self, const char *name, nb::handle value) {
    nb::str key(name);
    nb::object dict = plain_module_dict(self, key);
    bool plain = dict.is_valid() && !kivo::is_instance(value, Tensor) && !kivo::is_instance(value, Module);
    for (nb::handle store_name : {s_parameters, s_buffers, s_modules}) {
        if (!plain) break;
        nb::object store = member_store(dict, store_name);
        int held = store.is_valid() ? PyDict_Contains(store.ptr(), key.ptr()) : 1;
        if (held < 0) kivo::raise_current();
        plain = !held;
    }
    if (plain) {
        if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr())) kivo::raise_current();
        return;
    }
    nb::setattr(self, key, value);
}



nb::object group_gate_init(nb::handle self, nb::handle labels) {
    kivo::super_(GroupSharedGate, self).attr("__init__")();
    set_plain(self, "_labels", labels);
    nb::object n = nb::int_(kivo::length(self));
    nb::object ones = t_ones(n, "dtype"_a = t_float32);
    add_member(self, "weight", s_parameters, t_parameter(ones));
    return nb::none();
}

nb::object group_gate_labels(nb::handle self) { return self.attr("_labels"); }

nb::object group_gate_len(nb::handle self) {
    Py_ssize_t n = PyObject_Length(self.attr("_labels").ptr());
    if (n < 0) kivo::raise_current();
    return nb::int_(n);
}

// The multiplier of one gated dimension through gather and index assignment: any mapping, for a
// weight or a tensor that no longer matches the labels the mapping was made for.
nb::object general_multiplier(nb::handle weight, nb::handle entry, nb::handle size, nb::handle dtype,
                              nb::handle device) {
    nb::object src, dst;
    kivo::unpack_pair(entry, src, dst);
    nb::object sliced = t_gather(weight, "dim"_a = 0, "index"_a = src.attr("to")("device"_a = device));
    nb::object multiplier = t_ones(size, "dtype"_a = dtype, "device"_a = device);
    nb::object index = nb::make_tuple(dst.attr("to")("device"_a = device));
    nb::object values = sliced.attr("to")(dtype);
    if (PyObject_SetItem(multiplier.ptr(), index.ptr(), values.ptr())) kivo::raise_current();
    return multiplier;
}

// The multiplier of one gated dimension from a mapping made by `_get_group_mapping`: the weight
// itself when every index carries the label at its own position, else one lookup in the weight
// (padded with a one for the indices the group does not gate). Two autograd nodes at most, where
// the index assignment costs a copy and a slice view per call, forward and backward.
nb::object fast_multiplier(nb::handle weight, nb::handle entry, nb::handle size, nb::handle dtype, nb::handle device) {
    Py_ssize_t group_size = PyNumber_AsSsize_t(entry.attr("group_size").ptr(), PyExc_OverflowError);
    if (group_size == -1 && PyErr_Occurred()) kivo::raise_current();
    if (kivo::length(weight) != group_size || !kivo::equal(entry.attr("size"), size)) return nb::object();
    nb::object index = entry.attr("index");
    nb::object multiplier = nb::borrow(weight);
    if (!index.is_none()) {
        if (kivo::truthy(entry.attr("padded"))) multiplier = t_pad(multiplier, nb::make_tuple(0, 1), "value"_a = 1.0);
        multiplier = t_index_select(multiplier, 0, index.attr("to")("device"_a = device));
    }
    return multiplier.attr("to")(dtype);
}

nb::object group_gate_forward(nb::handle self, nb::handle tensor, nb::handle group_indexweave) {
    nb::object input_shape = tensor.attr("shape");
    Py_ssize_t n_dims = kivo::length(input_shape);
    nb::object dtype = tensor.attr("dtype");
    nb::object device = tensor.attr("device");
    nb::object weight;  // read only when some dimension is gated
    std::vector<nb::object> multipliers;
    nb::object it = kivo::iterate(group_indexweave);
    Py_ssize_t i = 0;
    for (nb::object entry = kivo::next_item(it); entry.is_valid(); entry = kivo::next_item(it), ++i) {
        if (entry.is_none()) {
            multipliers.emplace_back();
            continue;
        }
        if (!weight.is_valid()) weight = read_member(self, s_weight, s_parameters);
        nb::object size = kivo::seq_item(input_shape, i);
        nb::object multiplier;
        if (kivo::is_instance(entry, GroupIndex)) multiplier = fast_multiplier(weight, entry, size, dtype, device);
        if (!multiplier.is_valid()) multiplier = general_multiplier(weight, entry, size, dtype, device);
        if (n_dims - i - 1 > 0) {
            nb::list shape;
            shape.append(size);
            for (Py_ssize_t k = 0; k < n_dims - i - 1; ++k) shape.append(1);
            multiplier = multiplier.attr("view")(nb::tuple(shape));
        }
        multipliers.push_back(std::move(multiplier));
    }
    nb::object out = nb::borrow(tensor);
    for (nb::object &m : multipliers)
        if (m.is_valid()) out = t_mul(out, m);
    return out;
}

nb::object channel_gate_init(nb::handle self, nb::handle labels) {
    kivo::super_(ChannelGate, self).attr("__init__")();
    set_plain(self, "_labels", labels);
    add_member(self, "_group_gates", s_modules, ModuleList());
    set_plain(self, "_group_mappings", nb::list());
    return nb::none();
}

nb::object channel_gate_labels(nb::handle self) { return self.attr("_labels"); }
nb::object channel_gate_group_gates(nb::handle self) { return read_member(self, s_group_gates, s_modules); }

// An int64 tensor of `values`, made from their bytes in one copy rather than one Python int each.
nb::object int64_tensor(const std::vector<int64_t> &values) {
    nb::object buffer = nb::steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(values.data()),
                                                                Py_ssize_t(values.size() * sizeof(int64_t))));
    if (!buffer.is_valid()) kivo::raise_current();
    return t_frombuffer(buffer, "dtype"_a = t_int64);
}

// An exact int that fits in 64 bits, or nothing: the labels the parser makes, read without a
// Python hash per lookup.
std::optional<int64_t> int_label(nb::handle label) {
    if (!PyLong_CheckExact(label.ptr())) return std::nullopt;
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(label.ptr(), &overflow);
    if (overflow || (value == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return int64_t(value);
}

// The position of each group label (the last one where a label repeats), looked up as a dict
// would: int labels in a table of our own (by offset when they are about consecutive, as the
// parser numbers them, else sorted), any other label through a dict of the group's labels, made
// only when one is met. No allocation per label.
class LabelPositions {
  public:
    explicit LabelPositions(nb::handle labels) : labels_(kivo::as_list(labels)) {
        size_ = kivo::length(labels_);
        std::vector<int64_t> values;
        values.reserve(size_t(size_));
        for (nb::handle label : labels_) {
            std::optional<int64_t> value = int_label(label);
            if (!value) {
                ints_only_ = false;
                break;
            }
            values.push_back(*value);
        }
        if (!ints_only_) {
            build_dict();
            return;
        }
        if (values.empty()) return;
        auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        low_ = *lo;
        // the span, counted without overflow: a dense table only where it is a few times the labels
        uint64_t span = uint64_t(*hi) - uint64_t(*lo);
        if (span < uint64_t(4 * values.size() + 64)) {
            dense_.assign(size_t(span) + 1, -1);
            for (size_t k = 0; k < values.size(); ++k) dense_[size_t(uint64_t(values[k]) - uint64_t(low_))] = int64_t(k);
        } else {
            sorted_.reserve(values.size());
            for (size_t k = 0; k < values.size(); ++k) sorted_.emplace_back(values[k], int64_t(k));
            // equal labels keep their order, and the last one of each run is the one looked up
            std::stable_sort(sorted_.begin(), sorted_.end(), [](auto &a, auto &b) { return a.first < b.first; });
        }
    }

    Py_ssize_t size() const { return size_; }

    // The position of `label`, or -1 when the group does not hold it.
    int64_t find(nb::handle label) {
        std::optional<int64_t> value = ints_only_ ? int_label(label) : std::nullopt;
        if (value) return find_int(*value);
        if (!dict_.is_valid()) build_dict();
        PyObject *found = PyDict_GetItemWithError(dict_.ptr(), label.ptr());
        if (!found) {
            if (PyErr_Occurred()) kivo::raise_current();
            return -1;
        }
        return PyLong_AsLongLong(found);  // a position stored here
    }

  private:
    int64_t find_int(int64_t value) const {
        if (!dense_.empty()) {
            uint64_t offset = uint64_t(value) - uint64_t(low_);
            return value < low_ || offset >= dense_.size() ? -1 : dense_[size_t(offset)];
        }
        auto it = std::upper_bound(sorted_.begin(), sorted_.end(), value,
                                   [](int64_t v, const std::pair<int64_t, int64_t> &e) { return v < e.first; });
        if (it == sorted_.begin() || std::prev(it)->first != value) return -1;
        return std::prev(it)->second;
    }

    void build_dict() {
        dict_ = nb::dict();
        Py_ssize_t pos = 0;
        for (nb::handle label : labels_)
            if (PyDict_SetItem(dict_.ptr(), label.ptr(), nb::int_(pos++).ptr())) kivo::raise_current();
    }

    nb::list labels_;
    std::vector<int64_t> dense_;
    std::vector<std::pair<int64_t, int64_t>> sorted_;
    int64_t low_ = 0;
    nb::object dict_;
    bool ints_only_ = true;
    Py_ssize_t size_ = 0;
};

nb::object channel_gate_mapping(nb::handle self, nb::handle shared_gate_labels) {
    LabelPositions positions(shared_gate_labels);
    Py_ssize_t pos = positions.size();
    nb::list dims = kivo::as_list(self.attr("_labels"));
    nb::list out;
    for (nb::handle dim_labels : dims) {
        if (dim_labels.is_none()) {
            out.append(nb::none());
            continue;
        }
        std::vector<int64_t> src, dst;
        int64_t index = 0;
        for (nb::handle label : kivo::as_list(dim_labels)) {
            int64_t found = positions.find(label);
            if (found >= 0) {
                src.push_back(found);
                dst.push_back(index);
            }
            ++index;
        }
        if (src.empty()) {
            out.append(nb::none());
            continue;
        }
        nb::object src_tensor = int64_tensor(src);
        nb::object pair = GroupIndex(nb::make_tuple(src_tensor, int64_tensor(dst)));
        // dst counts up, so the dimension is covered when every index is mapped.
        bool covered = int64_t(dst.size()) == index;
        bool identity = covered && index == pos;
        for (size_t k = 0; identity && k < src.size(); ++k) identity = src[k] == int64_t(k);
        nb::object lookup = nb::none();
        if (covered && !identity) {
            lookup = src_tensor;
        } else if (!covered) {
            std::vector<int64_t> full(static_cast<size_t>(index), static_cast<int64_t>(pos));  // position `pos` is the padding one
            for (size_t k = 0; k < src.size(); ++k) full[size_t(dst[k])] = src[k];
            lookup = int64_tensor(full);
        }
        nb::setattr(pair, "index", lookup);
        nb::setattr(pair, "padded", nb::bool_(!covered));
        nb::setattr(pair, "group_size", nb::int_(pos));
        nb::setattr(pair, "size", nb::int_(index));
        out.append(pair);
    }
    return out;
}

nb::object channel_gate_add(nb::handle self, nb::handle group_gate) {
    // The mapping is built first so that a gate without labels leaves both lists as they were.
    nb::object mapping = self.attr("_get_group_mapping")(group_gate.attr("labels"));
    nb::object mappings = self.attr("_group_mappings");
    read_member(self, s_group_gates, s_modules).attr("append")(group_gate);
    mappings.attr("append")(mapping);
    return nb::none();
}

// Module.__call__ of one of our gates comes down to its forward when nothing it checks is set: no
// hook of its own or global, no compiled call, no jit trace, and the class's call and forward the
// ones loaded here. A replay calls two gate modules per gated tensor, each through two Python
// frames otherwise.
nb::handle module_call, tracing_state, s_call, s_forward, s_compiled;
nb::handle own_hooks[4], global_hooks[4];
nb::handle group_gate_forward_fn, channel_gate_forward_fn;

bool empty_dict_at(nb::handle dict, nb::handle name) {
    PyObject *value = PyDict_GetItemWithError(dict.ptr(), name.ptr());
    if (!value && PyErr_Occurred()) kivo::raise_current();
    return value && PyDict_Check(value) && PyDict_GET_SIZE(value) == 0;
}

bool bare_call(nb::handle module, nb::handle cls, nb::handle forward) {
    PyTypeObject *type = Py_TYPE(module.ptr());
    if ((PyObject *)type != cls.ptr() || _PyType_Lookup(type, s_call.ptr()) != module_call.ptr() ||
        _PyType_Lookup(type, s_forward.ptr()) != forward.ptr())
        return false;
    for (nb::handle name : global_hooks)
        if (!empty_dict_at(module_globals, name)) return false;
    PyObject *raw = PyObject_GenericGetDict(module.ptr(), nullptr);
    if (!raw) kivo::raise_current();
    nb::object dict = nb::steal(raw);
    for (nb::handle name : own_hooks)
        if (!empty_dict_at(dict, name)) return false;
    PyObject *compiled = PyDict_GetItemWithError(dict.ptr(), s_compiled.ptr());
    if (!compiled && PyErr_Occurred()) kivo::raise_current();
    int shadowed = PyDict_Contains(dict.ptr(), s_forward.ptr());
    if (shadowed < 0) kivo::raise_current();
    if ((compiled && compiled != Py_None) || shadowed) return false;
    nb::object traced = nb::steal(PyObject_CallNoArgs(tracing_state.ptr()));
    if (!traced.is_valid()) kivo::raise_current();
    return traced.is_none();
}

nb::object channel_gate_forward(nb::handle self, nb::handle x) {
    nb::object container;
    nb::object value = nb::borrow(x);
    if (PyTuple_Check(x.ptr()) || PyList_Check(x.ptr())) {
        container = nb::borrow(x);
        value = kivo::seq_item(x, 0);
    }
    nb::list gates = kivo::as_list(read_member(self, s_group_gates, s_modules));
    nb::list mappings = kivo::as_list(self.attr("_group_mappings"));
    Py_ssize_t n = std::min(kivo::length(gates), kivo::length(mappings));
    for (Py_ssize_t k = 0; k < n; ++k) {
        nb::handle gate = gates[k];
        value = bare_call(gate, GroupSharedGate, group_gate_forward_fn) ? group_gate_forward(gate, value, mappings[k])
                                                                        : gate(value, mappings[k]);
    }
    if (!container.is_valid()) return value;
    nb::list items;
    items.append(value);
    nb::object rest = kivo::as_list(container);
    for (Py_ssize_t k = 1, m = kivo::length(rest); k < m; ++k) items.append(kivo::seq_item(rest, k));
    return nb::borrow((PyObject *)Py_TYPE(container.ptr()))(items);
}

nb::object call_gate(nb::handle gate, nb::handle x) {
    return bare_call(gate, ChannelGate, channel_gate_forward_fn) ? channel_gate_forward(gate, x) : gate(x);
}

}  // namespace

NB_MODULE(gate, m) {
    nb::module_::import_("kivo.core.search_space");
    m.attr("torch") = kivo::torch();
    ModuleList = kivo::keep(kivo::nn().attr("ModuleList"));
    t_gather = kivo::keep(kivo::torch().attr("gather"));
    t_ones = kivo::keep(kivo::torch().attr("ones"));
    t_mul = kivo::keep(kivo::torch().attr("mul"));
    t_frombuffer = kivo::keep(kivo::torch().attr("frombuffer"));
    t_int64 = kivo::keep(kivo::torch().attr("int64"));
    t_float32 = kivo::keep(kivo::torch().attr("float32"));
    t_parameter = kivo::keep(kivo::nn().attr("Parameter"));
    t_pad = kivo::keep(kivo::functional().attr("pad"));
    t_index_select = kivo::keep(kivo::torch().attr("index_select"));
    nb::object module_dict = kivo::nn().attr("Module").attr("__dict__");
    module_setattr = kivo::keep(module_dict["__setattr__"]);
    module_getattr = kivo::keep(module_dict["__getattr__"]);
    module_globals = kivo::keep(kivo::import_cached("torch.nn.modules.module").attr("__dict__"));
    s_setattr = nb::str("__setattr__").release();
    s_getattr = nb::str("__getattr__").release();
    s_parameters = nb::str("_parameters").release();
    s_modules = nb::str("_modules").release();
    s_buffers = nb::str("_buffers").release();
    Tensor = kivo::keep(kivo::torch().attr("Tensor"));
    Module = kivo::keep(kivo::nn().attr("Module"));
    s_weight = nb::str("weight").release();
    s_group_gates = nb::str("_group_gates").release();
    const char *hook_names[] = {"_global_module_registration_hooks", "_global_parameter_registration_hooks",
                                "_global_buffer_registration_hooks"};
    for (int k = 0; k < 3; ++k) registration_hooks[k] = nb::str(hook_names[k]).release();
    module_call = kivo::keep(module_dict["__call__"]);
    tracing_state = kivo::keep(kivo::torch().attr("_C").attr("_get_tracing_state"));
    s_call = nb::str("__call__").release();
    s_forward = nb::str("forward").release();
    s_compiled = nb::str("_compiled_call_impl").release();
    const char *own_names[] = {"_forward_hooks", "_forward_pre_hooks", "_backward_hooks", "_backward_pre_hooks"};
    for (int k = 0; k < 4; ++k) {
        own_hooks[k] = nb::str(own_names[k]).release();
        global_hooks[k] = nb::str((std::string("_global") + own_names[k]).c_str()).release();
    }

    nb::object typing = nb::borrow(kivo::typing());
    nb::object Tuple = typing.attr("Tuple"), List = typing.attr("List"), Optional = typing.attr("Optional"),
               Union = typing.attr("Union");
    nb::object Int = kivo::builtins().attr("int");
    nb::object IndexMapping = Tuple[nb::make_tuple(Int, Int)];
    nb::object DimensionIndexMapping = Optional[List[IndexMapping]];
    nb::object GroupMapping =
        Union[nb::make_tuple(Tuple[nb::make_tuple(Tensor, Tensor)],
                             Tuple[nb::make_tuple(Tuple[nb::make_tuple(Int, nb::ellipsis())],
                                                  Tuple[nb::make_tuple(Int, nb::ellipsis())])])];
    nb::object DimensionGroupMapping = Optional[GroupMapping];
    nb::object TensorGroupMappings = List[DimensionGroupMapping];
    m.attr("IndexMapping") = IndexMapping;
    m.attr("DimensionIndexMapping") = DimensionIndexMapping;
    m.attr("GroupMapping") = GroupMapping;
    m.attr("DimensionGroupMapping") = DimensionGroupMapping;
    m.attr("TensorGroupMappings") = TensorGroupMappings;
    m.attr("TensorLabels") = nb::module_::import_("kivo.pruning.graph_parsing.weftledger").attr("TensorLabels");

    GroupIndex = kivo::PyClass(m, "_GroupIndex", {nb::handle((PyObject *)&PyTuple_Type)})
                     .doc("(src, dst) index tensors of one gated dimension, with the lookup that applies them.")
                     .finish()
                     .release();
    GroupSharedGate = kivo::PyClass(m, "GroupSharedGate", {kivo::nn().attr("Module")})
                          .method("__init__", group_gate_init, "(labels: List[int]) -> None")
                          .property("labels", group_gate_labels)
                          .method("__len__", group_gate_len)
                          .method("forward", group_gate_forward,
                                  "(tensor: torch.Tensor, group_indexweave: TensorGroupMappings) -> torch.Tensor")
                          .finish()
                          .release();
    ChannelGate = kivo::PyClass(m, "ChannelGate", {kivo::nn().attr("Module")})
                      .method("__init__", channel_gate_init, "(labels: TensorLabels) -> None")
                      .property("labels", channel_gate_labels)
                      .property("channel_group_gates", channel_gate_group_gates)
                      .method("_get_group_mapping", channel_gate_mapping,
                              "(shared_gate_labels: List[int]) -> TensorGroupMappings")
                      .method("add_channel_group", channel_gate_add, "(group_gate: GroupSharedGate) -> None")
                      .method("forward", channel_gate_forward, "(x: torch.Tensor) -> torch.Tensor")
                      .finish()
                      .release();
    group_gate_forward_fn = nb::borrow(_PyType_Lookup((PyTypeObject *)GroupSharedGate.ptr(), s_forward.ptr())).release();
    channel_gate_forward_fn = nb::borrow(_PyType_Lookup((PyTypeObject *)ChannelGate.ptr(), s_forward.ptr())).release();
    kivo::def(m, "_call_gate", call_gate, "(gate, x)", "`gate(x)`, straight to its forward when no hook or trace would see the call.");
    kivo::set_all(m, {"GroupSharedGate", "ChannelGate"});
}
