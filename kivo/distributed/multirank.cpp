// Multi-process training helpers: one process per GPU, started by an outside launcher that sets
// "WORLD_SIZE" and "LOCAL_RANK". The process group, the ranks, barriers, the exchange of tensors,
// the synchronisation of models, gradients and optimizer states, checks that processes agree with
// each other and with a single-process run, shared data iteration, checkpoints and results.
//
// Every query reads torch.distributed anew; the module keeps no rank data of its own. Sections:
// support, process context, collective device and call-site locator, exception hook, start-up,
// tensor exchange, barriers, model synchronisation, tensor checks, batch gathering, data
// iteration, divergence checks, checkpoints, results, state checks. Each section registers its
// names in its own define_* function, called in load order from NB_MODULE at the bottom.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/unpack.hpp"

#include <cstdint>
#include <fcntl.h>
#include <optional>

namespace {

// -- support ----------------------------------------------------------------------------------------

nb::handle Module;  // this module: names imported from other modules are looked up here at call time
// The handles from here on are empty until the module loads: NB_MODULE sets the reduce operation
// and define_exceptions sets the exception types. Code that reduces or raises with them relies on
// that having happened.
nb::handle dist_sum_op;
nb::handle DistributedRuntimeException, NamedBarrierViolationException, TensorProcessDifferenceException;
nb::handle ModelDivergenceException, TensorDivergenceException;
// wrap dereferences the factory it is given, so define_context, which creates these two, has to
// run before anything is decorated with master_only or dist_only. Nothing here deletes the
// factories; they last as long as the process.
kivo::FunctionFactory *make_master_only_wrapper = nullptr, *make_dist_only_wrapper = nullptr;
kivo::FunctionFactory *make_shared_initializer_wrapper = nullptr;
kivo::FunctionFactory *make_exception_hook = nullptr;

nb::handle dist() { return kivo::import_cached("torch.distributed"); }
nb::handle environ() { return kivo::import_cached("os").attr("environ"); }
nb::handle logging() { return kivo::import_cached("logging"); }

// Takes ownership of a new reference and turns a null result into the pending Python exception. A
// borrowed reference, such as the one PyDict_GetItemWithError returns in torch_load, must not go
// through here, because it would be released once too often.
nb::object checked(PyObject *result) {
    if (!result) kivo::raise_current();
    return nb::steal(result);
}

// -1 is both a legal value and the C API's error mark, so the pending exception decides between
// them. An integer beyond 64 bits raises OverflowError here instead of wrapping.
long long as_long(nb::handle value) {
    long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) kivo::raise_current();
    return v;
}

// Compares with Python's ==, so 1 equals 1.0, and an object equals itself without its __eq__ being
// asked. An exception from the comparison is passed on rather than read as "different".
bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) kivo::raise_current();
    return r != 0;
}

// Makes a snapshot. Callers can then count and re-read what was a one-shot generator, such as
// model.parameters(), and loop on while the source container changes.
nb::object list_of(nb::handle iterable) { return checked(PySequence_List(iterable.ptr())); }

// Raises `type` with the message as its only argument.
[[noreturn]] void raise_with(nb::handle type, nb::handle message) {
    // The message goes in as an object and not as a format string, so percent signs in it, as in
    // the divergence messages, need no escaping.
    PyErr_SetObject(type.ptr(), message.ptr());
    kivo::raise_current();
}

// torch.no_grad() for the lifetime of the object, left again on every way out.
struct NoGrad : kivo::PyContext {
    // The synchronisation functions write into parameters in place, which autograd refuses for
    // leaf tensors that require gradients unless gradient recording is off.
    NoGrad() : kivo::PyContext(kivo::torch().attr("no_grad")()) {}
};

// -- process context --------------------------------------------------------------------------------

bool initialized() { return kivo::truthy(dist().attr("is_initialized")()); }

// Asks the group for its size only after checking that one exists; without a group the answer is
// 1, which lets collect_all and average_tensor work in a plain single-process run.
long long world_size() { return initialized() ? as_long(dist().attr("get_world_size")()) : 1; }

// A group of one process counts as not distributed, so this can be false while initialized() is
// true. Code that needs a group to exist tests initialized(); code that needs peers tests this.
bool is_dist() { return world_size() > 1; }

// Without a group the single process is its own master, so procedures wrapped with master_only
// still run in an ordinary script.
bool is_master() { return !initialized() || as_long(dist().attr("get_rank")()) == 0; }

// The variable is read on every call: a launcher owns it, and nothing here caches ranks.
nb::object get_local_rank() {
    if (!initialized()) return nb::int_(0);
    // Once a group exists the variable is required: if it is missing, the lookup raises KeyError.
    // The text is converted as Python's int() does, so "3" becomes 3 and text that is no number
    // raises ValueError.
    nb::object value = checked(PyObject_GetItem(environ().ptr(), nb::str("LOCAL_RANK").ptr()));
    return checked(PyNumber_Long(value.ptr()));
}

// Each process whose LOCAL_RANK is 0 answers true, so a run over two nodes can have two local
// masters but one global master.
bool is_local_master() { return as_long(get_local_rank()) == 0; }

// Shared body of the master_only and dist_only wrappers. The return value is checked after the
// call, so the procedure's effects have already happened when the RuntimeError is raised, and
// ranks that were not chosen return None without seeing that error.
nb::object call_rank_only(bool chosen, nb::handle fn, nb::handle args, nb::handle kwargs, const char *message) {
    if (!chosen) return nb::none();
    nb::object result = checked(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
    if (!result.is_none()) kivo::raise(PyExc_RuntimeError, "%s", message);
    return nb::none();
}

nb::object master_only_call(nb::handle fn, nb::handle args, nb::handle kwargs) {
    return call_rank_only(is_master(), fn, args, kwargs, "Master-only procedures must not return anything");
}

nb::object dist_only_call(nb::handle fn, nb::handle args, nb::handle kwargs) {
    return call_rank_only(is_dist(), fn, args, kwargs, "Distributed-only procedures must not return anything");
}

// A wrapper that looks like `fn` to help and introspection and refers back to it (__wrapped__).
nb::object wrap(nb::handle fn, const kivo::FunctionFactory &make, const char *decorator) {
    if (!PyCallable_Check(fn.ptr()))
        kivo::raise(PyExc_TypeError, "%s() argument 'fn' must be callable, not %.200s", decorator,
                    Py_TYPE(fn.ptr())->tp_name);
    // The factory captures `fn` and passes it ahead of the call's own arguments, which is why
    // master_only_call and dist_only_call take fn, args, kwargs in that order.
    nb::object wrapper = make({fn});
    kivo::import_cached("functools").attr("update_wrapper")(wrapper, fn);
    return wrapper;
}

nb::object master_only(nb::handle fn) { return wrap(fn, *make_master_only_wrapper, "master_only"); }
nb::object dist_only(nb::handle fn) { return wrap(fn, *make_dist_only_wrapper, "dist_only"); }

// A module function built wrapped with dist_only: the module attribute is the wrapper.
template <typename F>
void def_dist_only(nb::module_ &m, const char *name, F &&f, const char *sig, const char *doc) {
    // `inner` carries the declared signature, while the wrapper put in the module accepts any
    // arguments. In a single-process run the wrapper returns before calling `inner`, so wrong
    // arguments are not noticed there.
    nb::object inner = kivo::make_function(m, name, sig, kivo::cpp_function(std::forward<F>(f), name), name, doc);
    m.attr(name) = dist_only(inner);
}

nb::object torch_load(nb::handle args, nb::handle kwargs) {
    // Works on a copy, so the caller's dictionary does not gain the weights_only entry set below.
    nb::object options = checked(PyDict_Copy(kwargs.ptr()));
    PyObject *asked = PyDict_GetItemWithError(options.ptr(), nb::str("weights_only").ptr());
    if (!asked && PyErr_Occurred()) kivo::raise_current();
    // `asked` is null when the caller did not give the option, which is fine. Any value given that
    // is false in Python, such as False, 0 or None, is refused instead of being silently replaced
    // by True.
    if (asked && !kivo::truthy(asked))
        kivo::raise(PyExc_ValueError, "torch_load reads tensors and plain containers only: weights_only must be True");
    options["weights_only"] = true;
    return checked(PyObject_Call(kivo::torch().attr("load").ptr(), args.ptr(), options.ptr()));
}

void define_context(nb::module_ &m) {
    kivo::def(m, "get_world_size", [] { return nb::int_(world_size()); }, "() -> int",
              "Number of processes in the run (1 without a process group).");
    kivo::def(m, "is_dist", [] { return nb::bool_(is_dist()); }, "() -> bool",
              "Whether the run has more than one process.");
    kivo::def(m, "is_master", [] { return nb::bool_(is_master()); }, "() -> bool",
              "Whether this is the global master (rank 0), or the only process of a run without a group.");
    kivo::def(m, "is_local_master", [] { return nb::bool_(is_local_master()); }, "() -> bool",
              "Whether this process has local rank 0 on its node.");
    kivo::def(m, "get_local_rank", get_local_rank, "() -> int",
              "Rank of this process within its node: 0 without a process group, otherwise the value of\n"
              "the environment variable \"LOCAL_RANK\", read at every call.");

    // The 1 passed to each factory matches the one captured value, `fn`. These two factories have
    // to exist before the later define_* functions run, since def_dist_only and master_only use
    // them while the module loads.
    nb::object impl = kivo::cpp_function(master_only_call, "master_only");
    make_master_only_wrapper = new kivo::FunctionFactory(m, "wrapper", "(*args, **kwargs)", impl, 1);
    impl = kivo::cpp_function(dist_only_call, "dist_only");
    make_dist_only_wrapper = new kivo::FunctionFactory(m, "wrapper", "(*args, **kwargs)", impl, 1);
    kivo::def(m, "master_only", master_only, "(fn: Callable[..., None]) -> Callable[..., None]",
              "Make a procedure run only on the global master; elsewhere its wrapper returns None at once.\n"
              "The procedure must return None. No process waits for another.");
    kivo::def(m, "dist_only", dist_only, "(fn: Callable[..., None]) -> Callable[..., None]",
              "Make a procedure run only in a multi-process run; otherwise its wrapper returns None at\n"
              "once. The procedure must return None.");
}

void define_save_load(nb::module_ &m) {
    // torch.save returns None, so it keeps the wrapper's rule that a procedure must not return
    // anything.
    m.attr("torch_save") = master_only(kivo::torch().attr("save"));
    kivo::def(m, "torch_load", torch_load, "(*args: Any, **kwargs: Any) -> Any",
              "torch.load on every process, reading tensors and plain containers only (weights_only=True).");
}

void define_exceptions(nb::module_ &m) {
    // The base class is finished first because the four others name it as their base; catching it
    // therefore catches each of them.
    DistributedRuntimeException =
        kivo::PyClass(m, "DistributedRuntimeException", {nb::handle(PyExc_Exception)})
            .doc("Base runtime exception for different exceptions related to PyTorch distributed program execution.")
            .finish()
            .release();
    NamedBarrierViolationException =
        kivo::PyClass(m, "NamedBarrierViolationException", {DistributedRuntimeException})
            .doc("Exception which is raised when named_barrier conditions are not satisfied.")
            .finish()
            .release();
    TensorProcessDifferenceException =
        kivo::PyClass(m, "TensorProcessDifferenceException", {DistributedRuntimeException})
            .doc("Exception which is raised when tensor differs across processes.")
            .finish()
            .release();
    ModelDivergenceException =
        kivo::PyClass(m, "ModelDivergenceException", {DistributedRuntimeException})
            .doc("Exception which is raised when single-gpu and multi-gpu training produces different models.")
            .finish()
            .release();
    TensorDivergenceException =
        kivo::PyClass(m, "TensorDivergenceException", {DistributedRuntimeException})
            .doc("Exception which is raised when single-gpu and multi-gpu training produces different tensors.")
            .finish()
            .release();
}

// -- collective device and call-site locator ---------------------------------------------------------

// CUDA availability alone decides, whatever the backend: tensors of the module's own collectives
// live here, so gloo on a CPU-only host works.
nb::object get_dist_device() {
    nb::object cuda = kivo::torch().attr("cuda");
    nb::object device = kivo::torch().attr("device");
    // The index is that of the current device, so on a process whose current GPU is 1 the result
    // is cuda:1. kivo_init_process_group selects that GPU before the first exchange for nccl.
    if (kivo::truthy(cuda.attr("is_available")()))
        return device(nb::str("cuda:{}").format(cuda.attr("current_device")()));
    return device("cpu");
}

bool is_package_frame(nb::handle frame) {
    // The package's functions with Python signatures run in generated code named "<kivo NAME>".
    nb::object filename = frame.attr("f_code").attr("co_filename");
    // A code object could carry a file name that is not text; such a frame counts as the caller's
    // and is kept.
    if (!PyUnicode_Check(filename.ptr())) return false;
    // The last argument, -1, asks for a match at the start of the name. The result is 1 for a
    // match, 0 for none and -1 for an error.
    Py_ssize_t r = PyUnicode_Tailmatch(filename.ptr(), nb::str("<kivo ").ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) kivo::raise_current();
    return r == 1;
}

// "file:line" of every frame from the caller outward, innermost first. The caller's own line is
// part of the text, so two different calls in one function differ; the outermost frame (the
// launcher's or the script's top level) is left out unless it is the caller itself.
nb::object unique_stack_locator() {
    nb::handle inspect = kivo::import_cached("inspect");
    nb::object records = list_of(inspect.attr("stack")());
    // Element 0 of each stack record is the frame object. The package's own frames are dropped so
    // that the first line of the text belongs to the code that called in, not to a generated
    // wrapper.
    nb::list frames;
    for (nb::handle record : records) {
        nb::object frame = checked(PySequence_GetItem(record.ptr(), 0));
        if (!is_package_frame(frame)) frames.append(frame);
    }
    // With frames at train.py:40, main.py:12 and launch.py:5 the text is
    // "train.py:40\nmain.py:12". A single frame is kept, and with no frame at all the result is an
    // empty string.
    size_t n = frames.size(), kept = n > 1 ? n - 1 : n;
    nb::list lines;
    for (size_t i = 0; i < kept; ++i) {
        nb::object info = inspect.attr("getframeinfo")(frames[i]);
        lines.append(nb::str("{}:{}").format(info.attr("filename"), info.attr("lineno")));
    }
    return nb::str("\n").attr("join")(lines);
}

void define_locators(nb::module_ &m) {
    kivo::def(m, "_get_dist_device", get_dist_device, "() -> torch.device",
              "Device of the tensors this module exchanges: the current CUDA device, else the CPU.");
    kivo::def(m, "_unique_stack_locator", unique_stack_locator, "() -> str",
              "The call stack as \"file:line\" lines from the caller outward, the same in every process\n"
              "that reached this point along the same chain of calls.");
}

// -- tensor exchange ----------------------------------------------------------------------------------

nb::object collect_all(nb::handle data) {
    long long n = world_size();
    nb::list collected;
    // Without peers torch.distributed is not touched, so no group is needed. The list then holds
    // the caller's own tensor and not a copy, so writing to the element writes to `data`.
    if (n == 1) {
        collected.append(data);
        return collected;
    }
    nb::object empty_like = kivo::torch().attr("empty_like");
    // The receive buffers take their shape, dtype and device from the local tensor, which is why
    // the layouts have to match across the processes. all_gather fills slot i with the data of
    // rank i.
    for (long long i = 0; i < n; ++i) collected.append(empty_like(data));
    dist().attr("all_gather")(collected, data);
    return collected;
}

nb::object average_tensor(nb::handle tensor, nb::handle divider) {
    NoGrad no_grad;
    long long n = world_size();
    // Sum and division are folded into one divisor: with 4 processes and divider 2 the summed
    // tensor is divided once by 8. With 2 processes and divider 0.5 the product is 1.0, so the sum
    // itself is the result and no division takes place.
    nb::object averaging_divider = checked(PyNumber_Multiply(nb::int_(n).ptr(), divider.ptr()));
    // When the product is 1 no division follows, so an integer tensor is accepted, for example in
    // a single-process run with the default divider.
    bool divides = !equal(averaging_divider, nb::int_(1));
    // Refused before the exchange: an integer sum would land in the caller's tensor, and only the
    // division after it would fail.
    if (divides && !kivo::truthy(tensor.attr("is_floating_point")()) && !kivo::truthy(tensor.attr("is_complex")()))
        kivo::raise(PyExc_TypeError, "average_tensor divides in place, so it needs a floating-point tensor, not %S",
                    tensor.attr("dtype").ptr());
    // Skipped for one process, so the function also works without a process group. The reduction
    // writes the sum into the caller's tensor, and the division below finishes the mean in the
    // same storage.
    if (n != 1) dist().attr("all_reduce")(tensor, "op"_a = dist_sum_op);
    if (divides) tensor.attr("div_")(checked(PyNumber_Float(averaging_divider.ptr())));
    return nb::none();
}

void sync_tensor_body(nb::handle tensor, bool reduce) {
    // A tensor that is not floating-point, such as an integer step counter, cannot be averaged in
    // place, so it falls through to the broadcast even when `reduce` is set. All processes must
    // pass the same `reduce`, or some would reduce while others broadcast.
    if (reduce && kivo::truthy(Module.attr("is_floating_tensor")(tensor))) {
        average_tensor(tensor, nb::int_(1));
        return;
    }
    NoGrad no_grad;
    // Rank 0's values overwrite those of the other ranks in place. This is called without a check
    // for a group, so callers reach it through a dist_only wrapper.
    dist().attr("broadcast")(tensor, "src"_a = 0);
}

nb::object sync_tensor(nb::handle tensor, nb::handle reduce) {
    sync_tensor_body(tensor, kivo::truthy(reduce));
    return nb::none();
}

void define_exchange(nb::module_ &m) {
    kivo::def(m, "average_tensor", average_tensor, "(tensor: torch.Tensor, divider: int = 1) -> None",
              "Replace `tensor` in place by its mean over all processes, divided further by `divider`.");
    def_dist_only(m, "sync_tensor", sync_tensor, "(tensor: torch.Tensor, reduce: bool = True) -> None",
                  "Make `tensor` equal in all processes, in place: with `reduce`, a floating-point tensor\n"
                  "becomes the mean over the processes; otherwise every process gets rank 0's values.");
    kivo::def(m, "collect_all", collect_all, "(data: torch.Tensor) -> List[torch.Tensor]",
              "Gather `data` from every process: one tensor per process, in the order of the global ranks.");
}

// -- barriers -----------------------------------------------------------------------------------------

long long int64_hash(nb::handle string) {
    if (!string.is_none()) kivo::check_str_or_none(string, "string");
    nb::object data = string.attr("encode")("utf-8");  // None fails here, as text would not
    // SHA-1 gives the same digest in every process, unlike Python's hash() of a string, which is
    // salted per process by default. That makes the value fit for comparing texts between ranks.
    nb::object digest = kivo::import_cached("hashlib").attr("sha1")(data).attr("digest")();
    char *bytes;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(digest.ptr(), &bytes, &size)) kivo::raise_current();
    uint64_t tail = 0;
    // Reads the last 8 bytes of the digest with the most significant byte first; for the 20 bytes
    // of SHA-1 these are bytes 12 to 19.
    for (Py_ssize_t i = size - 8; i < size; ++i) tail = (tail << 8) | (unsigned char)bytes[i];
    // Flipping the top bit maps the unsigned range onto the signed one in order: a tail of 0
    // becomes -2**63 and a tail of 2**63 becomes 0. The result therefore fits the int64 tensors in
    // which it is exchanged.
    return (long long)(tail ^ (uint64_t(1) << 63));  // tail - 2**63: an offset, not a reinterpretation
}

