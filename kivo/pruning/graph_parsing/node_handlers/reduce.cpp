// Reductions of one tensor. A reduced dimension leaves the output, or stays as a size-1
// dimension without labels under keepdim; its labels are simply not passed on. Every other
// dimension keeps the input's labels.
#include "handler_support.hpp"

#include <algorithm>

namespace {

namespace h = kivo::handlers;

// Turns the differing signatures of reduction calls into one pair, dimensions and keepdim, then
// filters the input's labels with it. Dimensions are first listed, then wrapped to non-negative
// indices and sorted, and the handler walks the labels in order against that sorted list. The
// operation collections held here choose which signature applies, and are filled at module
// initialisation.
nb::handle NORM_OPS, STD_OPS, VAR_OPS, LINALG_NORM_OPS, Number;

bool is_int(nb::handle value) { return PyLong_Check(value.ptr()); }  // bool and int subtypes included
bool is_str(nb::handle value) { return PyUnicode_Check(value.ptr()); }

// Tells the overloads apart by the type at position 1. norm(x, 2, 1) has a number there, so the
// dimension is sought at position 2; std(x, 1) gives its dimension directly, while std(x, False,
// 1) gives the flag first.
nb::object unary_reduce_first_arg_is_dim(nb::handle arg, nb::handle operation) {
    if (h::contains(NORM_OPS, operation)) {
        // Position 1 of a norm call is its order: a number, a name such as "fro", or None for
        // the default. Only a sequence there can be meant as dimensions.
        bool order = arg.is_none() || is_str(arg) || kivo::is_instance(arg, Number);
        return nb::bool_(!order);
    }
    return nb::bool_(!PyBool_Check(arg.ptr()));  // std and var: position 1 may be the unbiased flag
}

nb::object get_args_for_unary_reduce(nb::handle node) {
    nb::object args = node.attr("args"), kwargs = node.attr("kwargs"), operation = node.attr("operation");
    nb::object dims, keepdim;
    // Tested first, so this fixed signature applies even to an operation that is also in one of
    // the other collections.
    if (h::contains(LINALG_NORM_OPS, operation)) {
        // linalg.norm(input, ord=None, dim=None, keepdim=False)
        dims = h::get_argument(2, "dim", args, kwargs);
        keepdim = h::get_argument(3, "keepdim", args, kwargs, nb::bool_(false));
    } else if (h::contains(NORM_OPS, operation) || h::contains(STD_OPS, operation) ||
               h::contains(VAR_OPS, operation)) {
        // Flags are used because None is a valid value: an explicit dim=None must not fall through
        // to the positional arguments.
        bool dims_set = false, keepdim_set = false;
        if (!kwargs.is_none()) {
            if (h::contains(kwargs, nb::str("dim"))) dims = kwargs["dim"], dims_set = true;
            if (h::contains(kwargs, nb::str("keepdim"))) keepdim = kwargs["keepdim"], keepdim_set = true;
        }
        Py_ssize_t n_args = h::length(args);
        if (!dims_set) {
            if (n_args < 2)
                dims = nb::none();
            else if (kivo::truthy(unary_reduce_first_arg_is_dim(args[1], operation)))
                dims = args[1];
            else
                dims = n_args > 2 ? nb::object(args[2]) : nb::object(nb::none());
        }
        // norm(x, p, dim, keepdim) and std(x, dim, unbiased, keepdim) both hold keepdim at
        // position 3, whichever position gave the dimensions.
        if (!keepdim_set) keepdim = n_args > 3 ? nb::object(args[3]) : nb::object(nb::bool_(false));
    } else {
        dims = h::get_argument(1, "dim", args, kwargs);
        keepdim = h::get_argument(2, "keepdim", args, kwargs, nb::bool_(false));
    }
    if (!dims.is_none()) {
        nb::list listed;
        // A lone integer is wrapped in a list. A lone string is wrapped too, so that it is
        // rejected whole as a dimension name below. None skips this block and later means every
        // dimension.
        if (is_int(dims) || is_str(dims))
            listed.append(dims);
        else
            listed = h::as_list(dims);
        for (nb::handle dim : listed)
            if (is_str(dim)) h::engine_error(nb::str("Pruning does not support named tensors"));
        dims = listed;
    }
    return nb::make_tuple(dims, keepdim);
}

std::vector<Py_ssize_t> preprocess_dim(nb::handle dim, Py_ssize_t n_dims) {
    std::vector<Py_ssize_t> out;
    // An empty sequence reduces every dimension, as the tensor library's reductions read it.
    if (dim.is_none() || h::length(dim) == 0) {
        for (Py_ssize_t d = 0; d < n_dims; ++d) out.push_back(d);
        return out;
    }
    if (n_dims == 0) return out;  // a zero-dimensional input has no dimension to remove
    for (nb::handle d : dim) out.push_back(h::wrap_dim(h::to_index(d), n_dims));
    // The handler's binary search relies on this order: (-1, 0) on four dimensions wraps to 3, 0
    // and is sorted to 0, 3.
    std::sort(out.begin(), out.end());
    return out;
}

nb::object preprocess_dim_py(nb::handle dim, nb::handle n_dims) {
    nb::list out;
    for (Py_ssize_t d : preprocess_dim(dim, h::to_index(n_dims))) out.append(d);
    return out;
}

nb::object unary_reduce_handler(nb::handle state, nb::handle node) {
    nb::object input = h::get_argument(0, "input", node.attr("args"), node.attr("kwargs"));
    nb::tuple reduction = nb::borrow<nb::tuple>(get_args_for_unary_reduce(node));
    bool keepdim = kivo::truthy(reduction[1]);
    // The rank comes from the shape, so negative dimensions wrap against the tensor itself and not
    // against the length of its label list.
    Py_ssize_t n_dims = h::length(input.attr("result_shape"));
    std::vector<Py_ssize_t> reduced = preprocess_dim(reduction[0], n_dims);
    nb::object input_labels = state.attr("get_labels")(input);
    nb::list out;
    Py_ssize_t d = 0;
    for (nb::handle entry : input_labels) {
        // Here d is the position of the current entry. Labels [A, B, C, D] reduced over 1 and 3
        // become [A, C], or [A, None, C, None] under keepdim, where the size-1 dimensions must
        // still hold their places.
        if (!std::binary_search(reduced.begin(), reduced.end(), d))
            out.append(entry);
        else if (keepdim)
            out.append(nb::none());
        ++d;
    }
    state.attr("add_node_output_info")(node, out);
    return nb::none();
}

}  // namespace

