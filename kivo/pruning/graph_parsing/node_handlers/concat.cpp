// Concatenation and stacking. Along the joined dimension each input keeps its own channels at
// its own offset, so the output's labels are the inputs' labels one after the other (a tensor
// joined with itself carries its labels twice). Every other dimension is shared by all inputs:
// pruning it in one prunes it in all, so those labels merge.
#include "handler_support.hpp"

namespace {

namespace h = kivo::handlers;


struct Joined {
    std::vector<nb::object> inputs;
    std::vector<std::vector<Py_ssize_t>> shapes;
};

// The traced tensors of the call's sequence argument, with their shapes; false when one is not
// a traced tensor with a shape.
bool read_inputs(nb::handle tensors, Joined &j) {
    for (nb::handle tensor : h::as_list(tensors)) {
        bool ok = false;
        if (h::is_node(tensor)) j.shapes.push_back(h::shape_of(tensor, &ok));
        if (!ok) return false;
        j.inputs.push_back(nb::borrow(tensor));
    }
    return !j.inputs.empty();
}

// Merges dimension `d_in` of every input; the merged entry as it stands after `merge_all`.
void merge_dim(nb::handle state, const Joined &j, Py_ssize_t d_in) {
    std::vector<nb::object> groups;
    for (const nb::object &input : j.inputs) groups.push_back(h::item(h::labels_of(state, input), d_in));
    h::merge(state, groups);
}

nb::object merged_dim(nb::handle state, const Joined &j, Py_ssize_t d_in) {
    nb::object first;
    int n = 0;
    for (const nb::object &input : j.inputs) {
        nb::object entry = h::item(h::labels_of(state, input), d_in);
        if (entry.is_none()) continue;
        if (n++ == 0) first = entry;
    }
    if (n == 0) return nb::none();
    return n == 1 ? first : nb::object(h::as_list(first));
}

nb::object cat_node_handler(nb::handle state, nb::handle node) {
    nb::object args = node.attr("args"), kwargs = node.attr("kwargs");
    Joined all;
    bool ok_out;
    std::vector<Py_ssize_t> out_shape = h::shape_of(node, &ok_out);
    if (!ok_out || out_shape.empty() || !read_inputs(h::get_argument(0, "tensors", args, kwargs), all))
        return h::default_node_handler(state, node);
    Py_ssize_t n = (Py_ssize_t)out_shape.size();
    Py_ssize_t d = h::wrap_dim(h::to_index(h::get_argument(1, "dim", args, kwargs, nb::int_(0))), n);
    // The tensor library still skips empty one-dimensional inputs of another rank.
    Joined j;
    for (size_t k = 0; k < all.inputs.size(); ++k) {
        const auto &shape = all.shapes[k];
        if ((Py_ssize_t)shape.size() == n) {
            j.inputs.push_back(all.inputs[k]);
            j.shapes.push_back(shape);
        } else if (!(shape.size() == 1 && shape[0] == 0)) {
            return h::default_node_handler(state, node);
        }
    }
    if (j.inputs.empty()) return h::default_node_handler(state, node);

    for (Py_ssize_t e = 0; e < n; ++e)
        if (e != d) merge_dim(state, j, e);

    // Along the joined dimension: each input's labels at its offset; an input without labels
    // there gets fresh non-prunable ones, so the other inputs' channels can still be followed.
    bool any_labels = false, all_labels = true;
    for (size_t k = 0; k < j.inputs.size(); ++k) {
        if (j.shapes[k][d] == 0) continue;
        bool labelled = !h::item(h::labels_of(state, j.inputs[k]), d).is_none();
        any_labels = any_labels || labelled;
        all_labels = all_labels && labelled;
    }
    nb::object joined = nb::none();
    if (any_labels && out_shape[d] >= 2 && (all_labels || out_shape[d] <= h::kMaxLabelsPerDim)) {
        nb::list labels;
        for (size_t k = 0; k < j.inputs.size(); ++k) {
            if (j.shapes[k][d] == 0) continue;
            nb::object entry = h::item(h::labels_of(state, j.inputs[k]), d);
            if (entry.is_none())
                entry = state.attr("generate_new_labels")("n_labels"_a = j.shapes[k][d], "is_prunable"_a = false);
            for (nb::handle label : entry) labels.append(label);
        }
        joined = labels;
    } else {
        for (const nb::object &input : j.inputs) h::mark(state, h::item(h::labels_of(state, input), d));
    }
    nb::list output_labels;
    for (Py_ssize_t e = 0; e < n; ++e) output_labels.append(e == d ? joined : merged_dim(state, j, e));
    h::record(state, node, output_labels);
    return nb::none();
}

nb::object stack_node_handler(nb::handle state, nb::handle node) {
    nb::object args = node.attr("args"), kwargs = node.attr("kwargs");
    Joined j;
    bool ok_out;
    std::vector<Py_ssize_t> out_shape = h::shape_of(node, &ok_out);
    if (!ok_out || out_shape.empty() || !read_inputs(h::get_argument(0, "tensors", args, kwargs), j))
        return h::default_node_handler(state, node);
    Py_ssize_t n = (Py_ssize_t)out_shape.size();
    for (const auto &shape : j.shapes)
        if ((Py_ssize_t)shape.size() != n - 1) return h::default_node_handler(state, node);
    Py_ssize_t d = h::wrap_dim(h::to_index(h::get_argument(1, "dim", args, kwargs, nb::int_(0))), n);

    for (Py_ssize_t e = 0; e < n - 1; ++e) merge_dim(state, j, e);
    nb::list output_labels;
    for (Py_ssize_t e = 0; e < n; ++e) {
        if (e == d)
            output_labels.append(nb::none());  // one index per input: nothing pruning changes
        else
            output_labels.append(merged_dim(state, j, e < d ? e : e - 1));
    }
    h::record(state, node, output_labels);
    return nb::none();
}

}  // namespace

NB_MODULE(concat, m) {
    h::import_names(m);
    nb::handle torch = kivo::torch();
    nb::list cat_ops;
    for (const char *name : {"cat", "concat", "concatenate"})
        if (nb::hasattr(torch, name)) cat_ops.append(torch.attr(name));
    h::def_handler(m, "cat_node_handler", cat_ops, cat_node_handler,
                   "(pruning_state: TrimweaverState, node: KivoOpNode) -> None",
                   "Records the inputs' labels one after the other along the joined dimension and merges\n"
                   "them along every other dimension.");
    nb::list stack_ops;
    stack_ops.append(torch.attr("stack"));
    h::def_handler(m, "stack_node_handler", stack_ops, stack_node_handler,
                   "(pruning_state: TrimweaverState, node: KivoOpNode) -> None",
                   "Merges the inputs' labels dimension by dimension and records them around the new,\n"
                   "unlabelled dimension.");
    kivo::set_all(m, {"cat_node_handler", "stack_node_handler"});
}