void named_barrier_body(nb::handle name) {
    kivo::check_str_or_none(name, "name");
    // The hash stands in for the name, so names of any length travel as one int64 and the gather
    // needs no agreement on size beforehand.
    long long value = int64_hash(name);
    nb::object tensor = kivo::torch().attr("as_tensor")(value, "dtype"_a = kivo::torch().attr("int64"),
                                                         "device"_a = get_dist_device());
    // The gather itself is the wait: it cannot complete on a process before the others have
    // contributed.
    nb::object gathered = collect_all(tensor);
    nb::object first;
    // Each process walks the same gathered list, so they all reach the same verdict. If ranks 0 to
    // 2 arrive with "a", "a" and "b", the third value differs and all three raise, each naming the
    // barrier it was waiting at.
    for (nb::handle t : gathered) {
        nb::object item = t.attr("item")();
        if (!first.is_valid()) first = item;
        else if (!equal(first, item)) kivo::raise(NamedBarrierViolationException.ptr(), "named_barrier failed: %U", name.ptr());
    }
}

nb::object named_barrier(nb::handle name) {
    named_barrier_body(name);
    return nb::none();
}

nb::object stack_barrier(nb::handle name) {
    // The text must come out the same on each rank, so processes have to reach the barrier through
    // the same files and lines; two ranks waiting at different calls get different names and the
    // barrier fails.
    nb::object stack = unique_stack_locator();
    nb::object barrier_name = stack;
    if (!name.is_none()) {
        // For name "epoch" called from train.py:40 the barrier name begins "epoch\ntrain.py:40". A
        // name that is not text fails in this addition with a TypeError, before any exchange.
        nb::object head = checked(PyNumber_Add(name.ptr(), nb::str("\n").ptr()));
        barrier_name = checked(PyNumber_Add(head.ptr(), stack.ptr()));
    }
    named_barrier_body(barrier_name);
    return nb::none();
}

void define_barriers(nb::module_ &m) {
    kivo::def(m, "_int64_hash", [](nb::handle s) { return nb::int_(int64_hash(s)); }, "(string: str) -> int",
              "The last 8 bytes of the SHA-1 digest of the UTF-8 text, as an unsigned integer minus 2**63.");
    def_dist_only(m, "named_barrier", named_barrier, "(name: str) -> None",
                  "Wait until every process has arrived; raise NamedBarrierViolationException on all of them\n"
                  "when they arrived with different names.");
    def_dist_only(m, "stack_barrier", stack_barrier, "(name: Optional[str] = None) -> None",
                  "named_barrier with a name made from the call stack (the caller's line and the lines of\n"
                  "the calls that led to it), after `name` and a newline when one is given.");
}

// -- agreement before an exchange ---------------------------------------------------------------------

// Collectives pair tensors by position and assume one size everywhere: tensors that differ in
// count, type or shape abort the process, compare as equal, or leave a peer waiting. So the
// processes first compare one hash of the layouts of everything they are about to exchange.

nb::object layout_text(nb::handle tensor) {
    // None gets a text of its own, so a gradient that is absent on one rank and present on another
    // shows up as a layout difference.
    if (tensor.is_none()) return nb::str("None");
    // A 2 by 3 float tensor gives "torch.float32(2, 3)". Values play no part, so tensors with
    // different contents but the same dtype and shape agree.
    return nb::str("{}{}").format(tensor.attr("dtype"), checked(PySequence_Tuple(tensor.attr("shape").ptr())));
}

// The first rank whose value differs from rank 0's, or 0 when all agree; every process gets the
// same answer.
long long first_differing_rank(long long value) {
    // A tensor of one element rather than a scalar, because torch.cat below does not join
    // zero-dimensional tensors.
    nb::object tensor = kivo::torch().attr("tensor")(nb::make_tuple(value), "dtype"_a = kivo::torch().attr("int64"),
                                                     "device"_a = get_dist_device());
    nb::object values = kivo::torch().attr("cat")(collect_all(tensor)).attr("tolist")();
    long long first = as_long(kivo::seq_item(values, 0)), n = (long long)kivo::length(values);
    // For gathered values 7, 7, 9, 8 the answer is 2. The search starts at rank 1, so 0 cannot be
    // a differing rank and is free to mean agreement.
    for (long long r = 1; r < n; ++r)
        if (as_long(kivo::seq_item(values, r)) != first) return r;
    return 0;
}

void agree_on_layouts(nb::handle layouts, nb::handle prefix) {
    // The count goes in front of the joined layouts, for example "2:torch.float32(2,
    // 3)\ntorch.int64(4,)". Hashing the text keeps this exchange at one int64 however many tensors
    // follow, so it cannot itself suffer from a size mismatch.
    nb::object text = nb::str("{}:{}").format(kivo::length(layouts), nb::str("\n").attr("join")(layouts));
    long long differing = first_differing_rank(int64_hash(text));
    if (differing == 0) return;
    // The answer is the same on every rank, so all processes raise together and none goes on alone
    // into the exchange that was to follow.
    nb::object message = nb::str("Tensor differs over processes\n{} count, type or shape difference found in [0, {}] pair.")
                             .format(prefix, differing);
    raise_with(TensorProcessDifferenceException, message);
}

