// The base class of search space models. The tracer imports this module when it loads, so the
// search-block class is looked up at call time, never at import.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"

#include <utility>
#include <vector>

namespace {

// Registers a Module subclass that finds the search blocks among its own submodules and handles
// them together as one architecture. The functions walk the modules again on each call instead of
// keeping a block list, and the walk order ties entry i of an architecture to block i. Choosing an
// architecture goes through each block's sample, with the previous draws restored if a block
// refuses its entry. The reading functions collect or add up values from the blocks. The scope
// functions split parameters and batch norms by whether they belong to a block, comparing objects
// by identity.
nb::handle SearchSpace;

nb::handle choicecell_class() { return kivo::import_cached("kivo.core.choicecell").attr("Choicecell"); }
// _BatchNorm is the common base of torch's one-, two- and three-dimensional batch norms, so a
// single instance test covers them.
nb::handle batch_norm_class() {
    return kivo::import_cached("torch.nn.modules.batchnorm").attr("_BatchNorm");
}

// The search blocks below the module, in pre-order walk order (block order).
nb::list find_blocks(nb::handle self) {
    nb::handle cell = choicecell_class();
    nb::list blocks;
    // modules() yields a module once even if it is registered in several places, so a shared block
    // takes one entry in an architecture. A block nested in another is listed as well, after the
    // block that contains it.
    nb::object iterator = kivo::iterate(self.attr("modules")());
    while (nb::object module = kivo::next_item(iterator))
        if (kivo::is_instance(module, cell)) blocks.append(module);
    return blocks;
}

nb::object search_blocks(nb::handle self) { return find_blocks(self); }

// One architecture entry as the block's forward indices: an int becomes a one-element list.
nb::object block_indices(nb::handle entry) {
    // PyNumber_Index accepts ints and objects with __index__, such as numpy integers, but not
    // lists or floats. So 2 becomes [2], while [2, 0] raises TypeError here and is passed on as it
    // is, for the block to check.
    PyObject *index = PyNumber_Index(entry.ptr());
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) kivo::raise_current();
        // The TypeError has been dealt with and must be cleared, or later Python calls would run
        // with an error still pending.
        PyErr_Clear();
        return nb::borrow(entry);
    }
    nb::list one;
    // PyNumber_Index returned a new reference, and steal takes it over without adding another that
    // would leak.
    one.append(nb::steal(index));
    return one;
}

nb::object sample(nb::handle self, nb::handle forward_indices) {
    nb::list blocks = find_blocks(self);
    Py_ssize_t count = PyList_GET_SIZE(blocks.ptr());
    if (forward_indices.is_none()) {
        for (Py_ssize_t i = 0; i < count; ++i) kivo::seq_item(blocks, i).attr("sample")();
        return nb::none();
    }
    // An empty architecture is not the same as None: it goes on to the length check and passes
    // only for a model without blocks.
    nb::list arch = kivo::as_list(forward_indices);
    if (PyList_GET_SIZE(arch.ptr()) != count)
        kivo::raise(PyExc_ValueError, "Expected an architecture of %zd indices (one per search block), got %zd",
                    count, PyList_GET_SIZE(arch.ptr()));
    // Convert every entry first, so a bad one changes no block.
    nb::list per_block;
    for (Py_ssize_t i = 0; i < count; ++i) per_block.append(block_indices(kivo::seq_item(arch, i)));
    // The range check is the block's own: a block refused after others took their indices gives
    // every earlier block its draw back.
    std::vector<std::pair<nb::object, nb::object>> draws;
    // The guard acts when the scope is left by an exception. It must be declared after draws,
    // since locals are destroyed in reverse order and its function still reads that vector.
    kivo::ScopeGuard undo([&] {
        for (auto &[sampler, draw] : draws) sampler.attr("_restore_draw")(draw);
    });
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object block = kivo::seq_item(blocks, i);
        nb::object sampler = block.attr("_sampler");
        // Saving before sampling puts the failing block on the undo list too. If the second of
        // three blocks raises, draws holds the first two, and the third was never touched.
        draws.emplace_back(sampler, sampler.attr("_save_draw")());
        block.attr("sample")("forward_indices"_a = kivo::seq_item(per_block, i));
    }
    // Reached only when every block has accepted its entry; without this call the guard would put
    // the old draws back after a successful sample.
    undo.dismiss();
    return nb::none();
}

nb::object sample_random_arch(nb::handle self) {
    nb::list blocks = find_blocks(self);
    nb::list arch;
    for (nb::handle block : blocks) {
        // The length of a block serves as its number of operations. Zero is refused here because
        // randint has no value to draw from an empty range.
        Py_ssize_t n = kivo::length(block);
        if (n < 1) kivo::raise(PyExc_ValueError, "Cannot sample a search block without operations");
        // randint excludes its upper bound, so n = 4 gives 0 to 3 with equal chance, whatever the
        // block's weights are. The empty tuple asks for a zero-dimensional tensor, which item
        // turns into a Python int.
        arch.append(kivo::torch().attr("randint")(n, nb::make_tuple()).attr("item")());
    }
    // The choices are applied only after an index has been drawn for every block, so an empty
    // block raises before anything changes. Going through sample also brings its undo.
    return sample(self, arch);
}

