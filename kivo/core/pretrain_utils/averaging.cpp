// Averaging of gradients and tensors over sampled architectures and processes, and the
// running-statistics accumulators of a pretraining step.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/unpack.hpp"

namespace {

// An owning global would be destroyed after the interpreter; this handle takes over the class's
// reference at the end of module initialisation, and bn_props depends on it being set.
nb::handle Accumulator;
kivo::FunctionFactory *make_checked = nullptr;

nb::handle dist() { return kivo::import_cached("torch.distributed"); }

// Read on every call: a process group may come and go between calls.
long world_size() {
    // Asking for the world size without an initialised group raises, so a plain single-process run
    // is answered with 1 here.
    if (!kivo::truthy(dist().attr("is_initialized")())) return 1;
    return nb::cast<long>(dist().attr("get_world_size")());
}

nb::object sum_op() { return dist().attr("ReduceOp").attr("SUM"); }

// Where the group's collectives take their tensors: the current GPU for nccl, else the CPU.
nb::object collective_device() {
    // nccl moves only GPU tensors, so the flags tensor created in barrier_average_gradients has to
    // be placed to suit the backend.
    nb::object backend = dist().attr("get_backend")();
    if (kivo::equal(backend, nb::str("nccl")))
        return kivo::torch().attr("device")("cuda", kivo::torch().attr("cuda").attr("current_device")());
    return kivo::torch().attr("device")("cpu");
}

// A local of this type turns gradient recording off for the C++ scope it stands in, which allows
// in-place changes to gradients without autograd tracking them.
struct NoGrad : kivo::PyContext {
    NoGrad() : kivo::PyContext(kivo::torch().attr("no_grad")()) {}
};

// per_scope_parameters is a pair, and only its first half, the parameters outside the blocks, is
// used. Turning it into a list lets callers iterate even when it is a generator.
nb::object outer_parameters(nb::handle model) {
    nb::object outer, inner;
    kivo::unpack_pair(model.attr("per_scope_parameters"), outer, inner);
    return kivo::as_list(outer);
}

// Divides in place: a gradient of 6 with divisor 3 becomes 2. Parameters without a gradient are
// left without one.
void divide_outer_gradients(nb::handle outer, nb::handle divisor) {
    for (nb::handle p : outer) {
        nb::object grad = p.attr("grad");
        if (grad.is_none()) continue;
        nb::setattr(p, "grad", grad.attr("div_")(divisor));
    }
}

nb::object average_outer_gradients(nb::handle model, nb::handle divisor) {
    NoGrad no_grad;
    divide_outer_gradients(outer_parameters(model), divisor);
    return nb::none();
}

// Every process issues one all-reduce of the presence flags, then one per parameter that any
// process holds a gradient for, in parameter order: the collectives match whatever each process
// sampled. A process without that gradient takes part with zeros; a gradient no process holds
// stays absent.
nb::object barrier_average_gradients(nb::handle model, nb::handle divisor) {
    // Scaling by divisor happens first and applies to the outer parameters only. With divisor 4
    // and two processes holding outer gradients 8 and 16, the local results are 2 and 4, their sum
    // 6, and the final mean 3.
    nb::object outer = outer_parameters(model);
    {
        NoGrad no_grad;
        divide_outer_gradients(outer, divisor);
    }
    long size = world_size();
    // A single process keeps the divided gradients and issues no collective.
    if (size == 1) return nb::none();
    NoGrad no_grad;
    nb::list params;
    // Flags and reductions are matched by position, so every process has to build this list with
    // the same parameters in the same order.
    for (nb::handle p : kivo::as_list(model.attr("parameters")()))
        if (kivo::truthy(p.attr("requires_grad"))) params.append(p);
    if (PyList_GET_SIZE(params.ptr()) == 0) return nb::none();
    nb::list present;
    // After the all-reduce each entry is the number of processes holding that gradient. Flags [1,
    // 0], [0, 0] and [1, 0] add up to [2, 0]: parameter 0 is reduced and parameter 1 skipped
    // everywhere.
    for (nb::handle p : params) present.append(nb::int_(p.attr("grad").is_none() ? 0 : 1));
    nb::object counts = kivo::torch().attr("tensor")(present, "dtype"_a = kivo::torch().attr("int64"),
                                                     "device"_a = collective_device());
    dist().attr("all_reduce")(counts, "op"_a = sum_op());
    // Fetched as one list, so the loop does not read the device once per parameter.
    nb::list holders = kivo::as_list(counts.attr("tolist")());
    nb::object divider = nb::float_(static_cast<double>(size));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(params.ptr()); ++i) {
        // Each process sees the same summed counts and therefore skips the same parameters.
        // Deciding by the local gradient instead would leave some processes waiting in a reduction
        // that others never enter.
        if (nb::cast<long>(kivo::seq_item(holders, i)) == 0) continue;
        nb::object p = kivo::seq_item(params, i);
        nb::object grad = p.attr("grad");
        // The reduction needs a tensor from this process as well, and zeros leave the sum
        // unchanged.
        if (grad.is_none()) grad = kivo::torch().attr("zeros_like")(p);
        dist().attr("all_reduce")(grad, "op"_a = sum_op());
        // The divisor is the world size and not the number of holders: gradients 6 and 2 on two of
        // four processes give 8 / 4 = 2. The assignment also gives the result to a process that
        // had no gradient, so all of them step alike.
        nb::setattr(p, "grad", grad.attr("div_")(divider));
    }
    return nb::none();
}