nb::object layouts_of(nb::handle tensors) {
    nb::list layouts;
    for (nb::handle t : tensors) layouts.append(layout_text(t));
    return layouts;
}

// Every process reports whether its step succeeded, and all learn whether all did: the one that
// failed raises its own error, the others DistributedRuntimeException at once, instead of
// waiting at the next collective for the whole group timeout.
template <typename Step>
void step_together(const char *what, Step &&step) {
    // The failure is held back instead of thrown at once, because this process still has to take
    // part in the flag exchange its peers are entering.
    std::optional<nb::python_error> failure;
    try {
        step();
    } catch (nb::python_error &e) {
        // KeyboardInterrupt, SystemExit and other exceptions outside Exception leave at once,
        // without the flag exchange.
        if (!e.matches(PyExc_Exception)) throw;
        failure.emplace(std::move(e));
    }
    // 1 means failed, 0 means done. In a run without peers collect_all hands the flag straight
    // back, and the function reduces to running the step and passing on its error.
    nb::object flag = kivo::torch().attr("tensor")(nb::make_tuple(failure ? 1 : 0), "dtype"_a = kivo::torch().attr("int64"),
                                                   "device"_a = get_dist_device());
    nb::object flags = kivo::torch().attr("cat")(collect_all(flag)).attr("tolist")();
    // Thrown after the gather, so the peers already know. The original Python error is moved out
    // and keeps its type and traceback.
    if (failure) throw nb::python_error(std::move(*failure));
    nb::list failed;
    long long rank = 0;
    for (nb::handle f : flags) {
        // Flags 0, 1, 0, 1 give failed ranks [1, 3]. This point is reached by processes whose own
        // step succeeded, and they raise so that no rank carries on alone.
        if (as_long(f)) failed.append(nb::int_(rank));
        ++rank;
    }
    if (nb::len(failed)) kivo::raise(DistributedRuntimeException.ptr(), "%s failed on ranks %S", what, failed.ptr());
}

// -- exception hook -----------------------------------------------------------------------------------

void log_error(nb::handle message) { logging().attr("error")(message); }

// The ids were recorded for one process group: once it is destroyed (or replaced), those
// processes may have ended and their ids been reused, so nothing is signalled.
bool recorded_group_alive(nb::handle group_ref) {
    // `group_ref` is None when the hook was installed in a single-process run. Otherwise it is a
    // weak reference, which gives None once the group object is gone and a different object from
    // the current WORLD once a new group has taken its place.
    if (group_ref.is_none() || !initialized()) return false;
    nb::object group = group_ref();
    return !group.is_none() && group.is(dist().attr("group").attr("WORLD"));
}

nb::object handle_exception(nb::handle ranks, nb::handle pids, nb::handle group_ref, nb::handle exc_type,
                            nb::handle exc_value, nb::handle exc_traceback) {
    if (PyType_Check(exc_type.ptr()) &&
        PyType_IsSubtype((PyTypeObject *)exc_type.ptr(), (PyTypeObject *)PyExc_KeyboardInterrupt))
        kivo::import_cached("sys").attr("__excepthook__")(exc_type, exc_value, exc_traceback);

    nb::object location = nb::str("");
    if (is_dist()) {
        // The global master is tested first because it usually has local rank 0 too and would
        // otherwise be reported as a local master.
        const char *worker_type = is_master() ? "global master" : is_local_master() ? "local node master" : "slave";
        // Gives text such as " on slave (global_rank=3, local_rank=1)"; in a single-process run
        // the location stays empty.
        location = nb::str(" on {} (global_rank={}, local_rank={})")
                       .format(worker_type, dist().attr("get_rank")(), get_local_rank());
    }
    // Logged before any process is killed, so the cause is on record even if the steps below fail.
    logging().attr("error")(nb::str("Uncaught exception") + location,
                            "exc_info"_a = nb::make_tuple(exc_type, exc_value, exc_traceback));

    nb::object other_ranks = list_of(ranks), other_pids = list_of(pids);
    size_t n = nb::len(other_pids);
    // Single-process runs recorded no ids and stop here, as do processes without a peer on their
    // own host.
    if (n == 0 || !recorded_group_alive(group_ref)) return nb::none();
    log_error(nb::str("Sending SIGKILL to other distributed processes"));
    if (n == 1) log_error(nb::str("Terminating rank {} with pid {}").format(other_ranks[0], other_pids[0]));
    else log_error(nb::str("Terminating ranks {} with pids {}").format(other_ranks, other_pids));

    nb::object kill = kivo::import_cached("os").attr("kill");
    nb::object sigkill = kivo::import_cached("signal").attr("SIGKILL");
    bool permission_error_happened = false;
    // Ranks and ids are parallel lists: entry i of both describes the same process. A permission
    // error is noted and the loop goes on, so one process that cannot be signalled does not spare
    // the rest.
    for (size_t i = 0; i < n && i < nb::len(other_ranks); ++i) {
        nb::object pid = other_pids[i], rank = other_ranks[i];
        try {
            kill(pid, sigkill);
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_ProcessLookupError)) continue;  // already gone
            // Errors other than a missing process or a lack of permission are not expected from
            // the signal and end the hook.
            if (!e.matches(PyExc_PermissionError)) throw;
            log_error(nb::str("Permission error on killing rank={} with pid={}").format(rank, pid));
            permission_error_happened = true;
        }
    }
    if (permission_error_happened) log_error(nb::str("You probably should kill those processes manually"));
    return nb::none();
}

// A process id names a process only on its own machine: the hook signals the processes that
// reported this host, never an id that came from another machine.
nb::object init_exception_handling() {
    nb::object own_pid = kivo::import_cached("os").attr("getpid")();
    long long own_rank = is_dist() ? as_long(dist().attr("get_rank")()) : 0;
    nb::list other_ranks, other_pids;
    nb::object group_ref = nb::none();
    if (is_dist()) {
        // A weak reference, so the installed hook does not keep a destroyed group alive;
        // recorded_group_alive depends on that.
        group_ref = kivo::import_cached("weakref").attr("ref")(dist().attr("group").attr("WORLD"));
        // Host names vary in length, so their hash is exchanged; it fits the same int64 tensor as
        // the process id.
        long long host = int64_hash(kivo::import_cached("socket").attr("gethostname")());
        nb::list mine;
        mine.append(nb::int_(host));
        mine.append(own_pid);
        // Each process contributes the pair [host hash, pid], and the gather makes this a
        // collective call: all processes of the run have to install their hooks together.
        nb::object tensor = kivo::torch().attr("tensor")(mine, "dtype"_a = kivo::torch().attr("int64"),
                                                         "device"_a = get_dist_device());
        long long rank = 0;
        for (nb::handle reported : collect_all(tensor)) {
            nb::object host_and_pid = reported.attr("tolist")();
            nb::object pid = host_and_pid[1];
            // Example: ranks 0 and 1 run on one host with pids 100 and 101, ranks 2 and 3 on
            // another. Rank 0 records rank 1 with pid 101 and nothing else, since its own rank is
            // left out and the other host's hash differs.
            if (rank != own_rank && as_long(host_and_pid[0]) == host && !equal(pid, own_pid)) {
                other_ranks.append(nb::int_(rank));
                other_pids.append(pid);
            }
            ++rank;
        }
    }
    // The three captured values come ahead of the exception triple in handle_exception's
    // parameters. The hook replaces whatever sys.excepthook held before.
    nb::setattr(kivo::import_cached("sys"), "excepthook", (*make_exception_hook)({other_ranks, other_pids, group_ref}));
    return nb::none();
}

void define_exception_hook(nb::module_ &m) {
    nb::object impl = kivo::cpp_function(handle_exception, "handle_exception");
    // The 3 matches the number of values captured in init_exception_handling: ranks, pids and the
    // group reference.
    make_exception_hook = new kivo::FunctionFactory(m, "handle_exception", "(exc_type, exc_value, exc_traceback)",
                                                    impl, 3, "_init_exception_handling.<locals>.handle_exception");
    kivo::def(m, "_init_exception_handling", init_exception_handling, "() -> None",
              "Install the hook that logs an uncaught exception with this process's place in the group and\n"
              "sends SIGKILL to the other processes of the group on this host, while that group is alive.\n"
              "Collective in a multi-process run.");
}

// -- start-up -----------------------------------------------------------------------------------------

const char *const init_error_prefix = "Unable to initialize process group because";

// Decides by the environment alone, before any group exists. A missing variable, "1" or "0" gives
// false and "4" gives true; text that is not an integer raises ValueError.
bool world_size_asks_for_group() {
    nb::object key = nb::str("WORLD_SIZE");
    int present = PySequence_Contains(environ().ptr(), key.ptr());
    if (present < 0) kivo::raise_current();
    if (!present) return false;
    nb::object size = checked(PyNumber_Long(checked(PyObject_GetItem(environ().ptr(), key.ptr())).ptr()));
    int r = PyObject_RichCompareBool(size.ptr(), nb::int_(1).ptr(), Py_GT);
    if (r < 0) kivo::raise_current();
    return r != 0;
}

nb::object kivo_init_process_group(nb::handle backend, nb::handle init_method, nb::handle timeout) {
    kivo::check_str_or_none(backend, "backend");
    kivo::check_str_or_none(init_method, "init_method");
    static const char *const supported_backends[] = {"nccl", "gloo", "mpi"};
    nb::handle d = dist();
    // The order has to match supported_backends, because one index selects both the name and its
    // availability check; "gloo" gives 1 in both.
    nb::object backend_check_functions[] = {d.attr("is_nccl_available"), d.attr("is_gloo_available"),
                                            d.attr("is_mpi_available")};
    int index = -1;
    for (int i = 0; i < 3 && !backend.is_none(); ++i)
        if (PyUnicode_CompareWithASCIIString(backend.ptr(), supported_backends[i]) == 0) index = i;
    // Checked before the environment is looked at, so an unknown backend is refused even in a
    // single-process run. None skips the loop, leaves the index at -1 and is refused as well.
    if (index < 0) kivo::raise(DistributedRuntimeException.ptr(), "Unknown distributed backend: %S", backend.ptr());

    if (world_size_asks_for_group()) {
        if (!kivo::truthy(d.attr("is_available")()))
            kivo::raise(DistributedRuntimeException.ptr(), "%s torch.distributed is not available", init_error_prefix);
        nb::object local_rank_key = nb::str("LOCAL_RANK");
        // Checked before the group is created: get_local_rank needs the variable as soon as a
        // group exists.
        int present = PySequence_Contains(environ().ptr(), local_rank_key.ptr());
        if (present < 0) kivo::raise_current();
        if (!present)
            kivo::raise(DistributedRuntimeException.ptr(),
                        "%s \"LOCAL_RANK\" variable is not defined as environment variable", init_error_prefix);
        if (!kivo::truthy(backend_check_functions[index]()))
            kivo::raise(DistributedRuntimeException.ptr(), "%s backend \"%U\" is not available", init_error_prefix,
                        backend.ptr());
        // Index 0 is nccl, the backend that works on GPUs. The device is selected before the group
        // is created, because get_dist_device uses the current device for this module's own
        // exchanges, and without the selection processes on one node would all default to the same
        // GPU.
        if (index == 0) {
            nb::object gpu_index =
                checked(PyNumber_Long(checked(PyObject_GetItem(environ().ptr(), local_rank_key.ptr())).ptr()));
            kivo::torch().attr("cuda").attr("set_device")(gpu_index);
            kivo::torch().attr("cuda").attr("init")();
        }
        d.attr("init_process_group")("backend"_a = backend, "init_method"_a = init_method, "timeout"_a = timeout);
    }
    // Runs after the group is created because the hook exchanges process ids through it. It also
    // runs without a group, where the hook just logs.
    init_exception_handling();
    return nb::none();
}

// Any error while reading the attribute counts as its absence; KeyboardInterrupt and the like do not.
bool has_cudnn() {
    nb::object backends = kivo::torch().attr("backends");
    PyObject *cudnn = PyObject_GetAttrString(backends.ptr(), "cudnn");
    if (cudnn) {
        Py_DECREF(cudnn);
        return true;
    }
    // An attribute lookup can raise anything. Errors derived from Exception are cleared and mean
    // "absent"; the pending error has to be cleared before more Python code runs.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) kivo::raise_current();
    PyErr_Clear();
    return false;
}

