// Tensor indexing. Each item of the index keeps, slices, removes or replaces input dimensions:
// a slice keeps its dimension's selected labels; an integer or an index array reads channels by
// position, so that dimension's labels become non-prunable; None inserts an unlabelled
// dimension. Slices are prepared first: a cut at a fixed position makes the dimension
// non-prunable, a bound held in a model integer gets an integer pruner, and a strided slice
// merges each block of `step` channels so pruning keeps the stride aligned.
#include "handler_support.hpp"

#include <algorithm>
#include <functional>

namespace {

namespace h = kivo::handlers;

// Filled in by the module initialiser and null until then. The type tests and the bool detection
// below read them, so nothing here may run before the assignments in NB_MODULE.
nb::handle Tensor, KivoNode, torch_bool, collect_instances, bool_type;

using GetLabels = std::function<nb::object()>;

// ---- index items ------------------------------------------------------------------------------

bool is_int(nb::handle item) { return PyLong_Check(item.ptr()); }  // bool and traced ints included
bool is_slice(nb::handle item) { return PySlice_Check(item.ptr()); }
bool is_ellipsis(nb::handle item) { return item.ptr() == Py_Ellipsis; }
// Matches concrete tensors only; a traced tensor is a KivoNode and is recognised by h::is_node.
bool is_tensor(nb::handle item) { return kivo::is_instance(item, Tensor); }

// Only the presence of `__iter__` is tested, and nothing is iterated. A concrete tensor therefore
// counts as iterable even with zero dimensions, so code that must tell tensors from lists has to
// test is_tensor first.
bool is_iterable(nb::handle item) {
    if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr())) return true;
    PyObject *iter = PyObject_GetAttrString(item.ptr(), "__iter__");
    if (iter) {
        Py_DECREF(iter);
        return true;
    }
    // Only a missing attribute means "not iterable". Any other error raised by the lookup is
    // passed on instead of being swallowed by the clear below.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kivo::raise_current();
    PyErr_Clear();
    return false;
}

// Integers, slices, None and the ellipsis have no `__iter__`, so they fall outside this test.
// Lists, tuples, concrete tensors and traced nodes are inside it.
bool is_advanced_index(nb::handle item) { return is_iterable(item) || h::is_node(item); }

nb::list items_of(nb::handle index) { return h::as_list(index); }

// ---- normalisation ------------------------------------------------------------------------------

nb::object full_slice() { return nb::steal(PySlice_New(nullptr, nullptr, nullptr)); }

// Expects an index already wrapped as a sequence of items. Without an ellipsis the index comes
// back as it is; with one, the result is a new tuple in which every item other than None stands
// for an input dimension, which the position counting further down relies on.
nb::object unroll_ellipsis(nb::handle index, Py_ssize_t n_input_dims) {
    nb::list items = items_of(index);
    Py_ssize_t n_ellipsis = 0, at = -1, n_not_none = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        nb::handle item = items[i];
        if (is_ellipsis(item)) {
            ++n_ellipsis;
            at = (Py_ssize_t)i;
        }
        if (!item.is_none()) ++n_not_none;
    }
    if (n_ellipsis > 1) h::engine_error(nb::str("Too many ellipsis values found in index: {}").format(n_ellipsis));
    if (n_ellipsis == 0) return nb::borrow(index);
    // n_not_none includes the ellipsis itself, hence the minus one. For x[..., 0] on 4 dimensions
    // it is 2, giving 4 - 1 = 3 full slices. For x[0, 1, ...] on 2 dimensions the count is 0 and
    // the ellipsis simply disappears. None items consume no input dimension, so they are not
    // counted.
    Py_ssize_t n_new_slices = n_input_dims - (n_not_none - 1);
    nb::list out;
    for (Py_ssize_t i = 0; i < (Py_ssize_t)items.size(); ++i) {
        if (i != at) {
            out.append(items[i]);
            continue;
        }
        for (Py_ssize_t k = 0; k < n_new_slices; ++k) out.append(full_slice());
    }
    return h::as_tuple(out);
}