// Compares by Python's rules, so the divider may be any numeric type sampling_count leads to; a
// negative result means the comparison itself raised.
bool differs_from_one(nb::handle value) {
    int r = PyObject_RichCompareBool(value.ptr(), nb::int_(1).ptr(), Py_NE);
    if (r < 0) kivo::raise_current();
    return r == 1;
}

nb::object barrier_average_tensor(nb::handle tensor, nb::handle sampling_count) {
    long size = world_size();
    if (size != 1) dist().attr("all_reduce")(tensor, "op"_a = sum_op());
    // Two processes and a sampling_count of 3 give 6: the tensor is then a sum over six samples.
    nb::object divider = nb::steal(PyNumber_Multiply(nb::int_(size).ptr(), sampling_count.ptr()));
    if (!divider.is_valid()) kivo::raise_current();
    // Skipping the division by 1 leaves the tensor untouched, which also matters for integer
    // tensors, where torch refuses an in-place true division.
    if (differs_from_one(divider)) tensor.attr("div_")(nb::float_(divider));
    return nb::none();
}

// -- accumulators -------------------------------------------------------------------------------------

bool accumulator_valid(nb::handle self) { return kivo::truthy(self.attr("_is_valid")); }

// Guards the C++ paths that call the bodies directly and so bypass the Python wrapper made by
// check_accumulator.
void require_valid(nb::handle self) {
    if (!accumulator_valid(self))
        kivo::raise(PyExc_RuntimeError, "Trying to work with accumulator which was applied already");
}

// Body shared by all wrappers: fn is the wrapped method and args still contains the accumulator as
// its first element, as for an unbound method.
nb::object checked_call(nb::handle fn, nb::handle args, nb::handle kwargs) {
    if (PyTuple_GET_SIZE(args.ptr()) == 0)
        kivo::raise(PyExc_TypeError, "a guarded accumulator method needs the accumulator as its first argument");
    nb::object self = kivo::seq_item(args, 0);
    // Goes through the public property, so an override of is_valid in a subclass takes effect.
    if (!kivo::truthy(self.attr("is_valid")))
        kivo::raise(PyExc_RuntimeError, "Trying to work with accumulator which was applied already");
    kivo::call_unpacked(fn, args, kwargs);
    return nb::none();
}