nb::object init_torch(nb::handle seed, nb::handle cuda_optimize_for_speed, nb::handle cuda_reproducible,
                      nb::handle backend, nb::handle init_method, nb::handle timeout) {
    kivo::check_str_or_none(backend, "backend");
    kivo::check_str_or_none(init_method, "init_method");
    bool for_speed = kivo::truthy(cuda_optimize_for_speed), reproducible = kivo::truthy(cuda_reproducible);
    // Refused before any setting has been changed, so a wrong combination leaves torch as it was.
    if (for_speed && reproducible)
        kivo::raise(PyExc_RuntimeError,
                    "\"cuda_optimize_for_speed\" and \"cuda_reproducible\" options are mutually exclusive");
    // With neither option set prepare_cuda is not called and the present switches stay. The helper
    // is looked up on the module at call time, so replacing the module attribute takes effect
    // here.
    if (for_speed) Module.attr("prepare_cuda")("benchmark"_a = true, "deterministic"_a = false);
    if (reproducible) Module.attr("prepare_cuda")("benchmark"_a = false, "deterministic"_a = true);
    // No seed means the random state is left untouched; 0 is a real seed and is applied.
    if (!seed.is_none()) Module.attr("prepare_seed")(seed);
    if (has_cudnn()) nb::setattr(kivo::torch().attr("backends").attr("cudnn"), "enabled", nb::bool_(true));
    else logging().attr("warning")("CUDNN backend is not available");
    if (!kivo::truthy(kivo::torch().attr("cuda").attr("is_available")()))
        logging().attr("warning")("Cuda is not available");
    // Last, after the local settings, because this step can talk to other processes: an error in
    // the local preparation shows up before the group is formed.
    kivo_init_process_group(backend, init_method, timeout);
    return nb::none();
}

void define_startup(nb::module_ &m) {
    kivo::def(m, "kivo_init_process_group", kivo_init_process_group,
              "(backend: Optional[str] = 'nccl', init_method: Optional[str] = 'env://', "
              "timeout: 'datetime.timedelta' = torch.distributed.constants.default_pg_timeout) -> None",
              "Create the default process group when \"WORLD_SIZE\" asks for more than one process (the GPU\n"
              "of \"LOCAL_RANK\" is selected for nccl), then install the uncaught-exception hook.");
    kivo::def(m, "init_torch", init_torch,
              "(seed: Optional[int] = None, cuda_optimize_for_speed: bool = False, cuda_reproducible: bool = False, "
              "backend: Optional[str] = 'nccl', init_method: Optional[str] = 'env://', "
              "timeout: 'datetime.timedelta' = torch.distributed.constants.default_pg_timeout) -> None",
              "Prepare torch for a run of one or more processes: the cuDNN switches for speed or\n"
              "reproducibility, the seeds, cuDNN on, then kivo_init_process_group.");
}

// -- model synchronisation --------------------------------------------------------------------------

nb::object sync_model(nb::handle model, nb::handle sync_parameters, nb::handle sync_buffers,
                      nb::handle reduce_parameters, nb::handle reduce_buffers) {
    NoGrad no_grad;
    nb::list tensors;
    if (kivo::truthy(sync_parameters)) tensors.extend(list_of(model.attr("parameters")()));
    // Marks where parameters end and buffers begin in the joint list, so that one layout
    // comparison can cover both while each part keeps its own reduce flag.
    Py_ssize_t n_parameters = nb::len(tensors);
    if (kivo::truthy(sync_buffers)) tensors.extend(list_of(model.attr("buffers")()));
    // No exchange takes place for a model without tensors, or with both flags off.
    if (nb::len(tensors) == 0) return nb::none();
    // Everything is compared before the first tensor is written, so a mismatch leaves the model
    // unchanged on all ranks.
    agree_on_layouts(layouts_of(tensors), nb::str("Model tensor"));
    bool reduce_p = kivo::truthy(reduce_parameters), reduce_b = kivo::truthy(reduce_buffers);
    Py_ssize_t i = 0;
    // With 3 parameters and 2 buffers, positions 0 to 2 use the parameter flag and 3 to 4 the
    // buffer flag. The increment happens after the comparison, so position 3 is the first buffer.
    for (nb::handle t : tensors) sync_tensor_body(t, i++ < n_parameters ? reduce_p : reduce_b);
    return nb::none();
}

// Every parameter takes part, in the model's order, on every process: a process without a
// gradient adds zeros, so processes that used different parts of the model still pair the same
// tensors. One all-reduce of the presence flags first keeps parameters that no process has a
// gradient for at None everywhere.
nb::object sync_model_gradients(nb::handle model) {
    NoGrad no_grad;
    nb::object params = list_of(model.attr("parameters")());
    if (nb::len(params) == 0) return nb::none();
    // Compares the parameters and not the gradients: a missing gradient is allowed here and is
    // handled by the presence counts, while a gradient made below takes its layout from its
    // parameter.
    agree_on_layouts(layouts_of(params), nb::str("Parameter"));
    nb::list present;
    for (nb::handle p : params) present.append(nb::int_(p.attr("grad").is_none() ? 0 : 1));
    // If rank 0 has gradients for parameters 0 and 2 and rank 1 for 2 alone, the flags 1, 0, 1 and
    // 0, 0, 1 add up to 1, 0, 2. Both ranks then exchange parameters 0 and 2 and skip 1.
    nb::object counts = kivo::torch().attr("tensor")(present, "dtype"_a = kivo::torch().attr("int64"),
                                                     "device"_a = get_dist_device());
    dist().attr("all_reduce")(counts, "op"_a = dist_sum_op);
    nb::object holders = counts.attr("tolist")();
    size_t i = 0;
    for (nb::handle p : params) {
        // The index moves on for skipped parameters too, which keeps the counts in step with the
        // parameter list.
        if (as_long(holders[i++]) == 0) continue;
        nb::object grad = p.attr("grad");
        bool made = grad.is_none();
        // The zeros count in the mean: a gradient of 4 on one of two processes becomes 2 on both.
        if (made) grad = kivo::torch().attr("zeros_like")(p);
        sync_tensor_body(grad, true);
        // An existing gradient was already updated in place; a newly made one has to be attached,
        // or this process would lose the mean it just received.
        if (made) nb::setattr(p, "grad", grad);
    }
    return nb::none();
}

// State tensors off the collective device (such as a step count kept on the CPU beside CUDA
// parameters) take part through a copy there and get the result back in place.
void sync_state_tensor(nb::handle value, bool reduce, nb::handle device) {
    if (equal(value.attr("device"), device)) {
        sync_tensor_body(value, reduce);
        return;
    }
    // Without the move the collective would meet a tensor on a device the backend may not handle.
    // copy_ writes into the original tensor, so the optimizer goes on using the same object.
    nb::object moved = value.attr("to")(device);
    sync_tensor_body(moved, reduce);
    value.attr("copy_")(moved);
}

nb::object sync_optimizer(nb::handle optimizer, nb::handle reduce) {
    NoGrad no_grad;
    bool reduce_ = kivo::truthy(reduce);
    nb::object device = get_dist_device();
    nb::object tensor_type = kivo::torch().attr("Tensor");
    nb::object state = optimizer.attr("state");
    // Tensors are collected in the order of groups, parameters and state entries, and that order
    // is what pairs them between processes. Plain numbers and other values that are not tensors
    // are skipped.
    nb::list tensors;
    for (nb::handle group : list_of(optimizer.attr("param_groups"))) {
        nb::object group_params = checked(PyObject_GetItem(group.ptr(), nb::str("params").ptr()));
        for (nb::handle p : list_of(group_params)) {
            nb::object entry = checked(PyObject_GetItem(state.ptr(), p.ptr()));
            for (nb::handle value : list_of(entry.attr("values")()))
                if (kivo::is_instance(value, tensor_type)) tensors.append(value);
        }
    }
    // The comparison covers the whole list before the first write, so optimizers whose state
    // differs in count or shape fail on every rank with nothing changed.
    agree_on_layouts(layouts_of(tensors), nb::str("Optimizer buffer"));
    for (nb::handle value : tensors) sync_state_tensor(value, reduce_, device);
    return nb::none();
}

void load_model(nb::handle model, nb::handle model_path, nb::handle cpu, nb::handle strict) {
    Module.attr("load")(model, model_path, "cpu"_a = cpu, "strict"_a = strict);
}

nb::object load_checkpoint(nb::handle model, nb::handle model_path, nb::handle cpu, nb::handle strict) {
    // Without a group there is nobody to wait for, so errors come straight from the load. With
    // one, step_together makes a failed load on one rank visible to all and acts as the wait at
    // the end.
    if (!initialized()) load_model(model, model_path, cpu, strict);
    else step_together("loading the checkpoint", [&] { load_model(model, model_path, cpu, strict); });
    return nb::none();
}

void define_model_sync(nb::module_ &m) {
    def_dist_only(m, "sync_optimizer", sync_optimizer, "(optimizer: torch.optim.Optimizer, reduce: bool = True) -> None",
                  "Make the state tensors of `optimizer` equal in all processes (averaged with `reduce`,\n"
                  "else rank 0's). Other state values are left as they are.");
    def_dist_only(m, "sync_model_gradients", sync_model_gradients, "(model: torch.nn.Module) -> None",
                  "Average the gradients of every parameter over all processes; a process without a gradient\n"
                  "for a parameter counts as zeros and receives the mean.");
    def_dist_only(m, "sync_model", sync_model,
                  "(model: torch.nn.Module, sync_parameters: bool = True, sync_buffers: bool = True, "
                  "reduce_parameters: bool = True, reduce_buffers: bool = True) -> None",
                  "Make the parameters and buffers of `model` equal in all processes: averaged where the\n"
                  "reduce flag is set and the tensor is floating-point, otherwise rank 0's.");
    kivo::def(m, "load_checkpoint", load_checkpoint,
              "(model: torch.nn.Module, model_path: Union[str, 'os.PathLike'], cpu: bool = True, strict: bool = True) -> None",
              "Load the model state at `model_path` into `model` on every process, then wait until all\n"
              "processes have loaded it.");
}

// -- cross-process tensor checks ------------------------------------------------------------------------

double as_double(nb::handle value) {
    double v = PyFloat_AsDouble(value.ptr());  // TypeError for what is not a real number
    // -1.0 is a legal value as well as the error mark, so the pending exception is checked too.
    if (v == -1.0 && PyErr_Occurred()) kivo::raise_current();
    return v;
}

// False for any comparison with NaN, which the divergence checks rely on to fail on such
// differences.
bool less_equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LE);
    if (r < 0) kivo::raise_current();
    return r != 0;
}

nb::handle numpy() { return kivo::import_cached("numpy"); }

// (same, index of the first rank that differs from rank 0, largest absolute difference to it), for
// a tensor whose layout every process agreed on.
nb::object compare_over_processes(nb::handle tensor) {
    NoGrad no_grad;
    nb::handle torch = kivo::torch();
    nb::object tensors = collect_all(tensor), first;
    long long index = 0;
    // The first gathered tensor is rank 0's and serves as the reference; `index` therefore equals
    // the rank of `other` when the comparison runs.
    for (nb::handle other : tensors) {
        if (!first.is_valid()) {
            first = nb::borrow(other);
            continue;
        }
        ++index;
        // Exact comparison, with no tolerance. NaN is not equal to itself, so a tensor holding NaN
        // is reported as different even when the copies match. Empty tensors count as equal, so
        // the maximum below is not taken over nothing.
        if (!kivo::truthy(torch.attr("all")(torch.attr("eq")(first, other)))) {
            nb::object difference = torch.attr("max")(torch.attr("abs")(first - other)).attr("item")();
            // Stops at the first rank that differs, so later ranks with a larger difference are
            // not reported. Each process compares the same gathered list and returns the same
            // tuple.
            return nb::make_tuple(false, index, difference);
        }
    }
    return nb::make_tuple(true, 0, 0.0);
}

void agree_on_layout(nb::handle tensor, nb::handle prefix) {
    nb::list layout;
    layout.append(layout_text(tensor));
    agree_on_layouts(layout, prefix);
}

nb::object check_tensor_same_over_processes(nb::handle tensor) {
    // Has to come first: the gather sizes its buffers from the local tensor and needs equal
    // layouts on all ranks.
    agree_on_layout(tensor, nb::str("Check:"));
    return compare_over_processes(tensor);
}