nb::object has_valid_arch(nb::handle self) {
    // One block without forward indices is enough for False. A model without blocks gives True, as
    // no block is left to fail the test.
    for (nb::handle block : find_blocks(self))
        if (block.attr("forward_indices").is_none()) return nb::bool_(false);
    return nb::bool_(true);
}

// The strict way to read a block's positions, used where an int is required for each block;
// forward_architecture reports None for such a block instead.
nb::object forward_indices_of(nb::handle block) {
    nb::object indices = block.attr("forward_indices");
    if (indices.is_none()) kivo::raise(PyExc_RuntimeError, "Architecture is not sampled: a search block has no forward indices");
    return indices;
}

nb::object forward_architecture_int(nb::handle self) {
    nb::list arch;
    // Only item 0 is used, so a block with forward indices [2, 0] contributes 2. The call to int
    // turns a numpy integer into a plain Python int.
    for (nb::handle block : find_blocks(self))
        arch.append(kivo::builtins().attr("int")(kivo::seq_item(forward_indices_of(block), 0)));
    return arch;
}

nb::object forward_architecture(nb::handle self) {
    nb::list arch;
    for (nb::handle block : find_blocks(self)) {
        nb::object indices = block.attr("forward_indices");
        arch.append(indices.is_none() ? nb::none() : indices.attr("tolist")());
    }
    return arch;
}

nb::object best_architecture_int(nb::handle self) {
    nb::list arch;
    // Takes the position of the largest probability and does not look at the forward indices, so
    // the result can differ from the current architecture.
    for (nb::handle block : find_blocks(self))
        arch.append(kivo::torch().attr("argmax")(block.attr("probabilities")()).attr("item")());
    return arch;
}

// Identity keys of the objects of an iterable (parameters and modules hash by identity anyway,
// but a set of ids keeps user __eq__/__hash__ out of it).
void add_ids(nb::handle set, nb::handle iterable) {
    nb::object iterator = kivo::iterate(iterable);
    while (nb::object item = kivo::next_item(iterator)) {
        // The key is the object's address, which identifies it only while it is alive; a freed
        // address can be reused, so the objects must outlive the set.
        nb::int_ key(reinterpret_cast<uintptr_t>(item.ptr()));
        if (PySet_Add(set.ptr(), key.ptr())) kivo::raise_current();
    }
}

bool contains_id(nb::handle set, nb::handle item) {
    nb::int_ key(reinterpret_cast<uintptr_t>(item.ptr()));
    int present = PySet_Contains(set.ptr(), key.ptr());
    // PySet_Contains returns -1 on an error, which would count as present if it were not raised
    // first.
    if (present < 0) kivo::raise_current();
    return present != 0;
}

nb::object architecture_parameters(nb::handle self) {
    nb::list params;
    nb::set seen;
    for (nb::handle block : find_blocks(self)) {
        nb::object iterator = kivo::iterate(block.attr("architecture_parameters")("recurse"_a = false));
        while (nb::object param = kivo::next_item(iterator)) {
            // A parameter shared by several blocks is kept at the first block that yields it, so
            // an optimizer built from the result does not receive it twice.
            if (contains_id(seen, param)) continue;
            add_ids(seen, nb::make_tuple(param));
            params.append(param);
        }
    }
    // The list is complete before the iterator is returned, so blocks added or removed during the
    // iteration do not affect it.
    return kivo::iterate(params);
}

nb::object architecture_probabilities(nb::handle self) {
    nb::list probabilities;
    // detach cuts the tensors off from the gradient graph, so keeping the list does not hold that
    // graph in memory.
    for (nb::handle block : find_blocks(self))
        probabilities.append(block.attr("probabilities")().attr("detach")().attr("cpu")());
    return probabilities;
}

nb::object sum_over_blocks(nb::handle self, const char *name) {
    // The total starts as a null object, not as a zero tensor, so the first block's value is taken
    // as it is and keeps its device and type.
    nb::object total;
    for (nb::handle block : find_blocks(self)) {
        nb::object value = block.attr(name);
        // PyNumber_Add builds a new object and does not add in place, which leaves the first
        // block's own value unchanged. It returns null on failure, hence the validity test that
        // follows.
        total = total.is_valid() ? nb::steal(PyNumber_Add(total.ptr(), value.ptr())) : value;
        if (!total.is_valid()) kivo::raise_current();
    }
    // Only a model without blocks gets here with no total; it yields a one-element zero tensor, so
    // callers can still treat the result as a tensor.
    if (!total.is_valid()) total = kivo::torch().attr("zeros")(1);
    return total;
}

nb::object latency_expectation(nb::handle self) { return sum_over_blocks(self, "latency_expectation"); }
nb::object forward_latency(nb::handle self) {
    // The reshape gives a zero-dimensional sum the shape [1], the same shape as the zero used when
    // there are no blocks. It raises if the sum has more than one element.
    return sum_over_blocks(self, "forward_latency").attr("reshape")(1);
}