nb::object check_accumulator(nb::handle fn) {
    // Uses the factory created in the module initialiser, so that has to exist before the first
    // method is wrapped.
    nb::object wrapper = (*make_checked)({fn});
    // Copies name and docstring, so the wrapped method still presents itself as the original.
    kivo::import_cached("functools").attr("update_wrapper")(wrapper, fn);
    return wrapper;
}

// Keeps the tensor itself, not a copy, so later in-place writes reach the model's own buffer.
nb::object acc_init(nb::handle self, nb::handle tensor) {
    nb::setattr(self, "tensor", tensor);
    // Has to be a clone: training changes the tensor in place, and a shared reference would change
    // along with it.
    nb::setattr(self, "start_value", tensor.attr("clone")());
    nb::setattr(self, "accumulator", kivo::torch().attr("zeros_like")(tensor));
    nb::setattr(self, "n", nb::int_(0));
    nb::setattr(self, "_is_valid", nb::bool_(true));
    return nb::none();
}

nb::object acc_is_valid(nb::handle self) { return self.attr("_is_valid"); }

// Copies into the existing tensor, because a batch norm goes on using that same buffer object.
nb::object acc_set_tensor_to_init_val(nb::handle self) {
    self.attr("tensor").attr("copy_")(self.attr("start_value"));
    return nb::none();
}

// The sum is taken before the restore, which would otherwise wipe the value. Start value 1 with
// observed values 3 and 5 leaves a sum of 8 and n = 2, and each sampled architecture starts from 1
// again.
void accumulate_body(nb::handle self) {
    self.attr("accumulator").attr("add_")(self.attr("tensor"));
    nb::setattr(self, "n", nb::steal(PyNumber_Add(self.attr("n").ptr(), nb::int_(1).ptr())));
    acc_set_tensor_to_init_val(self);
}

// Clears only the sum and the count; the tensor and its start value remain.
void reset_body(nb::handle self) {
    nb::setattr(self, "accumulator", kivo::torch().attr("zeros_like")(self.attr("tensor")));
    nb::setattr(self, "n", nb::int_(0));
}

// The count is 1 because apply_body has already divided by the number of accumulated values,
// leaving only the mean over processes.
void barrier_average_body(nb::handle self) { barrier_average_tensor(self.attr("tensor"), nb::int_(1)); }

// The order matters: local mean, mean over processes, then invalidation. A sum of 8 over 2 values
// gives 4, and with 6 on a second process both end at 5.
void apply_body(nb::handle self) {
    nb::object n = self.attr("n");
    // With nothing accumulated the division would yield nan, so the tensor keeps its value. The
    // process still joins the averaging below, which keeps its collectives in step with the
    // others.
    if (nb::cast<long>(n) > 0) {
        nb::object mean = nb::steal(PyNumber_TrueDivide(self.attr("accumulator").ptr(), n.ptr()));
        if (!mean.is_valid()) kivo::raise_current();
        self.attr("tensor").attr("copy_")(mean);
    }
    require_valid(self);
    barrier_average_body(self);
    require_valid(self);
    reset_body(self);
    // Set last, since the checks above need the flag to be true; from here on the guarded methods
    // raise.
    nb::setattr(self, "_is_valid", nb::bool_(false));
}

// The guarded methods; the class wraps each with check_accumulator, so these bodies only run valid.
nb::object acc_accumulate(nb::handle self) { return accumulate_body(self), nb::none(); }
nb::object acc_apply(nb::handle self) { return apply_body(self), nb::none(); }
nb::object acc_reset(nb::handle self) { return reset_body(self), nb::none(); }
nb::object acc_barrier_average(nb::handle self) { return barrier_average_body(self), nb::none(); }

// One (mean, variance) accumulator pair per batch norm that tracks running statistics.
nb::list bn_props(nb::handle bns) {
    nb::list props;
    for (nb::handle bn : kivo::as_list(bns)) {
        // Without tracking, torch leaves running_mean and running_var as None, and there would be
        // no tensor to clone.
        if (!kivo::truthy(bn.attr("track_running_stats"))) continue;
        nb::object mean = Accumulator(bn.attr("running_mean"));
        nb::object var = Accumulator(bn.attr("running_var"));
        props.append(nb::make_tuple(mean, var));
    }
    return props;
}