// `agreed`: the layouts were compared already, for a whole list of tensors.
void check_same_or_raise(nb::handle tensor, nb::handle prefix, bool agreed = false) {
    if (tensor.is_none()) return;  // before any exchange: every process must agree on None
    NoGrad no_grad;
    // Callers that check a list pass `agreed` after one comparison for the whole list, which saves
    // an exchange per tensor.
    if (!agreed) agree_on_layout(tensor, prefix);
    nb::object verdict = compare_over_processes(tensor);
    if (kivo::truthy(verdict[0])) return;
    nb::object message = nb::str("Tensor differs over processes\n{} difference found in [0, {}] pair, and equals {}.")
                             .format(prefix, verdict[1], verdict[2]);
    raise_with(TensorProcessDifferenceException, message);
}

nb::object check_tensor_same_or_raise(nb::handle tensor, nb::handle prefix) {
    kivo::check_str_or_none(prefix, "prefix");
    check_same_or_raise(tensor, prefix);
    return nb::none();
}

nb::object compare_numpy_arrays(nb::handle array_1, nb::handle array_2, nb::handle eps) {
    // Converted at the start so that an `eps` that is not a number fails with a TypeError before
    // any array work.
    nb::object eps_value = nb::float_(as_double(eps));
    nb::handle np = numpy();
    // Both sides go to 32-bit floats, so arrays of different types can be compared and unsigned
    // integers do not wrap around in the subtraction.
    nb::object a1 = array_1.attr("astype")(np.attr("float32")), a2 = array_2.attr("astype")(np.attr("float32"));
    nb::object max_array_difference = np.attr("max")(np.attr("abs")(a1 - a2));
    nb::object max_1 = np.attr("max")(np.attr("abs")(a1)), max_2 = np.attr("max")(np.attr("abs")(a2));
    int second_larger = PyObject_RichCompareBool(max_2.ptr(), max_1.ptr(), Py_GT);
    if (second_larger < 0) kivo::raise_current();
    nb::object max_array_value = second_larger ? max_2 : max_1;
    // Arrays [1, 2] and [1, 4] differ by at most 2 and the larger maximum is 4, so the result is
    // about 0.5. For two arrays of zeros `eps` keeps the divisor above zero and the result is 0.
    return max_array_difference / (max_array_value + eps_value);
}

// Reference arrays are numbers only: an array file that would need unpickling is refused.
nb::object compare_numpy_with_file(nb::handle numpy_array, nb::handle numpy_array_path, nb::handle eps) {
    nb::object eps_value = nb::float_(as_double(eps));
    nb::object reference = numpy().attr("load")(numpy_array_path, "allow_pickle"_a = false);
    // The difference is relative, as compare_numpy_arrays computes it, so callers must compare it
    // with a fraction and not with an absolute distance.
    nb::object max_array_difference = compare_numpy_arrays(numpy_array, reference, eps_value);
    logging().attr("debug")(nb::str("Max tensor difference: {}").format(max_array_difference));
    return max_array_difference;
}

void define_tensor_checks(nb::module_ &m) {
    kivo::def(m, "check_tensor_same_over_processes", check_tensor_same_over_processes,
              "(tensor: torch.Tensor) -> Tuple[bool, int, float]",
              "Compare `tensor` across all processes with rank 0's copy: (True, 0, 0.0) when every copy is\n"
              "equal, else (False, the first rank that differs, the largest absolute difference to it).\n"
              "Collective; every process gets the same answer.");
    kivo::def(m, "check_tensor_same_or_raise", check_tensor_same_or_raise,
              "(tensor: Optional[torch.Tensor], prefix: Optional[str] = 'Check:') -> None",
              "Raise TensorProcessDifferenceException on every process when `tensor` differs across the\n"
              "processes; `prefix` names the tensor in the message. None returns at once.");
    kivo::def(m, "_compare_numpy_arrays", compare_numpy_arrays,
              "(array_1: 'numpy.ndarray', array_2: 'numpy.ndarray', eps: float = 1e-6) -> float",
              "The largest absolute difference of the two arrays (as 32-bit floats), relative to the larger\n"
              "of their largest absolute values plus `eps`.");
    kivo::def(m, "_compare_numpy_with_file", compare_numpy_with_file,
              "(numpy_array: 'numpy.ndarray', numpy_array_path: Union[str, 'os.PathLike'], eps: float = 1e-6) -> float",
              "The relative difference of `numpy_array` to the reference array in the \".npy\" file at\n"
              "`numpy_array_path` (numbers only; no pickled objects are read).");
}

// -- gathering distributed batches ---------------------------------------------------------------------

// Undoes the interleaving of a non-shuffling distributed sampler: row i * P + r of the result is
// row r * S + i of the gathered tensor.
nb::object restore_original_batch_ordering(nb::handle tensor, nb::handle n_processes) {
    NoGrad no_grad;
    // An explicit count allows reordering outside the run that gathered the batch. It has to be a
    // true integer: PyNumber_Index refuses 2.0.
    nb::object n = n_processes.is_none() ? nb::object(nb::int_(world_size())) : checked(PyNumber_Index(n_processes.ptr()));
    if (as_long(n) < 1) kivo::raise(PyExc_ValueError, "n_processes must be at least 1, got %S", n.ptr());
    nb::object full_bs = checked(PySequence_GetItem(tensor.attr("shape").ptr(), 0));
    // A batch that does not split evenly cannot have come from equal shares, and the index
    // arithmetic below would mix up rows; it raises an AssertionError without a message.
    if (as_long(checked(PyNumber_Remainder(full_bs.ptr(), n.ptr()))) != 0) {
        PyErr_SetNone(PyExc_AssertionError);
        kivo::raise_current();
    }
    long long full = as_long(full_bs), small = as_long(checked(PyNumber_FloorDivide(full_bs.ptr(), n.ptr())));
    nb::list result_indices;
    // With 2 processes and 6 gathered rows each share has 3 rows, and the indices come out as 0,
    // 3, 1, 4, 2, 5: the first row of each process, then the second of each, and so on. With zero
    // rows `small` is 0 and the loop does not run, so the inner step of 0 is not used.
    for (long long i = 0; i < small; ++i)
        for (long long row = i; row < full; row += small) result_indices.append(nb::int_(row));
    return checked(PyObject_GetItem(tensor.ptr(), result_indices.ptr()));
}

nb::object dist_batch_concat(nb::handle tensor, nb::handle restore_ordering) {
    NoGrad no_grad;
    // Returns the same object and not a copy, so a caller that changes the result in place changes
    // its own batch in a single-process run.
    if (!is_dist()) return nb::borrow(tensor);
    // The batches must have one shape on all ranks, since collect_all sizes its buffers from the
    // local one. Two processes with 8 rows each get 16 rows, rank 0's first.
    nb::object result = kivo::torch().attr("cat")(collect_all(tensor), "dim"_a = 0);
    if (kivo::truthy(restore_ordering)) result = restore_original_batch_ordering(result, nb::none());
    return result;
}

void define_batch_gathering(nb::module_ &m) {
    kivo::def(m, "dist_batch_concat", dist_batch_concat,
              "(tensor: torch.Tensor, restore_ordering: bool = False) -> torch.Tensor",
              "Concatenate the batch `tensor` of every process along dimension 0, in rank order, on every\n"
              "process; with `restore_ordering`, in the order one process would have read the samples.\n"
              "Outside a multi-process run `tensor` itself is returned.");
    kivo::def(m, "restore_original_batch_ordering", restore_original_batch_ordering,
              "(tensor: torch.Tensor, n_processes: Optional[int] = None) -> torch.Tensor",
              "Reorder a batch gathered from `n_processes` (default: the world size) non-shuffling\n"
              "distributed samplers into the order of the data set.");
}

// -- data iteration shared by processes ------------------------------------------------------------------

void broadcast_from_master(nb::handle tensor) { dist().attr("broadcast")(tensor, "src"_a = 0); }

nb::object zeros(nb::handle shape, const char *dtype, nb::handle device) {
    return kivo::torch().attr("zeros")(shape, "dtype"_a = kivo::torch().attr(dtype), "device"_a = device);
}

// Writes into the tensor that is about to be broadcast instead of making a new one, so the shape
// and dtype the receivers expect stay as they are.
void set_first(nb::handle tensor, nb::handle value) {
    if (PyObject_SetItem(tensor.ptr(), nb::int_(0).ptr(), value.ptr())) kivo::raise_current();
}

// The two generators of extract_data_from_queue. Local: this process's own loader, batches moved
// to the collective device. Shared: only the master reads its loader; each batch goes to every
// process by broadcasts from rank 0 (shapes first, so receivers can size their buffers).
// Their state is a list: the arguments, then what the first step sets up.
enum QueueState : Py_ssize_t { QUEUE, USE_TQDM, BAR, BATCHES, STEP, N_STEPS, MASTER };

kivo::LazyIterator *make_local_queue = nullptr, *make_shared_queue = nullptr;

// Builds the list that both step functions read and update. Three slots start as None and are
// filled by the first step, so creating the iterator neither touches the loader nor talks to other
// processes.
nb::object queue_state(nb::handle queue, nb::handle use_tqdm) {
    nb::list state;  // in the order of QueueState
    state.append(queue);
    state.append(use_tqdm);
    state.append(nb::none());  // the progress bar
    state.append(nb::none());  // the iterator over the batches
    state.append(nb::int_(0));
    state.append(nb::none());  // the number of steps, once known
    state.append(nb::none());  // whether this is the master, once asked
    return state;
}

bool progress_disabled(nb::handle state) { return !kivo::truthy(kivo::seq_item(state, USE_TQDM)); }

// Returns the number before the increase, so batches count from 0. In the shared case the stored
// value is also the number of batches delivered so far, which shared_queue_step compares with the
// announced total.
nb::object next_step_number(nb::handle state) {
    nb::object step = kivo::seq_item(state, STEP);
    kivo::seq_set_item(state, STEP, checked(PyNumber_Add(step.ptr(), nb::int_(1).ptr())));
    return step;
}

nb::object local_queue_step(nb::handle state) {
    nb::object batches = kivo::seq_item(state, BATCHES);
    // None marks the first step. The bar wraps the loader, and the iterator is taken from the bar,
    // so each batch drawn also advances the display.
    if (batches.is_none()) {
        nb::object bar = Module.attr("tqdm")(kivo::seq_item(state, QUEUE), "disable"_a = progress_disabled(state),
                                             "desc"_a = "batches", "unit"_a = "batch");
        kivo::seq_set_item(state, BAR, bar);
        batches = kivo::iterate(bar);
        kivo::seq_set_item(state, BATCHES, batches);
    }
    nb::object batch = kivo::next_item(batches);  // the bar closes itself at the end of its loader
    // An empty object ends the iteration, here and in shared_queue_step.
    if (!batch.is_valid()) return nb::object();
    nb::object images, labels;
    kivo::unpack_pair(batch, images, labels);
    // Asked for on each step, so batches follow the current CUDA device if it changes during the
    // iteration.
    nb::object device = get_dist_device();
    return nb::make_tuple(next_step_number(state), images.attr("to")(device), labels.attr("to")(device));
}

// The master fills the tensor it broadcasts next with `fill`. When that fails, it sends the tensor
// filled with -1 instead and raises its own error, and the others raise at once rather than wait
// for data that never comes.
template <typename Fill>
void broadcast_master_result(nb::handle tensor, bool master, const char *what, Fill &&fill) {
    if (master) {
        try {
            fill();
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_Exception)) {
                // The receivers are already waiting for a tensor of this shape, so the failure
                // travels in the tensor itself. Lengths and dimensions cannot be negative, which
                // leaves -1 free as the mark.
                tensor.attr("fill_")(-1);
                broadcast_from_master(tensor);
            }
            throw;
        }
    }
    broadcast_from_master(tensor);
    // The minimum covers tensors with several elements, such as the image shape, in one test. The
    // master skips the test, having raised its own error above if there was one.
    if (!master && as_long(tensor.attr("min")().attr("item")()) < 0)
        kivo::raise(DistributedRuntimeException.ptr(), "the master process failed %s", what);
}

