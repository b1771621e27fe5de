// Multi-process training helpers: one process per GPU, started by an outside launcher that sets
// "WORLD_SIZE" and "LOCAL_RANK". The process group, the ranks, barriers, the exchange of tensors
// and the synchronisation of models, gradients and optimizer states.
//
// Every query reads torch.distributed anew; the module keeps no rank data of its own. Sections:
// support, process context, collective device and call-site locator, exception hook, start-up,
// tensor exchange, barriers, model synchronisation. Each section registers its names in its own
// define_* function, called in load order from NB_MODULE at the bottom.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"

#include <cstdint>

namespace {

// -- support ----------------------------------------------------------------------------------------

nb::handle Module;  // this module: names imported from other modules are looked up here at call time
nb::handle dist_sum_op;
nb::handle DistributedRuntimeException, NamedBarrierViolationException;
kivo::FunctionFactory *make_master_only_wrapper = nullptr, *make_dist_only_wrapper = nullptr;
kivo::FunctionFactory *make_exception_hook = nullptr;

nb::handle dist() { return kivo::import_cached("torch.distributed"); }
nb::handle environ() { return kivo::import_cached("os").attr("environ"); }
nb::handle logging() { return kivo::import_cached("logging"); }

nb::object checked(PyObject *result) {
    if (!result) kivo::raise_current();
    return nb::steal(result);
}

long long as_long(nb::handle value) {
    long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) kivo::raise_current();
    return v;
}

bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) kivo::raise_current();
    return r != 0;
}

nb::object list_of(nb::handle iterable) { return checked(PySequence_List(iterable.ptr())); }

// Raises `type` with the message as its only argument.
[[noreturn]] void raise_with(nb::handle type, nb::handle message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    kivo::raise_current();
}

// torch.no_grad() for the lifetime of the object, left again on every way out.
struct NoGrad : kivo::PyContext {
    NoGrad() : kivo::PyContext(kivo::torch().attr("no_grad")()) {}
};

// -- process context --------------------------------------------------------------------------------

bool initialized() { return kivo::truthy(dist().attr("is_initialized")()); }

long long world_size() { return initialized() ? as_long(dist().attr("get_world_size")()) : 1; }

bool is_dist() { return world_size() > 1; }

bool is_master() { return !initialized() || as_long(dist().attr("get_rank")()) == 0; }

// The variable is read on every call: a launcher owns it, and nothing here caches ranks.
nb::object get_local_rank() {
    if (!initialized()) return nb::int_(0);
    nb::object value = checked(PyObject_GetItem(environ().ptr(), nb::str("LOCAL_RANK").ptr()));
    return checked(PyNumber_Long(value.ptr()));
}

bool is_local_master() { return as_long(get_local_rank()) == 0; }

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
    nb::object wrapper = make({fn});
    kivo::import_cached("functools").attr("update_wrapper")(wrapper, fn);
    return wrapper;
}

nb::object master_only(nb::handle fn) { return wrap(fn, *make_master_only_wrapper, "master_only"); }
nb::object dist_only(nb::handle fn) { return wrap(fn, *make_dist_only_wrapper, "dist_only"); }

// A module function built wrapped with dist_only: the module attribute is the wrapper.
template <typename F>
void def_dist_only(nb::module_ &m, const char *name, F &&f, const char *sig, const char *doc) {
    nb::object inner = kivo::make_function(m, name, sig, kivo::cpp_function(std::forward<F>(f), name), name, doc);
    m.attr(name) = dist_only(inner);
}

nb::object torch_load(nb::handle args, nb::handle kwargs) {
    nb::object options = checked(PyDict_Copy(kwargs.ptr()));
    PyObject *asked = PyDict_GetItemWithError(options.ptr(), nb::str("weights_only").ptr());
    if (!asked && PyErr_Occurred()) kivo::raise_current();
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
    m.attr("torch_save") = master_only(kivo::torch().attr("save"));
    kivo::def(m, "torch_load", torch_load, "(*args: Any, **kwargs: Any) -> Any",
              "torch.load on every process, reading tensors and plain containers only (weights_only=True).");
}

void define_exceptions(nb::module_ &m) {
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
    kivo::PyClass(m, "TensorProcessDifferenceException", {DistributedRuntimeException})
        .doc("Exception which is raised when tensor differs across processes.")
        .finish();
    kivo::PyClass(m, "ModelDivergenceException", {DistributedRuntimeException})
        .doc("Exception which is raised when single-gpu and multi-gpu training produces different models.")
        .finish();
    kivo::PyClass(m, "TensorDivergenceException", {DistributedRuntimeException})
        .doc("Exception which is raised when single-gpu and multi-gpu training produces different tensors.")
        .finish();
}