// Builds two views of the same pairs: block_bn_props is nested as [block][operation] for picking
// sampled operations, and all_bn_props is flat for apply. Both hold the same accumulators, so
// whatever accumulate adds through the first is what apply writes back through the second.
nb::object bna_init(nb::handle self, nb::handle model) {
    nb::object outer, blocks;
    kivo::unpack_pair(model.attr("per_scope_batch_norms"), outer, blocks);
    nb::list outer_props = bn_props(outer);
    nb::list block_props;
    nb::list all_props = kivo::as_list(outer_props);
    for (nb::handle block : kivo::as_list(blocks)) {
        nb::list per_op;
        for (nb::handle op_bns : kivo::as_list(block)) {
            nb::list props = bn_props(op_bns);
            // An operation without tracked batch norms still adds an empty list, so positions keep
            // matching operation indices.
            per_op.append(props);
            for (nb::handle pair : props) all_props.append(pair);
        }
        block_props.append(per_op);
    }
    nb::setattr(self, "outer_bn_props", outer_props);
    nb::setattr(self, "block_bn_props", block_props);
    nb::setattr(self, "all_bn_props", all_props);
    return nb::none();
}

// Element 0 is the mean's accumulator and element 1 the variance's; both move together so their
// counts stay equal.
void accumulate_pair(nb::handle pair) {
    for (Py_ssize_t k = 0; k < 2; ++k) {
        nb::object acc = kivo::seq_item(pair, k);
        require_valid(acc);
        accumulate_body(acc);
    }
}

// Call it once after each sampled architecture's forward pass. The outer batch norms are always
// included, since they take part in every architecture.
nb::object bna_accumulate(nb::handle self, nb::handle indices) {
    // The whole list first: a bad index changes no accumulator.
    nb::list to_update = kivo::as_list(self.attr("outer_bn_props"));
    nb::list blocks = kivo::as_list(self.attr("block_bn_props"));
    nb::object entries = kivo::iterate(indices);
    for (nb::handle block : blocks) {
        nb::object entry = kivo::next_item(entries);
        // Fewer entries than blocks is accepted: the remaining blocks are left alone, and entries
        // beyond the last block are never read.
        if (!entry.is_valid()) break;
        // An architecture gives one integer per block; an iterable names several operations.
        nb::object ops = PyLong_Check(entry.ptr()) ? nb::object(nb::make_tuple(entry)) : nb::object(kivo::as_list(entry));
        for (nb::handle i : ops)
            for (nb::handle pair : kivo::as_list(kivo::item(block, i))) to_update.append(pair);
    }
    for (nb::handle pair : to_update) accumulate_pair(pair);
    return nb::none();
}

// Goes through every pair in the order of construction, including operations that were never
// sampled here. Processes that sampled different operations therefore issue the same sequence of
// reductions. A second call raises at the first accumulator, because the first call invalidated
// it.
nb::object bna_apply(nb::handle self) {
    for (nb::handle pair : kivo::as_list(self.attr("all_bn_props"))) {
        for (Py_ssize_t k = 0; k < 2; ++k) {
            nb::object acc = kivo::seq_item(pair, k);
            require_valid(acc);
            apply_body(acc);
        }
    }
    return nb::none();
}

}  // namespace

