// The two gate modules of channel pruning: one trainable multiplier per label of a group
// (GroupSharedGate), and the module at one tensor position that routes its group gates onto the
// indices carrying their labels (ChannelGate).
#include "kivo/class_builder.hpp"
#include "kivo/unpack.hpp"

#include <optional>
#include <unordered_map>

namespace {

nb::handle GroupSharedGate;
nb::handle ChannelGate;
nb::handle ModuleList;
nb::handle GroupIndex;  // a (src, dst) mapping pair that also carries its fast lookup
nb::handle t_gather, t_ones, t_mul, t_frombuffer, t_int64, t_float32, t_parameter, t_pad, t_index_select;

nb::object group_gate_init(nb::handle self, nb::handle labels) {
    kivo::super_(GroupSharedGate, self).attr("__init__")();
    nb::setattr(self, "_labels", labels);
    nb::object n = nb::int_(kivo::length(self));
    nb::object ones = t_ones(n, "dtype"_a = t_float32);
    nb::setattr(self, "weight", t_parameter(ones));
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
        if (!weight.is_valid()) weight = self.attr("weight");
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
    nb::setattr(self, "_labels", labels);
    nb::setattr(self, "_group_gates", ModuleList());
    nb::setattr(self, "_group_mappings", nb::list());
    return nb::none();
}

nb::object channel_gate_labels(nb::handle self) { return self.attr("_labels"); }
nb::object channel_gate_group_gates(nb::handle self) { return self.attr("_group_gates"); }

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
// would: int labels in a C++ map, any other label through a dict of the group's labels, made only
// when one is met.
class LabelPositions {
  public:
    explicit LabelPositions(nb::handle labels) : labels_(kivo::as_list(labels)) {
        for (nb::handle label : labels_) {
            std::optional<int64_t> value = int_label(label);
            if (!value) {
                ints_only_ = false;
                break;
            }
            ints_[*value] = size_++;
        }
        if (!ints_only_) build_dict();
        size_ = kivo::length(labels_);
    }

    Py_ssize_t size() const { return size_; }

    // The position of `label`, or -1 when the group does not hold it.
    int64_t find(nb::handle label) {
        std::optional<int64_t> value = ints_only_ ? int_label(label) : std::nullopt;
        if (value) {
            auto it = ints_.find(*value);
            return it == ints_.end() ? -1 : it->second;
        }
        if (!dict_.is_valid()) build_dict();
        PyObject *found = PyDict_GetItemWithError(dict_.ptr(), label.ptr());
        if (!found) {
            if (PyErr_Occurred()) kivo::raise_current();
            return -1;
        }
        return PyLong_AsLongLong(found);  // a position stored here
    }

  private:
    void build_dict() {
        dict_ = nb::dict();
        Py_ssize_t pos = 0;
        for (nb::handle label : labels_)
            if (PyDict_SetItem(dict_.ptr(), label.ptr(), nb::int_(pos++).ptr())) kivo::raise_current();
    }

    nb::list labels_;
    std::unordered_map<int64_t, int64_t> ints_;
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
    self.attr("_group_gates").attr("append")(group_gate);
    mappings.attr("append")(mapping);
    return nb::none();
}

nb::object channel_gate_forward(nb::handle self, nb::handle x) {
    nb::object container;
    nb::object value = nb::borrow(x);
    if (PyTuple_Check(x.ptr()) || PyList_Check(x.ptr())) {
        container = nb::borrow(x);
        value = kivo::seq_item(x, 0);
    }
    nb::list gates = kivo::as_list(self.attr("_group_gates"));
    nb::list mappings = kivo::as_list(self.attr("_group_mappings"));
    Py_ssize_t n = std::min(kivo::length(gates), kivo::length(mappings));
    for (Py_ssize_t k = 0; k < n; ++k) value = gates[k](value, mappings[k]);
    if (!container.is_valid()) return value;
    nb::list items;
    items.append(value);
    nb::object rest = kivo::as_list(container);
    for (Py_ssize_t k = 1, m = kivo::length(rest); k < m; ++k) items.append(kivo::seq_item(rest, k));
    return nb::borrow((PyObject *)Py_TYPE(container.ptr()))(items);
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

    nb::object typing = nb::borrow(kivo::typing());
    nb::object Tuple = typing.attr("Tuple"), List = typing.attr("List"), Optional = typing.attr("Optional"),
               Union = typing.attr("Union");
    nb::object Int = kivo::builtins().attr("int");
    nb::object Tensor = kivo::torch().attr("Tensor");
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
    kivo::set_all(m, {"GroupSharedGate", "ChannelGate"});
}
