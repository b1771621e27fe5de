// Index mappings that carry the elements of one tensor into a tensor of another size, the copy
// through them, and the choice of the channels a narrower layer keeps.
#include "kivo/class_builder.hpp"
#include "kivo/numbers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <unordered_set>
#include <vector>

namespace {

// Parses per-dimension lists of index pairs and uses them either to build torch index objects or
// to drive a copy between tensors of different sizes. The parsing functions turn Python input into
// DimMapping entries and hold the checks that need no tensor, so the copy, the index builders and
// the unpackers refuse the same malformed input. The copy adds bounds checks, then gathers from
// the source, scatters into zeros and touches the destination last. Channel selection works apart
// from this and returns one dimension's pairs in the form the parser accepts. The full slice below
// is shared by the index builders and is set when the module loads.
nb::handle full_slice;

// Conversion goes through `__index__`, so a float such as 2.0 raises TypeError instead of being
// truncated, while integer-like objects pass. A value outside 64 bits raises OverflowError.
int64_t to_index(nb::handle value) {
    PyObject *index = PyNumber_Index(value.ptr());
    if (!index) kivo::raise_current();
    long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    // -1 is both a legal value and the error marker of PyLong_AsLongLong, so only a pending
    // exception tells the two apart.
    if (v == -1 && PyErr_Occurred()) kivo::raise_current();
    return v;
}

// One dimension's pairs; `whole` for a None entry (the dimension taken whole).
struct DimMapping {
    bool whole = true;
    // Parallel arrays: src[i] belongs to dst[i]. Both stay empty while `whole` is true; after
    // parsing a list they have the same length, at least 1, so callers may read element 0
    // unchecked.
    std::vector<int64_t> src, dst;
};

// Negative indices are refused: torch would wrap them, so -1 and n-1 could both name one
// destination position and pass the uniqueness test.
int64_t mapping_index(nb::handle value, nb::handle pair) {
    // Only the lower bound can be tested here, because no tensor size is known yet; check_bounds
    // tests the upper one.
    int64_t v = to_index(value);
    if (v < 0) kivo::raise(PyExc_ValueError, "Mapping indices must be non-negative, got the pair %R", pair.ptr());
    return v;
}

// None and an empty list differ: None takes the dimension whole, an empty list raises. Sources may
// repeat but destinations may not: [(0, 0), (0, 1)] copies source 0 twice, while [(0, 0), (1, 0)]
// raises RuntimeError.
DimMapping parse_dimension(nb::handle mapping) {
    DimMapping out;
    if (mapping.is_none()) return out;
    out.whole = false;
    nb::list pairs = kivo::as_list(mapping);
    if (PyList_GET_SIZE(pairs.ptr()) == 0)
        kivo::raise(PyExc_ValueError, "A dimension mapping needs at least one (source index, destination index) pair");
    for (nb::handle pair : pairs) {
        nb::tuple members = kivo::as_tuple(pair);
        if (PyTuple_GET_SIZE(members.ptr()) != 2)
            kivo::raise(PyExc_ValueError,
                        "Every pair of a dimension mapping is (source index, destination index), got %R", pair.ptr());
        // The item is a borrowed reference, kept alive by `members` for the duration of the call.
        out.src.push_back(mapping_index(PyTuple_GET_ITEM(members.ptr(), 0), pair));
        out.dst.push_back(mapping_index(PyTuple_GET_ITEM(members.ptr(), 1), pair));
    }
    // With two pairs on one destination the result would depend on which was written last, and the
    // later reordering of pairs relies on there being no ties.
    std::unordered_set<int64_t> seen;
    for (int64_t d : out.dst)
        if (!seen.insert(d).second) kivo::raise(PyExc_RuntimeError, "Destination indices must be unique");
    return out;
}

// The position of an entry in the list is the number of the dimension it maps, so None entries
// must be kept as placeholders.
std::vector<DimMapping> parse_tensor_mapping(nb::handle mapping) {
    std::vector<DimMapping> out;
    for (nb::handle entry : kivo::as_list(mapping)) out.push_back(parse_dimension(entry));
    return out;
}

nb::list to_list(const std::vector<int64_t> &values) {
    nb::list out;
    for (int64_t v : values) out.append(nb::int_(v));
    return out;
}

// A column of indices with one trailing axis of length 1 per later dimension, so that the
// columns of all mapped dimensions broadcast to their Cartesian product.
nb::object index_column(const std::vector<int64_t> &values, int64_t new_dims) {
    // torch allows at most 64 dimensions; a larger count is refused before any work.
    if (new_dims > 64) kivo::raise(PyExc_ValueError, "new_dims must be at most 64, got %lld", (long long)new_dims);
    nb::handle torch = kivo::torch();
    // The index values go in as a flat list and only the view below adds axes: [2, 5] with
    // new_dims 2 becomes a column of shape [2, 1, 1].
    nb::object column = torch.attr("tensor")(to_list(values), "dtype"_a = torch.attr("int64"));
    nb::list shape;
    shape.append(-1);
    // A zero or negative count adds no axis and leaves the column one-dimensional.
    for (int64_t k = 0; k < new_dims; ++k) shape.append(1);
    return column.attr("view")(shape);
}

nb::object make_indices_broadcastable(nb::handle indices, nb::handle new_dims) {
    if (indices.is_none()) return nb::borrow(full_slice);
    std::vector<int64_t> values;
    // These indices go through to_index alone, so negative values, duplicates and an empty list
    // are accepted here, unlike in a mapping.
    for (nb::handle v : kivo::as_list(indices)) values.push_back(to_index(v));
    return index_column(values, to_index(new_dims));
}

// (source index, destination index) as lists of per-dimension indices, or full slices.
std::pair<nb::object, nb::object> indices_from_mapping(nb::handle mapping, int64_t n_dim) {
    nb::list entries = mapping.is_none() ? nb::list() : kivo::as_list(mapping);
    // A missing or empty mapping gives one bare slice on each side, not a list of slices, so
    // callers must handle both forms.
    if (PyList_GET_SIZE(entries.ptr()) == 0) return {nb::borrow(full_slice), nb::borrow(full_slice)};
    std::vector<DimMapping> dims = parse_tensor_mapping(entries);
    nb::list src, dst;
    for (size_t k = 0; k < dims.size(); ++k) {
        if (dims[k].whole) {
            src.append(full_slice);
            dst.append(full_slice);
            continue;
        }
        // Counts the dimensions after k. With n_dim 2 and both dimensions mapped, k = 0 gives
        // shape [n, 1] and k = 1 gives [m], which broadcast to [n, m].
        int64_t new_dims = n_dim - static_cast<int64_t>(k) - 1;
        src.append(index_column(dims[k].src, new_dims));
        dst.append(index_column(dims[k].dst, new_dims));
    }
    return {src, dst};
}

nb::object get_indices_from_mapping(nb::handle mapping, nb::handle n_dim) {
    auto [src, dst] = indices_from_mapping(mapping, to_index(n_dim));
    return nb::make_tuple(src, dst);
}

nb::object unpack_mapping(nb::handle mapping) {
    // Reuses the full parser, so unpacking raises for the same bad pairs as copying does. Pair
    // order survives because only map_tensors sorts.
    DimMapping m = parse_dimension(mapping);
    if (m.whole) return nb::make_tuple(nb::none(), nb::none());
    return nb::make_tuple(to_list(m.src), to_list(m.dst));
}

nb::object unpack_nd_mapping(nb::handle mapping) {
    nb::list src, dst;
    for (const DimMapping &m : parse_tensor_mapping(mapping)) {
        // Both branches are spelled as nb::object because the conditional operator needs one
        // common type for None and a list.
        src.append(m.whole ? nb::object(nb::none()) : nb::object(to_list(m.src)));
        dst.append(m.whole ? nb::object(nb::none()) : nb::object(to_list(m.dst)));
    }
    return nb::make_tuple(src, dst);
}

std::vector<int64_t> shape_of(nb::handle tensor) {
    std::vector<int64_t> out;
    for (nb::handle size : kivo::as_tuple(tensor.attr("shape"))) out.push_back(to_index(size));
    return out;
}

// Destination positions no pair names hold 0 in the result, so pair order is free: sorted by
// destination, a run of consecutive indices on either side becomes a view instead of a gather.
void sort_by_destination(DimMapping &m) {
    // Sorts positions rather than values, so each source stays with its destination. Pairs (5, 2),
    // (6, 0), (7, 1) give the order 1, 2, 0, hence src 6, 7, 5 and dst 0, 1, 2. An unstable sort
    // is enough because destinations are unique.
    std::vector<size_t> order(m.dst.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return m.dst[a] < m.dst[b]; });
    DimMapping sorted;
    sorted.whole = false;
    for (size_t i : order) {
        sorted.src.push_back(m.src[i]);
        sorted.dst.push_back(m.dst[i]);
    }
    m = std::move(sorted);
}

