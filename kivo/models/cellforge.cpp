// Sequential block models from operation strings: the search model (every block a choice point over
// all the strings) and the frozen network a search chose (one string per block), plus the channel
// rounding every MobileNet-style width goes through.
#include "kivo/class_builder.hpp"
#include "kivo/numbers.hpp"

#include <cmath>

namespace {

// Turns per-stage lists of channels, repeats and strides into one record per block, then builds an
// operation module from each record. build_blocks_params_impl does the first step for both model
// builders and sends each width through make_divisible. The search builder then puts one operation
// per search string into a Choicebox for each block, while the frozen builder puts in a single
// one. Both finish in assemble(), which joins stem, blocks and head and initialises weights on
// request. The handles below are shared state filled by the module initialiser, which must run
// before any of these functions.
nb::handle MODULE, Choicebox, get_op_class, deepcopy;

// -1 is a legal value as well as the C API's error mark, so a pending exception is what tells the
// two apart. An int too large for long long raises here instead of wrapping.
long long as_long(nb::handle value) {
    long long out = PyLong_AsLongLong(value.ptr());
    if (out == -1 && PyErr_Occurred()) kivo::raise_current();
    return out;
}

// Takes ownership of the new reference a PyNumber_* call returns and throws on null, so the nested
// calls below never hand a null to the next one.
nb::object number(PyObject *result) {
    if (!result) kivo::raise_current();
    return nb::steal(result);
}

// The comparison returns -1 on failure, which would read as true if it were converted to bool
// directly.
bool less(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) kivo::raise_current();
    return r != 0;
}

// trunc((2v + d) / 2): int(v + d / 2) of an int, toward zero as int() truncates.
nb::object shifted_int(nb::handle v, nb::handle d) {
    // Doubling first keeps an odd divisor's half exact. The division runs on the absolute value
    // because Python's // rounds down: v = -4, d = 3 gives -5, then 5 // 2 = 2, then -2, where -5
    // // 2 would give -3.
    nb::object two = nb::int_(2);
    nb::object twice = number(PyNumber_Add(number(PyNumber_Multiply(v.ptr(), two.ptr())).ptr(), d.ptr()));
    nb::object magnitude = number(PyNumber_FloorDivide(number(PyNumber_Absolute(twice.ptr())).ptr(), two.ptr()));
    return less(twice, nb::int_(0)) ? number(PyNumber_Negative(magnitude.ptr())) : magnitude;
}

// Nearest multiple of `divisor` (halves up), never below `min_value`, never more than 10 % below v.
// In Python integers throughout, so any int gets its exact answer: a C integer would overflow on
// large values, and a float past 2**63 cast to one is undefined.
nb::object make_divisible(nb::handle v, nb::handle divisor, nb::handle min_value) {
    // The divisor and min_value have to fit a long long; an int v may be of any size.
    long long div = as_long(divisor);
    if (div == 0) kivo::raise(PyExc_ZeroDivisionError, "make_divisible() divisor must not be 0");
    nb::object d = nb::int_(div);
    // Without a min_value the divisor is the floor too, so a small or negative v still yields one
    // full step: v = 3 with divisor 8 gives 7 // 8 * 8 = 0, which is then raised to 8.
    nb::object minimum = min_value.is_none() ? d : nb::object(nb::int_(as_long(min_value)));
    // Picks the arithmetic for the whole function: integers for an int v, doubles otherwise. The
    // callers in this file pass the result of scaled(), which is an int, so they take the exact
    // branch.
    bool exact = PyLong_Check(v.ptr());
    double value = 0.0;
    nb::object shifted;
    if (exact) {
        shifted = shifted_int(v, d);
    } else {
        value = kivo::to_double(v);
        double truncated = std::trunc(value + static_cast<double>(div) / 2.0);
        // Tested after the addition, so a sum that overflows is caught as well. PyLong_FromDouble
        // would raise OverflowError for infinity; this gives NaN and infinity the same ValueError.
        if (!std::isfinite(truncated))
            kivo::raise(PyExc_ValueError, "make_divisible() needs a finite value, got %R", v.ptr());
        shifted = number(PyLong_FromDouble(truncated));
    }
    // Half a divisor was added above, so flooring to a multiple rounds to the nearest: 36 becomes
    // 40 and stays 40, while 35 becomes 39 and drops to 32.
    nb::object candidate = number(PyNumber_Multiply(number(PyNumber_FloorDivide(shifted.ptr(), d.ptr())).ptr(), d.ptr()));
    nb::object result = less(minimum, candidate) ? candidate : minimum;
    // result < 0.9 * v; for an int as 10 * result < 9 * v
    bool too_low = exact ? less(number(PyNumber_Multiply(result.ptr(), nb::int_(10).ptr())),
                                number(PyNumber_Multiply(v.ptr(), nb::int_(9).ptr())))
                         : less(result, nb::float_(0.9 * value));
    // One step is enough for a positive divisor, since rounding lowers v by less than one divisor.
    // For v = 11 and divisor 8 the result is 8; 80 < 99 holds, so it becomes 16.
    if (too_low) result = number(PyNumber_Add(result.ptr(), d.ptr()));
    return result;
}