nb::object per_scope_parameters(nb::handle self) {
    nb::set inside;
    // The ids of all blocks' parameters are gathered before the split, so a parameter shared
    // between a block and an outer layer counts as inside, wherever the walk meets it first.
    for (nb::handle block : find_blocks(self)) add_ids(inside, block.attr("parameters")());
    nb::list outer, inner;
    // parameters() yields a shared parameter once, so each one lands in exactly one of the two
    // lists.
    nb::object iterator = kivo::iterate(self.attr("parameters")());
    while (nb::object param = kivo::next_item(iterator)) (contains_id(inside, param) ? inner : outer).append(param);
    return nb::make_tuple(outer, inner);
}

nb::object per_scope_batch_norms(nb::handle self) {
    nb::handle bn = batch_norm_class();
    nb::list blocks = find_blocks(self);
    nb::set inside, seen;
    for (nb::handle block : blocks) add_ids(inside, block.attr("modules")());
    nb::list per_block;
    for (nb::handle block : blocks) {
        nb::list per_operation;
        for (nb::handle operation : kivo::as_list(block.attr("operations"))) {
            nb::list norms;
            nb::object iterator = kivo::iterate(operation.attr("modules")());
            while (nb::object module = kivo::next_item(iterator)) {
                // The seen set spans all blocks and operations. A norm shared by operations 0 and
                // 2 of a block is therefore listed under operation 0 only.
                if (!kivo::is_instance(module, bn) || contains_id(seen, module)) continue;
                add_ids(seen, nb::make_tuple(module));
                norms.append(module);
            }
            // The list is added even when it is empty, so that index o in a block's entry still
            // refers to operation o when some operations have no batch norm.
            per_operation.append(norms);
        }
        per_block.append(per_operation);
    }
    nb::list outer;
    nb::object iterator = kivo::iterate(self.attr("modules")());
    // Membership in a block is tested by identity against the modules of all blocks, so a norm
    // used both inside and outside a block is not repeated in the outer list.
    while (nb::object module = kivo::next_item(iterator))
        if (kivo::is_instance(module, bn) && !contains_id(inside, module)) outer.append(module);
    return nb::make_tuple(outer, per_block);
}

}  // namespace

NB_MODULE(search_space, m) {
    m.attr("torch") = kivo::torch();
    m.attr("nn") = kivo::nn();
    // The released reference stays with the plain handle and is never dropped, so the class
    // remains alive even if its module attribute is removed.
    SearchSpace =
        kivo::PyClass(m, "SearchSpace", {kivo::nn().attr("Module")})
            .doc("Base class of search space models.\n\n"
                 "The search blocks (Choicecell) are found below the model when read, in the order of the\n"
                 "pre-order module walk (block order); architectures hold one operation index per block.")
            .typed_property("search_blocks", search_blocks, "() -> List[nn.Module]",
                            "The search blocks below the model, in block order (a new list on every read).")
            .method("sample", sample, "(forward_indices: Optional[Sequence[int]] = None) -> None",
                    "Samples every search block.\n\n"
                    "Without an architecture each block draws in its own mode; with one (one operation index per\n"
                    "block) that architecture becomes the current one.")
            .method("sample_random_arch", sample_random_arch, "() -> None",
                    "Selects an architecture drawn uniformly (torch's default generator) as the current one.")
            .method("has_valid_arch", has_valid_arch, "() -> bool",
                    "Whether every search block has forward indices.")
            .typed_property("forward_architecture_int", forward_architecture_int, "() -> List[int]",
                            "The current architecture: the first forward index of every block.")
            .typed_property("forward_architecture", forward_architecture, "() -> List[Optional[List[int]]]",
                            "The forward indices of every block (None for a block not sampled).")
            .typed_property("best_architecture_int", best_architecture_int, "() -> List[int]",
                            "The most probable operation of every block.")
            .method("architecture_parameters", architecture_parameters, "() -> Iterator[nn.Parameter]",
                    "The weight parameter of every search block, each once, in block order.")
            .typed_property("architecture_probabilities", architecture_probabilities, "() -> List[torch.Tensor]",
                            "Per block, the detached operation probabilities (CPU tensors).")
            .typed_property("latency_expectation", latency_expectation, "() -> torch.Tensor",
                            "Sum of the blocks' latency expectations (without any constant latency).")
            .typed_property("forward_latency", forward_latency, "() -> torch.Tensor",
                            "Latency of the current architecture's operations, a one-element tensor.")
            .typed_property("per_scope_parameters", per_scope_parameters,
                            "() -> Tuple[List[nn.Parameter], List[nn.Parameter]]",
                            "(parameters outside every search block, parameters inside the blocks), each in\n"
                            "parameters() order; together they are parameters() exactly.")
            .typed_property("per_scope_batch_norms", per_scope_batch_norms,
                            "() -> Tuple[List[nn.Module], List[List[List[nn.Module]]]]",
                            "(batch norms outside every search block; per block, per operation, its batch norms).\n"
                            "Every batch norm is in exactly one place.")
            .finish()
            .release();
}