// True only for a run ascending by 1, such as 4, 5, 6; a single index counts as a run, and a
// descending one does not.
bool consecutive(const std::vector<int64_t> &indices) {
    for (size_t i = 1; i < indices.size(); ++i)
        if (indices[i] != indices[0] + static_cast<int64_t>(i)) return false;
    return true;
}

// Tests the upper bound only, relying on mapping_index having refused negative values.
void check_bounds(const std::vector<int64_t> &indices, size_t dim, int64_t size) {
    for (int64_t i : indices)
        if (i >= size)
            kivo::raise(PyExc_IndexError, "index %lld is out of bounds for dimension %zd with size %lld", (long long)i,
                        (Py_ssize_t)dim, (long long)size);
}

// An int64 tensor over a copy of `values` (a bytearray it owns), with no Python int per index.
nb::object index_tensor(const std::vector<int64_t> &values, nb::handle device) {
    nb::handle torch = kivo::torch();
    // torch.frombuffer refuses a buffer of length 0, so the empty case is built separately.
    if (values.empty()) return torch.attr("zeros")(0, "dtype"_a = torch.attr("int64"), "device"_a = device);
    // A bytearray is writable, which spares the warning torch.frombuffer gives for read-only
    // memory such as bytes.
    nb::object buffer = nb::steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(values.data()),
                                                                static_cast<Py_ssize_t>(values.size() * sizeof(int64_t))));
    if (!buffer.is_valid()) kivo::raise_current();
    return torch.attr("frombuffer")(buffer, "dtype"_a = torch.attr("int64")).attr("to")(device);
}