// int(a * b), truncated toward zero as the interpreter's int() does.
nb::object scaled(nb::handle channels, double factor) { return nb::int_(channels * nb::float_(factor)); }

// Expands stages into blocks. With input 32, outputs [16, 24], counts [1, 2], strides [1, 2],
// width 1.0 and min_channels 8, the records are 32 to 16 at stride 1, 16 to 24 at stride 2, and 24
// to 24 at stride 1.
nb::object build_blocks_params_impl(nb::handle in_channels, nb::handle blocks_out_channels, nb::handle blocks_count,
                                    nb::handle blocks_stride, double width_multiplier, nb::handle min_channels) {
    nb::list outs = kivo::as_list(blocks_out_channels), counts = kivo::as_list(blocks_count),
             strides = kivo::as_list(blocks_stride);
    size_t n = outs.size();
    if (counts.size() != n || strides.size() != n)
        kivo::raise(PyExc_ValueError, "All block parameters lists must have the same length");
    nb::list records;
    // min_channels goes in as the divisor with no separate minimum, so it is both the rounding
    // step and the smallest width. An input of 32 at width 0.35 is cut to 11 and then rounded to
    // 16.
    nb::object c_in = make_divisible(scaled(in_channels, width_multiplier), min_channels, nb::none());
    for (size_t stage = 0; stage < n; ++stage) {
        long long count = as_long(counts[stage]);
        nb::object c_out;
        for (long long i = 0; i < count; ++i) {
            // Worked out once per stage, and only when the stage has a block. A count of 0 adds no
            // record and leaves c_in alone, so the next stage connects to the last block really
            // built.
            if (!c_out.is_valid()) c_out = make_divisible(scaled(outs[stage], width_multiplier), min_channels, nb::none());
            nb::dict record;
            record["in_channels"] = c_in;
            record["out_channels"] = c_out;
            // Only the first block of a stage applies its stride; repeating it would shrink the
            // feature map again in each repeat.
            record["stride"] = i == 0 ? nb::object(strides[stage]) : nb::object(nb::int_(1));
            records.append(record);
            // Chains the blocks: each record's input width is the rounded output width of the one
            // before, so neighbouring layers agree in size.
            c_in = c_out;
        }
    }
    return records;
}

nb::object build_blocks_params(nb::handle in_channels, nb::handle blocks_out_channels, nb::handle blocks_count,
                               nb::handle blocks_stride, nb::handle width_multiplier, nb::handle min_channels) {
    return build_blocks_params_impl(in_channels, blocks_out_channels, blocks_count, blocks_stride,
                                    kivo::to_double(width_multiplier), min_channels);
}

// op_class(**kwargs): the keyword arguments always win over those bound from the operation string.
nb::object call_with_kwargs(nb::handle callable, nb::handle kwargs) {
    nb::object args = nb::steal(PyTuple_New(0));
    if (!args.is_valid()) kivo::raise_current();
    return kivo::call_unpacked(callable, args, kwargs);
}

// Builds a fresh operation per pair, so two blocks made from the same pairs share no module from
// here. The class comes from the operation string, its arguments from the pair's map and
// common_params.
nb::object build_search_variants(nb::handle operations_params, nb::handle common_params) {
    nb::list ops;
    for (nb::handle pair : kivo::as_list(operations_params)) {
        nb::object op_string, params;
        nb::object items = kivo::as_tuple(pair);
        if (PyTuple_GET_SIZE(items.ptr()) != 2)
            kivo::raise(PyExc_ValueError, "an operation parameter pair holds an operation string and a map, got %R",
                        pair.ptr());
        op_string = kivo::seq_item(items, 0);
        params = kivo::seq_item(items, 1);
        nb::object op_class = get_op_class(op_string);
        // The copy keeps the update below out of the caller's map. build_simple_block_model passes
        // the same pairs for each block, so without it one block's channels would be written into
        // maps the next block reads.
        nb::object arguments = deepcopy(params);
        // On a shared key common_params wins, so a pair cannot override the channels or stride of
        // its block.
        arguments.attr("update")(common_params);
        ops.append(call_with_kwargs(op_class, arguments));
    }
    return Choicebox(ops);
}

