// Label selectors: which channel labels to prune, from the importance calibration left in a record.
#include "kivo/class_builder.hpp"
#include "kivo/frames.hpp"
#include "kivo/guard.hpp"
#include "kivo/unpack.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

// These handles stay empty until NB_MODULE fills them, so a function here that uses one must not
// run before module setup. The class handles are given up by release() there and live on without
// an owner; kivo::super_ needs them to find the next `__init__` in the chain.
nb::handle PruningTagpicker, TopKPruningTagpicker, UniformPruningTagpicker, OptunaPruningTagpicker;
nb::handle iterate_over_gate_criteria, get_least_important_labels_by_config, get_total_remaining_importance_value;
nb::handle check_criteria_finite;
nb::handle logging_callback, print_fn;

// float(value) for real numbers only: a text is refused with a TypeError, as a float parameter does.
double as_real(nb::handle value) {
    // PyFloat_AsDouble returns -1.0 both for the number -1 and for a failure, so the error
    // indicator has to settle which it was. Integers and objects with `__float__` pass as well as
    // floats.
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) kivo::raise_current();
    return v;
}

// PyFloat_FromDouble hands back a new reference, which steal takes over without raising the count
// again.
nb::object py_float(double v) {
    PyObject *r = PyFloat_FromDouble(v);
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

// Any Python numbers can be compared, since the objects' own operators decide.
// PyObject_RichCompareBool takes identical objects as equal without asking them, and a comparison
// that raises is passed on as the Python error.
bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) kivo::raise_current();
    return r != 0;
}

// Goes through `__index__`, so a float such as 3.0 is refused with a TypeError. Passing
// PyExc_OverflowError makes a number too large for Py_ssize_t raise instead of being clamped to
// the limit.
Py_ssize_t as_index(nb::handle value) {
    Py_ssize_t n = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) kivo::raise_current();
    return n;
}

template <typename... A>
void print(A &&...items) {
    // Going through Python's print lets the output follow a redirected sys.stdout, which writing
    // from C++ would bypass.
    print_fn(std::forward<A>(items)...);
}

// Looked up per call (an import is a dictionary read once loaded), so the pruning module is
// loaded only when a search first needs it.
nb::object prune_model() { return nb::module_::import_("kivo.pruning.prune").attr("prune_model"); }

// ---- channel limits -------------------------------------------------------------------------

nb::object default_min_channels_to_leave(nb::handle current, nb::handle absolute_min, nb::handle relative_min) {
    // With the defaults 16 and 0.25, 100 channels give 25; 40 channels give 10, raised to 16; 12
    // channels give 3, raised to 16 and then capped at 12. In the last case nothing is left to
    // remove, and the group's search range is just 0.
    double relative = as_real(relative_min);
    nb::object product = py_float(as_real(current) * relative);
    // A NaN or infinite product has no integer value, so the conversion raises here rather than
    // yielding a count.
    PyObject *r = PyNumber_Long(product.ptr());  // truncation toward zero
    if (!r) kivo::raise_current();
    nb::object relative_count = nb::steal(r);
    nb::object m = compare(relative_count, absolute_min, Py_GT) ? relative_count : nb::borrow(absolute_min);
    return compare(m, current, Py_LT) ? m : nb::borrow(current);
}

nb::object default_channel_search_step(nb::handle current) {
    // The limit itself belongs to the fine side: 64 channels give step 1, 65 give 4. For 128
    // channels with 96 removable, step 4 leaves 25 possible counts (0, 4, ..., 96) instead of 97.
    return nb::int_(compare(current, nb::int_(64), Py_GT) ? 4 : 1);
}

nb::object validate_min_channels(nb::handle n_channels, nb::handle min_channels) {
    // Together the two checks hold the result in 1..n_channels. initialize_search_space relies on
    // this when it subtracts: the removable count then lies between 0 and n_channels - 1, so no
    // group can be proposed for complete removal. Keeping all channels is allowed and leaves the
    // group as it is.
    if (compare(min_channels, nb::int_(0), Py_LE))
        kivo::raise(PyExc_ValueError,
                    "\"min_channels_to_leave_fn\" returns non-positive number of channels to leave for layer with %S "
                    "channels (return result: %S)",
                    n_channels.ptr(), min_channels.ptr());
    if (compare(min_channels, n_channels, Py_GT))
        kivo::raise(PyExc_ValueError,
                    "\"min_channels_to_leave_fn\" returns value larger than the number of channelsfor layer with %S "
                    "channels (return result: %S)",
                    n_channels.ptr(), min_channels.ptr());
    return nb::none();
}

// ---- base and top-k selectors ---------------------------------------------------------------

nb::object tagpicker_init(nb::handle self) {
    // None stands for "nothing selected yet" and is what labels_for_pruning tests for. An empty
    // list is different: it is a valid selection of no labels.
    nb::setattr(self, "_labels", nb::none());
    return nb::none();
}

// Body of the abstract method. Concrete pickers supply their own select, so this one is reached
// through super() at most, and it leaves `_labels` alone.
nb::object tagpicker_select(nb::handle, nb::handle) { return nb::none(); }

nb::object labels_for_pruning(nb::handle self) {
    nb::object labels = self.attr("_labels");
    // The test is for None and not for emptiness, so a selection that found nothing to prune is
    // returned as an empty list without an error.
    if (labels.is_none()) kivo::raise(PyExc_RuntimeError, "Labels were not calculated");
    return labels;
}

// Adds the stored configuration to the state of the base class; the super call sets `_labels`.
// Subclasses must call this `__init__` in turn, or both properties fail on a missing attribute.
nb::object topk_init(nb::handle self) {
    nb::setattr(self, "_pruning_cfg", nb::none());
    kivo::super_(TopKPruningTagpicker, self).attr("__init__")();
    return nb::none();
}