// Brings every accepted form of index to a tuple of items, then expands the ellipsis. The
// single-item kinds are tested before iterability because a tensor is iterable too and would
// otherwise be split into its rows.
nb::object preprocess_index(nb::handle index, Py_ssize_t n_input_dims) {
    nb::object normalised;
    if (is_int(index) || is_slice(index) || index.is_none() || is_ellipsis(index) || is_tensor(index) ||
        h::is_node(index)) {
        normalised = nb::make_tuple(index);
    } else if (!is_iterable(index)) {
        h::engine_error(nb::str("Unknown index type: ") + nb::str(index.type()));
    } else if (PyTuple_Check(index.ptr())) {
        normalised = nb::borrow(index);
    } else {
        nb::list items = items_of(index);
        // A list of integers is one index array, while a list holding anything else is read as a
        // tuple of items: [0, 2] becomes ([0, 2],), but [slice, 1] becomes (slice, 1). An empty
        // list leaves the flag true and stays one empty index array.
        bool all_ints = true;
        for (nb::handle item : items) all_ints = all_ints && is_int(item);
        normalised = all_ints ? nb::object(nb::make_tuple(index)) : nb::object(h::as_tuple(items));
    }
    return unroll_ellipsis(normalised, n_input_dims);
}

// ---- slices -------------------------------------------------------------------------------------

nb::object slice_part(nb::handle slice_obj, const char *name) { return slice_obj.attr(name); }