// Looked up on the module at call time, so the initialisation can be replaced (and counted) there.
void init_weights(nb::handle model) { nb::getattr(MODULE, "init_convnet_params")(model); }

// Sequential names its children by position, so the first block is child 1 with a stem and child 0
// without one, which changes the parameter names. A stem or head stays a single child; its own
// layers are not spliced in.
nb::object assemble(nb::handle stem, nb::list &blocks, nb::handle head, nb::handle init_weights_kn) {
    nb::list modules;
    if (!stem.is_none()) modules.append(stem);
    for (nb::handle block : blocks) modules.append(block);
    if (!head.is_none()) modules.append(head);
    nb::object model = kivo::call_positional(kivo::nn().attr("Sequential"), modules);
    // Runs on the finished model, so a stem or head passed in by the caller is handed to the
    // initialiser as well.
    if (kivo::truthy(init_weights_kn)) init_weights(model);
    return model;
}

// Three blocks and four search strings make twelve operations, four per Choicebox. The records are
// computed first, so mismatched list lengths fail before any operation is built.
nb::object build_simple_block_model(nb::handle in_channels, nb::handle search_ops, nb::handle blocks_out_channels,
                                    nb::handle blocks_count, nb::handle blocks_stride, nb::handle width_multiplier,
                                    nb::handle min_channels, nb::handle stem, nb::handle head,
                                    nb::handle init_weights_kn) {
    double width = kivo::to_double(width_multiplier);
    nb::object records =
        build_blocks_params_impl(in_channels, blocks_out_channels, blocks_count, blocks_stride, width, min_channels);
    nb::list pairs;
    for (nb::handle op_string : kivo::as_list(search_ops)) pairs.append(nb::make_tuple(op_string, nb::dict()));
    nb::list blocks;
    for (nb::handle record : records) blocks.append(build_search_variants(pairs, record));
    return assemble(stem, blocks, head, init_weights_kn);
}

// Takes one operation string per expanded block, not per stage: counts [1, 2] need three names, in
// network order.
nb::object build_frozen_simple_block_model(nb::handle in_channels, nb::handle blocks_op_name,
                                           nb::handle blocks_out_channels, nb::handle blocks_count,
                                           nb::handle blocks_stride, nb::handle width_multiplier,
                                           nb::handle min_channels, nb::handle stem, nb::handle head,
                                           nb::handle init_weights_kn) {
    double width = kivo::to_double(width_multiplier);
    nb::list records = nb::borrow<nb::list>(
        build_blocks_params_impl(in_channels, blocks_out_channels, blocks_count, blocks_stride, width, min_channels));
    nb::list names = kivo::as_list(blocks_op_name);
    // Compared with the expanded records, whose number is the sum of the counts, because the loop
    // below indexes both lists together.
    if (names.size() != records.size())
        kivo::raise(PyExc_ValueError, "All block parameters lists must have the same length");
    nb::list blocks;
    for (size_t i = 0; i < names.size(); ++i) {
        nb::object op = call_with_kwargs(get_op_class(names[i]), records[i]);
        nb::list single;
        single.append(op);
        nb::object box = Choicebox(single);
        // The fixed network's layout: the operation itself under `search_variants`, no list between.
        nb::setattr(box, "search_variants", op);
        blocks.append(box);
    }
    return assemble(stem, blocks, head, init_weights_kn);
}

}  // namespace

