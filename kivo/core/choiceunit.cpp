// The base of every module that owns architecture parameters, with the architecture-mode flag.
#include "kivo/class_builder.hpp"

namespace {

// Set when the module loads. The constructor needs it for its super call, and the flag setter and
// tree walk use it to tell Choiceunits from other modules.
nb::handle Choiceunit;
// These three stay null until the module body creates them, after the class. Each turns a state
// list into an iterator driven by one step function.
kivo::LazyIterator *make_all_architecture_parameters = nullptr;
kivo::LazyIterator *make_architecture_parameters = nullptr;
kivo::LazyIterator *make_model_parameters = nullptr;

// Returns a mutable list because the step functions keep their progress by writing back into it.
nb::object list_of(std::initializer_list<nb::handle> items) {
    nb::list out;
    for (nb::handle h : items) out.append(h);
    return out;
}

// The super call names Choiceunit itself rather than the type of `self`, so for a subclass
// instance the chain moves on to the next base instead of returning here. Architecture mode starts
// switched off.
nb::object choiceunit_init(nb::handle self, nb::handle choiceunit_name) {
    kivo::check_str_or_none(choiceunit_name, "choiceunit_name");
    kivo::super_(Choiceunit, self).attr("__init__")(choiceunit_name);
    nb::setattr(self, "_calculate_architecture_gradients", nb::bool_(false));
    return nb::none();
}

nb::object get_flag(nb::handle self) { return self.attr("_calculate_architecture_gradients"); }

// Stores the object as given, without converting it to bool, and the getter hands back that same
// object.
nb::object set_flag(nb::handle self, nb::handle calculate) {
    nb::setattr(self, "_calculate_architecture_gradients", calculate);
    return nb::none();
}

// `apply` visits this module and all its submodules. Ordinary containers are passed over without
// being changed, yet a Choiceunit nested inside one is still reached. The attribute is written
// directly, so a subclass's override of the `calculate_architecture_gradients` setter is not run.
nb::object set_flag_in_tree(nb::handle self, nb::handle flag) {
    // The lambda holds its own reference to the flag, so the callable does not depend on the
    // caller's handle staying alive.
    nb::object flag_setter = kivo::cpp_function(
        [flag = nb::borrow(flag)](nb::handle module) -> nb::object {
            if (kivo::is_instance(module, Choiceunit)) nb::setattr(module, "_calculate_architecture_gradients", flag);
            return nb::none();
        },
        "flag_setter");
    self.attr("apply")(flag_setter);
    return nb::none();
}

// Passing False has the same effect as `disable_arch_mode`. Both go through the instance's
// `_set_calculate_architecture_gradient_flag`, so overriding that one method changes both, and
// neither touches the train/eval flag here.
nb::object enable_arch_mode(nb::handle self, nb::handle mode) {
    self.attr("_set_calculate_architecture_gradient_flag")("flag"_a = mode);
    return nb::none();
}

nb::object disable_arch_mode(nb::handle self) {
    self.attr("_set_calculate_architecture_gradient_flag")("flag"_a = false);
    return nb::none();
}

// Subclasses supply this. Since the iterators are lazy, a missing override shows up when iteration
// reaches the module, not when `architecture_parameters` is called.
nb::object module_architecture_parameters(nb::handle) { kivo::raise_bare(PyExc_NotImplementedError); }

// -- the tree walk --------------------------------------------------------------------------------
// Depth-first pre-order, as a recursive generator would go: a module's own parameters (for a
// Choiceunit), then the walk of each child in `children()` order. The state is a stack of
// (kind, object) frames; `children()` is asked only once the module's own parameters are done.
enum Frame : long { Module, OwnParameters, ChildrenPending, Children };

// Frames are Python tuples, so the stack itself keeps the modules and half-used iterators alive
// between steps. A tuple can't be edited, which is why changing a frame's kind means putting a new
// one in its place.
nb::object frame(Frame kind, nb::handle obj) { return nb::make_tuple((long)kind, obj); }

// Resumes from the stack, runs until one parameter turns up, and returns an invalid object at the
// end. Take Choiceunit A owning p1, with a child Choiceunit B owning p2. The stack goes from
// Module A to ChildrenPending A under OwnParameters A, which yields p1. Once that is popped, A
// becomes Children, Module B is pushed on top, and p2 follows.
nb::object all_architecture_parameters_step(nb::handle state) {
    nb::object stack = kivo::seq_item(state, 0);
    while (true) {
        Py_ssize_t depth = kivo::length(stack);
        if (depth == 0) return nb::object();
        nb::object top = kivo::seq_item(stack, depth - 1);
        long kind = PyLong_AsLong(kivo::seq_item(top, 0).ptr());
        // -1 is not a valid kind, but PyLong_AsLong also returns it on failure, so the pending
        // exception decides.
        if (kind == -1 && PyErr_Occurred()) kivo::raise_current();
        nb::object obj = kivo::seq_item(top, 1);
        if (kind == Module) {
            // The module's frame is replaced first and its own parameters are pushed above it, so
            // they run out before the children are looked at.
            kivo::seq_set_item(stack, depth - 1, frame(ChildrenPending, obj));
            if (kivo::is_instance(obj, Choiceunit))
                stack.attr("append")(frame(OwnParameters, kivo::iterate(obj.attr("_module_architecture_parameters")())));
        } else if (kind == OwnParameters) {
            // The iterator stays in its frame when a parameter is returned, so the next step
            // carries on right after it.
            nb::object parameter = kivo::next_item(obj);
            if (parameter.is_valid()) return parameter;
            stack.attr("pop")();
        } else if (kind == ChildrenPending) {
            // Asking this late means that children added while the module's own parameters were
            // being consumed are still walked.
            kivo::seq_set_item(stack, depth - 1, frame(Children, kivo::iterate(obj.attr("children")())));
        } else {
            // The child goes on top of its parent's iterator, so its whole subtree is finished
            // before the next sibling. Visited modules are not remembered: one registered under
            // two parents is walked under each.
            nb::object child = kivo::next_item(obj);
            if (child.is_valid()) stack.attr("append")(frame(Module, child));
            else stack.attr("pop")();
        }
    }
}

// The state is a list with one slot, the stack, and the stack starts with a single frame for this
// module.
nb::object all_architecture_parameters(nb::handle self) {
    return (*make_all_architecture_parameters)(list_of({list_of({frame(Module, self)})}));
}

// State [self, recurse, iterator or None]: the source is asked for at the first step.
nb::object architecture_parameters_step(nb::handle state) {
    nb::object it = kivo::seq_item(state, 2);
    // None marks an iterator that has not started. Calling the source here, not in
    // `architecture_parameters`, delays its work and its errors until the first item is requested.
    if (it.is_none()) {
        nb::object self = kivo::seq_item(state, 0);
        nb::object source = kivo::truthy(kivo::seq_item(state, 1)) ? self.attr("_all_architecture_parameters")()
                                                         : self.attr("_module_architecture_parameters")();
        // The recursive source is already an iterator while the module's own method returns a
        // list; `iterate` lets both be read the same way.
        it = kivo::iterate(source);
        kivo::seq_set_item(state, 2, it);
    }
    return kivo::next_item(it);
}

// The slot order must match the indexes in the step function. `recurse` is kept as an object, and
// its truth is tested at the first step.
nb::object architecture_parameters(nb::handle self, nb::handle recurse) {
    return (*make_architecture_parameters)(list_of({self, recurse, nb::none()}));
}

// State [self, recurse, {id: architecture parameter} or None, iterator or None]. Parameters are
// told apart by identity, and the architecture parameters are held so that no id is reused.
nb::object model_parameters_step(nb::handle state) {
    nb::object excluded = kivo::seq_item(state, 2), it = kivo::seq_item(state, 3);
    // The first step drains the architecture parameters completely, since the exclusion set must
    // be whole before any model parameter can be returned. Later steps find slots 2 and 3 filled
    // and go straight to the loop below.
    if (excluded.is_none()) {
        nb::object self = kivo::seq_item(state, 0), recurse = kivo::seq_item(state, 1);
        nb::dict by_id;
        // The same `recurse` goes to both calls, so the excluded set covers the same depth of the
        // tree as the parameters being filtered.
        nb::object architecture = kivo::iterate(self.attr("architecture_parameters")("recurse"_a = recurse));
        for (nb::object p = kivo::next_item(architecture); p.is_valid(); p = kivo::next_item(architecture))
            by_id[nb::steal(PyLong_FromVoidPtr(p.ptr()))] = p;
        excluded = by_id;
        kivo::seq_set_item(state, 2, excluded);
        it = kivo::iterate(self.attr("parameters")("recurse"_a = recurse));
        kivo::seq_set_item(state, 3, it);
    }
    // Passes over excluded parameters within one step. If `parameters` gives w1, a1, w2 and a1 is
    // an architecture parameter, the first step returns w1, the second skips a1 and returns w2,
    // and the third ends.
    for (nb::object p = kivo::next_item(it); p.is_valid(); p = kivo::next_item(it)) {
        // The object's address serves as the key because == on tensors compares element by element
        // and gives no plain yes or no.
        nb::object key = nb::steal(PyLong_FromVoidPtr(p.ptr()));
        int known = PySequence_Contains(excluded.ptr(), key.ptr());
        if (known < 0) kivo::raise_current();
        if (!known) return p;
    }
    return nb::object();
}

// The two None slots are the exclusion dict and the parameter iterator, both filled at the first
// step.
nb::object model_parameters(nb::handle self, nb::handle recurse) {
    return (*make_model_parameters)(list_of({self, recurse, nb::none(), nb::none()}));
}

}  // namespace