// Body of the abstract method; topk_select looks the method up on the object and so reaches the
// subclass's version.
nb::object topk_config(nb::handle, nb::handle) { return nb::none(); }

nb::object topk_select(nb::handle self, nb::handle trimledger) {
    // The shared course of a selection: the subclass decides how much to remove per group, and
    // get_labels_by_config turns that into labels. Both are looked up on self, so a Python
    // subclass can replace either. `_labels` changes only after both calls have succeeded.
    nb::object config = self.attr("get_config_for_pruning")(trimledger);
    nb::setattr(self, "_pruning_cfg", config);
    nb::object labels = self.attr("get_labels_by_config")(trimledger, config);
    nb::setattr(self, "_labels", labels);
    return labels;
}

// An empty configuration (a record without prunable groups) selects nothing; the label
// derivation could not tell counts from fractions without a first entry.
nb::object get_labels_by_config(nb::handle trimledger, nb::handle config) {
    // Only a sequence is asked for its length; anything else goes to the label derivation
    // untouched.
    if (PySequence_Check(config.ptr()) && kivo::length(config) == 0) return nb::list();
    return get_least_important_labels_by_config(trimledger, config);
}

nb::object pruning_cfg(nb::handle self) { return self.attr("_pruning_cfg"); }

// ---- uniform selector -----------------------------------------------------------------------

// A share to remove from every group: 1 would empty every group, so only [0, 1) is accepted.
nb::object checked_ratio(nb::handle ratio) {
    double r = as_real(ratio);
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(r >= 0.0 && r < 1.0))
        kivo::raise(PyExc_ValueError, "pruning_ratio must lie in [0, 1), got %R", py_float(r).ptr());
    // The value goes back as a Python float even when an integer 0 came in. The entry type
    // matters, because a configuration can hold fractions or counts, and 0 must be read here as
    // the fraction 0.0.
    return py_float(r);
}

nb::object uniform_init(nb::handle self, nb::handle pruning_ratio) {
    // The ratio is checked before it is stored, so a refused value leaves the attribute unset.
    nb::setattr(self, "pruning_ratio", checked_ratio(pruning_ratio));
    kivo::super_(UniformPruningTagpicker, self).attr("__init__")();
    return nb::none();
}

nb::object uniform_config(nb::handle self, nb::handle trimledger) {
    // `pruning_ratio` is a plain attribute that callers may reassign after construction, hence the
    // second check. A ratio of 0.3 with three prunable groups gives [0.3, 0.3, 0.3]; no groups
    // give an empty list, which get_labels_by_config turns into an empty selection.
    nb::object ratio = checked_ratio(self.attr("pruning_ratio"));
    Py_ssize_t n = as_index(trimledger.attr("n_prunable_groups"));
    nb::list config;
    for (Py_ssize_t i = 0; i < n; ++i) config.append(ratio);
    return config;
}

// ---- latency-targeted selector --------------------------------------------------------------

nb::object make_study(nb::handle seed) {
    // The direction must stay "maximize", since optimization_criterion returns kept quality minus
    // a penalty. A multivariate sampler draws the counts of the groups jointly, which suits a
    // latency that depends on all of them together. The seed makes new studies begin from the same
    // sampler state.
    nb::handle optuna = kivo::import_cached("optuna");
    nb::object sampler = optuna.attr("samplers").attr("TPESampler")("seed"_a = seed, "multivariate"_a = true);
    return optuna.attr("create_study")("direction"_a = "maximize", "sampler"_a = sampler);
}

void check_n_search_steps(nb::handle n) {
    // Called on construction and again when a search starts, because the stored number can be
    // changed in between. as_index also refuses values that are not integers.
    if (as_index(n) < 1) kivo::raise(PyExc_ValueError, "n_search_steps must be at least 1, got %R", n.ptr());
}

nb::object optuna_init(nb::handle self, nb::handle model, nb::handle latency_fn, nb::handle target_latency,
                       nb::handle min_channels_fn, nb::handle step_fn, nb::handle n_search_steps, nb::handle kwargs) {
    // Target and step count are converted and checked before any attribute is written. The target
    // is stored as a float, so later arithmetic and comparisons need not deal with the type the
    // caller passed.
    nb::object target = py_float(as_real(target_latency));
    check_n_search_steps(n_search_steps);
    kivo::super_(OptunaPruningTagpicker, self).attr("__init__")();
    nb::setattr(self, "_minimal_channels_to_leave_fn", min_channels_fn);
    nb::setattr(self, "_latency_calculation_function", latency_fn);
    nb::setattr(self, "_baseline_model", model);
    nb::setattr(self, "_logging_callback", logging_callback);
    // Unknown until prepare_for_search has measured the model and walked the groups. Until then
    // the latency properties return None.
    for (const char *name : {"_minimal_pruning_config", "_maximal_pruning_config", "_channel_pruning_steps",
                             "_baseline_latency", "_minimal_network_latency"})
        nb::setattr(self, name, nb::none());
    nb::setattr(self, "_target_latency", target);
    nb::setattr(self, "_n_search_steps", n_search_steps);
    nb::setattr(self, "_channel_pruning_step_fn", step_fn);
    // Options are taken out of kwargs one by one with their defaults, and whatever remains there
    // is not looked at.
    nb::setattr(self, "_show_progress_bar", kivo::dict_pop(kwargs, "show_progress_bar", nb::bool_(false)));
    nb::setattr(self, "_latency_penalty", kivo::dict_pop(kwargs, "latency_penalty", py_float(300.0)));
    // 0.0 marks a score not computed yet. optuna_config refuses to search with it, which also
    // guards the division in compute_quality_score.
    nb::setattr(self, "_baseline_quality_score", py_float(0.0));
    nb::object seed = kivo::dict_pop(kwargs, "seed", nb::int_(1337));
    nb::setattr(self, "_seed", seed);
    // Gives `_study` a value from the start; optuna_config replaces it with a new study for each
    // search.
    nb::setattr(self, "_study", make_study(seed));
    return nb::none();
}