NB_MODULE(reduce, m) {
    nb::module_ known = nb::module_::import_("kivo.pruning.graph_parsing.knowncalls");
    NORM_OPS = kivo::keep(known.attr("NORM_OPS"));
    STD_OPS = kivo::keep(known.attr("STD_OPS"));
    VAR_OPS = kivo::keep(known.attr("VAR_OPS"));
    Number = h::imported("numbers", "Number");
    nb::list linalg_norm;
    linalg_norm.append(kivo::torch().attr("linalg").attr("norm"));
    // release() hands the list's reference to the file-level handle; otherwise the list would be
    // freed when this function ends and the handle would dangle.
    LINALG_NORM_OPS = linalg_norm.release();
    nb::object UNARY_REDUCE_OPS = nb::module_::import_("kivo.tensor_trace.callsorter").attr("UNARY_REDUCE_OPS");

    h::def_handler(m, "unary_reduce_handler", UNARY_REDUCE_OPS, unary_reduce_handler, "(pruning_state, node) -> None",
                   "Records for the node its input's labels without the reduced dimensions (or with no\n"
                   "labels on them under keepdim).");
    // The three helpers are exposed under underscore names for Python callers, but only the
    // handler is listed in set_all.
    kivo::def(m, "_get_args_for_unary_reduce", get_args_for_unary_reduce, "(node) -> tuple",
              "The pair (dimensions as a list or None, keepdim as given) of a reduction call.");
    kivo::def(m, "_unary_reduce_first_arg_is_dim", unary_reduce_first_arg_is_dim, "(arg, operation) -> bool",
              "Whether position 1 of a norm, std or var call holds its dimensions.");
    kivo::def(m, "_preprocess_dim", preprocess_dim_py, "(dim, n_dims: int) -> list",
              "The dimension indices made non-negative and sorted; None or no index means every dimension.");
    kivo::set_all(m, {"unary_reduce_handler"});
}