// Goes through the general item lookup, unlike h::slice, so the step is honoured and negative or
// oversized bounds are resolved by Python's own slicing rules.
nb::object sliced(nb::handle labels, nb::handle slice_obj) {
    PyObject *r = PyObject_GetItem(labels.ptr(), slice_obj.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

// A dimension left with a single channel has nothing to prune and gets no labels.
// preprocess_slicing marks that one label non-prunable beforehand, so dropping it here does not
// leave it free to be pruned.
nb::object output_labels_for_dim_slice(nb::handle slice_obj, nb::handle dim_labels) {
    if (dim_labels.is_none()) return nb::none();
    nb::object out = h::as_list(sliced(dim_labels, slice_obj));
    if (h::length(out) < 2) return nb::none();
    return out;
}

// The labels a pruner counts that are still labels of the state (merges leave old ones behind).
nb::object live_counts(nb::handle state, nb::handle pruner) {
    nb::object live = state.attr("is_prunable");
    nb::dict out;
    for (nb::handle pair : kivo::as_list(pruner.attr("_label_to_n_repeats").attr("items")())) {
        nb::tuple entry = h::as_tuple(pair);
        // PyTuple_GET_ITEM does no bounds check, so the size must be confirmed first. The label
        // and count are borrowed from `entry` and are valid only while it lives.
        if (PyTuple_GET_SIZE(entry.ptr()) != 2) kivo::raise(PyExc_TypeError, "_label_to_n_repeats must map labels to counts");
        nb::handle label = PyTuple_GET_ITEM(entry.ptr(), 0), count = PyTuple_GET_ITEM(entry.ptr(), 1);
        int known = PySequence_Contains(live.ptr(), label.ptr());
        if (known < 0) kivo::raise_current();
        if (known) out[label] = count;
    }
    return std::move(out);
}

// One model integer bounding slices of channels that prune apart cannot follow both: the labels
// each of them counts become non-prunable, so the integer keeps its value.
void add_bound_pruner(nb::handle state, nb::handle bound, nb::handle labels) {
    nb::object pruners = state.attr("int_pruners");
    nb::object link = bound.attr("link_in_model");
    int known = PySequence_Contains(pruners.ptr(), link.ptr());
    if (known < 0) kivo::raise_current();
    // Taken as an owning reference before h::add_int_pruner stores a new pruner under the same
    // link; afterwards the earlier one could no longer be reached through the dictionary.
    nb::object earlier = known ? kivo::item(pruners, link) : nb::object();
    h::add_int_pruner(state, bound, labels);
    if (!earlier.is_valid() || !PyObject_HasAttrString(earlier.ptr(), "_label_to_n_repeats")) return;
    // Both sides are reduced to live labels before comparing, so labels left behind by merges
    // cause no false difference. Equal counts mean both slices shrink together and the new pruner
    // can stand. If one integer bounds x by labels {0, 1, 2} and y by {10, 11, 12}, the counts
    // differ and all six labels are marked.
    nb::object before = live_counts(state, earlier);
    if (h::equal(before, live_counts(state, kivo::item(pruners, link)))) return;
    nb::list counted = kivo::as_list(before.attr("keys")());
    h::mark(state, counted);
    h::mark(state, labels);
}

// Works only through changes to the state: it marks labels, adds integer pruners and merges
// blocks. It must run before the output labels are read, since those have to reflect the merges.
// Unlabelled dimensions and empty slices need nothing.
void preprocess_slicing(nb::handle state, nb::handle slice_obj, const GetLabels &get_input_dim_labels) {
    nb::object dim_labels = get_input_dim_labels();
    if (dim_labels.is_none()) return;
    Py_ssize_t dim_size = h::length(dim_labels);
    nb::object slice_labels = h::as_list(sliced(dim_labels, slice_obj));
    Py_ssize_t n_selected = h::length(slice_labels);
    if (n_selected == 0) return;
    // output_labels_for_dim_slice gives a single selected label no entry in the output, so later
    // operations could not constrain it. It is fixed here, and the checks on the bounds still
    // follow.
    if (n_selected == 1) h::mark(state, slice_labels);

    nb::object start = slice_part(slice_obj, "start"), stop = slice_part(slice_obj, "stop");
    nb::object step_obj = slice_part(slice_obj, "step");
    // Missing bounds become plain integers covering the whole dimension. A full slice thus passes
    // every check below without marking, adding or merging anything.
    if (start.is_none()) start = nb::int_(0);
    if (stop.is_none()) stop = nb::int_(dim_size);
    Py_ssize_t start_v = h::to_index(start), stop_v = h::to_index(stop);
    Py_ssize_t step = step_obj.is_none() ? 1 : h::to_index(step_obj);
    bool traced_start = h::is_traceable_int(start), traced_stop = h::is_traceable_int(stop);

    // Slicing the labels above already fails for a step of zero, so this branch handles negative
    // steps, for which no block merging is attempted.
    if (step < 1) {
        h::mark(state, dim_labels);
        return;
    }
    // A bound below zero counts from the end, so removing any channel after it moves where it cuts;
    // unless it reaches past the first channel, the slice cannot follow pruning.
    if ((start_v < 0 && start_v + dim_size > 0) || (stop_v < 0 && stop_v + dim_size > 0)) {
        // With 8 channels, a start of -3 cuts at position 5, and 5 > 0 marks the dimension. A
        // start of -8 or lower selects from the first channel and passes. A stop that low would
        // have selected nothing and returned earlier, so stop_v is positive from here on.
        h::mark(state, dim_labels);
        return;
    }
    Py_ssize_t first = std::max<Py_ssize_t>(start_v, 0);
    bool merges = step > 1 && n_selected >= 2;
    // Rounds the start down to a multiple of the step, the beginning of the block it falls in:
    // start 5 with step 4 gives 4.
    Py_ssize_t merge_start = first / step * step;
    // A plain start stays put: that is exact at the first channel, or inside the first block when
    // the blocks are merged (a removed block takes the start's offset with it).
    if ((!traced_start && first > 0 && !(merges && first < step)) || (!traced_stop && stop_v < dim_size)) {
        // With 8 channels, x[2:] and x[:4] end up here, because a plain bound would select other
        // channels after pruning. x[1::2] does not: its start 1 lies inside the first block of 2
        // and the blocks are merged. x[3::2] starts in the second block and is marked.
        h::mark(state, dim_labels);
        return;
    }
    // A traced start moves back by the channels removed before the block it starts in; that block
    // goes whole, and the next one then starts at the same offset.
    Py_ssize_t prefix = merges ? merge_start : first;
    // A traced start of 6 with step 1 counts labels 0 to 5, and with step 4 and merging only
    // labels 0 to 3, the blocks before its own.
    if (traced_start && prefix > 0) add_bound_pruner(state, start, h::slice(dim_labels, 0, prefix));
    // A stop at or past the end needs no pruner: left at its value, it still lies at or past the
    // end once the dimension has shrunk.
    if (traced_stop && stop_v < dim_size) add_bound_pruner(state, stop, h::slice(dim_labels, 0, stop_v));

    if (merges) {
        // Covers one block per selected channel, capped at the dimension. With 7 channels and step
        // 2 from 0, four are selected and min(8, 7) gives 7, so the last block holds channel 6
        // alone.
        Py_ssize_t merge_stop = std::min(merge_start + n_selected * step, dim_size);
        // The labels are fetched again for each block, because a merge can rewrite the recorded
        // labels that the next block is cut from.
        for (Py_ssize_t at = merge_start; at < merge_stop; at += step)
            h::fuse_block(state, get_input_dim_labels(), at, at + step);
    }
}

// ---- output labels ------------------------------------------------------------------------------

bool index_with_bool_slicing(nb::handle index) {
    // Python booleans also pass is_int, so they have to be caught here before the per-item code
    // treats them as positions. Traced masks are nodes, not tensors, and are not seen by this
    // test.
    nb::list bools = nb::borrow<nb::list>(collect_instances(index, bool_type));
    bool has_bool_values = bools.size() > 0;
    bool has_bool_tensors = false;
    for (nb::handle tensor : collect_instances(index, Tensor))
        has_bool_tensors = has_bool_tensors || h::equal(tensor.attr("dtype"), torch_bool);
    return has_bool_values || has_bool_tensors;
}

// start_position is an index into the items of the normalised index, not an output dimension.
// n_inserted is the number of output dimensions the index arrays produce together.
struct AdvancedInfo {
    Py_ssize_t start_position = 0, n_inserted = 0;
};

AdvancedInfo advanced_indexing_info(nb::handle index, Py_ssize_t n_input_dims, Py_ssize_t n_output_dims) {
    nb::list items = items_of(index);
    std::vector<Py_ssize_t> positions;
    Py_ssize_t n_none = 0, n_int = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        nb::handle item = items[i];
        if (is_advanced_index(item)) positions.push_back((Py_ssize_t)i);
        if (item.is_none()) ++n_none;
        if (is_int(item)) ++n_int;
    }
    AdvancedInfo info;
    if (!positions.empty()) {
        // Index arrays in a run, with only integers between them, place their dimensions where the
        // run starts; a slice or None in between sends them to the front. x[:, a, b] gives
        // position 1 and x[a, :, b] gives 0.
        bool adjacent = true;
        for (Py_ssize_t i = positions.front(); i <= positions.back(); ++i) {
            nb::handle item = items[i];
            adjacent = adjacent && (is_int(item) || h::is_node(item) || is_iterable(item));
        }
        if (adjacent) info.start_position = positions.front();
    }
    // Solves the dimension balance for the arrays' share: each integer and each array removes an
    // input dimension and each None adds an output one. For a 4-dimensional x[:, a, None, 0] with
    // a 2-dimensional `a`, the output has 5 dimensions and 5 - 4 + 1 + 1 - 1 = 2.
    info.n_inserted = n_output_dims - n_input_dims + n_int + (Py_ssize_t)positions.size() - n_none;
    return info;
}

// How many dimensions an index array adds; -1 when that cannot be told.
Py_ssize_t index_array_dims(nb::handle item) {
    if (h::is_node(item)) {
        nb::object shape = item.attr("result_shape");
        return shape.is_none() ? -1 : h::length(shape);
    }
    // Tested ahead of lists so that the rank comes from the tensor itself.
    if (is_tensor(item)) return h::to_index(item.attr("dim")());
    // Nested sequences are measured along their first elements: [[0, 1], [2, 3]] goes to [0, 1],
    // then to an integer, giving 2. An empty sequence counts as one dimension, and an unknown
    // inner rank makes the whole unknown.
    if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr())) {
        if (h::length(item) == 0) return 1;
        nb::object first = h::item(item, 0);
        Py_ssize_t inner = is_int(first) ? 0 : index_array_dims(first);
        return inner < 0 ? -1 : inner + 1;
    }
    // Other iterables have no rank that is read here, which makes the caller fall back to
    // all_unlabelled.
    return -1;
}