NB_MODULE(averaging, m) {
    m.doc() = "Averaging of gradients and tensors over sampled architectures and processes, and the\n"
              "running-statistics accumulators of a pretraining step.";
    m.attr("torch") = kivo::torch();
    m.attr("SearchSpace") = kivo::import_cached("kivo.core").attr("SearchSpace");

    nb::object checked_impl = kivo::cpp_function(checked_call, "wrapper");
    // Allocated once and never deleted, because the wrappers are made through it and it serves for
    // the life of the process.
    make_checked = new kivo::FunctionFactory(m, "wrapper", "(*args, **kwargs) -> None", checked_impl, 1,
                                             "check_accumulator.<locals>.wrapper");
    kivo::def(m, "check_accumulator", check_accumulator, "(fn: Callable) -> Callable",
              "Decorator of accumulator methods: the wrapper runs `fn` (dropping its result) only while the\n"
              "accumulator given as first argument is valid, and raises RuntimeError otherwise.");

    nb::object cls = kivo::PyClass(m, "_Accumulator", {})
                         .doc("Accumulates the values one tensor takes, restoring it after each, and writes their\n"
                              "mean back once.")
                         .method("__init__", acc_init, "(tensor: torch.Tensor) -> None")
                         .typed_property("is_valid", acc_is_valid, "() -> bool", "False once `apply` has run.")
                         .method("accumulate", acc_accumulate, "() -> None",
                                 "Adds the tensor's current value to the sum and restores its start value.")
                         .method("apply", acc_apply, "() -> None",
                                 "Writes the mean of the accumulated values into the tensor (kept when none were\n"
                                 "accumulated), averages it over the processes and invalidates the accumulator.")
                         .method("reset", acc_reset, "() -> None", "Clears the sum and the count.")
                         .method("barrier_average", acc_barrier_average, "() -> None",
                                 "Averages the tensor over the processes.")
                         .method("_set_tensor_to_init_val", acc_set_tensor_to_init_val, "() -> None",
                                 "Copies the start value into the tensor.")
                         .finish();
    // Done once the class exists, since the wrapper takes the finished function objects. The
    // constructor, is_valid and _set_tensor_to_init_val stay unguarded.
    for (const char *name : {"accumulate", "apply", "reset", "barrier_average"}) {
        // Read from the class dictionary to get the stored function itself, without attribute
        // lookup binding or replacing it.
        nb::object raw = nb::borrow(kivo::item(cls.attr("__dict__"), nb::str(name)));
        nb::setattr(cls, name, check_accumulator(raw));
    }
    // Released only after the methods are wrapped, so accumulators created by bn_props have the
    // guarded versions.
    Accumulator = cls.release();

    kivo::PyClass(m, "BatchNormAccumulator", {})
        .doc("Class for moving mean and moving average accumulation and update across all sampled models.")
        .method("__init__", bna_init, "(model: SearchSpace) -> None",
                "Accumulators for every batch norm that tracks running statistics: those outside the search\n"
                "blocks, then those of every operation of every block.")
        .method("accumulate", bna_accumulate, "(indices: Iterable[Iterable[int]]) -> None",
                "Accumulates the statistics of the outer batch norms and of the operations `indices` names,\n"
                "one entry per block (an operation index, or an iterable of them), and restores their start\n"
                "values.")
        .method("apply", bna_apply, "() -> None",
                "Writes the mean of every accumulated statistic back and averages it over the processes.")
        .finish();

    kivo::def(m, "average_outer_gradients", average_outer_gradients, "(model: SearchSpace, divisor: int) -> None",
              "Divides the gradient of every parameter outside the search blocks by `divisor`.");
    kivo::def(m, "barrier_average_gradients", barrier_average_gradients, "(model: SearchSpace, divisor: int) -> None",
              "`average_outer_gradients`, then, in a multi-process run, the mean over the processes of every\n"
              "gradient. Every process issues the same collectives whatever gradients it holds: a process\n"
              "without a gradient that another holds takes part with zeros, and a gradient that no process\n"
              "holds stays absent.");
    kivo::def(m, "barrier_average_tensor", barrier_average_tensor, "(tensor: torch.Tensor, sampling_count: int = 1) -> None",
              "Sums `tensor` over the processes in place and divides it by the world size times\n"
              "`sampling_count` (not at all when that is 1).");
    // The underscore class and the decorator are left out of the public names but remain reachable
    // as module attributes.
    kivo::set_all(m, {"BatchNormAccumulator", "average_outer_gradients", "barrier_average_gradients",
                      "barrier_average_tensor"});
}