// The copy rule as per-dimension gathers of the source block and scatters into the result (a
// narrowed view where indices are consecutive): each a vectorised torch call, no element loop.
nb::object map_tensors(nb::handle src, nb::handle dst, nb::handle mapping, nb::handle inplace) {
    if (mapping.is_none()) {
        // `inplace` is not consulted on this path: `dst` is overwritten even when it is false.
        dst.attr("copy_")(src);
        return nb::borrow(dst);
    }
    std::vector<DimMapping> dims = parse_tensor_mapping(mapping);
    std::vector<int64_t> src_shape = shape_of(src), dst_shape = shape_of(dst);
    // Must come before the loop below, which indexes both shapes by k. The destination is tested
    // first, so its rank is the one reported when both are too small.
    for (size_t n : {dst_shape.size(), src_shape.size()})
        if (dims.size() > n)
            kivo::raise(PyExc_IndexError, "too many indices for tensor of dimension %zd", (Py_ssize_t)n);
    // Every dimension is checked before the first gather, so a bad index in a late dimension fails
    // before any data is copied.
    for (size_t k = 0; k < dims.size(); ++k) {
        if (dims[k].whole) continue;
        check_bounds(dims[k].src, k, src_shape[k]);
        check_bounds(dims[k].dst, k, dst_shape[k]);
        sort_by_destination(dims[k]);
    }

    // Dimensions are gathered one after another, which yields the Cartesian product of the pairs.
    // Each step changes only the size of dimension k, so src_shape stays valid for the dimensions
    // still to come.
    nb::object block = nb::borrow(src);
    bool fresh = false;  // block is a new tensor, not a view of src
    for (size_t k = 0; k < dims.size(); ++k) {
        const DimMapping &m = dims[k];
        if (m.whole) continue;
        int64_t count = static_cast<int64_t>(m.src.size());
        if (!consecutive(m.src)) {
            block = block.attr("index_select")(k, index_tensor(m.src, block.attr("device")));
            // Stays true for the remaining dimensions: a later narrow is then a view of this new
            // tensor and no longer shares memory with `src`.
            fresh = true;
        } else if (m.src[0] != 0 || count != src_shape[k]) {
            // Sources 2, 3, 4 become narrow(k, 2, 3). A run spanning the whole dimension skips
            // even this.
            block = block.attr("narrow")(k, m.src[0], count);
        }
    }

    nb::handle torch = kivo::torch();
    nb::object device = dst.attr("device");
    // When the pairs name every destination position, the gathered block is the whole result.
    bool covers = src_shape.size() == dst_shape.size();
    // A mapped dimension is covered when its sorted destinations are exactly 0 to size - 1:
    // destinations 2, 0, 1 in size 3 qualify after sorting. A whole dimension needs equal sizes,
    // since a size-1 source must still be broadcast by the other branch.
    for (size_t k = 0; k < dst_shape.size() && covers; ++k) {
        if (k >= dims.size() || dims[k].whole)
            covers = src_shape[k] == dst_shape[k];
        else
            covers = static_cast<int64_t>(dims[k].dst.size()) == dst_shape[k] && dims[k].dst[0] == 0 &&
                     consecutive(dims[k].dst);
    }
    nb::object result;
    if (covers) {
        // Without the clone the result could be a view of `src`, or `src` itself when nothing was
        // gathered, and writing to one would change the other.
        result = (fresh ? block : block.attr("clone")()).attr("to")(device);
    } else {
        // Scattering takes two stages: scattered destinations are first spread to the full
        // destination size, then consecutive ones are handled by narrowing the result.
        nb::object value = block;
        for (size_t k = 0; k < dims.size(); ++k) {
            if (dims[k].whole || consecutive(dims[k].dst)) continue;
            nb::list shape = kivo::as_list(value.attr("shape"));
            kivo::seq_set_item(shape, static_cast<Py_ssize_t>(k), nb::int_(dst_shape[k]));
            // For destinations 0 and 2 in size 4, `spread` has length 4 along k, with positions 1
            // and 3 left at 0. The other sizes come from `value`, as index_copy_ requires them to
            // match.
            nb::object spread = torch.attr("zeros")(shape, "dtype"_a = value.attr("dtype"), "device"_a = value.attr("device"));
            spread.attr("index_copy_")(k, index_tensor(dims[k].dst, value.attr("device")), value);
            value = spread;
        }
        result = torch.attr("zeros")(dst.attr("shape"), "device"_a = device, "dtype"_a = src.attr("dtype"));
        nb::object view = result;
        for (size_t k = 0; k < dims.size(); ++k) {
            const DimMapping &m = dims[k];
            // Dimensions spread above already have the full destination size, so only runs need
            // narrowing: destinations 4, 5, 6 in size 10 become narrow(k, 4, 3).
            if (m.whole || !consecutive(m.dst)) continue;
            int64_t count = static_cast<int64_t>(m.dst.size());
            if (m.dst[0] != 0 || count != dst_shape[k]) view = view.attr("narrow")(k, m.dst[0], count);
        }
        // Writing through the view fills `result`. copy_ also moves data between devices and
        // broadcasts whole dimensions; sizes that cannot broadcast raise here, before `dst` has
        // been touched.
        view.attr("copy_")(value);
    }
    if (!kivo::truthy(inplace)) return result;
    // `result` has storage of its own, so this works even when `src` and `dst` share memory. copy_
    // converts to the dtype of `dst`.
    dst.attr("copy_")(result);
    return nb::borrow(dst);
}

