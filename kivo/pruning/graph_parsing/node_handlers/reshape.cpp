// Reshape-like operations (view, reshape, flatten, unflatten, squeeze, unsqueeze, view_as,
// reshape_as, ravel). Input and output dimensions are matched into runs of equal size products.
// A dimension that maps one to one keeps its labels. A run whose only labelled input dimension
// can be read off one output dimension gives that dimension its labels: flattening channels
// with the unlabelled dimensions after them repeats each channel's label over its block, which
// is what a convolution feeding a linear layer needs. Any other regrouping leaves the labels
// without a place in the output, so they become non-prunable.
//
// Sizes written into the call (view(n, 64, -1)) stay what they are after pruning: an output
// dimension given by such a size keeps its labels but they become non-prunable. Only -1, which
// the tensor library infers, follows a pruned dimension.
#include "handler_support.hpp"

namespace {

namespace h = kivo::handlers;

nb::handle dtype_type, Size;
nb::handle SIZED_OPS, LIKE_OPS, UNFLATTEN_OPS;  // lists

// A flattened run longer than this is left unlabelled: so many positions cost more memory than
// the parser would spend on channels nobody prunes at that granularity.
constexpr Py_ssize_t kMaxRunLabels = Py_ssize_t(1) << 18;

using Label = long long;

struct Dim {
    Py_ssize_t index, size;
};

void mark_all(nb::handle state, nb::handle labels) {
    for (nb::handle entry : labels) h::mark(state, entry);
}

// One run of input dimensions `in` that holds exactly the positions of the output dimensions
// `out`, with its one labelled input dimension `t`; writes the labelled output entry or marks.
void place_run(nb::handle state, nb::handle in_labels, const std::vector<Dim> &in, size_t t,
               const std::vector<Dim> &out, nb::list &out_labels) {
    nb::list labels = h::as_list(h::item(in_labels, in[t].index));
    Py_ssize_t n = 1, stride_t = 1;
    for (const Dim &d : in) n *= d.size;
    for (size_t k = t + 1; k < in.size(); ++k) stride_t *= in[k].size;
    if (n > kMaxRunLabels || (Py_ssize_t)labels.size() != in[t].size) {
        h::mark(state, labels);
        return;
    }
    std::vector<Label> value(labels.size());
    for (size_t i = 0; i < labels.size(); ++i) {
        value[i] = PyLong_AsLongLong(nb::handle(labels[i]).ptr());
        if (value[i] == -1 && PyErr_Occurred()) kivo::raise_current();
    }
    Py_ssize_t size_t_ = in[t].size;
    auto flat = [&](Py_ssize_t p) { return (p / stride_t) % size_t_; };  // index into `labels`
    Py_ssize_t stride_u = n;
    for (const Dim &u : out) {
        stride_u /= u.size;
        bool fits = true;
        for (Py_ssize_t p = 0; p < n && fits; ++p)
            fits = value[flat(p)] == value[flat((p / stride_u) % u.size * stride_u)];
        if (!fits) continue;
        nb::list placed;
        for (Py_ssize_t c = 0; c < u.size; ++c) placed.append(labels[flat(c * stride_u)]);
        out_labels[u.index] = placed;
        return;
    }
    h::mark(state, labels);
}

// The output's labels of a reshape of `in_labels` from `in_shape` to `out_shape`.
nb::list regroup(nb::handle state, nb::handle in_labels, const std::vector<Py_ssize_t> &in_shape,
                 const std::vector<Py_ssize_t> &out_shape) {
    nb::list out_labels = h::nones((Py_ssize_t)out_shape.size());
    Py_ssize_t n_in = 1, n_out = 1;
    bool empty = false;
    for (Py_ssize_t s : in_shape) n_in *= s, empty = empty || s == 0;
    for (Py_ssize_t s : out_shape) n_out *= s, empty = empty || s == 0;
    if (empty || n_in != n_out || h::length(in_labels) != (Py_ssize_t)in_shape.size()) {
        mark_all(state, in_labels);
        return out_labels;
    }
    std::vector<Dim> in, out;
    for (size_t d = 0; d < in_shape.size(); ++d) {
        if (in_shape[d] != 1)
            in.push_back({(Py_ssize_t)d, in_shape[d]});
        else
            h::mark(state, h::item(in_labels, (Py_ssize_t)d));  // a label of one channel has nowhere to go
    }
    for (size_t d = 0; d < out_shape.size(); ++d)
        if (out_shape[d] != 1) out.push_back({(Py_ssize_t)d, out_shape[d]});
    size_t i = 0, j = 0;
    while (i < in.size() && j < out.size()) {
        size_t i0 = i, j0 = j;
        Py_ssize_t p_in = in[i].size, p_out = out[j].size;
        while (p_in != p_out) {
            if (p_in < p_out) {
                if (i + 1 >= in.size()) break;
                p_in *= in[++i].size;
            } else {
                if (j + 1 >= out.size()) break;
                p_out *= out[++j].size;
            }
        }
        if (p_in != p_out) {  // sizes that no reshape gives: nothing can be followed
            mark_all(state, in_labels);
            return h::nones((Py_ssize_t)out_shape.size());
        }
        std::vector<Dim> run_in(in.begin() + i0, in.begin() + i + 1), run_out(out.begin() + j0, out.begin() + j + 1);
        ++i, ++j;
        if (run_in.size() == 1 && run_out.size() == 1) {
            out_labels[run_out[0].index] = h::item(in_labels, run_in[0].index);
            continue;
        }
        std::vector<size_t> labelled;
        for (size_t k = 0; k < run_in.size(); ++k)
            if (!h::item(in_labels, run_in[k].index).is_none()) labelled.push_back(k);
        if (labelled.size() == 1) {
            place_run(state, in_labels, run_in, labelled[0], run_out, out_labels);
        } else {
            for (size_t k : labelled) h::mark(state, h::item(in_labels, run_in[k].index));
        }
    }
    return out_labels;
}

bool is_sequence(nb::handle value) {
    return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) || kivo::is_instance(value, Size);
}