// Traced index arrays choose positions; theirs reach the output only as unlabelled dimensions.
void mark_index_nodes(nb::handle state, nb::handle item) {
    for (nb::handle node : collect_instances(item, KivoNode))
        for (nb::handle entry : h::labels_of(state, node)) h::mark(state, entry);
}

// The fallback when labels cannot be placed. Everything the indexed tensor and the traced index
// arrays carry is fixed before the labels are dropped, and one None per output dimension keeps the
// record's length equal to the output's rank.
nb::object all_unlabelled(nb::handle state, nb::handle index, const GetLabels &get_labels, Py_ssize_t n_output_dims) {
    for (nb::handle entry : get_labels()) h::mark(state, entry);
    mark_index_nodes(state, index);
    return h::nones(n_output_dims);
}

// Expects a normalised index without an ellipsis. After the checks that can give up, one pass
// prepares the slices and changes the state, and a second pass builds the output from the labels
// as they then stand.
nb::object output_labels_for_getitem_op(nb::handle state, nb::handle index, const GetLabels &get_labels,
                                        Py_ssize_t n_input_dims, Py_ssize_t n_output_dims) {
    // A mask selects by value: every dimension it covers is read by position. The output keeps no
    // labels, so the labels of the other dimensions would be lost as well: all become non-prunable.
    if (index_with_bool_slicing(index)) return all_unlabelled(state, index, get_labels, n_output_dims);
    AdvancedInfo info = advanced_indexing_info(index, n_input_dims, n_output_dims);
    nb::list items = items_of(index);

    // An index array adds the dimensions of the broadcast arrays; a count that disagrees (a
    // traced boolean mask of several dimensions) cannot be placed.
    Py_ssize_t expected = 0;
    bool any_advanced = false;
    for (nb::handle item : items)
        if (is_advanced_index(item)) {
            any_advanced = true;
            Py_ssize_t dims = index_array_dims(item);
            // Broadcast arrays have the rank of the largest, so ranks 1 and 2 give 2. The loop
            // must stop at the first unknown rank, as a later array would lift the -1 back to a
            // valid count.
            expected = dims < 0 ? -1 : std::max(expected, dims);
            if (expected < 0) break;
        }
    if (any_advanced && expected != info.n_inserted) return all_unlabelled(state, index, get_labels, n_output_dims);

    Py_ssize_t input_pos = 0;
    for (nb::handle item : items) {
        if (is_slice(item)) {
            Py_ssize_t d = input_pos;
            preprocess_slicing(state, item, [&] { return h::item(get_labels(), d); });
        }
        // None reads no input dimension, so input_pos moves on for every other item and stays
        // aligned with the label entries.
        if (!item.is_none()) ++input_pos;
    }
    // Fetched only after all slices are prepared, so merged blocks already show their shared
    // labels.
    nb::object input_labels = get_labels();
    nb::list output_labels;
    input_pos = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        nb::handle item = items[i];
        if ((Py_ssize_t)i == info.start_position)
            for (Py_ssize_t k = 0; k < info.n_inserted; ++k) output_labels.append(nb::none());
        // Integers and index arrays append nothing for the dimension they read. An integer's
        // dimension vanishes, while those of the arrays were inserted once for all of them at
        // start_position.
        if (is_int(item) || is_advanced_index(item)) h::mark(state, h::item(input_labels, input_pos));
        if (is_advanced_index(item)) mark_index_nodes(state, item);
        if (is_slice(item)) output_labels.append(output_labels_for_dim_slice(item, h::item(input_labels, input_pos)));
        if (item.is_none())
            output_labels.append(nb::none());
        else
            ++input_pos;
    }
    Py_ssize_t n_labels = h::length(input_labels);
    // Dimensions the index does not mention keep their labels. For x of shape (8, 16, 4) and index
    // (a, :, None) with a 1-dimensional `a`, the result is None, the 16 labels, None, then the 4
    // labels. An empty index keeps every entry.
    for (Py_ssize_t d = input_pos; d < n_labels; ++d) output_labels.append(h::item(input_labels, d));
    return output_labels;
}

