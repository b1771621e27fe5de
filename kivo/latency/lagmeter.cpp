// Whole-model latency counters: the interface, the multiply-accumulate counters built on thop,
// pthflops and fvcore, and their registry. Every counter works on a deep copy of the caller's
// model, on one sample of each input, without gradient recording.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/unpack.hpp"

#include <vector>

namespace {

// Holds no reference of its own; it is set first thing in the module initialiser.
nb::handle module_;  // the library functions are read from here at call time, as globals would be
// Both are bound at import. Unlike the names read through `global`, `deepcopy` is not looked up
// again, so replacing it on the module has no effect on the counters.
nb::handle deepcopy, do_nothing_rule;

// Looks the name up anew on each call, so a `profile` or `count_ops` replaced on the module is
// used by the next count.
nb::object global(const char *name) { return module_.attr(name); }

// The float divisor makes an integer count a float too: 10838016 becomes 10.838016.
nb::object millions(nb::handle count) { return nb::borrow(count) / nb::float_(1000000.0); }

// Runs `body` with gradient recording off, restoring the previous mode on every way out.
template <typename Body>
nb::object without_grad(Body &&body) {
    return kivo::with_context(kivo::torch().attr("no_grad")(), body);
}

// Cuts each input down to its first sample while keeping the batch axis that models expect: a
// tensor of shape (8, 3, 224, 224) becomes (1, 3, 224, 224). Counts are therefore independent of
// the caller's batch size. Any item that is not a tensor raises ValueError.
nb::object filter_batch_dimension(nb::handle inputs) {
    nb::handle tensor_type = kivo::torch().attr("Tensor");
    nb::list out;
    nb::object it = kivo::iterate(inputs);
    while (nb::object t = kivo::next_item(it)) {
        if (!kivo::is_instance(t, tensor_type))
            kivo::raise(PyExc_ValueError, "Expected type of input is torch.Tensor, got %S instead",
                        (PyObject *)Py_TYPE(t.ptr()));
        // `unbind` splits along the first dimension into views, so no data is copied. An empty
        // batch unbinds to nothing, which leaves no first sample to take.
        out.append(kivo::seq_item(t.attr("unbind")(), 0).attr("unsqueeze")(0));
    }
    return kivo::as_tuple(out);
}

// A bare tensor has to be wrapped, because iterating over it would walk its first dimension and
// treat each row as a separate input. Only a tuple passes as it is; a list is wrapped whole and
// then rejected by the type check of `filter_batch_dimension`.
nb::object as_input_tuple(nb::handle inputs) {
    if (PyTuple_Check(inputs.ptr())) return nb::borrow(inputs);
    return nb::make_tuple(inputs);
}

// Lets the calculators iterate over the ignored classes without a separate case for None.
nb::object empty_list_if_none(nb::handle value) { return value.is_none() ? nb::object(nb::list()) : nb::borrow(value); }

// options.pop(name, default)
nb::object pop_option(nb::handle options, const char *name, nb::handle fallback) {
    return options.attr("pop")(name, fallback);
}

// Body behind the abstract `calculate`; a subclass that calls up to it gets None, not a number.
nb::object lagmeter_calculate(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {
    return nb::none();
}

// Gives None as well, so a counter that forgets to override it shows up as a missing value and not
// as a count of zero.
nb::object flopmeter_calculate(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {
    return without_grad([] { return nb::none(); });
}

// Inspects the signature of the `profile` currently on the module. `args` lists the parameters
// that can be given by position; a keyword-only one would not be found.
bool profile_takes_keyword_inputs() {
    nb::object args = global("getfullargspec")(global("profile")).attr("args");
    int r = PySequence_Contains(args.ptr(), nb::str("keyword_inputs").ptr());
    // The containment test gives -1 on failure, which must not be mistaken for "not found".
    if (r < 0) kivo::raise_current();
    return r == 1;
}

const char *const THOP_KWARGS_MESSAGE =
    "Your version of THOP (PyTorch-OpCounter) does not support kwargs. Install with pip a thop release whose "
    "profile takes keyword_inputs, or call without keyword inputs.";

// Translates the arguments into one `profile` call on a copy of the model and converts the first
// of its two results. Keyword inputs are checked before the model is copied, so an unsupported
// call fails without that cost.
nb::object thop_calculate(nb::handle, nb::handle model, nb::handle inputs, nb::handle keyword_inputs,
                          nb::handle ignore_modules, nb::handle options) {
    return without_grad([&] {
        nb::object kwargs;
        // None and an empty dict are treated alike, so a `profile` without keyword support still
        // serves calls that have no keyword inputs.
        if (!kivo::truthy(keyword_inputs))
            kwargs = nb::dict();
        else if (!profile_takes_keyword_inputs())
            kivo::raise(PyExc_NotImplementedError, "%s", THOP_KWARGS_MESSAGE);
        else
            kwargs = nb::borrow(keyword_inputs);
        nb::object ignored = empty_list_if_none(ignore_modules);
        nb::object verbose = pop_option(options, "verbose", nb::bool_(false));
        nb::object clone = deepcopy(model);
        nb::object one_sample = filter_batch_dimension(as_input_tuple(inputs));
        // An entry in `custom_ops` takes precedence over thop's own rule for that type, so mapping
        // a class to the no-op rule makes its modules add nothing.
        nb::dict custom_ops;
        nb::object it = kivo::iterate(ignored);
        while (nb::object cls = kivo::next_item(it)) custom_ops[cls] = do_nothing_rule;

        nb::dict call;
        call["model"] = clone;
        call["inputs"] = one_sample;
        // An older `profile` would raise TypeError for an unknown argument. Leaving it out loses
        // nothing, since `kwargs` is empty whenever the parameter is not supported.
        if (profile_takes_keyword_inputs()) call["keyword_inputs"] = kwargs;
        call["custom_ops"] = custom_ops;
        call["verbose"] = verbose;
        nb::object result = kivo::call_unpacked(global("profile"), nb::tuple(), call);
        nb::object macs, params;
        kivo::unpack_pair(result, macs, params);
        return millions(macs);
    });
}

// The model's leaf modules that run in one pass, with their inputs: subtrees of ignored classes
// are left out whole.
nb::list leaf_calls(nb::handle model, nb::handle input, nb::handle ignored) {
    // `PyObject_IsInstance` accepts a tuple of classes but not a list. An empty tuple matches
    // nothing, so every leaf is then eligible.
    nb::tuple ignored_types = kivo::as_tuple(ignored);
    nb::list calls, handles;
    // The lambda copies the `nb::list` handle, not the list, so what it appends is visible in the
    // `calls` returned below. It returns None because torch would take any other value as a
    // replacement for the module's output.
    nb::object hook = kivo::cpp_function(
        [calls](nb::handle module, nb::handle args, nb::handle) {
            if (PyList_Append(calls.ptr(), nb::make_tuple(module, args).ptr())) kivo::raise_current();
            return nb::none();
        },
        "record_leaf_call");
    // The hooks must come off even when the forward pass throws. `count_by_leaf` runs the same
    // modules again while iterating over the recorded calls, and a hook left in place would keep
    // appending to that list.
    kivo::ScopeGuard unhook([&] {
        for (nb::handle handle : handles) handle.attr("remove")();
    });
    std::vector<nb::object> stack{nb::borrow(model)};
    while (!stack.empty()) {
        nb::object module = std::move(stack.back());
        stack.pop_back();
        // Nothing is pushed for an ignored module, so its whole subtree stays without hooks. If
        // the model itself is of an ignored class, no call is recorded and the total is 0.
        if (PyObject_IsInstance(module.ptr(), ignored_types.ptr()) == 1) continue;
        // Reached also when the check returned -1; the pending Python error is passed on here.
        if (PyErr_Occurred()) kivo::raise_current();
        nb::list children = kivo::as_list(module.attr("children")());
        // Only modules without children get the hook. Arithmetic done directly in the forward of a
        // container is therefore not part of the leaf count.
        if (PyList_GET_SIZE(children.ptr()) == 0) {
            handles.append(module.attr("register_forward_hook")(hook));
            continue;
        }
        // Pushed in reverse, so that the children are popped in their declared order.
        for (Py_ssize_t i = PyList_GET_SIZE(children.ptr()); i-- > 0;) stack.push_back(kivo::seq_item(children, i));
    }
    // Run only for the hooks' sake; the output is dropped. A leaf called twice is recorded twice,
    // and one that is not reached does not appear.
    model(input);
    return calls;
}

// What fx cannot trace whole (a forward taking *args, as search spaces and their operation
// wrappers do) is counted leaf module by leaf module, each run on the input it got in one pass,
// as thop counts. A leaf is traced inside a container, since pthflops counts module calls.
nb::object count_by_leaf(nb::handle model, nb::handle input, nb::handle ignored, nb::handle mode) {
    nb::object total = nb::int_(0);
    for (nb::handle call : leaf_calls(model, input, ignored)) {
        nb::object module, args;
        kivo::unpack_pair(call, module, args);
        // `args` holds positional inputs only, and a leaf that got none or several of them adds
        // nothing to the total.
        if (kivo::length(args) != 1) continue;  // pthflops takes one input
        nb::object wrapped = kivo::nn().attr("Sequential")(module);
        // No layers are ignored here because `leaf_calls` has already left out the ignored
        // classes.
        nb::object result = global("count_ops")("model"_a = wrapped, "input"_a = kivo::seq_item(args, 0), "mode"_a = mode,
                                                "verbose"_a = false, "ignore_layers"_a = nb::list());
        total = total + kivo::seq_item(result, 0);
    }
    return total;
}

// Counts the model in one traced pass if possible and falls back to `count_by_leaf` when tracing
// fails. Both ways work on the same copy and the same single sample.
nb::object pthflops_calculate(nb::handle, nb::handle model, nb::handle inputs, nb::handle keyword_inputs,
                              nb::handle ignore_modules, nb::handle options) {
    return without_grad([&] {
        if (kivo::truthy(keyword_inputs))
            kivo::raise(PyExc_NotImplementedError,
                        "Pthflops mac calculator does not support kwargs, try to use thop latency calculator");
        nb::object ignored = empty_list_if_none(ignore_modules);
        nb::object verbose = pop_option(options, "verbose", nb::bool_(false));
        nb::object mode = pop_option(options, "mode", nb::str("fx"));
        nb::object clone = deepcopy(model);
        nb::object one_sample = filter_batch_dimension(as_input_tuple(inputs));
        nb::object input;
        // Demands exactly one tensor, as `count_ops` is given a single input.
        kivo::unpack_exactly(one_sample, &input, 1);
        nb::list ignore_names;
        // `count_ops` gets class names, so two different classes that share a name are ignored
        // together. The fallback uses the classes themselves.
        nb::object it = kivo::iterate(ignored);
        while (nb::object cls = kivo::next_item(it)) ignore_names.append(cls.attr("__name__"));
        nb::object result;
        try {
            result = global("count_ops")("model"_a = clone, "input"_a = input, "mode"_a = mode, "verbose"_a = verbose,
                                         "ignore_layers"_a = ignore_names);
        } catch (nb::python_error &e) {
            // Only a tracing failure leads to the fallback; other errors are rethrown unchanged. A
            // TraceError raised while counting a single leaf is not caught again and reaches the
            // caller.
            if (!e.matches(kivo::import_cached("torch.fx.proxy").attr("TraceError").ptr())) throw;
            return millions(count_by_leaf(clone, input, ignored, mode));
        }
        nb::object macs, rest;
        kivo::unpack_pair(result, macs, rest);
        return millions(macs);
    });
}

// Summed count of the outermost modules of the given types; each is taken away once, and
// nothing inside a module already taken away is looked at again.
nb::object extra_flops(nb::handle flops, nb::handle model, nb::handle counted_modules) {
    nb::object subset = nb::int_(0);
    nb::list counted;
    nb::tuple types = kivo::as_tuple(counted_modules);
    // `named_modules` yields a parent before its descendants, and this function depends on that
    // order: the outermost match is taken first and then shuts out whatever lies inside it.
    nb::object named = kivo::iterate(model.attr("named_modules")());
    while (nb::object pair = kivo::next_item(named)) {
        nb::object name, module;
        kivo::unpack_pair(pair, name, module);
        bool inside = false;
        for (Py_ssize_t i = 0; i < kivo::length(counted) && !inside; ++i) {
            // `modules()` is a generator that the search uses up, so it is created afresh for each
            // test. It includes the counted module itself.
            int r = PySequence_Contains(kivo::seq_item(counted, i).attr("modules")().ptr(), module.ptr());
            if (r < 0) kivo::raise_current();
            inside = r == 1;
        }
        if (inside) continue;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(types.ptr()); ++i) {
            if (!kivo::is_instance(module, PyTuple_GET_ITEM(types.ptr(), i))) continue;
            counted.append(module);
            // The total of a name covers its submodules too, which is why nested matches are
            // skipped. If an ignored block counts 4 million and an ignored layer inside it 1
            // million, 4 million are taken away, not 5.
            subset = subset + flops.attr("total")(name);
            // A module that is an instance of several listed classes must be added only once.
            break;
        }
    }
    return subset;
}

nb::object fvcore_calculate(nb::handle, nb::handle model, nb::handle inputs, nb::handle keyword_inputs,
                            nb::handle ignore_modules, nb::handle) {
    return without_grad([&] {
        nb::object ignored = empty_list_if_none(ignore_modules);
        if (kivo::truthy(keyword_inputs))
            kivo::raise(PyExc_NotImplementedError,
                        "Fvcore mac calculator does not support kwargs, try to use thop latency calculator");
        nb::object clone = deepcopy(model);
        nb::object one_sample = filter_batch_dimension(inputs);
        // The analysis is lazy: the model is run when `total` is first asked for, so errors from
        // the forward pass surface there and not on this line.
        nb::object fca = global("FlopCountAnalysis")("model"_a = clone, "inputs"_a = one_sample);
        nb::object total = millions(fca.attr("total")());
        // Must be given the same copy the analysis was built on, because the totals are looked up
        // by that model's module names.
        nb::object extra = millions(extra_flops(fca, clone, ignored));
        return total - extra;
    });
}

// Takes the three arguments thop hands to a counting rule and leaves the module's running total
// untouched. Returning None also keeps the module's output as it is.
nb::object ignore_rule(nb::handle, nb::handle, nb::handle) { return nb::none(); }

// Shared by each `calculate` below, so the counters can be exchanged for one another by registry
// key.
const char *const CALCULATE_SIG =
    "(model: torch.nn.Module, inputs: Tuple[torch.Tensor, ...], keyword_inputs: Optional[Dict[str, Any]] = None, "
    "ignore_modules: Optional[List[Type[torch.nn.Module]]] = None, **options) -> float";

}  // namespace

NB_MODULE(lagmeter, m) {
    m.doc() = "Whole-model latency counters and their registry.";
    module_ = m.ptr();
    nb::handle abc = kivo::import_cached("abc");
    m.attr("ABC") = abc.attr("ABC");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    deepcopy = kivo::keep(kivo::import_cached("copy").attr("deepcopy"));
    m.attr("deepcopy") = deepcopy;
    m.attr("getfullargspec") = kivo::import_cached("inspect").attr("getfullargspec");
    m.attr("torch") = kivo::torch();
    m.attr("nn") = kivo::nn();
    // The three counting libraries are required: no fallback.
    m.attr("FlopCountAnalysis") = kivo::import_cached("fvcore.nn.flop_count").attr("FlopCountAnalysis");
    m.attr("count_ops") = kivo::import_cached("pthflops").attr("count_ops");
    m.attr("profile") = kivo::import_cached("thop").attr("profile");
    nb::object registry_class = kivo::import_cached("kivo.utils.registry").attr("RegistryWithStrKeys");
    m.attr("RegistryWithStrKeys") = registry_class;

    kivo::set_all(m, {"Lagmeter", "Flopmeter", "FlopmeterThop", "FlopmeterPthflops", "FlopmeterFvcore", "LCALC_REGISTRY"});
    // Created before the classes, since the counters are registered as they are built.
    nb::object registry = registry_class();
    m.attr("LCALC_REGISTRY") = registry;

    // Has to exist before the first thop count, which stores it in `custom_ops` for each ignored
    // class.
    do_nothing_rule = kivo::keep(kivo::make_function(m, "ignore_rule", "(m, x, y)",
                                                     kivo::cpp_function(ignore_rule, "ignore_rule"), "ignore_rule",
                                                     "Counts nothing for a module of an ignored type."));

    nb::object lagmeter = kivo::PyClass(m, "Lagmeter", {abc.attr("ABC")})
                              .doc("Base class of latency counters.")
                              .method("calculate", lagmeter_calculate, CALCULATE_SIG,
                                      "The latency of the whole `model` for one call with `inputs` and\n"
                                      "`keyword_inputs`, leaving out modules of the `ignore_modules` classes.")
                              .mark_abstract("calculate")
                              .finish();
    nb::object flopmeter =
        kivo::PyClass(m, "Flopmeter", {lagmeter})
            .doc("Wrapper around outside multiply-accumulate counters.\n\n"
                 "Every counter runs without gradient recording on a deep copy of the model (hooks and\n"
                 "buffers a library adds land on the copy), counts one sample of each positional input and\n"
                 "returns millions of multiply-accumulates as a float.")
            .method("calculate", flopmeter_calculate, CALCULATE_SIG, "Counts nothing; the counters define it.")
            .finish();
    // `add_item(key)` returns a callable that is then applied to the finished class, the same two
    // steps as a Python decorator with an argument.
    nb::object add_item = registry.attr("add_item");
    add_item("mmac.thop")(
        kivo::PyClass(m, "FlopmeterThop", {flopmeter})
            .doc("Wrapper around the thop project (PyTorch-OpCounter) `profile`.")
            .method("calculate", thop_calculate, CALCULATE_SIG,
                    "Millions of multiply-accumulates of one sample, counted by thop. Modules of the\n"
                    "`ignore_modules` classes count nothing. Keyword inputs need a thop whose `profile` takes\n"
                    "`keyword_inputs`. Option: `verbose` (default False), handed to thop.")
            .finish());
    add_item("mmac.pthflops")(
        kivo::PyClass(m, "FlopmeterPthflops", {flopmeter})
            .doc("Wrapper around the pthflops project `count_ops`.")
            .method("calculate", pthflops_calculate, CALCULATE_SIG,
                    "Millions of multiply-accumulates of one sample, counted by pthflops, for a model with a\n"
                    "single tensor input and no keyword inputs. The class names of `ignore_modules` reach\n"
                    "`count_ops` as `ignore_layers`. Options: `verbose` (default False), `mode` (default \"fx\").")
            .finish());
    add_item("mmac.fvcore")(
        kivo::PyClass(m, "FlopmeterFvcore", {flopmeter})
            .doc("Wrapper around the fvcore project `FlopCountAnalysis`.")
            .method("calculate", fvcore_calculate, CALCULATE_SIG,
                    "Millions of multiply-accumulates of one sample, counted by fvcore, less the count of\n"
                    "the outermost modules of the `ignore_modules` classes (each taken away once). No keyword\n"
                    "inputs.")
            .finish());

    // Importable by name, although it is not in the list given to `set_all`.
    kivo::def(m, "filter_batch_dimension", filter_batch_dimension,
              "(inputs: Tuple[torch.Tensor, ...]) -> Tuple[torch.Tensor, ...]",
              "The first sample of every input, each with a leading dimension of 1 (views, no copy).");
}
