// Latency statistics of a latency container or of a search space model: generic functions that
// dispatch on their first argument's type (functools.singledispatch) to a container form or to a
// search-space form, which reads the model's own container.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/numbers.hpp"

#include <vector>

namespace {

using Blocks = std::vector<std::vector<double>>;

// Computes the latency of architectures as a constant plus a contribution from each search block:
// the smallest, largest or mean value, a random pick, or the operations an architecture names.
// Public functions are singledispatch generics with one form for the container, which does the
// arithmetic, and one for the model, which fetches its container, checks that it is initialised
// and passes it on. Sampling with the model's own probabilities takes another path: it changes the
// model's state, measures it after each draw and then puts the state back. Module initialisation
// must fill the type and generic handles before the forms are registered or called.
nb::handle Arbornet, Arborlagbox;
// The generic functions, kept for the forms that call them.
nb::handle g_min, g_max, g_mean, g_median, g_current, g_sample;

// `operations_latencies` first, then `constant_latency`, as the container is read.
Blocks read_blocks(nb::handle container) { return kivo::to_double_rows(container.attr("operations_latencies")); }

double read_constant(nb::handle container) { return kivo::to_double(container.attr("constant_latency")); }

template <typename BlockValue>
nb::object fold(nb::handle container, BlockValue value) {
    Blocks blocks = read_blocks(container);
    double total = read_constant(container);
    for (const std::vector<double> &block : blocks) total += value(block);
    return nb::float_(total);
}

nb::object min_latency_container(nb::handle container) {
    return fold(container, [](const std::vector<double> &block) {
        // The check must precede block[0], which does not exist in an empty block. The error is
        // the one Python's min() gives.
        if (block.empty()) kivo::raise(PyExc_ValueError, "min() arg is an empty sequence");
        double best = block[0];
        // The strict comparison behaves like Python's min(): a NaN in first place stays, because
        // no comparison with it is true, and a later NaN is passed over.
        for (double v : block) best = v < best ? v : best;
        return best;
    });
}

nb::object max_latency_container(nb::handle container) {
    return fold(container, [](const std::vector<double> &block) {
        if (block.empty()) kivo::raise(PyExc_ValueError, "max() arg is an empty sequence");
        double best = block[0];
        // Mirrors the minimum, including its handling of NaN: only a strictly larger value
        // replaces the current best.
        for (double v : block) best = v > best ? v : best;
        return best;
    });
}

nb::object mean_latency_container(nb::handle container) {
    return fold(container, [](const std::vector<double> &block) {
        // In C++ 0.0 / 0.0 would quietly give NaN and spoil the total, so an empty block raises
        // Python's error explicitly.
        if (block.empty()) kivo::raise(PyExc_ZeroDivisionError, "division by zero");
        double sum = 0.0;
        for (double v : block) sum += v;
        return sum / static_cast<double>(block.size());
    });
}

// range(n) semantics: any integer-like count, no draw for 0 or less. The draws come back as one
// list, so a count far past what memory holds is refused rather than run for hours.
constexpr Py_ssize_t MAX_SAMPLES = 100'000'000;

// Turns a Python count into a loop bound. 10**30 overflows upwards and is refused, as is
// 100,000,001; -10**30 overflows downwards and becomes 0; -5 is returned as it is and the callers'
// loops do not run. A float such as 2.0 fails in PyNumber_Index.
Py_ssize_t sample_count(nb::handle n) {
    PyObject *index = PyNumber_Index(n.ptr());
    if (!index) kivo::raise_current();
    // Takes ownership of the new reference, so the integer lives through the conversion and can
    // still be shown in the error message.
    nb::object count_object = nb::steal(index);
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(index, &overflow);
    // The conversion also returns -1 for an overflow, without setting an exception, and for a
    // genuine -1. Only a pending exception means failure.
    if (count == -1 && PyErr_Occurred()) kivo::raise_current();
    if (overflow > 0 || count > MAX_SAMPLES)
        kivo::raise(PyExc_ValueError, "at most %zd latency samples can be drawn at once, not %R", MAX_SAMPLES,
                    count_object.ptr());
    return overflow < 0 ? 0 : static_cast<Py_ssize_t>(count);
}

nb::object sample_latencies_container(nb::handle container, nb::handle n) {
    // The count is checked before the container is read, so a bad n is reported first. The
    // latencies are then converted to C++ vectors once and reused for every draw.
    Py_ssize_t count = sample_count(n);
    Blocks blocks = read_blocks(container);
    double constant = read_constant(container);
    // Python's process-wide generator, so random.seed makes the draws repeat.
    nb::object randrange = kivo::import_cached("random").attr("randrange");
    nb::list latencies;
    for (Py_ssize_t k = 0; k < count; ++k) {
        double total = constant;
        for (const std::vector<double> &block : blocks) {
            // An empty block is noticed only when a draw reaches it, so a count of 0 returns an
            // empty list even then.
            if (block.empty()) kivo::raise(PyExc_IndexError, "Cannot choose from an empty sequence");
            // randrange(size) gives 0 to size - 1 with equal chance. One call is made per block,
            // in block order, so for a given seed the results depend on the number, sizes and
            // order of the blocks.
            Py_ssize_t position = nb::cast<Py_ssize_t>(randrange(block.size()));
            if (position < 0 || static_cast<size_t>(position) >= block.size())  // a replaced randrange
                kivo::raise(PyExc_IndexError, "list index out of range");
            // With constant 1.0, blocks [2, 4] and [3], and positions 1 and 0, the total is 1 + 4
            // + 3 = 8.
            total += block[static_cast<size_t>(position)];
        }
        latencies.append(nb::float_(total));
    }
    return latencies;
}

nb::object median_latency_container(nb::handle container, nb::handle n) {
    // Sampling goes through the generic, so a form registered for a container subclass is used
    // here too.
    nb::object samples = g_sample(container, n);
    // statistics.median raises StatisticsError for an empty list, so n of 0 or less fails here
    // although sampling accepts it. An even number of samples averages the middle two: 6, 7, 8, 8
    // gives 7.5, which need not be the latency of any architecture.
    return kivo::import_cached("statistics").attr("median")(samples);
}

// Follows Python's list indexing. For a block of 3, index -1 becomes 2 and is valid, -4 becomes -1
// and is refused, and so is 3.
double latency_at(const std::vector<double> &block, nb::handle index) {
    if (!PyIndex_Check(index.ptr()))
        kivo::raise(PyExc_TypeError, "list indices must be integers or slices, not %.200s", Py_TYPE(index.ptr())->tp_name);
    // Passing IndexError makes an integer too large for Py_ssize_t raise that error; with a null
    // argument it would be clipped silently.
    Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
    // -1 is a valid index meaning the last operation, so the pending exception decides whether the
    // conversion failed.
    if (i == -1 && PyErr_Occurred()) kivo::raise_current();
    Py_ssize_t size = static_cast<Py_ssize_t>(block.size());
    if (i < 0) i += size;
    if (i < 0 || i >= size) kivo::raise(PyExc_IndexError, "list index out of range");
    return block[static_cast<size_t>(i)];
}

// Entry b of the architecture selects from block b: an integer picks one operation, and a list
// adds up several. With constant 1.0 and blocks [2, 4] and [3], [1, 0] gives 1 + 4 + 3 = 8, and
// [[0, 1], 0] gives 1 + 2 + 4 + 3 = 10.
nb::object current_latency_container(nb::handle container, nb::handle arch) {
    Blocks blocks = read_blocks(container);
    nb::object constant = container.attr("constant_latency");
    double total = kivo::to_double(constant);
    nb::list entries = kivo::as_list(arch);
    // Pairs up like Python's zip: with three blocks and two entries the third block adds nothing,
    // and surplus entries are not looked at.
    size_t pairs = std::min(blocks.size(), static_cast<size_t>(PyList_GET_SIZE(entries.ptr())));
    // With nothing to add, the container's own constant object is returned instead of a new float.
    // It has already been through to_double, so a value that cannot be converted has raised by
    // now.
    if (pairs == 0) return constant;
    for (size_t b = 0; b < pairs; ++b) {
        nb::handle entry = PyList_GET_ITEM(entries.ptr(), static_cast<Py_ssize_t>(b));
        // Accepts int and its subclasses, so True selects index 1. Other entries are read as a
        // list of indices, and an empty list adds nothing.
        if (PyLong_Check(entry.ptr())) {
            total += latency_at(blocks[b], entry);
            continue;
        }
        for (nb::handle index : kivo::as_list(entry)) total += latency_at(blocks[b], index);
    }
    return nb::float_(total);
}

// The container of a search space, refused while its latency was never initialised: every latency
// would be the unset value -1.0 and every statistic meaningless.
nb::object initialised_container(nb::handle search_space) {
    nb::object container = search_space.attr("get_latency_container")();
    if (container.attr("latency_type").is_none())
        kivo::raise(PyExc_RuntimeError, "Expected search space with the initialized latency");
    return container;
}

// The model forms of minimum, maximum, mean, median and sampling call the generic again with the
// container, so dispatch happens twice: first on the model, then on the container's type.
nb::object min_latency_search_space(nb::handle search_space) { return g_min(initialised_container(search_space)); }
nb::object max_latency_search_space(nb::handle search_space) { return g_max(initialised_container(search_space)); }
nb::object mean_latency_search_space(nb::handle search_space) { return g_mean(initialised_container(search_space)); }

nb::object median_latency_search_space(nb::handle search_space, nb::handle n) {
    return g_median(initialised_container(search_space), n);
}

nb::object sample_latencies_search_space(nb::handle search_space, nb::handle n) {
    return g_sample(initialised_container(search_space), n);
}

nb::object current_latency_search_space(nb::handle search_space, nb::handle arch) {
    // The container is fetched and checked before the architecture is read, so an uninitialised
    // latency is reported first.
    nb::object container = initialised_container(search_space);
    // None is resolved here because the container form needs a real list. Wrapping the attribute
    // in nb::object gives both branches the same type and performs the lookup at once.
    nb::object chosen = arch.is_none() ? nb::object(search_space.attr("forward_architecture_int")) : nb::borrow(arch);
    return current_latency_container(container, chosen);
}

nb::object best_arch_latency(nb::handle search_space) {
    nb::object arch = search_space.attr("best_architecture_int");
    // Passing the model instead of its container leads to the model form, which adds the check for
    // an initialised latency.
    return g_current(search_space, arch);
}

// The model's forward architecture and, with a container, its latencies are put back on every way
// out, a failed draw included.
nb::object sample_with_probabilities(nb::handle search_space, nb::handle container, nb::handle n) {
    // Both saved values must be read before the model is changed, since they are what the guards
    // put back.
    nb::object saved_arch = search_space.attr("forward_architecture_int");
    // Truth value decides, not a comparison with None, so any container that counts as false is
    // treated as not given.
    bool with_container = kivo::truthy(container);
    nb::object saved_latencies;
    if (with_container) saved_latencies = search_space.attr("get_latency_container")();
    // The guard is set up before the new container is applied, so an apply that fails halfway is
    // undone as well.
    kivo::ScopeGuard restore_latencies([&] {
        if (with_container) search_space.attr("apply_latency_container")(saved_latencies);
    });
    if (with_container) search_space.attr("apply_latency_container")(container);
    // Guards run in reverse order of declaration: the architecture is restored first, then the
    // latencies, the same order as on the normal way out below.
    kivo::ScopeGuard restore_arch([&] { search_space.attr("sample")("forward_indices"_a = saved_arch); });

    // The test follows the apply step, so it sees the model with the given container in place.
    // Raising here, or for a bad n below, still runs both guards.
    if (search_space.attr("latency_type").is_none())
        kivo::raise(PyExc_RuntimeError, "Expected search space with the initialized latency");
    Py_ssize_t count = sample_count(n);
    nb::list latencies;
    for (Py_ssize_t k = 0; k < count; ++k) {
        // Called without indices, sample draws a new architecture. The g_current call that follows
        // passes no architecture, so its default of None makes the model form read the forward
        // architecture just drawn.
        search_space.attr("sample")();
        latencies.append(g_current(search_space));
    }

    // On success the restore steps are ordinary calls, so their errors reach the caller, and each
    // guard is dismissed first so that its step does not run twice. The latency guard stays armed
    // while the architecture is restored: if that call fails, the latencies are still put back.
    restore_arch.dismiss();
    search_space.attr("sample")("forward_indices"_a = saved_arch);
    restore_latencies.dismiss();
    if (with_container) search_space.attr("apply_latency_container")(saved_latencies);
    return latencies;
}

// The generic body runs only for an unregistered first argument.
nb::object not_implemented_1(nb::handle) { kivo::raise_bare(PyExc_NotImplementedError); }
nb::object not_implemented_2(nb::handle, nb::handle) { kivo::raise_bare(PyExc_NotImplementedError); }

// The flag second must agree with the signature: true for generics that take an architecture or a
// count after the first argument. The module attribute and the returned handle each hold a
// reference to the generic, so it outlives this function.
nb::handle make_generic(nb::module_ &m, const char *name, const char *sig, const char *doc, bool second = false) {
    nb::object impl = second ? kivo::cpp_function(not_implemented_2, name) : kivo::cpp_function(not_implemented_1, name);
    nb::object body = kivo::make_function(m, name, sig, impl, name, doc);
    nb::object generic = kivo::import_cached("functools").attr("singledispatch")(body);
    m.attr(name) = generic;
    return generic.release();
}

// singledispatch chooses the nearest registered class, so subclasses of either type use these
// forms unless they register their own. The container form comes before the model form; swapping
// them would send each type to the wrong code.
void register_forms(nb::handle generic, nb::handle container_form, nb::handle search_space_form) {
    generic.attr("register")(Arborlagbox, container_form);
    generic.attr("register")(Arbornet, search_space_form);
}

}  // namespace