void start_shared_queue(nb::handle state) {
    // Asked once and kept in the state, so every later step takes the same side of the broadcasts.
    bool master = is_master();
    kivo::seq_set_item(state, MASTER, nb::bool_(master));
    nb::object queue = kivo::seq_item(state, QUEUE);
    // One int32 on every rank: the receivers need the number of steps to know when to stop,
    // because they have no loader to run out.
    nb::object queue_len = zeros(nb::int_(1), "int32", get_dist_device());
    broadcast_master_result(queue_len, master, "to read the length of its data loader",
                            [&] { set_first(queue_len, nb::int_(kivo::length(queue))); });
    nb::object n_steps = queue_len.attr("item")();
    // The bar and the loader's iterator exist on the master alone; on the other ranks these slots
    // stay None.
    if (master) {
        kivo::seq_set_item(state, BAR, Module.attr("tqdm")("total"_a = n_steps, "disable"_a = progress_disabled(state),
                                                                "desc"_a = "batches", "unit"_a = "batch"));
        kivo::seq_set_item(state, BATCHES, kivo::iterate(queue));
    }
    // Stored last because shared_queue_step takes a filled slot as the sign that the start is
    // complete.
    kivo::seq_set_item(state, N_STEPS, n_steps);
}

// The master's batch as the receivers rebuild it: float32 images of four dimensions and int64
// labels of one, dense, on the collective device.
void read_master_batch(nb::handle state, nb::object &images, nb::object &labels, nb::handle device) {
    nb::object batch = kivo::next_item(kivo::seq_item(state, BATCHES));
    // The receivers expect exactly the announced number of batches, so an early end is an error
    // and not a normal stop. It is raised inside broadcast_master_result, which passes it to them
    // as -1.
    if (!batch.is_valid())
        kivo::raise(PyExc_RuntimeError, "the data loader ended after %S of the %S batches its length announced",
                    kivo::seq_item(state, STEP).ptr(), kivo::seq_item(state, N_STEPS).ptr());
    kivo::unpack_pair(batch, images, labels);
    long long image_dims = as_long(images.attr("dim")()), label_dims = as_long(labels.attr("dim")());
    // The receivers allocate their shape buffers for four dimensions and one before they know
    // anything about the batch, so any other layout has to be refused before it is sent.
    if (image_dims != 4 || label_dims != 1)
        kivo::raise(PyExc_ValueError,
                    "master-fed batches must be (images of 4 dimensions, labels of 1), not of %lld and %lld", image_dims,
                    label_dims);
    nb::handle torch = kivo::torch();
    // The conversions match the dtypes of the receivers' buffers, since a broadcast carries no
    // type with it. contiguous() gives the dense layout that a buffer made by torch.zeros has.
    images = images.attr("to")("device"_a = device, "dtype"_a = torch.attr("float32")).attr("contiguous")();
    labels = labels.attr("to")("device"_a = device, "dtype"_a = torch.attr("int64")).attr("contiguous")();
}

nb::object shape_tensor(nb::handle tensor, nb::handle device) {
    nb::handle torch = kivo::torch();
    // Uses int32 like the buffers the other ranks wait with; images of shape (8, 3, 32, 32) give
    // four values and their labels one.
    return torch.attr("tensor")(tensor.attr("size")(), "dtype"_a = torch.attr("int32"), "device"_a = device);
}

nb::object shared_queue_step(nb::handle state) {
    // The first call does the set-up broadcast, so all processes have to ask for their first batch
    // together, not just create the iterator together.
    if (kivo::seq_item(state, N_STEPS).is_none()) start_shared_queue(state);
    int more = PyObject_RichCompareBool(kivo::seq_item(state, STEP).ptr(), kivo::seq_item(state, N_STEPS).ptr(), Py_LT);
    if (more < 0) kivo::raise_current();
    bool master = kivo::truthy(kivo::seq_item(state, MASTER));
    // Every rank holds the same step and total, so all stop after the same batch. A loader that
    // could give more than its announced length is not read further.
    if (!more) {
        if (master) kivo::seq_item(state, BAR).attr("close")();
        return nb::object();
    }
    nb::object device = get_dist_device();
    nb::object images, labels;
    // Each step makes four broadcasts in a fixed order: image shape, label shape, images, labels.
    // Every rank has to follow that order, as collectives are matched by sequence.
    nb::object image_shape = zeros(nb::int_(4), "int32", device), label_shape = zeros(nb::int_(1), "int32", device);
    broadcast_master_result(image_shape, master, "to read its batch", [&] {
        // Reading happens inside the fill step of the first broadcast, so an error in the loader
        // or a wrong batch layout reaches the receivers before they wait for further data.
        read_master_batch(state, images, labels, device);
        image_shape.attr("copy_")(shape_tensor(images, device));
        label_shape = shape_tensor(labels, device);
    });
    // Needs no failure mark: the master computed this shape together with the image shape, and a
    // failure there was already reported by the broadcast above.
    broadcast_from_master(label_shape);
    if (!master) {
        // The receivers build buffers of the announced size to be overwritten; the master goes on
        // with the converted tensors it read.
        images = zeros(checked(PySequence_Tuple(image_shape.attr("tolist")().ptr())), "float32", device);
        labels = zeros(checked(PySequence_Tuple(label_shape.attr("tolist")().ptr())), "int64", device);
    }
    broadcast_from_master(images);
    broadcast_from_master(labels);
    if (master) kivo::seq_item(state, BAR).attr("update")();
    return nb::make_tuple(next_step_number(state), images, labels);
}

nb::object extract_local(nb::handle queue, nb::handle use_tqdm) { return (*make_local_queue)(queue_state(queue, use_tqdm)); }

nb::object extract_shared(nb::handle queue, nb::handle use_tqdm) {
    return (*make_shared_queue)(queue_state(queue, use_tqdm));
}

nb::object extract_data_from_queue(nb::handle queue, nb::handle data_parallel, nb::handle use_tqdm) {
    // The shared path broadcasts, so it needs a process group, and `data_parallel` asks for each
    // process to read its own loader. With no group the local path is taken whatever the flag
    // says.
    if (initialized() && !kivo::truthy(data_parallel)) return extract_shared(queue, use_tqdm);
    return extract_local(queue, use_tqdm);
}

// The master builds the object; every process learns its length.
nb::object shared_initializer_call(nb::handle init_fn, nb::handle args, nb::handle kwargs) {
    nb::object loader = nb::none();
    // Stays at one int32 on each rank; the master writes the length into it, and the others
    // receive it.
    nb::object size_t_ = zeros(nb::int_(1), "int32", get_dist_device());
    broadcast_master_result(size_t_, is_master(), "to build its data loader", [&] {
        // `init_fn` runs on the master alone. An error in it, or an object without a length, makes
        // the master raise it while the others get DistributedRuntimeException.
        loader = checked(PyObject_Call(init_fn.ptr(), args.ptr(), kwargs.ptr()));
        NoGrad no_grad;
        set_first(size_t_, nb::int_(kivo::length(loader)));
    });
    // For a loader of 100 batches the master gets (loader, 100) and the other processes (None,
    // 100).
    return nb::make_tuple(loader, size_t_.attr("item")());
}

nb::object shared_initializer(nb::handle init_fn) {
    return wrap(init_fn, *make_shared_initializer_wrapper, "shared_initializer");
}

void define_data_iteration(nb::module_ &m) {
    // The step functions run once per item asked for. extract_local and extract_shared dereference
    // these iterators, so they are created before the functions that use them are registered.
    make_local_queue = new kivo::LazyIterator(m, "_extract_data_from_local_queue", local_queue_step);
    make_shared_queue = new kivo::LazyIterator(m, "_extract_data_from_shared_queue", shared_queue_step);
    kivo::def(m, "_extract_data_from_local_queue", extract_local,
              "(queue: Iterable, use_tqdm: bool = True) -> Iterator[Tuple[int, torch.Tensor, torch.Tensor]]",
              "Iterate this process's own `queue` of (images, labels) batches: (step, images, labels) with\n"
              "both moved to the collective device.");
    kivo::def(m, "_extract_data_from_shared_queue", extract_shared,
              "(queue: Iterable, use_tqdm: bool = True) -> Iterator[Tuple[int, torch.Tensor, torch.Tensor]]",
              "Iterate the master's `queue`, sending every batch to all processes (float32 images of four\n"
              "dimensions, int64 labels of one); the other processes never touch their `queue`.\n"
              "Every process must consume it in step.");
    kivo::def(m, "extract_data_from_queue", extract_data_from_queue,
              "(queue: Iterable, data_parallel: bool, use_tqdm: bool = True) -> "
              "Iterator[Tuple[int, torch.Tensor, torch.Tensor]]",
              "Numbered batches (step, images, labels) on the collective device: from every process's own\n"
              "`queue` when `data_parallel` or without a process group, else from the master's alone.");

    nb::object impl = kivo::cpp_function(shared_initializer_call, "shared_initializer");
    make_shared_initializer_wrapper =
        new kivo::FunctionFactory(m, "deco", "(*args, **kwargs)", impl, 1, "shared_initializer.<locals>.deco");
    kivo::def(m, "shared_initializer", shared_initializer, "(init_fn: Callable[..., Any]) -> Callable[..., Tuple[Any, int]]",
              "Shares length of dataloader between distributed workers.");
}

// -- single- versus multi-process divergence checks ------------------------------------------------------

nb::handle os_path() { return kivo::import_cached("os.path"); }

nb::object reference_path(nb::handle exp_dir, nb::handle folder_name, const char *stem, nb::handle step_number,
                          const char *suffix) {
    nb::object folder = os_path().attr("join")(exp_dir, folder_name);
    // Accepts a folder that exists already, which is the normal case from the second step on and
    // when several processes arrive together.
    kivo::import_cached("os").attr("makedirs")(folder, "exist_ok"_a = true);
    // Turns the step into text as an f-string would; with the stem "array-" and step 10 the file
    // is "array-10.npy". Both runs have to use the same step numbers to find each other's files.
    nb::object step = checked(PyObject_Format(step_number.ptr(), nb::str("").ptr()));
    return os_path().attr("join")(folder, nb::str("{}{}{}").format(stem, step, suffix));
}

// A difference passes only when it is at most the allowed one, so NaN fails.
nb::object multigpu_batch_tensor_check(nb::handle tensor, nb::handle exp_dir, nb::handle step_number,
                                       nb::handle expected_difference, nb::handle subfolder_name) {
    // Converted before the gather, so a value that is not a number fails before this process
    // enters an exchange.
    nb::object expected = nb::float_(as_double(expected_difference));
    bool distributed = is_dist();
    // The reference was stored by one process reading the samples in order, so the gathered batch
    // has to be put back into that order before it is compared row by row.
    nb::object batch = distributed ? dist_batch_concat(tensor, nb::bool_(true)) : nb::borrow(tensor);
    nb::object folder_name =
        subfolder_name.is_none() ? nb::object(nb::str("saved_single_gpu_batch_tensors")) : nb::borrow(subfolder_name);
    nb::object numpy_array_path = reference_path(exp_dir, folder_name, "array-", step_number, ".npy");
    nb::object numpy_array = batch.attr("detach")().attr("cpu")().attr("numpy")();
    // The single-process run has to come first with the same `exp_dir`: it writes the file that
    // the multi-process run reads. A group of one process also takes this branch.
    if (!distributed) {
        numpy().attr("save")(numpy_array_path, numpy_array, "allow_pickle"_a = false);
        return nb::none();
    }
    // Every process loads the reference and compares the same gathered batch, so all need access
    // to `exp_dir` and all reach the same verdict.
    nb::object max_tensor_difference = compare_numpy_with_file(numpy_array, numpy_array_path, nb::float_(1e-6));
    if (!less_equal(max_tensor_difference, expected))
        raise_with(TensorDivergenceException,
                   nb::str("Multi-GPU setup went too far from single-GPU setup\nThe maximal absolute distance reached "
                           "{}%, expected distance should not be greater than {}.")
                       .format(max_tensor_difference, expected));
    return nb::none();
}

nb::object multigpu_model_check(nb::handle model_, nb::handle exp_dir, nb::handle step_number,
                                nb::handle expected_difference) {
    nb::object expected = nb::float_(as_double(expected_difference));
    nb::object model = nb::borrow(model_);
    // The wrapper's state dict puts "module." before each key. Unwrapping it gives the same keys
    // in the single- and multi-process runs, so the two states can be matched.
    if (kivo::is_instance(model, kivo::nn().attr("parallel").attr("DistributedDataParallel")))
        model = model.attr("module");
    nb::object checkpoint_path =
        reference_path(exp_dir, nb::str("saved_single_gpu_model_checkpoints"), "checkpoint-", step_number, ".pth");
    // Writes the reference that a later multi-process run with the same `exp_dir` and step is
    // compared with.
    if (!is_dist()) {
        kivo::torch().attr("save")(model.attr("state_dict")(), checkpoint_path);
        return nb::none();
    }
    nb::object max_model_difference =
        Module.attr("compare_model_with_checkpoint")(model, "checkpoint_path"_a = checkpoint_path, "eps"_a = 1e-6);
    if (!less_equal(max_model_difference, expected))
        raise_with(ModelDivergenceException,
                   nb::str("Multi-GPU setup went too far from single-GPU setup\nThe maximal absolute distance reached "
                           "{}%, expected distance not greater than {}%.")
                       .format(max_model_difference * nb::int_(100), expected * nb::float_(100.0)));
    return nb::none();
}