// Channels by descending running variance (a NaN after every number, equal variances in channel
// order), the first `dst_channels` of them renumbered from 0 in ascending channel order.
nb::object get_mapping_from_bn(nb::handle bn, nb::handle dst_channels) {
    int64_t wanted = to_index(dst_channels);
    if (wanted <= 0) kivo::raise(PyExc_ValueError, "Number of destination channels must be > 0");
    // A batch norm built without running statistics has None as running_var, so this test must
    // precede the read below.
    if (!kivo::truthy(bn.attr("track_running_stats")))
        kivo::raise(PyExc_ValueError, "Batch norm's track_running_stats argument must be set to True to use pruning");
    int64_t num_features = to_index(bn.attr("num_features"));
    nb::list out;
    // Nothing needs dropping, so running_var is not read. The list has num_features pairs, which
    // may be fewer than the number asked for.
    if (num_features <= wanted) {
        for (int64_t i = 0; i < num_features; ++i) out.append(nb::make_tuple(i, i));
        return out;
    }
    nb::handle torch = kivo::torch();
    // Widening to float64 is exact for the smaller float types, so it creates no new ties and
    // changes no order.
    nb::object variances = bn.attr("running_var").attr("detach")().attr("to")("device"_a = "cpu",
                                                                            "dtype"_a = torch.attr("float64"));
    std::vector<double> scores = kivo::to_doubles(variances.attr("reshape")(-1).attr("tolist")());
    std::vector<int64_t> order(scores.size());
    std::iota(order.begin(), order.end(), int64_t{0});
    // A plain `>` would make NaN equivalent to every number, which breaks the strict weak ordering
    // the sort requires. For variances 0.5, NaN, 2.0, 0.5 the order becomes 2, 0, 3, 1; stability
    // puts channel 0 before channel 3.
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        double va = scores[a], vb = scores[b];
        if (std::isnan(va)) return false;
        return std::isnan(vb) || va > vb;
    });
    // The minimum matters if running_var holds fewer values than num_features: growing `order`
    // would append zeros and name channel 0 again.
    order.resize(std::min<size_t>(order.size(), static_cast<size_t>(wanted)));
    // Restores channel order among the survivors: with two wanted, 2, 0 from the example above
    // becomes 0, 2, giving the pairs (0, 0) and (2, 1).
    std::sort(order.begin(), order.end());
    for (size_t k = 0; k < order.size(); ++k) out.append(nb::make_tuple(order[k], static_cast<int64_t>(k)));
    return out;
}

}  // namespace