// The sizes a view or reshape call was given, one per output dimension; empty when none.
nb::list call_sizes(nb::handle node) {
    nb::object args = node.attr("args"), kwargs = node.attr("kwargs");
    nb::list rest = h::as_list(h::slice(args, 1));
    if (rest.size() == 1 && is_sequence(rest[0])) return h::as_list(rest[0]);
    if (rest.size() >= 1) return rest;
    for (const char *key : {"shape", "size"}) {
        nb::object value = h::get_argument(1, key, args, kwargs);
        if (!value.is_none() && is_sequence(value)) return h::as_list(value);
    }
    return nb::list();
}

bool inferred(nb::handle size) { return PyLong_Check(size.ptr()) && h::to_index(size) == -1; }

// Output dimensions [first, first + sizes) are given by `sizes`: those not inferred cannot follow
// pruning.
void fix_given_sizes(nb::handle state, nb::list &out_labels, Py_ssize_t first, nb::handle sizes) {
    Py_ssize_t k = first;
    for (nb::handle size : sizes) {
        if (k >= (Py_ssize_t)out_labels.size()) break;
        if (!inferred(size)) h::mark(state, out_labels[k]);
        ++k;
    }
}

nb::object reshape_node_handler(nb::handle state, nb::handle node) {
    nb::object args = node.attr("args"), kwargs = node.attr("kwargs"), operation = node.attr("operation");
    nb::object input = h::get_argument(0, "input", args, kwargs);
    bool ok_in = false, ok_out;
    std::vector<Py_ssize_t> in_shape, out_shape = h::shape_of(node, &ok_out);
    if (h::is_node(input)) in_shape = h::shape_of(input, &ok_in);
    if (!ok_in || !ok_out) return h::default_node_handler(state, node);
    nb::object in_labels = h::labels_of(state, input);
    nb::list out_labels = regroup(state, in_labels, in_shape, out_shape);

    if (h::contains(SIZED_OPS, operation)) {
        nb::list sizes = call_sizes(node);
        bool by_dtype = sizes.size() == 1 && kivo::is_instance(sizes[0], dtype_type);
        if (!by_dtype && sizes.size() != out_labels.size())
            mark_all(state, out_labels);
        else if (!by_dtype)
            fix_given_sizes(state, out_labels, 0, sizes);
    } else if (h::contains(UNFLATTEN_OPS, operation)) {
        Py_ssize_t dim = h::wrap_dim(h::to_index(h::get_argument(1, "dim", args, kwargs)), (Py_ssize_t)in_shape.size());
        fix_given_sizes(state, out_labels, dim, h::get_argument(2, "sizes", args, kwargs));
    } else if (h::contains(LIKE_OPS, operation)) {
        // The output takes the other tensor's shape: its dimensions prune with the output's.
        nb::object other = h::get_argument(1, "other", args, kwargs);
        if (!h::is_node(other) || h::length(h::labels_of(state, other)) != (Py_ssize_t)out_labels.size()) {
            mark_all(state, out_labels);
        } else {
            nb::object other_labels = h::labels_of(state, other);
            for (size_t d = 0; d < out_labels.size(); ++d)
                h::merge(state, {h::item(other_labels, (Py_ssize_t)d), out_labels[d]});
            for (size_t d = 0; d < out_labels.size(); ++d)
                out_labels[d] = h::settled({h::item(other_labels, (Py_ssize_t)d), out_labels[d]});
        }
    }
    h::record(state, node, out_labels);
    return nb::none();
}

}  // namespace