// The closure holds its own reference to the callable, so it does not depend on the borrowed
// handle staying valid.
GetLabels from_callable(nb::handle fn) {
    nb::object owned = nb::borrow(fn);
    return [owned] { return owned(); };
}

// ---- the handler and its Python-facing pieces -------------------------------------------------

nb::object getitem_node_handler(nb::handle state, nb::handle node) {
    nb::object args = node.attr("args");
    nb::object src_node = h::item(args, 0), raw_index = h::item(args, 1);
    // Asks the state on every call instead of keeping a copy, which is what lets the slice code
    // see earlier merges. It captures locals by reference and must not outlive this function.
    GetLabels get_src_node_labels = [&] { return h::labels_of(state, src_node); };
    Py_ssize_t n_input_dims = h::length(get_src_node_labels());
    nb::object index = preprocess_index(raw_index, n_input_dims);
    nb::object input_shape = src_node.attr("result_shape"), output_shape = node.attr("result_shape");
    nb::object output_labels = output_labels_for_getitem_op(state, index, get_src_node_labels, h::length(input_shape),
                                                            h::length(output_shape));
    // A record of the wrong length would attach labels to the wrong dimensions, so a mismatch
    // raises the engine's error before anything is recorded for the node.
    if (h::length(output_shape) != h::length(output_labels))
        h::engine_error(nb::str("Whoops... Number of output labels does not match output shape"));
    h::record(state, node, output_labels);
    return nb::none();
}