NB_MODULE(cellforge, m) {
    m.doc() = "Sequential block models from operation strings, and the MobileNet channel rounding.";
    // init_weights reads the initialiser through this handle, so it has to be set before a model
    // is built.
    MODULE = m;
    deepcopy = kivo::keep(kivo::import_cached("copy").attr("deepcopy"));
    m.attr("copy") = kivo::import_cached("copy");
    m.attr("nn") = kivo::nn();
    m.attr("torch") = kivo::torch();  // for the annotations
    m.attr("init_convnet_params") = kivo::import_cached("kivo.utils.common").attr("init_convnet_params");
    nb::handle operations = kivo::import_cached("kivo.models.operations");
    Choicebox = kivo::keep(operations.attr("Choicebox"));
    get_op_class = kivo::keep(operations.attr("get_searchable_op_class_with_params"));
    // These attributes mirror the C++ handles. Replacing them on the module does not change what
    // the builders call, unlike init_convnet_params, which is looked up on each use.
    m.attr("Choicebox") = Choicebox;
    m.attr("get_searchable_op_class_with_params") = get_op_class;

    kivo::def(m, "make_divisible", make_divisible, "(v: int, divisor: int, min_value: Optional[int] = None) -> int",
              "Ensure that all layers have a channel number divisible by `divisor`.\n\n"
              "Rounds `v` to the nearest multiple of `divisor` (halves up), never below `min_value` (None:\n"
              "`divisor`) and never more than 10 % below `v` (one more `divisor` is added then).");
    kivo::def(m, "_build_blocks_params", build_blocks_params,
              "(in_channels: int, blocks_out_channels: List[int], blocks_count: List[int], "
              "blocks_stride: List[int], width_multiplier: float, min_channels: int) -> List[Dict[str, int]]",
              "One {\"in_channels\", \"out_channels\", \"stride\"} record per block, in network order.");
    kivo::def(m, "_build_search_variants", build_search_variants,
              "(operations_params: List[Tuple[str, Dict[str, Any]]], common_params: Dict[str, int]) -> Choicebox",
              "A choice point over one new operation per (operation string, parameters) pair, each built\n"
              "with a copy of its parameters updated with `common_params`.");

    // A template with one %s, filled by string replacement and not by a printf call, so other
    // percent signs in the text need no escaping.
    static const char *ARGS_DOC =
        "    in_channels: Number of input channels for model.\n"
        "    %s\n"
        "    blocks_out_channels: List of output channels for each block in the network.\n"
        "    blocks_count: List of number of block repeats.\n"
        "    blocks_stride: List of strides for each block in the network.\n"
        "    width_multiplier: Adjusts number of channels in each layer by this amount.\n"
        "    min_channels: Minimum value parameter of the MobileNet channel rounding (its divisor).\n"
        "    stem: First layers of the network.\n"
        "    head: Last layers of the network\n"
        "    init_weights_kn: Flag for Kaiming He initialization. Default value: True\n\n"
        "Returns:\n"
        "    torch.nn.Sequential of the stem (if passed), the blocks and the head (if passed).";
    // Static, because c_str() is handed to def() below and the pointer must not outlive its
    // string.
    static std::string search_doc =
        std::string("Simple sequential block model whose blocks are choice points over `search_ops`, ready\n"
                    "to be wrapped in the search space model.\n\nArgs:\n") +
        ARGS_DOC;
    search_doc.replace(search_doc.find("%s"), 2, "search_ops: List of string operations descriptions for search_blocks.");
    static std::string frozen_doc =
        std::string("Simple sequential block model used for creating the searched model from string\n"
                    "descriptions of operations.\n\nArgs:\n") +
        ARGS_DOC;
    frozen_doc.replace(frozen_doc.find("%s"), 2,
                       "blocks_op_name: List of string operations descriptions for operations in the model.");

    kivo::def(m, "build_simple_block_model", build_simple_block_model,
              "(in_channels: int, search_ops: List[str], blocks_out_channels: List[int], blocks_count: List[int], "
              "blocks_stride: List[int], width_multiplier: float = 1.0, min_channels: int = 8, "
              "stem: Optional[torch.nn.Module] = None, head: Optional[torch.nn.Module] = None, "
              "init_weights_kn: bool = True) -> torch.nn.Sequential",
              search_doc.c_str());
    kivo::def(m, "build_frozen_simple_block_model", build_frozen_simple_block_model,
              "(in_channels: int, blocks_op_name: List[str], blocks_out_channels: List[int], "
              "blocks_count: List[int], blocks_stride: List[int], width_multiplier: float = 1.0, "
              "min_channels: int = 8, stem: Optional[torch.nn.Module] = None, "
              "head: Optional[torch.nn.Module] = None, init_weights_kn: bool = True) -> torch.nn.Sequential",
              frozen_doc.c_str());
    // The two underscore-prefixed functions are defined on the module but left out of this list.
    kivo::set_all(m, {"make_divisible", "build_simple_block_model", "build_frozen_simple_block_model"});
}