NB_MODULE(reshape, m) {
    h::import_names(m);
    nb::handle torch = kivo::torch(), Tensor = torch.attr("Tensor");
    dtype_type = kivo::keep(torch.attr("dtype"));
    Size = kivo::keep(torch.attr("Size"));
    nb::list sized, like, unflatten, key;
    auto add = [&](nb::list &kind, nb::handle op) {
        kind.append(op);
        key.append(op);
    };
    nb::list adaptive;
    add(sized, torch.attr("reshape"));
    add(sized, Tensor.attr("reshape"));
    add(sized, Tensor.attr("view"));
    add(like, Tensor.attr("reshape_as"));
    add(like, Tensor.attr("view_as"));
    add(unflatten, torch.attr("unflatten"));
    add(unflatten, Tensor.attr("unflatten"));
    for (const char *name : {"flatten", "unsqueeze", "squeeze", "ravel"}) {
        add(adaptive, torch.attr(name));
        add(adaptive, Tensor.attr(name));
    }
    SIZED_OPS = kivo::keep(sized);
    LIKE_OPS = kivo::keep(like);
    UNFLATTEN_OPS = kivo::keep(unflatten);
    h::def_handler(m, "reshape_node_handler", key, reshape_node_handler,
                   "(pruning_state: TrimweaverState, node: KivoOpNode) -> None",
                   "Records the labels of every dimension that a reshape maps one to one, and of a\n"
                   "flattened or split run of dimensions whose one labelled dimension the output can\n"
                   "carry; every other labelled dimension, and every output dimension whose size the\n"
                   "call fixes, becomes non-prunable.");
    // Copies that keep shape and layout of dimensions: the output is the input, channel for channel.
    nb::list copies;
    copies.append(Tensor.attr("contiguous"));
    copies.append(Tensor.attr("clone"));
    copies.append(torch.attr("clone"));
    h::imported("kivo.pruning.graph_parsing.node_handlers.registry", "register_node_handler")(copies)(
        h::imported("kivo.pruning.graph_parsing.node_handlers.elementwise", "elementwise_node_handler"));
    kivo::set_all(m, {"reshape_node_handler"});
}