// -- collective device and call-site locator ---------------------------------------------------------

// CUDA availability alone decides, whatever the backend: tensors of the module's own collectives
// live here, so gloo on a CPU-only host works.
nb::object get_dist_device() {
    nb::object cuda = kivo::torch().attr("cuda");
    nb::object device = kivo::torch().attr("device");
    if (kivo::truthy(cuda.attr("is_available")()))
        return device(nb::str("cuda:{}").format(cuda.attr("current_device")()));
    return device("cpu");
}

bool is_package_frame(nb::handle frame) {
    // The package's functions with Python signatures run in generated code named "<kivo NAME>".
    nb::object filename = frame.attr("f_code").attr("co_filename");
    if (!PyUnicode_Check(filename.ptr())) return false;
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
    nb::list frames;
    for (nb::handle record : records) {
        nb::object frame = checked(PySequence_GetItem(record.ptr(), 0));
        if (!is_package_frame(frame)) frames.append(frame);
    }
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
    if (n == 1) {
        collected.append(data);
        return collected;
    }
    nb::object empty_like = kivo::torch().attr("empty_like");
    for (long long i = 0; i < n; ++i) collected.append(empty_like(data));
    dist().attr("all_gather")(collected, data);
    return collected;
}

nb::object average_tensor(nb::handle tensor, nb::handle divider) {
    NoGrad no_grad;
    long long n = world_size();
    if (n != 1) dist().attr("all_reduce")(tensor, "op"_a = dist_sum_op);
    nb::object averaging_divider = checked(PyNumber_Multiply(nb::int_(n).ptr(), divider.ptr()));
    if (!equal(averaging_divider, nb::int_(1)))
        tensor.attr("div_")(checked(PyNumber_Float(averaging_divider.ptr())));
    return nb::none();
}

void sync_tensor_body(nb::handle tensor, bool reduce) {
    if (reduce && kivo::truthy(Module.attr("is_floating_tensor")(tensor))) {
        average_tensor(tensor, nb::int_(1));
        return;
    }
    NoGrad no_grad;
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
    nb::object digest = kivo::import_cached("hashlib").attr("sha1")(data).attr("digest")();
    char *bytes;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(digest.ptr(), &bytes, &size)) kivo::raise_current();
    uint64_t tail = 0;
    for (Py_ssize_t i = size - 8; i < size; ++i) tail = (tail << 8) | (unsigned char)bytes[i];
    return (long long)(tail ^ (uint64_t(1) << 63));  // tail - 2**63: an offset, not a reinterpretation
}