NB_MODULE(arbortally, m) {
    m.doc() = "Latency statistics of a latency container or of a search space model.";
    // Both classes are imported when this module loads, because registration needs the real type
    // objects. An import error here makes loading this module fail.
    Arbornet = kivo::keep(kivo::import_cached("kivo.models.arbornet").attr("Arbornet"));
    Arborlagbox = kivo::keep(kivo::import_cached("kivo.latency.arborlagbox").attr("Arborlagbox"));
    m.attr("Arbornet") = Arbornet;
    m.attr("Arborlagbox") = Arborlagbox;

    // The generics are created before their forms. The forms look up the g_ handles only when
    // called, so all six must be set by the end of initialisation.
    g_min = make_generic(m, "min_latency", "(arg) -> float",
                         "Sum of minimum latencies over all containers supplemented by constant part.");
    g_max = make_generic(m, "max_latency", "(arg) -> float",
                         "Sum of maximum latencies over all containers supplemented by constant part.");
    g_mean = make_generic(m, "mean_latency", "(arg) -> float",
                          "Sum of mean latencies over all containers supplemented by constant part.");
    g_median = make_generic(m, "median_latency", "(arg, n: int = 100) -> float",
                            "Median latency of n sampled architectures.", true);
    g_current = make_generic(m, "current_latency",
                             "(arg, arch: Optional[List[Union[List[int], int]]] = None) -> float",
                             "Latency of an architecture (for a search space, None takes its forward architecture).",
                             true);
    g_sample = make_generic(m, "sample_latencies", "(arg, n: int = 100) -> List[float]",
                            "Latencies of n uniformly sampled architectures.", true);

    // The returned function objects are kept in locals because register_forms needs them below.
    nb::object min_c = kivo::def(m, "min_latency_container", min_latency_container, "(container: Arborlagbox) -> float");
    nb::object max_c = kivo::def(m, "get_max_latency_container", max_latency_container,
                                 "(container: Arborlagbox) -> float");
    nb::object mean_c = kivo::def(m, "mean_latency_container", mean_latency_container,
                                  "(container: Arborlagbox) -> float");
    nb::object median_c = kivo::def(m, "median_latency_container", median_latency_container,
                                    "(container: Arborlagbox, n: int = 100) -> float",
                                    "Median of the latencies of n sampled architectures of Arborlagbox.");
    nb::object current_c = kivo::def(m, "current_latency_container", current_latency_container,
                                     "(container: Arborlagbox, arch: List[Union[List[int], int]]) -> float",
                                     "Returns current latency of Arborlagbox using specified architecture.\n\n"
                                     "Args:\n"
                                     "    arch: Architecture i.e. indices of operations for each container.");
    nb::object sample_c = kivo::def(m, "sample_latencies_container", sample_latencies_container,
                                    "(container: Arborlagbox, n: int = 100) -> List[float]",
                                    "Returns latencies of n sampled architectures of Arborlagbox.");

    nb::object min_s = kivo::def(m, "get_min_latency_search_space", min_latency_search_space,
                                 "(search_space: Arbornet) -> float");
    nb::object max_s = kivo::def(m, "max_latency_search_space", max_latency_search_space,
                                 "(search_space: Arbornet) -> float");
    nb::object mean_s = kivo::def(m, "mean_latency_search_space", mean_latency_search_space,
                                  "(search_space: Arbornet) -> float");
    nb::object median_s = kivo::def(m, "median_latency_search_space", median_latency_search_space,
                                    "(search_space: Arbornet, n: int = 100) -> float",
                                    "Compute median latency of n sampled architectures of Arbornet.");
    nb::object current_s = kivo::def(m, "current_latency_search_space", current_latency_search_space,
                                     "(search_space: Arbornet, arch: Optional[List[Union[List[int], int]]] = None) "
                                     "-> float",
                                     "Returns current latency of Arbornet using specified architecture.\n\n"
                                     "Args:\n"
                                     "    arch: indices of operations for each search block; None takes the\n"
                                     "        current forward architecture.");
    nb::object sample_s = kivo::def(m, "sample_latencies_search_space", sample_latencies_search_space,
                                    "(search_space: Arbornet, n: int = 100) -> List[float]",
                                    "Returns latencies of n sampled architectures of Arbornet.");

    register_forms(g_min, min_c, min_s);
    register_forms(g_max, max_c, max_s);
    register_forms(g_mean, mean_c, mean_s);
    register_forms(g_median, median_c, median_s);
    register_forms(g_current, current_c, current_s);
    register_forms(g_sample, sample_c, sample_s);

    // This function and the next take a model only, so they are plain functions without dispatch.
    kivo::def(m, "best_arch_latency", best_arch_latency, "(search_space: Arbornet) -> float",
              "Returns latency of best architecture of search space.");
    kivo::def(m, "sample_latencies_with_search_space_probabilities", sample_with_probabilities,
              "(search_space: Arbornet, container: Optional[Arborlagbox] = None, n: int = 100) -> List[float]",
              "Returns latencies of n sampled architectures of the search space, with the operation\n"
              "probabilities taken from the search space (not uniform).\n\n"
              "Args:\n"
              "    container: latencies that overwrite the search space's latencies while sampling.\n"
              "    n: number of architecture samples.\n\n"
              "The search space's forward architecture and latencies are restored afterwards, also when\n"
              "a step fails.");

    kivo::set_all(m, {"min_latency", "max_latency", "mean_latency", "median_latency", "current_latency",
                      "best_arch_latency", "sample_latencies"});
}