// The one place that forms the parameter names, such as prune_channels_num_3 for the fourth group.
// Suggesting, enqueuing and reading back the best trial all use it; if they differed, enqueued
// counts would not reach their groups and the lookup of the result would fail.
nb::object param_name(Py_ssize_t i) { return nb::str("prune_channels_num_{}").format(i); }

nb::object generate_pruning_config(nb::handle trial, nb::handle minimal, nb::handle maximal, nb::handle steps) {
    nb::list lows = kivo::as_list(minimal), highs = kivo::as_list(maximal), strides = kivo::as_list(steps);
    // The three lists are read in parallel up to the shortest, with position i standing for the
    // same group in each.
    Py_ssize_t n = std::min({kivo::length(lows), kivo::length(highs), kivo::length(strides)});
    nb::list config;
    nb::object suggest = trial.attr("suggest_int");
    // The upper bound is inclusive but has to lie on the grid: low 0, high 30 and step 4 allow 28
    // at most. For a trial enqueued by UniformBracket, suggest_int returns the enqueued count
    // instead of drawing one.
    for (Py_ssize_t i = 0; i < n; ++i)
        config.append(suggest(param_name(i), "low"_a = kivo::seq_item(lows, i), "high"_a = kivo::seq_item(highs, i),
                              "step"_a = kivo::seq_item(strides, i)));
    return config;
}