nb::object get_output_labels_py(nb::handle state, nb::handle index, nb::handle get_labels, nb::handle input_shape,
                                nb::handle output_shape) {
    return output_labels_for_getitem_op(state, index, from_callable(get_labels), h::length(input_shape),
                                        h::length(output_shape));
}

nb::object preprocess_slicing_py(nb::handle state, nb::handle slice_obj, nb::handle get_input_dim_labels) {
    preprocess_slicing(state, slice_obj, from_callable(get_input_dim_labels));
    return nb::none();
}

nb::object advanced_info_py(nb::handle index, nb::handle n_input_dims, nb::handle n_output_dims) {
    AdvancedInfo info = advanced_indexing_info(index, h::to_index(n_input_dims), h::to_index(n_output_dims));
    return nb::make_tuple(info.start_position, info.n_inserted);
}

void define_aliases(nb::module_ &m) {
    nb::handle typing = kivo::typing();
    nb::object Union = typing.attr("Union"), Iterable = typing.attr("Iterable"), Tuple = typing.attr("Tuple");
    nb::handle int_type = (PyObject *)&PyLong_Type, slice_type = (PyObject *)&PySlice_Type;
    // The types of None and the ellipsis are taken from the singletons themselves.
    nb::object none_type = nb::borrow((PyObject *)Py_TYPE(Py_None));
    nb::object ellipsis_type = nb::borrow((PyObject *)Py_TYPE(Py_Ellipsis));
    nb::object base = Union[nb::make_tuple(int_type, slice_type, none_type)];
    // Reads KivoNode from the module and the Tensor handle, so both must be set before the aliases
    // are built.
    nb::object recurse = Union[nb::make_tuple(int_type, Tensor, m.attr("KivoNode"), Iterable)];
    nb::object dim = Union[nb::make_tuple(base, recurse)];
    nb::object dim_with_ellipsis = Union[nb::make_tuple(ellipsis_type, base, recurse)];
    m.attr("BaseDimIndexType") = base;
    m.attr("RecurseDimIndexType") = recurse;
    m.attr("DimIndexType") = dim;
    m.attr("DimIndexTypeWithEllipsis") = dim_with_ellipsis;
    m.attr("BaseIndexType") = Union[nb::make_tuple(dim_with_ellipsis, Iterable[dim_with_ellipsis])];
    m.attr("GeneralIndexTypeWithEllipsis") = Tuple[nb::make_tuple(dim_with_ellipsis, nb::handle(Py_Ellipsis))];
    m.attr("GeneralIndexType") = Tuple[nb::make_tuple(dim, nb::handle(Py_Ellipsis))];
}

}  // namespace