NB_MODULE(choiceunit, m) {
    nb::handle nn = kivo::nn();
    m.attr("nn") = nn;  // for the annotations
    nb::object base = kivo::import_cached("kivo.core.taggedunit").attr("NamedLatencyModule");
    m.attr("NamedLatencyModule") = base;

    // The class must exist before its methods can test against this handle. The reference is
    // released into it, so the class is kept for as long as the module's functions may use it.
    Choiceunit =
        kivo::PyClass(m, "Choiceunit", {base})
            .doc("Choiceunit class.\n\n"
                 "The base of every module that owns architecture parameters. An architecture search\n"
                 "trains two kinds of parameters: architecture parameters, which define the chosen\n"
                 "architecture and are updated on validation data, and model (normal) parameters, all\n"
                 "the others, updated on training data.\n\n"
                 "A searchable module has three states: train and eval, the ordinary training flag, and\n"
                 "arch, in which `calculate_architecture_gradients` is raised and the gradients of the\n"
                 "architecture parameters are computed.")
            .method("__init__", choiceunit_init, "(choiceunit_name: str = None) -> None",
                    "Args:\n    choiceunit_name: the module's custom name; None keeps the class name.")
            .typed_property("calculate_architecture_gradients", get_flag, "() -> bool", set_flag,
                            "(calculate: bool) -> None",
                            "Whether architecture gradients are calculated in current state.\n\n"
                            "Setting it changes this module only; `enable_arch_mode` switches the whole tree.")
            .method("_set_calculate_architecture_gradient_flag", set_flag_in_tree, "(flag: bool = True) -> None",
                    "Writes `flag` into the architecture-mode flag of every Choiceunit of the module tree.")
            .method("enable_arch_mode", enable_arch_mode, "(mode: bool = True) -> None",
                    "Sets the module in architecture mode.\n\n"
                    "Args:\n    mode: whether to enable or disable architecture search mode.")
            .method("disable_arch_mode", disable_arch_mode, "() -> None",
                    "Disables the architecture mode in the module.")
            .method("_module_architecture_parameters", module_architecture_parameters, "() -> List[nn.Parameter]",
                    "The architecture parameters this module owns directly.")
            .mark_abstract("_module_architecture_parameters")
            .method("_all_architecture_parameters", all_architecture_parameters, "() -> Iterator[nn.Parameter]",
                    "Lazily yields the own architecture parameters of every Choiceunit of the module tree,\n"
                    "this module included, in depth-first pre-order.")
            .method("architecture_parameters", architecture_parameters,
                    "(recurse: bool = True) -> Iterator[nn.Parameter]",
                    "Gets architecture parameters.\n\n"
                    "Args:\n    recurse: whether to include those of every Choiceunit below this module.\n\n"
                    "Returns:\n    A lazy iterator over the architecture parameters.")
            .method("model_parameters", model_parameters, "(recurse: bool = True) -> Iterator[nn.Parameter]",
                    "Gets model parameters.\n\n"
                    "Every parameter of `parameters(recurse=recurse)` that is not an architecture parameter,\n"
                    "in the same order as from the module's `parameters()`.\n\n"
                    "Args:\n    recurse: whether to include the parameters of submodules.\n\n"
                    "Returns:\n    A lazy iterator over the model parameters.")
            .finish()
            .release();

    // Allocated with new and not deleted here, so the iterators stay valid for calls made long
    // after loading ends. Each step function must be paired with the method that builds its state,
    // as their slot layouts differ.
    make_all_architecture_parameters =
        new kivo::LazyIterator(m, "Choiceunit._all_architecture_parameters", all_architecture_parameters_step);
    make_architecture_parameters =
        new kivo::LazyIterator(m, "Choiceunit.architecture_parameters", architecture_parameters_step);
    make_model_parameters = new kivo::LazyIterator(m, "Choiceunit.model_parameters", model_parameters_step);

    kivo::set_all(m, {"Choiceunit"});
}