nb::object compute_quality_score(nb::handle self, nb::handle trimledger, nb::handle labels, nb::handle normalized) {
    // Importance that remains after removing the labels, divided by the total from
    // prepare_for_search. With a total of 50 and 40 remaining, the score is 0.8; with `normalized`
    // false it is 40.
    nb::object remaining = get_total_remaining_importance_value(trimledger, labels);
    if (!kivo::truthy(normalized)) return remaining;
    PyObject *r = PyNumber_TrueDivide(remaining.ptr(), self.attr("_baseline_quality_score").ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

nb::object compute_latency_score(nb::handle model, nb::handle latency_fn, nb::handle baseline, nb::handle target) {
    // Both reference values are converted before the model is measured, so a missing baseline
    // raises a TypeError without the cost of a measurement.
    double b = as_real(baseline), t = as_real(target);
    double latency = as_real(latency_fn(model));
    if (b == 0.0) kivo::raise(PyExc_ZeroDivisionError, "float division by zero");
    // Squaring penalises a model that is too fast as much as one that is too slow. With baseline
    // 10, target 6 and latency 7 the distance is 0.1 and the score 0.01; at the default penalty of
    // 300 this costs 3, while the full importance counts as 1. Latency therefore dominates until a
    // trial is near the target.
    double d = (latency - t) / b;
    return py_float(d * d);
}

nb::object sorted_list(nb::handle labels) {
    nb::list out = kivo::as_list(labels);
    out.sort();
    return out;
}

nb::object optimization_criterion(nb::handle self, nb::handle trial, nb::handle trimledger) {
    // One trial from proposal to objective: counts, labels, kept importance, then the latency of a
    // pruned copy. The helpers are called through self with keywords, so overrides take effect as
    // long as they keep the parameter names.
    nb::object config = self.attr("_generate_pruning_config")(
        "trial"_a = trial, "minimal_pruning_cfg"_a = self.attr("_minimal_pruning_config"),
        "maximal_pruning_cfg"_a = self.attr("_maximal_pruning_config"),
        "channel_pruning_steps"_a = self.attr("_channel_pruning_steps"));
    nb::object labels = get_labels_by_config(trimledger, config);
    nb::object quality = self.attr("_compute_quality_score")("trimledger"_a = trimledger, "labels_to_prune"_a = labels);
    nb::object score;
    {
        // The pruned copy is dropped as soon as it has been measured. The measured latency is kept
        // on the trial, for the uniform-share bracket and the report of a missed target.
        nb::object pruned = prune_model()("model"_a = self.attr("_baseline_model"), "trimledger"_a = trimledger,
                                          "prune_labels"_a = sorted_list(labels), "inplace"_a = false);
        nb::object latency_fn = self.attr("_latency_calculation_function");
        nb::list measured;
        // `_compute_latency_score` returns only a squared distance, from which the latency and its
        // side of the target cannot be recovered. This wrapper notes the value as it passes
        // through. The lambda's copy of `measured` refers to the same Python list, so the entries
        // are visible outside.
        nb::object recording = kivo::cpp_function(
            [latency_fn, measured](nb::handle model) {
                nb::object value = latency_fn(model);
                if (PyList_Append(measured.ptr(), value.ptr()) < 0) kivo::raise_current();
                return value;
            },
            "latency_calculation_function");
        score = self.attr("_compute_latency_score")(
            "current_pruned_model"_a = pruned, "latency_calculation_function"_a = recording,
            "baseline_latency"_a = self.attr("_baseline_latency"), "target_latency"_a = self.attr("_target_latency"));
        // An overridden score may measure several times or not at all, and then no single latency
        // stands for the trial. The attribute is left out, which ends the bracket and skips the
        // missed-target warning for that trial.
        if (kivo::length(measured) == 1) trial.attr("set_user_attr")("latency", kivo::seq_item(measured, 0));
    }
    // Python arithmetic keeps whatever number types the options and overrides use. Quality 0.8
    // with a score of 0.01 and a penalty of 300 gives 0.8 - 3 = -2.2, so negative objectives are
    // normal.
    PyObject *penalty = PyNumber_Multiply(self.attr("_latency_penalty").ptr(), score.ptr());
    if (!penalty) kivo::raise_current();
    nb::object penalty_obj = nb::steal(penalty);
    PyObject *r = PyNumber_Subtract(quality.ptr(), penalty_obj.ptr());
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

// ---- uniform-share bracket ------------------------------------------------------------------
//
// Random per-group proposals centre far from most targets on deep networks (the more groups, the
// closer their mean prune share lies to the middle of each range). So the search opens with one
// share of its range for every group, refined from the measured latencies of the trials before
// (regula falsi, Illinois variant), and the sampler starts from configurations near the target.

struct UniformBracket {
    std::vector<long> highs, steps;  // per entry: the most channels it may lose, and the step
    double target = 0, tolerance = 0;
    // The search for a share assumes that latency falls as the share grows. Both ends start from
    // the measurements of the unpruned and the smallest model. The excesses may later be halved by
    // measured(), after which they are weights for the interpolation and no longer true latency
    // differences.
    double lo_share = 0, lo_excess = 0;  // a share whose latency lies above the target (by lo_excess)
    double hi_share = 1, hi_excess = 0;  // and one whose latency lies at or below it
    int retained = 0;                    // +n: the low end was kept n times in a row, -n: the high end
    int remaining = 0;                   // bracket trials still to enqueue
    // Configurations already enqueued by this bracket, compared as counts and not as shares.
    std::vector<std::vector<long>> tried;

    std::vector<long> config(double share) const {
        std::vector<long> out(highs.size());
        for (size_t i = 0; i < highs.size(); ++i) {
            // Integer division and multiplication round down to the grid that suggest_int uses. A
            // limit of 30 with step 4 and share 0.5 gives 15, then 12; share 1 gives 28. A step of
            // 0 is raised to 1 so that the division is defined. `steps` must be at least as long
            // as `highs`.
            long step = std::max(steps[i], 1L);
            out[i] = std::max(static_cast<long>(static_cast<double>(highs[i]) * share), 0L) / step * step;
        }
        return out;
    }

    double next_share() const {
        double width = hi_share - lo_share;
        // The zero crossing of the line through both ends. Excess +4 at share 0 and -1 at share 1
        // give 0 + 1 * 4 / 5 = 0.8. Equal excesses would divide by zero, so the midpoint is taken
        // then.
        double share = lo_excess == hi_excess ? lo_share + width / 2
                                              : lo_share + width * lo_excess / (lo_excess - hi_excess);
        // Keeps the share at least 5% of the width away from either end, so each new measurement
        // narrows the bracket noticeably. Excesses of +99 and -1 would give 0.99 on the interval
        // from 0 to 1; the result is 0.95.
        return std::clamp(share, lo_share + 0.05 * width, hi_share - 0.05 * width);
    }

    // A new trial for `share`, unless its configuration was measured already (the grid of counts is
    // finer nowhere near there).
    bool enqueue(nb::handle study, double share) {
        // Different shares can round to the same counts: with a limit of 30 and step 4, both 0.50
        // and 0.52 give 12. Measuring that again would spend a trial without new information.
        std::vector<long> counts = config(share);
        if (std::find(tried.begin(), tried.end(), counts) != tried.end()) return false;
        tried.push_back(counts);
        nb::dict params, attrs;
        for (size_t i = 0; i < counts.size(); ++i) params[param_name(static_cast<Py_ssize_t>(i))] = nb::int_(counts[i]);
        // The attribute marks the trial as belonging to the bracket and carries the exact share,
        // which cannot be recovered from the rounded counts.
        attrs["uniform_share"] = py_float(share);
        study.attr("enqueue_trial")(params, "user_attrs"_a = attrs);
        // Counted down only when a trial was really enqueued, so a refused duplicate costs nothing
        // from the budget.
        --remaining;
        return true;
    }

    // After a bracket trial: narrow the bracket by its latency and enqueue the next share.
    void measured(nb::handle study, double share, double latency) {
        double excess = latency - target;
        // Reaching the tolerance, an unusable latency or a spent budget ends the bracket. With
        // `remaining` at 0 the callback ignores later trials, and the sampler proposes the rest.
        if (!std::isfinite(excess) || std::fabs(excess) <= tolerance || remaining <= 0) {
            remaining = 0;
            return;
        }
        // Too slow means more must be removed, so this share becomes the new low end; otherwise it
        // becomes the high end. The target stays enclosed between the two.
        if (excess > 0) {
            lo_share = share, lo_excess = excess;
            // Without halving, one end could stay put while the other creeps towards the target.
            // From 0/+4 and 1/-1 the shares run 0.8, then, after an excess of +1, 0.9. After +0.5
            // there, the high excess becomes -0.5 and the next share 0.95 instead of about 0.933.
            if (retained < 0) hi_excess /= 2;  // the high end stays for the second time: pull on it
            retained = retained < 0 ? retained - 1 : -1;
        } else {
            hi_share = share, hi_excess = excess;
            if (retained > 0) lo_excess /= 2;
            retained = retained > 0 ? retained + 1 : 1;
        }
        // The midpoint is tried only if the interpolated share rounds to known counts. If that is
        // known as well, the grid offers nothing new between the ends and the bracket stops.
        if (!enqueue(study, next_share()) && !enqueue(study, (lo_share + hi_share) / 2)) remaining = 0;
    }
};

// Upper limit for the opening trials, which count towards n_search_steps: with 200 steps at least
// 192 are left to the sampler, while a search of 5 steps can open with at most 5.
constexpr int kBracketTrials = 8;

// A channel count of the search space as a C++ integer; false for what no group can hold.
bool read_counts(nb::handle values, std::vector<long> &out) {
    for (nb::handle v : kivo::as_list(values)) {
        double d = as_real(v);
        // The negated test also catches NaN. On false, `out` may be partly filled; open_bracket
        // then gives up the bracket as a whole.
        if (!(d >= 0 && d <= 1e12)) return false;
        out.push_back(static_cast<long>(d));
    }
    return true;
}

// The bracket for this search, or none when its bounds or latencies give nothing to interpolate.
std::shared_ptr<UniformBracket> open_bracket(nb::handle self, nb::handle study) {
    // A new bracket has `remaining` 0 and is therefore inactive. The early returns below hand it
    // back in that state, so the caller gets a usable pointer and the callback simply does
    // nothing.
    auto bracket = std::make_shared<UniformBracket>();
    if (!read_counts(self.attr("_maximal_pruning_config"), bracket->highs) ||
        !read_counts(self.attr("_channel_pruning_steps"), bracket->steps))
        return bracket;
    // Cut to the common length, as generate_pruning_config does, so that config() can index both
    // vectors alike.
    size_t n = std::min(bracket->highs.size(), bracket->steps.size());
    bracket->highs.resize(n), bracket->steps.resize(n);
    double baseline = as_real(self.attr("_baseline_latency"));
    double smallest = as_real(self.attr("_minimal_network_latency"));
    bracket->target = as_real(self.attr("_target_latency"));
    if (!std::isfinite(baseline) || !std::isfinite(smallest) || !std::isfinite(bracket->target)) return bracket;
    // Half a percent of the unpruned latency: for a baseline of 200, a latency within 1 of the
    // target ends the refinement.
    bracket->tolerance = 0.005 * std::fabs(baseline);
    // Share 0 is the unpruned model and share 1 the configuration with the most removals, so both
    // ends come from prepare_for_search without a further measurement.
    bracket->lo_excess = baseline - bracket->target;
    bracket->hi_excess = smallest - bracket->target;
    bracket->remaining = static_cast<int>(std::min<Py_ssize_t>(kBracketTrials, as_index(self.attr("_n_search_steps"))));
    // The ends are known from the preparation; a target outside them is met best by one end.
    double first = bracket->lo_excess <= 0 ? 0.0 : bracket->hi_excess >= 0 ? 1.0 : bracket->next_share();
    bracket->enqueue(study, first);
    // At an end there is nothing to refine, so one trial is enough. The exact comparison works
    // because 0.0 and 1.0 come from the literals above, while next_share keeps strictly inside the
    // interval.
    if (first == 0.0 || first == 1.0) bracket->remaining = 0;
    return bracket;
}

nb::object bracket_callback(std::shared_ptr<UniformBracket> bracket) {
    // The lambda shares ownership of the bracket, so it lives as long as the study can call back.
    // Optuna runs callbacks between trials, which means a share enqueued here is taken up by the
    // next trial.
    return kivo::cpp_function(
        [bracket](nb::handle study, nb::handle trial) {
            if (bracket->remaining <= 0) return nb::none();
            nb::object attrs = trial.attr("user_attrs");
            nb::object share = attrs.attr("get")("uniform_share"), latency = attrs.attr("get")("latency");
            // A trial not enqueued by the bracket, or one without a recorded latency, gives no
            // point to interpolate from. The bracket ends for good instead of waiting for a later
            // trial.
            if (share.is_none() || latency.is_none()) {
                bracket->remaining = 0;
                return nb::none();
            }
            bracket->measured(study, as_real(share), as_real(latency));
            return nb::none();
        },
        "uniform_share_bracket");
}

// The optimisation library's own INFO lines (the study's announcement, one line per trial) are
// off for a search; the caller's verbosity comes back on every way out.
struct QuietOptuna {
    // Members are initialised before the constructor body runs, so `previous` holds the caller's
    // level before WARNING replaces it.
    nb::object logging = kivo::import_cached("optuna").attr("logging");
    nb::object previous = logging.attr("get_verbosity")();
    QuietOptuna() { logging.attr("set_verbosity")(logging.attr("WARNING")); }
    // The destructor may run while an exception is unwinding, where a second one thrown from it
    // would end the process. The call therefore goes through run_unraisable.
    ~QuietOptuna() {
        kivo::run_unraisable([&] { logging.attr("set_verbosity")(previous); }, "restoring optuna's verbosity");
    }
};

void warn_if_target_missed(nb::handle self, nb::handle best) {
    nb::object latency = best.attr("user_attrs").attr("get")("latency");
    // Without a recorded latency there is nothing to compare, so no warning is given.
    if (latency.is_none()) return;
    double reached = as_real(latency), target = as_real(self.attr("_target_latency"));
    double baseline = as_real(self.attr("_baseline_latency"));
    // Measured against the unpruned latency, not the target. With baseline 10 and target 6, a
    // reached latency of 6.4 is off by 4% and passes quietly, while 6.6 is off by 6% and warns.
    // The baseline is not zero here, as prepare_for_search refuses that.
    double off = std::fabs(reached - target) / std::fabs(baseline);
    if (off <= 0.05) return;
    // Above the baseline, more pruning leads away from the target, so no search advice is given.
    // When the result is too slow, the channel limits may be what holds it back; when it is too
    // fast, only more trials are suggested.
    const char *advice = target > baseline ? "The target lies above the unpruned model's latency."
                         : reached > target
                             ? "More search steps (n_search_steps) or a min_channels_to_leave_fn that keeps fewer "
                               "channels may get closer."
                             : "More search steps (n_search_steps) may get closer.";
    nb::object text = nb::str("The pruning search missed its target: target latency {}, reached {} ({:.1%} of the "
                              "baseline latency {} away). {}")
                          .format(py_float(target), latency, py_float(off), self.attr("_baseline_latency"),
                                  nb::str(advice));
    kivo::warn(PyExc_UserWarning, text, kivo::user_stacklevel());
}

nb::object optuna_config(nb::handle self, nb::handle trimledger) {
    check_n_search_steps(self.attr("_n_search_steps"));
    // prepare_for_search must have run before: the score starts at 0.0, so a search without
    // preparation is stopped here, as is a record whose importances sum to 0.
    if (as_real(self.attr("_baseline_quality_score")) == 0.0)
        kivo::raise(PyExc_ValueError,
                    "The total channel importance of the record is 0: calibration left no importance to search with");
    // Declared before the study is made, so the study's announcement is already silenced.
    QuietOptuna quiet;
    // A fresh study per search: trials of an earlier search, perhaps for another record, must
    // not be able to win this one.
    nb::object study = make_study(self.attr("_seed"));
    nb::setattr(self, "_study", study);
    // Owning references, because the callable captures them and a bare handle would not keep the
    // objects alive.
    nb::object ledger = nb::borrow(trimledger), owner = nb::borrow(self);
    nb::object objective = kivo::cpp_function(
        [owner, ledger](nb::handle trial) {
            return owner.attr("_optimization_criterion")(trial, "trimledger"_a = ledger);
        },
        "objective");
    // Read from the module at each search, so a `tqdm` replaced there takes effect.
    nb::object tqdm = nb::module_::import_("kivo.pruning.tagpicker").attr("tqdm");
    nb::object bar = tqdm("total"_a = self.attr("_n_search_steps"), "desc"_a = "pruning search", "unit"_a = "trial",
                          "disable"_a = !kivo::truthy(self.attr("_show_progress_bar")));
    // Closes the bar when the search throws. After success the guard is dismissed and the bar
    // closed explicitly, so it is not closed twice and an error from close() reaches the caller
    // normally.
    kivo::ScopeGuard close([&] { bar.attr("close")(); });
    nb::list callbacks;
    callbacks.append(self.attr("_logging_callback"));
    // open_bracket enqueues its first trial here, before optimize starts, and so that trial opens
    // the search. Optuna calls the list in order after a trial: log line, bracket, progress.
    callbacks.append(bracket_callback(open_bracket(self, study)));
    callbacks.append(kivo::cpp_function([bar](nb::handle, nb::handle) { return bar.attr("update")(1); }, "progress"));
    study.attr("optimize")(objective, "n_trials"_a = self.attr("_n_search_steps"), "callbacks"_a = callbacks,
                           "show_progress_bar"_a = false);
    close.dismiss();
    bar.attr("close")();
    print(nb::str("Best trial:"));
    // The best objective over bracket and sampled trials alike. Optuna raises here if no trial was
    // completed.
    nb::object best = study.attr("best_trial");
    print(nb::str("  Value: "), best.attr("value"));
    print(nb::str("  Params: "));
    nb::object params = best.attr("params");
    print(params);
    warn_if_target_missed(self, best);
    nb::list config;
    // Read by name from index 0 up, so the counts come out in group order whatever the order of
    // the params dictionary.
    for (Py_ssize_t i = 0, n = kivo::length(params); i < n; ++i) config.append(kivo::item(params, param_name(i)));
    return config;
}

nb::object initialize_search_space(nb::handle trimledger, nb::handle min_channels_fn, nb::handle steps_fn) {
    nb::list minimal, maximal, steps;
    nb::object walk = kivo::iterate(iterate_over_gate_criteria(trimledger));
    for (nb::object triple = kivo::next_item(walk); triple.is_valid(); triple = kivo::next_item(walk)) {
        nb::object parts[3];
        kivo::unpack_exactly(triple, parts, 3);
        // The length of the triple's second part is taken as the group's channel count. With the
        // default functions, 128 channels give keep 32, at most 96 removed and step 4; 40 channels
        // give keep 16, at most 24 removed and step 1.
        nb::object n = nb::int_(kivo::length(parts[1]));
        nb::object keep = min_channels_fn(n);
        validate_min_channels(n, keep);
        PyObject *removable = PyNumber_Subtract(n.ptr(), keep.ptr());
        if (!removable) kivo::raise_current();
        // The lower bound is 0, so a trial may leave any group whole. The three lists grow
        // together, which ties entry i to parameter i.
        minimal.append(nb::int_(0));
        maximal.append(nb::steal(removable));
        steps.append(steps_fn(n));
    }
    return nb::make_tuple(minimal, maximal, steps);
}

nb::object prepare_for_search(nb::handle self, nb::handle trimledger) {
    nb::object latency_fn = self.attr("_latency_calculation_function");
    nb::object model = self.attr("_baseline_model");
    // The unpruned model is measured first, and a latency of 0 is refused before anything is
    // pruned, because the later scores divide by it.
    nb::object baseline = latency_fn(model);
    nb::setattr(self, "_baseline_latency", baseline);
    if (as_real(baseline) == 0.0)
        kivo::raise(PyExc_ValueError, "The baseline latency is 0: latencies are measured relative to it");
    nb::object space = self.attr("_initialize_search_space")(
        trimledger, "min_channels_to_leave_fn"_a = self.attr("_minimal_channels_to_leave_fn"),
        "channel_pruning_steps_fn"_a = self.attr("_channel_pruning_step_fn"));
    nb::object parts[3];
    kivo::unpack_exactly(space, parts, 3);
    nb::setattr(self, "_minimal_pruning_config", parts[0]);
    nb::setattr(self, "_maximal_pruning_config", parts[1]);
    nb::setattr(self, "_channel_pruning_steps", parts[2]);
    nb::object minimal_latency;
    {
        // Removes as much as the channel limits permit in each group. The latency of this model is
        // the lower end for the target check in optuna_select and for the bracket.
        nb::object labels = kivo::as_list(get_labels_by_config(trimledger, parts[1]));
        nb::object smallest = prune_model()("model"_a = model, "trimledger"_a = trimledger, "prune_labels"_a = labels,
                                            "inplace"_a = false);
        minimal_latency = latency_fn(smallest);
    }
    nb::setattr(self, "_minimal_network_latency", minimal_latency);
    // Importance with no labels removed, the denominator that turns later scores into shares.
    nb::setattr(self, "_baseline_quality_score", get_total_remaining_importance_value(trimledger, nb::list()));
    return nb::none();
}

nb::object optuna_select(nb::handle self, nb::handle trimledger) {
    // Nothing to search over: no labels, and no latency measured for nothing.
    if (as_index(trimledger.attr("n_prunable_groups")) == 0) {
        // Configuration and labels are both set to empty, so labels_for_pruning returns an empty
        // list afterwards instead of raising.
        nb::setattr(self, "_pruning_cfg", nb::list());
        nb::list none;
        nb::setattr(self, "_labels", none);
        return none;
    }
    check_criteria_finite(trimledger);  // before the search measures or prunes anything
    self.attr("_prepare_for_optuna_search")(trimledger);
    nb::object target = self.attr("_target_latency"), minimal = self.attr("_minimal_network_latency");
    // The comparison is strict: a target equal to the minimal latency still goes to the search,
    // where the bracket normally opens with share 1.
    if (compare(target, minimal, Py_LT)) {
        nb::object text = nb::str("Target latency value {} is smaller than minimal network latency {}. "
                                  "Selecting the smallest network.")
                              .format(target, minimal);
        kivo::warn(PyExc_UserWarning, text, kivo::user_stacklevel());
        return get_labels_by_config(trimledger, self.attr("_maximal_pruning_config"));
    }
    nb::object baseline = self.attr("_baseline_latency");
    // If the smallest network measures slower than the unpruned one, pruning more does not mean
    // running faster, and neither the bracket nor the latency target would have a usable scale.
    if (compare(baseline, minimal, Py_LT))
        kivo::raise(PyExc_RuntimeError,
                    "Baseline latency value %S is smaller than minimal network latency %S. Please configure your device",
                    baseline.ptr(), minimal.ptr());
    // Runs the common course, which calls back into optuna_config for the search and stores the
    // configuration and labels of the best trial.
    return topk_select(self, trimledger);
}

nb::object optuna_logging_callback(nb::handle study, nb::handle trial) {
    // The last printed best is kept on the study itself, so a new study begins without one. It is
    // None for the first finished trial, which differs from any number and is therefore printed.
    nb::object previous = study.attr("user_attrs").attr("get")("previous_best_value");
    nb::object best = study.attr("best_value");
    // The best value changes only through the trial that has just finished, so printing that
    // trial's value and parameters describes the new best.
    if (compare(previous, best, Py_NE)) {
        study.attr("set_user_attr")("previous_best_value", best);
        print(nb::str("Trial {} finished with best value: {} and parameters: {}.")
                  .format(trial.attr("number"), trial.attr("value"), trial.attr("params")));
    }
    return nb::none();
}

// Shared by OptunaPruningTagpicker and OptimalPruningTagpicker. Its numbers repeat values in the
// code: the option defaults in optuna_init, kBracketTrials and the 5% limit in
// warn_if_target_missed. Change them together.
const char *const kOptunaDoc =
    "Chooses per-group prune counts by a TPE search under a latency target.\n\n"
    "Each trial proposes how many channels to remove from every prunable group, prunes a copy of the\n"
    "model and measures it; the objective is the share of channel importance kept minus\n"
    "`latency_penalty` times the squared distance of the latency from the target, relative to the\n"
    "unpruned model's latency. Options: `show_progress_bar` (False; a bar that counts trials),\n"
    "`latency_penalty` (300.0), `seed` (1337); other keywords are ignored.\n\n"
    "The search opens with up to eight trials that remove the same share of its range from every\n"
    "group, each share interpolated from the latencies measured before, so that the sampler starts\n"
    "next to the target; their trials carry the user attribute \"uniform_share\", and every trial its\n"
    "measured \"latency\". A best trial still more than 5% of the unpruned latency away from the\n"
    "target gives a warning. Optuna's own INFO lines are off during a search, and its verbosity comes\n"
    "back afterwards, also after an error.";

}  // namespace

NB_MODULE(tagpicker, m) {
    nb::module_ trimledger = nb::module_::import_("kivo.pruning.trimledger");
    m.attr("ModelTrimledger") = trimledger.attr("ModelTrimledger");
    nb::module_ trimplan = nb::module_::import_("kivo.pruning.trimplan");
    m.attr("PruningConfig") = trimplan.attr("PruningConfig");
    // These handles must be filled before any method runs, since the functions above call them
    // without a check.
    iterate_over_gate_criteria = kivo::keep(trimplan.attr("iterate_over_gate_criteria"));
    get_least_important_labels_by_config = kivo::keep(trimplan.attr("get_least_important_labels_by_config"));
    get_total_remaining_importance_value = kivo::keep(trimplan.attr("get_total_remaining_importance_value"));
    check_criteria_finite = kivo::keep(trimplan.attr("_check_criteria_finite"));
    print_fn = kivo::keep(kivo::builtins().attr("print"));
    // Published as a module attribute because optuna_config looks it up there. Optuna itself is
    // not imported here but by the functions that use it, first when an Optuna picker is
    // constructed.
    m.attr("tqdm") = kivo::import_cached("tqdm.auto").attr("tqdm");
    m.attr("torch") = kivo::torch();
    nb::object abc_meta = kivo::import_cached("abc").attr("ABCMeta");

    kivo::def(m, "default_min_channels_to_leave", default_min_channels_to_leave,
              "(current_layer_channels: int, absolute_min_channels: int = 16, relative_min_channels: float = 0.25) -> int",
              "The channels a group must keep: the larger of `absolute_min_channels` and the truncated\n"
              "`relative_min_channels` share, never more than the group has.");
    kivo::def(m, "default_channel_search_step", default_channel_search_step, "(current_layer_channels: int) -> int",
              "The step of a group's prune count: 4 above 64 channels, else 1.");
    kivo::def(m, "_validate_min_channels_to_leave_fn_result", validate_min_channels,
              "(n_channels: int, min_channels_to_leave: int) -> None",
              "Refuses a channels-to-keep result that is not positive or exceeds the group's channels.");

    // The classes are built from base to derived, as each later one passes its base's handle.
    // ABCMeta on this base is inherited, so a class with an abstract method left cannot be
    // instantiated.
    PruningTagpicker = kivo::PyClass(m, "PruningTagpicker", {}, abc_meta)
                           .doc("Chooses the channel labels to prune from a calibrated `ModelTrimledger`.")
                           .method("__init__", tagpicker_init, "() -> None")
                           .method("select", tagpicker_select, "(trimledger: ModelTrimledger) -> List[int]",
                                   "Chooses the labels to prune, remembers them and returns them.")
                           .mark_abstract("select")
                           .typed_property("labels_for_pruning", labels_for_pruning, "() -> List[int]",
                                           "The labels of the last selection.")
                           .finish()
                           .release();

    // Supplies select but leaves get_config_for_pruning abstract, so this class cannot be
    // instantiated either.
    TopKPruningTagpicker =
        kivo::PyClass(m, "TopKPruningTagpicker", {PruningTagpicker})
            .doc("Selects, per prunable group, the channels of lowest importance as a pruning configuration says.")
            .method("__init__", topk_init, "() -> None")
            .method("get_config_for_pruning", topk_config, "(trimledger: ModelTrimledger) -> PruningConfig",
                    "The pruning configuration for the record, one entry per prunable group.")
            .mark_abstract("get_config_for_pruning")
            .method("select", topk_select, "(trimledger: ModelTrimledger) -> List[int]",
                    "Derives the configuration, then the labels of the least important channels.")
            .staticmethod("get_labels_by_config", get_labels_by_config,
                          "(trimledger: ModelTrimledger, pruning_config: PruningConfig) -> List[int]",
                          "The least important labels of every group, as many as the configuration says.")
            .typed_property("pruning_cfg", pruning_cfg, "() -> Optional[PruningConfig]",
                            "The configuration of the last selection, or None.")
            .finish()
            .release();

    UniformPruningTagpicker = kivo::PyClass(m, "UniformPruningTagpicker", {TopKPruningTagpicker})
                             .doc("Removes the same share of channels from every prunable group.")
                             .method("__init__", uniform_init, "(pruning_ratio: float) -> None")
                             .method("get_config_for_pruning", uniform_config,
                                     "(trimledger: ModelTrimledger) -> PruningConfig",
                                     "`pruning_ratio` once per prunable group.")
                             .finish()
                             .release();

    // Registered before the picker class because optuna_init copies this handle into each
    // instance.
    logging_callback = kivo::keep(kivo::def(m, "_logging_callback", optuna_logging_callback,
                                            "(study, frozen_trial) -> None",
                                            "Prints a trial that changed the study's best value."));

    // The underscored helpers are bound as methods because the C++ code reaches them through self
    // by name and keyword. Renaming a method or a parameter in these signatures breaks the calls
    // in optimization_criterion and prepare_for_search.
    OptunaPruningTagpicker =
        kivo::PyClass(m, "OptunaPruningTagpicker", {TopKPruningTagpicker})
            .doc(kOptunaDoc)
            .method("__init__", optuna_init,
                    "(model: torch.nn.Module, latency_calculation_function: Callable[[torch.nn.Module], float], "
                    "target_latency: float, *, "
                    "min_channels_to_leave_fn: Callable[[int], int] = default_min_channels_to_leave, "
                    "channel_search_step_fn: Callable[[int], int] = default_channel_search_step, "
                    "n_search_steps: int = 200, **kwargs) -> None")
            .method("_optimization_criterion", optimization_criterion, "(trial, trimledger: ModelTrimledger) -> float")
            .staticmethod("_generate_pruning_config", generate_pruning_config,
                          "(trial, minimal_pruning_cfg: List[int], maximal_pruning_cfg: List[int], "
                          "channel_pruning_steps: List[int]) -> List[int]")
            .method("_compute_quality_score", compute_quality_score,
                    "(trimledger: ModelTrimledger, labels_to_prune: Sequence[int], normalized: bool = True) -> float")
            .staticmethod("_compute_latency_score", compute_latency_score,
                          "(current_pruned_model: torch.nn.Module, latency_calculation_function: "
                          "Callable[[torch.nn.Module], float], baseline_latency: float, target_latency: float) -> float")
            .method("get_config_for_pruning", optuna_config, "(trimledger: ModelTrimledger) -> PruningConfig",
                    "Runs the search and returns the prune counts of the best trial.")
            .staticmethod("_initialize_search_space", initialize_search_space,
                          "(trimledger: ModelTrimledger, min_channels_to_leave_fn: Callable[[int], int] = "
                          "default_min_channels_to_leave, channel_pruning_steps_fn: Callable[[int], int] = "
                          "default_channel_search_step) -> Tuple[List[int], List[int], List[int]]")
            .method("_prepare_for_optuna_search", prepare_for_search, "(trimledger: ModelTrimledger) -> None")
            .method("select", optuna_select, "(trimledger: ModelTrimledger) -> List[int]",
                    "Searches the prune counts under the latency target and returns the labels to prune.")
            .typed_property("baseline_latency", [](nb::handle self) { return self.attr("_baseline_latency"); },
                            "() -> Optional[float]", "The latency of the unpruned model.")
            .typed_property("minimal_network_latency",
                            [](nb::handle self) { return self.attr("_minimal_network_latency"); },
                            "() -> Optional[float]", "The latency of the smallest model the channel limits allow.")
            .typed_property("n_search_steps", [](nb::handle self) { return self.attr("_n_search_steps"); },
                            "() -> int", "The number of trials of one search.")
            .finish()
            .release();

    // Adds no methods of its own; construction, search and selection all come from the base class.
    kivo::PyClass(m, "OptimalPruningTagpicker", {OptunaPruningTagpicker}).doc(kOptunaDoc).finish();

    kivo::set_all(m, {"default_channel_search_step", "default_min_channels_to_leave", "PruningTagpicker",
                      "TopKPruningTagpicker", "UniformPruningTagpicker", "OptimalPruningTagpicker"});
}