NB_MODULE(indexweave, m) {
    m.doc() = "Index mappings between tensors, the copy through them, and channel choice by batch-norm variance.";
    nb::handle typing = kivo::typing();
    m.attr("np") = kivo::import_cached("numpy");
    m.attr("torch") = kivo::torch();
    for (const char *name : {"List", "Optional", "Tuple", "Union"}) m.attr(name) = typing.attr(name);
    // Three null arguments make slice(None, None, None). The global is a bare handle that owns no
    // reference, so the object has to be kept alive separately.
    full_slice = kivo::keep(nb::steal(PySlice_New(nullptr, nullptr, nullptr)));
    if (!full_slice.ptr()) kivo::raise_current();

    nb::handle int_type = nb::handle((PyObject *)&PyLong_Type);
    nb::object dimension_mapping = typing.attr("List")[typing.attr("Tuple")[nb::make_tuple(int_type, int_type)]];
    // The signatures below name these aliases and torch, and annotations are evaluated in this
    // module's namespace, so the attributes are set before the functions are defined.
    m.attr("TDimensionMapping") = dimension_mapping;
    m.attr("TIndexweave") = typing.attr("List")[typing.attr("Optional")[dimension_mapping]];

    kivo::def(m, "map_tensors", map_tensors,
              "(src: torch.Tensor, dst: torch.Tensor, mapping: Optional[TIndexweave], inplace: bool = False) "
              "-> torch.Tensor",
              "Copies `src` into a zero tensor shaped like `dst` through `mapping`.\n\n"
              "Entry k of `mapping` maps dimension k: a list of (source index, destination index)\n"
              "pairs, or None to take the dimension whole (as do dimensions without an entry). The\n"
              "pairs of different dimensions combine as a Cartesian product; destination elements\n"
              "that no combination names are 0.\n\n"
              "Returns a new tensor with the shape and device of `dst` and the dtype of `src`, or,\n"
              "with `inplace`, `dst` itself holding the result. A `mapping` of None copies `src` into\n"
              "`dst` (broadcasting) and returns `dst`. `dst` is written only once the result is\n"
              "complete.\n\n"
              "Raises:\n"
              "    RuntimeError: \"Destination indices must be unique\".\n"
              "    ValueError: a dimension mapping without pairs, a pair that is not two indices, or a\n"
              "        negative index.");
    kivo::def(m, "get_mapping_from_bn", get_mapping_from_bn,
              "(bn: torch.nn.BatchNorm2d, dst_channels: int) -> TDimensionMapping",
              "The channels of largest running variance of `bn` that a layer of `dst_channels`\n"
              "channels keeps: (source channel, k) for k = 0, 1, ..., the kept channels in ascending\n"
              "order. A NaN variance ranks below every number; equal variances keep the lower channel.\n"
              "With `dst_channels` at or above `num_features` the identity over `num_features`.\n\n"
              "Raises:\n"
              "    ValueError: \"Number of destination channels must be > 0\", or \"Batch norm's\n"
              "        track_running_stats argument must be set to True to use pruning\".");
    kivo::def(m, "make_indices_broadcastable", make_indices_broadcastable,
              "(indices: Optional[List[int]], new_dims: int) -> Union[torch.Tensor, slice]",
              "An int64 index column of shape [-1, 1, ..., 1] (`new_dims` ones), or a full slice for None.");
    kivo::def(m, "_get_indices_from_mapping", get_indices_from_mapping,
              "(mapping: Optional[TIndexweave], n_dim: int) -> Tuple[Union[List[Union[torch.Tensor, slice]], slice], "
              "Union[List[Union[torch.Tensor, slice]], slice]]",
              "The (source, destination) index of `mapping` for an `n_dim`-dimensional destination.");
    kivo::def(m, "_unpack_nd_mapping", unpack_nd_mapping,
              "(mapping: TIndexweave) -> Tuple[List[Optional[List[int]]], List[Optional[List[int]]]]",
              "Per dimension, the source index list and the destination index list (None when whole).");
    kivo::def(m, "_unpack_mapping", unpack_mapping,
              "(mapping: Optional[TDimensionMapping]) -> Tuple[Optional[List[int]], Optional[List[int]]]",
              "The source indices and the destination indices of one dimension mapping, in pair order.");
    kivo::set_all(m, {"TDimensionMapping", "TIndexweave", "map_tensors", "get_mapping_from_bn"});
}