void named_barrier_body(nb::handle name) {
    kivo::check_str_or_none(name, "name");
    long long value = int64_hash(name);
    nb::object tensor = kivo::torch().attr("as_tensor")(value, "dtype"_a = kivo::torch().attr("int64"),
                                                         "device"_a = get_dist_device());
    nb::object gathered = collect_all(tensor);
    nb::object first;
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
    nb::object stack = unique_stack_locator();
    nb::object barrier_name = stack;
    if (!name.is_none()) {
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

// -- exception hook -----------------------------------------------------------------------------------

void log_error(nb::handle message) { logging().attr("error")(message); }

nb::object handle_exception(nb::handle ranks, nb::handle pids, nb::handle exc_type, nb::handle exc_value,
                            nb::handle exc_traceback) {
    if (PyType_Check(exc_type.ptr()) &&
        PyType_IsSubtype((PyTypeObject *)exc_type.ptr(), (PyTypeObject *)PyExc_KeyboardInterrupt))
        kivo::import_cached("sys").attr("__excepthook__")(exc_type, exc_value, exc_traceback);

    nb::object location = nb::str("");
    if (is_dist()) {
        const char *worker_type = is_master() ? "global master" : is_local_master() ? "local node master" : "slave";
        location = nb::str(" on {} (global_rank={}, local_rank={})")
                       .format(worker_type, dist().attr("get_rank")(), get_local_rank());
    }
    logging().attr("error")(nb::str("Uncaught exception") + location,
                            "exc_info"_a = nb::make_tuple(exc_type, exc_value, exc_traceback));

    nb::object other_ranks = list_of(ranks), other_pids = list_of(pids);
    size_t n = nb::len(other_pids);
    if (n == 0) return nb::none();
    log_error(nb::str("Sending SIGKILL to other distributed processes"));
    if (n == 1) log_error(nb::str("Terminating rank {} with pid {}").format(other_ranks[0], other_pids[0]));
    else log_error(nb::str("Terminating ranks {} with pids {}").format(other_ranks, other_pids));

    nb::object kill = kivo::import_cached("os").attr("kill");
    nb::object sigkill = kivo::import_cached("signal").attr("SIGKILL");
    bool permission_error_happened = false;
    for (size_t i = 0; i < n && i < nb::len(other_ranks); ++i) {
        nb::object pid = other_pids[i], rank = other_ranks[i];
        try {
            kill(pid, sigkill);
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_ProcessLookupError)) continue;  // already gone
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
    if (is_dist()) {
        long long host = int64_hash(kivo::import_cached("socket").attr("gethostname")());
        nb::list mine;
        mine.append(nb::int_(host));
        mine.append(own_pid);
        nb::object tensor = kivo::torch().attr("tensor")(mine, "dtype"_a = kivo::torch().attr("int64"),
                                                         "device"_a = get_dist_device());
        long long rank = 0;
        for (nb::handle reported : collect_all(tensor)) {
            nb::object host_and_pid = reported.attr("tolist")();
            nb::object pid = host_and_pid[1];
            if (rank != own_rank && as_long(host_and_pid[0]) == host && !equal(pid, own_pid)) {
                other_ranks.append(nb::int_(rank));
                other_pids.append(pid);
            }
            ++rank;
        }
    }
    nb::setattr(kivo::import_cached("sys"), "excepthook", (*make_exception_hook)({other_ranks, other_pids}));
    return nb::none();
}

void define_exception_hook(nb::module_ &m) {
    nb::object impl = kivo::cpp_function(handle_exception, "handle_exception");
    make_exception_hook = new kivo::FunctionFactory(m, "handle_exception", "(exc_type, exc_value, exc_traceback)",
                                                    impl, 2, "_init_exception_handling.<locals>.handle_exception");
    kivo::def(m, "_init_exception_handling", init_exception_handling, "() -> None",
              "Install the hook that logs an uncaught exception with this process's place in the group and\n"
              "sends SIGKILL to the other processes of the group on this host. Collective in a\n"
              "multi-process run.");
}

// -- start-up -----------------------------------------------------------------------------------------

const char *const init_error_prefix = "Unable to initialize process group because";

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
    nb::object backend_check_functions[] = {d.attr("is_nccl_available"), d.attr("is_gloo_available"),
                                            d.attr("is_mpi_available")};
    int index = -1;
    for (int i = 0; i < 3 && !backend.is_none(); ++i)
        if (PyUnicode_CompareWithASCIIString(backend.ptr(), supported_backends[i]) == 0) index = i;
    if (index < 0) kivo::raise(DistributedRuntimeException.ptr(), "Unknown distributed backend: %S", backend.ptr());

    if (world_size_asks_for_group()) {
        if (!kivo::truthy(d.attr("is_available")()))
            kivo::raise(DistributedRuntimeException.ptr(), "%s torch.distributed is not available", init_error_prefix);
        nb::object local_rank_key = nb::str("LOCAL_RANK");
        int present = PySequence_Contains(environ().ptr(), local_rank_key.ptr());
        if (present < 0) kivo::raise_current();
        if (!present)
            kivo::raise(DistributedRuntimeException.ptr(),
                        "%s \"LOCAL_RANK\" variable is not defined as environment variable", init_error_prefix);
        if (!kivo::truthy(backend_check_functions[index]()))
            kivo::raise(DistributedRuntimeException.ptr(), "%s backend \"%U\" is not available", init_error_prefix,
                        backend.ptr());
        if (index == 0) {
            nb::object gpu_index =
                checked(PyNumber_Long(checked(PyObject_GetItem(environ().ptr(), local_rank_key.ptr())).ptr()));
            kivo::torch().attr("cuda").attr("set_device")(gpu_index);
            kivo::torch().attr("cuda").attr("init")();
        }
        d.attr("init_process_group")("backend"_a = backend, "init_method"_a = init_method, "timeout"_a = timeout);
    }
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
    if (!PyErr_ExceptionMatches(PyExc_Exception)) kivo::raise_current();
    PyErr_Clear();
    return false;
}

nb::object init_torch(nb::handle seed, nb::handle cuda_optimize_for_speed, nb::handle cuda_reproducible,
                      nb::handle backend, nb::handle init_method, nb::handle timeout) {
    kivo::check_str_or_none(backend, "backend");
    kivo::check_str_or_none(init_method, "init_method");
    bool for_speed = kivo::truthy(cuda_optimize_for_speed), reproducible = kivo::truthy(cuda_reproducible);
    if (for_speed && reproducible)
        kivo::raise(PyExc_RuntimeError,
                    "\"cuda_optimize_for_speed\" and \"cuda_reproducible\" options are mutually exclusive");
    if (for_speed) Module.attr("prepare_cuda")("benchmark"_a = true, "deterministic"_a = false);
    if (reproducible) Module.attr("prepare_cuda")("benchmark"_a = false, "deterministic"_a = true);
    if (!seed.is_none()) Module.attr("prepare_seed")(seed);
    if (has_cudnn()) nb::setattr(kivo::torch().attr("backends").attr("cudnn"), "enabled", nb::bool_(true));
    else logging().attr("warning")("CUDNN backend is not available");
    if (!kivo::truthy(kivo::torch().attr("cuda").attr("is_available")()))
        logging().attr("warning")("Cuda is not available");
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
    if (kivo::truthy(sync_parameters)) {
        bool reduce = kivo::truthy(reduce_parameters);
        for (nb::handle p : list_of(model.attr("parameters")())) sync_tensor_body(p, reduce);
    }
    if (kivo::truthy(sync_buffers)) {
        bool reduce = kivo::truthy(reduce_buffers);
        for (nb::handle b : list_of(model.attr("buffers")())) sync_tensor_body(b, reduce);
    }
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
    nb::list present;
    for (nb::handle p : params) present.append(nb::int_(p.attr("grad").is_none() ? 0 : 1));
    nb::object counts = kivo::torch().attr("tensor")(present, "dtype"_a = kivo::torch().attr("int64"),
                                                     "device"_a = get_dist_device());
    dist().attr("all_reduce")(counts, "op"_a = dist_sum_op);
    nb::object holders = counts.attr("tolist")();
    size_t i = 0;
    for (nb::handle p : params) {
        if (as_long(holders[i++]) == 0) continue;
        nb::object grad = p.attr("grad");
        bool made = grad.is_none();
        if (made) grad = kivo::torch().attr("zeros_like")(p);
        sync_tensor_body(grad, true);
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
    for (nb::handle group : list_of(optimizer.attr("param_groups"))) {
        nb::object group_params = checked(PyObject_GetItem(group.ptr(), nb::str("params").ptr()));
        for (nb::handle p : list_of(group_params)) {
            nb::object entry = checked(PyObject_GetItem(state.ptr(), p.ptr()));
            for (nb::handle value : list_of(entry.attr("values")()))
                if (kivo::is_instance(value, tensor_type)) sync_state_tensor(value, reduce_, device);
        }
    }
    return nb::none();
}

nb::object load_checkpoint(nb::handle model, nb::handle model_path, nb::handle cpu, nb::handle strict) {
    Module.attr("load")(model, model_path, "cpu"_a = cpu, "strict"_a = strict);
    if (initialized()) dist().attr("barrier")();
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

}  // namespace

NB_MODULE(multirank, m) {
    Module = kivo::keep(nb::borrow(m));
    kivo::import_cached("torch.distributed.constants");
    kivo::import_cached("torch.nn");
    kivo::import_cached("torch.optim");
    m.attr("torch") = kivo::torch();  // for the annotations and the timeout default
    nb::handle common = kivo::import_cached("kivo.utils.common"), run = kivo::import_cached("kivo.utils.run");
    for (const char *name : {"is_floating_tensor", "load", "save"}) m.attr(name) = common.attr(name);
    for (const char *name : {"prepare_cuda", "prepare_seed"}) m.attr(name) = run.attr(name);
    dist_sum_op = kivo::keep(dist().attr("ReduceOp").attr("SUM"));
    m.attr("dist_sum_op") = dist_sum_op;

    define_exceptions(m);
    define_context(m);
    define_locators(m);
    define_exchange(m);
    define_barriers(m);
    define_exception_hook(m);
    define_startup(m);
    define_model_sync(m);
    define_save_load(m);
}