void define_divergence_checks(nb::module_ &m) {
    kivo::def(m, "multigpu_batch_tensor_check", multigpu_batch_tensor_check,
              "(tensor: torch.Tensor, exp_dir: Union[str, 'os.PathLike'], step_number: int, "
              "expected_difference: float = 0.1, subfolder_name: Optional[Union[str, 'os.PathLike']] = None) -> None",
              "Single-process run: store the batch `tensor` of the step as a reference array under\n"
              "`exp_dir`. Multi-process run: gather the batch in data-set order and raise\n"
              "TensorDivergenceException on every process unless its relative difference to the\n"
              "reference is at most `expected_difference`. Collective in a multi-process run.");
    // The inner function does the work for both kinds of run, and the wrapper set below keeps the
    // other ranks out of it. An error here is therefore raised on the master alone.
    nb::object inner = kivo::make_function(
        m, "multigpu_model_check",
        "(model: torch.nn.Module, exp_dir: Union[str, 'os.PathLike'], step_number: int, "
        "expected_difference: float = 0.1) -> None",
        kivo::cpp_function(multigpu_model_check, "multigpu_model_check"), "multigpu_model_check",
        "On the master. Single-process run: store the model state of the step as a reference checkpoint\n"
        "under `exp_dir`. Multi-process run: raise ModelDivergenceException unless the model's relative\n"
        "difference to the reference is at most `expected_difference`.");
    m.attr("multigpu_model_check") = master_only(inner);
}

// -- distributed checkpoints ------------------------------------------------------------------------------

nb::handle os() { return kivo::import_cached("os"); }

// Sends `text` (valid on the master) from rank 0 to every process: its length first, -1 when the
// master has nothing to send, so the others fail with it instead of waiting.
void send_length(long long n, nb::handle device) {
    // One int64 with one element, the same form that broadcast_text receives first, so that a -1
    // sent from elsewhere pairs with the receivers' first broadcast.
    nb::object length = kivo::torch().attr("tensor")(nb::make_tuple(n), "dtype"_a = kivo::torch().attr("int64"),
                                                      "device"_a = device);
    broadcast_from_master(length);
}

nb::object broadcast_text(nb::handle text) {
    nb::handle torch = kivo::torch();
    nb::object device = get_dist_device();
    bool master = is_master();
    nb::object data, length = zeros(nb::int_(1), "int64", device);
    if (master) {
        // fsencode and fsdecode undo each other even for path bytes that are not valid text, so
        // the receivers get exactly the master's path. `text` is not read on the other ranks.
        data = os().attr("fsencode")(text);
        set_first(length, nb::int_(kivo::length(data)));
    }
    broadcast_from_master(length);
    long long n = as_long(length.attr("item")());
    // A negative length means that the master failed before it had a path. The receivers stop
    // here, since no second broadcast will follow.
    if (n < 0)
        kivo::raise(DistributedRuntimeException.ptr(), "the master process could not create the directory of the run");
    // The receivers size their buffer from the length just received: a path of 20 bytes needs 20
    // elements of type uint8 on both sides.
    nb::object buffer = master ? torch.attr("tensor")(list_of(data), "dtype"_a = torch.attr("uint8"), "device"_a = device)
                               : torch.attr("empty")(n, "dtype"_a = torch.attr("uint8"), "device"_a = device);
    broadcast_from_master(buffer);
    if (master) return nb::borrow(text);
    // The bytes are rebuilt from a list of integers from 0 to 255, after a copy to the CPU.
    nb::object received = kivo::builtins().attr("bytes")(buffer.attr("cpu")().attr("tolist")());
    return os().attr("fsdecode")(received);
}

// A directory only this user can enter, made by the master for one exchange and shared with
// every process by broadcast: the files in it have names others cannot predict or plant.
nb::object make_shared_private_dir(nb::handle prefix) {
    bool distributed = is_dist();
    nb::object dir = nb::none();
    // The others keep None and get the path below. They open files under that path themselves, so
    // the directory has to be reachable from every process of the run.
    if (is_master()) {
        try {
            dir = kivo::import_cached("tempfile").attr("mkdtemp")("prefix"_a = prefix);
        } catch (nb::python_error &e) {
            // The others are already waiting in broadcast_text for a length; sending -1 releases
            // them before the master raises its own error.
            if (distributed && e.matches(PyExc_Exception)) send_length(-1, get_dist_device());
            throw;
        }
    }
    // Without peers the local path is returned as it is and no group is needed.
    if (distributed) dir = broadcast_text(dir);
    return dir;
}

constexpr int exclusive_write = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
constexpr int read_no_follow = O_RDONLY | O_NOFOLLOW;

// os.fdopen of os.open(path, flags, 0o600): never through a symbolic link, and with
// exclusive_write never onto a file that is there already.
nb::object open_file(nb::handle path, int flags, const char *mode) {
    // 0600 gives read and write access to the owner alone, whatever broader mode a plain open
    // would have used.
    nb::object fd = os().attr("open")(path, flags, 0600);
    try {
        return os().attr("fdopen")(fd, mode);
    } catch (...) {
        // The descriptor belongs to this function until fdopen succeeds, and would leak if it were
        // not closed here. The close runs through run_unraisable so that the original error is the
        // one passed on.
        kivo::run_unraisable([&] { os().attr("close")(fd); }, "kivo open_file");
        throw;
    }
}

nb::object save_checkpoint(nb::handle model, nb::handle model_path) {
    bool master = is_master();
    // The same step runs on all ranks and does nothing away from the master. The others still take
    // part in the flag exchange of step_together, which is how they wait for the file and learn of
    // a failed save.
    auto save = [&] {
        if (master) Module.attr("save")(model, model_path);
    };
    if (!initialized()) save();
    else step_together("saving the checkpoint", save);
    return nb::none();
}

void remove_sync_files(nb::handle path, nb::handle dir) {
    // The file may be missing when the save failed before creating it. It has to go first, since
    // rmdir refuses a directory that is not empty; lexists also sees a dangling link.
    if (kivo::truthy(os_path().attr("lexists")(path))) os().attr("remove")(path);
    os().attr("rmdir")(dir);
}

// The master saves into a directory made for this call; every process loads from there; the
// master removes file and directory once all have loaded (also when a step failed).
nb::object synchronize_model_with_checkpoint(nb::handle model) {
    if (!initialized()) return nb::none();
    bool master = is_master();
    // Collective: all ranks have to arrive here, and each gets the same path.
    nb::object dir = make_shared_private_dir(nb::str("kivo_sync_"));
    nb::object path = os_path().attr("join")(dir, "checkpoint.pth");
    // Covers the ways out by exception from the steps below, so a failed save or load does not
    // leave the directory behind.
    kivo::ScopeGuard clean_up([&] {
        if (master) remove_sync_files(path, dir);
    });
    step_together("saving the checkpoint", [&] {
        if (!master) return;  // closed before the others open it, so they read a complete file
        // exclusive_write expects a fresh name, which holds because the directory was made for
        // this call.
        nb::object file = open_file(path, exclusive_write, "wb");
        kivo::with_context(file, [&] { return Module.attr("save")(model, file); });
    });
    // Every process has read the file before the master removes it.
    step_together("loading the checkpoint", [&] {
        nb::object file = open_file(path, read_no_follow, "rb");
        kivo::with_context(file, [&] {
            // The master loads its own file as well, so every process ends with a state that went
            // through the same file.
            load_model(model, file, nb::bool_(true), nb::bool_(true));
            return 0;
        });
    });
    // On the normal path the removal is called directly instead of from the guard, so that an
    // error in it is raised to the caller like any other.
    clean_up.dismiss();
    if (master) remove_sync_files(path, dir);
    return nb::none();
}

void define_checkpoints(nb::module_ &m) {
    kivo::def(m, "save_checkpoint", save_checkpoint,
              "(model: torch.nn.Module, model_path: Union[str, 'os.PathLike']) -> None",
              "Save the state of `model` to `model_path` on the master, then wait until it is written.");
    kivo::def(m, "synchronize_model_with_checkpoint", synchronize_model_with_checkpoint,
              "(model: torch.nn.Module) -> None",
              "Give every process the master's model state through a checkpoint in a private directory\n"
              "made for the call, removed again at its end. Without a process group nothing happens.");
}

// -- result exchange through files -------------------------------------------------------------------------

nb::handle ResultHandler, remove_dir_fn;

// When the master's handler goes (at the latest when the interpreter exits), results nobody
// collected go with the run's directory: only files named as this run's results, never through a
// link (unlinking removes the link itself).
nb::object remove_run_dir(nb::handle dir, nb::handle prefix) {
    try {
        // The name test matches what result_file_name builds, so for the prefix
        // "kivo_result_pid42" the file "kivo_result_pid42_rank1.pickle" goes. Any other file stays
        // and makes the rmdir below fail, which leaves the directory in place.
        nb::object head = prefix + nb::str("_rank");
        for (nb::handle name : list_of(os().attr("listdir")(dir)))
            if (kivo::truthy(name.attr("startswith")(head)) && kivo::truthy(name.attr("endswith")(".pickle")))
                os().attr("remove")(os_path().attr("join")(dir, name));
        os().attr("rmdir")(dir);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;  // gone already, or holds something else
    }
    return nb::none();
}

// The one place that builds these names; the writer, the collector and the clean-up depend on the
// same pattern.
nb::object result_file_name(nb::handle prefix, long long rank) {
    return nb::str("{}_rank{}.pickle").format(prefix, rank);
}

nb::object handler_init(nb::handle self) {
    nb::setattr(self, "_master_pid", nb::none());
    // Rank and world size are taken once at construction and decide which file this process writes
    // and which files the master expects. A handler made before the process group is created would
    // keep rank 0 and size 1.
    long long rank = is_dist() ? as_long(dist().attr("get_rank")()) : 0;
    nb::setattr(self, "_process_rank", nb::int_(rank));
    // Has to run before the prefix is built: the master's pid goes into the file names, and every
    // process must use the same one. It broadcasts, as does the directory step below, so all ranks
    // construct their handlers together.
    self.attr("_set_master_pid")();
    nb::object prefix = nb::str("kivo_result_pid{}").format(self.attr("_master_pid"));
    nb::setattr(self, "_tmp_file_prefix", prefix);
    nb::object dir = make_shared_private_dir(prefix + nb::str("_"));
    // Each rank has its own file in the common directory, such as "kivo_result_pid42_rank1.pickle"
    // for rank 1 when the master's pid is 42.
    nb::setattr(self, "_tmp_file_path",
                kivo::import_cached("pathlib").attr("Path")(dir).attr("joinpath")(result_file_name(prefix, rank)));
    nb::setattr(self, "_merged_results", nb::none());
    nb::setattr(self, "_world_size", nb::int_(world_size()));
    // The finalizer gets the directory and the prefix, not the handler: a reference to the handler
    // in its arguments would keep the handler alive. It is set on the master alone, so another
    // rank that finishes early does not remove the files.
    if (is_master()) kivo::import_cached("weakref").attr("finalize")(self, remove_dir_fn, dir, prefix);
    return nb::none();
}

nb::object handler_set_master_pid(nb::handle self) {
    // The 0 on the other ranks is a placeholder that the broadcast overwrites. In a single-process
    // run this process is the master and its own pid stands.
    nb::object pid = is_master() ? os().attr("getpid")() : nb::int_(0);
    if (is_dist()) {
        nb::handle torch = kivo::torch();
        nb::object tensor = torch.attr("tensor")("data"_a = pid, "dtype"_a = torch.attr("int")).attr("to")(get_dist_device());
        broadcast_from_master(tensor);
        pid = tensor.attr("item")();
    }
    nb::setattr(self, "_master_pid", pid);
    return nb::none();
}