NB_MODULE(getitem, m) {
    // These assignments come before the handler is registered, since its index tests depend on
    // them. import_names must likewise precede define_aliases, which looks KivoNode up on the
    // module.
    Tensor = kivo::torch().attr("Tensor");
    torch_bool = kivo::torch().attr("bool");
    bool_type = (PyObject *)&PyBool_Type;
    collect_instances = h::imported("kivo.utils.nestwalker", "collect_instances");
    KivoNode = h::imported("kivo.tensor_trace.tracing", "KivoNode");
    h::import_names(m);
    define_aliases(m);

    nb::list key;
    key.append(Tensor.attr("__getitem__"));
    h::def_handler(m, "getitem_node_handler", key, getitem_node_handler,
                   "(pruning_state: TrimweaverState, node: KivoOpNode) -> None",
                   "Records the output labels of a tensor indexing call.\n\n"
                   "Slices keep their selected labels (a cut at a fixed position makes the dimension\n"
                   "non-prunable; a bound held in a model integer gets an integer pruner; a strided slice\n"
                   "merges each block of `step` channels); integers and index arrays make the dimension\n"
                   "they read non-prunable; None adds an unlabelled dimension.");
    kivo::def(m, "_preprocess_index",
              [](nb::handle index, nb::handle n) { return preprocess_index(index, h::to_index(n)); },
              "(index, n_input_dims: int) -> GeneralIndexType",
              "The index as a tuple of items with the ellipsis expanded into full slices.");
    kivo::def(m, "_unroll_ellipsis",
              [](nb::handle index, nb::handle n) { return unroll_ellipsis(index, h::to_index(n)); },
              "(index, n_input_dims: int) -> GeneralIndexType",
              "The tuple index with its ellipsis replaced by as many full slices as it stands for.");
    kivo::def(m, "_get_output_labels_for_getitem_op", get_output_labels_py,
              "(pruning_state, index, get_labels, input_shape, output_shape) -> TensorLabels",
              "The output labels of an indexing call on a normalised index; `get_labels()` reads the\n"
              "indexed tensor's labels as they stand.");
    kivo::def(m, "_index_with_bool_slicing", [](nb::handle index) { return nb::bool_(index_with_bool_slicing(index)); },
              "(index) -> bool", "Whether the index holds a boolean or a boolean tensor anywhere.");
    kivo::def(m, "_get_advanced_indexing_info", advanced_info_py,
              "(index, n_input_dims: int, n_output_dims: int) -> Tuple[int, int]",
              "Where the dimensions of the index arrays go, and how many there are.");
    kivo::def(m, "_is_advanced_index", [](nb::handle item) { return nb::bool_(is_advanced_index(item)); },
              "(index_item) -> bool", "Whether the item is an index array: iterable or a traced tensor.");
    kivo::def(m, "_get_output_labels_for_dim_slice", output_labels_for_dim_slice,
              "(slice_obj: slice, dim_labels: DimensionLabels) -> DimensionLabels",
              "The sliced labels of one dimension; None when fewer than two remain.");
    kivo::def(m, "_preprocess_slicing", preprocess_slicing_py,
              "(pruning_state, slice_obj: slice, get_input_dim_labels) -> None",
              "Marks, prunes integer bounds of and merges blocks of the dimension one slice reads.");
    kivo::set_all(m, {"getitem_node_handler"});
}