// The file is created here and nowhere else: a name that exists already is refused rather than
// written through, and a write that fails takes its partial file away again.
nb::object handler_write_result(nb::handle self, nb::handle result) {
    nb::object path = os().attr("fspath")(self.attr("_tmp_file_path"));
    nb::handle pickle = kivo::import_cached("pickle");
    // Pickled before the file is opened, so a result that cannot be pickled leaves no file behind.
    nb::object data = pickle.attr("dumps")(result, pickle.attr("HIGHEST_PROTOCOL"));
    nb::object file;
    try {
        file = open_file(path, exclusive_write, "wb");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_FileExistsError)) throw;
        // An existing file means that collect_results has not yet taken the previous result. The
        // error says so in place of the bare system message.
        kivo::raise(PyExc_FileExistsError, "the result of rank %S is written already and not collected yet: %S",
                    self.attr("_process_rank").ptr(), path.ptr());
    }
    // Set after the file was created by this call, so the refusal above does not delete the
    // earlier result. A partial file left behind would count as written and break the next
    // collection.
    kivo::ScopeGuard remove_partial([&] { os().attr("remove")(path); });
    kivo::with_context(file, [&] { return file.attr("write")(data); });
    remove_partial.dismiss();
    return nb::none();
}

nb::object load_pickle_file(nb::handle path) {
    nb::object file = open_file(path, read_no_follow, "rb");
    return kivo::with_context(file, [&] { return kivo::import_cached("pickle").attr("load")(file); });
}

// Exactly one result per rank of the run, read and merged in rank order.
nb::object handler_collect_results(nb::handle self) {
    nb::object dir = os_path().attr("dirname")(os().attr("fspath")(self.attr("_tmp_file_path")));
    nb::object prefix = self.attr("_tmp_file_prefix");
    if (!PyUnicode_Check(prefix.ptr()))
        kivo::raise(PyExc_TypeError, "_tmp_file_prefix must be str, not %.200s", Py_TYPE(prefix.ptr())->tp_name);
    // Uses the size recorded by the constructor, which matches the ranks in the file names even if
    // the group has been destroyed since.
    long long n = as_long(self.attr("_world_size"));

    nb::list expected;
    nb::object expected_set = checked(PySet_New(nullptr));
    for (long long r = 0; r < n; ++r) {
        nb::object name = result_file_name(prefix, r);
        expected.append(name);
        if (PySet_Add(expected_set.ptr(), name.ptr())) kivo::raise_current();
    }
    // Other files in the directory are ignored; those with this run's prefix must be among the
    // expected names. With a size of 2, "_rank0" and "_rank1" are expected and "_rank2" is listed
    // as surplus.
    nb::object pattern_head = prefix + nb::str("_");
    nb::list surplus, missing;
    nb::object present = kivo::builtins().attr("set")(os().attr("listdir")(dir));
    // Sorted so that the error lists surplus names in a fixed order, which a set does not give.
    for (nb::handle name : kivo::builtins().attr("sorted")(present)) {
        if (!kivo::truthy(name.attr("startswith")(pattern_head))) continue;
        int known = PySet_Contains(expected_set.ptr(), name.ptr());
        if (known < 0) kivo::raise_current();
        if (!known) surplus.append(name);
    }
    long long rank = 0;
    for (nb::handle name : expected) {
        int found = PySet_Contains(present.ptr(), name.ptr());
        if (found < 0) kivo::raise_current();
        if (!found) missing.append(nb::int_(rank));
        ++rank;
    }
    // Both checks come before the first read. No waiting happens here: the caller has to make
    // sure, for example with a barrier, that every rank has written its result.
    if (nb::len(surplus))
        kivo::raise(DistributedRuntimeException.ptr(), "result files that belong to no rank of the run (0 to %lld): %S",
                    n - 1, surplus.ptr());
    if (nb::len(missing))
        kivo::raise(DistributedRuntimeException.ptr(),
                    "no result from ranks %S: every process must write its result before the master collects", missing.ptr());

    // All files are read before anything is merged or deleted, so a file that cannot be loaded
    // leaves the others in place for another attempt.
    nb::list results;
    for (nb::handle name : expected) results.append(load_pickle_file(os_path().attr("join")(dir, name)));
    nb::object merged;
    for (nb::handle result : results) {
        if (!merged.is_valid()) {
            // The first result becomes the target and is extended in place. It was freshly
            // unpickled, so no object held by the caller is changed.
            merged = nb::borrow(result);
            continue;
        }
        // Rank 0's ([1], [2]) and rank 1's ([3], [4]) merge into ([1, 3], [2, 4]). Each position
        // has to hold something with an extend method, such as a list.
        for (nb::handle pair : list_of(kivo::builtins().attr("zip")(merged, result))) {
            nb::object into, part;
            kivo::unpack_pair(pair, into, part);
            into.attr("extend")(part);
        }
    }
    nb::setattr(self, "_merged_results", merged.is_valid() ? merged : nb::none());
    // Deleted after the merged result is stored. Removing the files also lets every process write
    // its next result, since write_result refuses an existing name.
    for (nb::handle name : expected) os().attr("remove")(os_path().attr("join")(dir, name));
    return nb::none();
}

void define_results(nb::module_ &m) {
    // Made before the class so that a handler constructed later finds it; kept for the life of the
    // process because finalizers may run as late as interpreter exit.
    remove_dir_fn = kivo::keep(kivo::cpp_function(remove_run_dir, "remove_run_dir"));
    // Built as a free-standing function first because it has to be wrapped with master_only before
    // it goes into the class. On the other ranks the method therefore returns None at once.
    nb::object collect = kivo::make_function(
        m, "collect_results", "() -> None", kivo::cpp_function(handler_collect_results, "collect_results"),
        "ResultHandler.collect_results",
        "On the master: read the result of every rank of the run in rank order, merge them (each\n"
        "later result's lists extend the first one's, position by position) into `merged_results` and\n"
        "delete the files. A missing result, or a result file of no rank of the run, raises\n"
        "DistributedRuntimeException before anything is read.",
        "self");
    ResultHandler =
        kivo::PyClass(m, "ResultHandler")
            .doc("Class which collects results and synchronizes them through the file system.")
            .method("__init__", handler_init, "() -> None")
            .method("write_result", handler_write_result, "(result: Any) -> None",
                    "Write `result` (pickled) to this process's file of the run; refused while an earlier\n"
                    "result of this process is not collected yet.")
            .attr("collect_results", master_only(collect))
            .property("merged_results", [](nb::handle self) { return self.attr("_merged_results"); },
                      "The merged result of the last collect_results on the master; None elsewhere.")
            .method("_set_master_pid", handler_set_master_pid, "() -> None",
                    "Share the master's process id with every process (collective in a multi-process run).")
            .finish()
            .release();
}

// -- cross-process state checks ------------------------------------------------------------------------------

// The state entries are read without creating any: optimizers keep theirs in a defaultdict. A
// parameter without state counts in the layouts, so processes that differ there are told too.
void check_optimizer_states(nb::handle optimizer) {
    nb::object state = optimizer.attr("state");
    nb::handle tensor_type = kivo::torch().attr("Tensor");
    nb::list tensors, layouts;
    for (nb::handle group : list_of(optimizer.attr("param_groups"))) {
        nb::object params = checked(PyObject_GetItem(group.ptr(), nb::str("params").ptr()));
        for (nb::handle p : list_of(params)) {
            // The membership test comes first because looking up a missing key in a defaultdict
            // would add an empty entry, and a check must not change the optimizer.
            int has_state = PySequence_Contains(state.ptr(), p.ptr());
            if (has_state < 0) kivo::raise_current();
            if (!has_state) {
                layouts.append(nb::str("no state"));
                continue;
            }
            nb::object entry = checked(PyObject_GetItem(state.ptr(), p.ptr()));
            for (nb::handle pair : list_of(entry.attr("items")())) {
                nb::object key, value;
                kivo::unpack_pair(pair, key, value);
                if (!kivo::is_instance(value, tensor_type)) continue;
                tensors.append(value);
                // The key is part of the text, for example "'step'=torch.float32()", so two states
                // with equal shapes under different names or in a different order are told apart
                // before any values are compared.
                layouts.append(nb::str("{}={}").format(nb::repr(key), layout_text(value)));
            }
        }
    }
    nb::object prefix = nb::str("Optimizer buffer");
    // Layouts can outnumber tensors, as parameters without state add one too. Once they agree, the
    // tensor lists pair up by position on all ranks.
    agree_on_layouts(layouts, prefix);
    for (nb::handle value : tensors) check_same_or_raise(value, prefix, true);
}

void check_all_same(nb::handle tensors, const char *name) {
    nb::object prefix = nb::str(name);
    // One comparison of the whole list, then one gather per tensor. Entries that are None agree on
    // every rank after this line, so skipping them below leaves the ranks in step.
    agree_on_layouts(layouts_of(tensors), prefix);
    for (nb::handle t : tensors) check_same_or_raise(t, prefix, true);
}

nb::object gradients_of(nb::handle model) {
    nb::list grads;
    // Missing gradients are kept as None, so entry i belongs to parameter i on each process.
    for (nb::handle p : list_of(model.attr("parameters")())) grads.append(p.attr("grad"));
    return grads;
}

nb::object check_distributed_states(nb::handle model, nb::handle optimizer, nb::handle check_model_buffers,
                                    nb::handle check_model_parameters, nb::handle check_model_gradients,
                                    nb::handle check_optimizer_states_) {
    bool optimizer_states = kivo::truthy(check_optimizer_states_);
    // Checked before any exchange, so a missing optimizer is reported without the processes having
    // started to compare.
    if (optimizer_states && optimizer.is_none())
        kivo::raise(PyExc_ValueError, "Optimizer should not be None when check_optimizer_states is True");
    // The checks run in a fixed order and each enabled one is collective, so all processes must
    // pass the same flags. The first difference raises, and later kinds are then not examined.
    if (kivo::truthy(check_model_buffers)) check_all_same(list_of(model.attr("buffers")()), "Buffer");
    if (kivo::truthy(check_model_parameters)) check_all_same(list_of(model.attr("parameters")()), "Parameter");
    if (kivo::truthy(check_model_gradients)) check_all_same(gradients_of(model), "Gradient");
    if (optimizer_states) check_optimizer_states(optimizer);
    return nb::none();
}

void define_state_checks(nb::module_ &m) {
    def_dist_only(m, "check_distributed_states", check_distributed_states,
                  "(model: torch.nn.Module, optimizer: Optional[torch.optim.Optimizer] = None, "
                  "check_model_buffers: bool = True, check_model_parameters: bool = True, "
                  "check_model_gradients: bool = True, check_optimizer_states: bool = False) -> None",
                  "Raise TensorProcessDifferenceException on every process at the first buffer, parameter,\n"
                  "gradient or optimizer state tensor that differs across the processes.");
}

}  // namespace

NB_MODULE(multirank, m) {
    // Set first because other functions look up helpers such as load, save and tqdm on this handle
    // when they are called.
    Module = kivo::keep(nb::borrow(m));
    // The import makes torch.distributed.constants available as an attribute, which the default
    // timeout in the start-up signatures reads; the two imports after it serve names used in
    // annotations in the same way.
    kivo::import_cached("torch.distributed.constants");
    kivo::import_cached("torch.nn");
    kivo::import_cached("torch.optim");
    m.attr("torch") = kivo::torch();  // for the annotations and the timeout default
    nb::handle common = kivo::import_cached("kivo.utils.common"), run = kivo::import_cached("kivo.utils.run");
    // Copied into this module under the same names, and called through `Module`, so replacing one
    // of these attributes changes what the functions here use.
    for (const char *name : {"compare_model_with_checkpoint", "is_floating_tensor", "load", "save"})
        m.attr(name) = common.attr(name);
    for (const char *name : {"prepare_cuda", "prepare_seed"}) m.attr(name) = run.attr(name);
    m.attr("tqdm") = kivo::import_cached("tqdm.auto").attr("tqdm");
    dist_sum_op = kivo::keep(dist().attr("ReduceOp").attr("SUM"));
    m.attr("dist_sum_op") = dist_sum_op;

    define_exceptions(m);
    // Has to stay ahead of the sections below it that register wrapped functions, since it creates
    // the factories behind master_only and dist_only.
    define_context(m);
    define_locators(m);
    define_exchange(m);
    define_barriers(m);
    define_exception_hook(m);
    define_startup(m);
    define_model_sync(m);
    define_tensor_checks(m);
    define_batch_gathering(m);
    define_data_iteration(m);
    define_divergence_checks(m);
    define_checkpoints(m);
    define_results(m);
    define_state_checks(m);
    define_save_load(m);
}
