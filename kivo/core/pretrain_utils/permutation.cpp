// Architectures that, over one pass, select every operation of every block exactly once.
#include "kivo/class_builder.hpp"

namespace {

// Registers a Python class whose iteration yields lists of operation indices, one index per search
// block. Construction checks the search space and stores it with its operation count and a numpy
// generator. Each pass checks and counts again, draws one permutation per block and reads the
// permutations column by column. The state lives on the Python object, while check_even_blocks is
// a module-wide handle that module init must fill before a sampler is built.
nb::handle PermutationSampler, check_even_blocks;

Py_ssize_t operations_count(nb::handle search_space) {
    // Only the first block is measured below, so its length stands for the others only if this
    // check lets no uneven space through.
    check_even_blocks(search_space);
    nb::list blocks = kivo::as_list(search_space.attr("search_blocks"));
    // A space without blocks counts as 0 instead of reading item 0, so its sampler has length 0
    // and yields nothing.
    return PyList_GET_SIZE(blocks.ptr()) == 0 ? 0 : kivo::length(kivo::seq_item(blocks, 0));
}

nb::object sampler_init(nb::handle self, nb::handle search_space, nb::handle random_state) {
    // PyLong_Check accepts subclasses of int, so a bool passes as a seed, while a numpy integer
    // raises.
    if (!random_state.is_none() && !PyLong_Check(random_state.ptr()))
        kivo::raise(PyExc_TypeError, "random_state must be an int or None, got %.200s", Py_TYPE(random_state.ptr())->tp_name);
    // Counting runs the check before the first attribute is set.
    Py_ssize_t count = operations_count(search_space);
    nb::setattr(self, "search_space", search_space);
    nb::setattr(self, "_operations_count", nb::int_(count));
    // The generator is made once and advances with each pass, so a second pass continues the
    // random stream instead of repeating the first.
    nb::setattr(self, "_generator", kivo::import_cached("numpy.random").attr("default_rng")(random_state));
    return nb::none();
}

nb::object sampler_len(nb::handle self) { return self.attr("_operations_count"); }

nb::object sampler_iter(nb::handle self) {
    nb::list blocks = kivo::as_list(self.attr("search_space").attr("search_blocks"));
    Py_ssize_t count = operations_count(self.attr("search_space"));
    nb::object generator = self.attr("_generator");
    // One permutation of the operations per block; architecture i takes the i-th entry of each.
    nb::list permutations;
    for (Py_ssize_t b = 0; b < PyList_GET_SIZE(blocks.ptr()); ++b)
        permutations.append(generator.attr("permutation")(count).attr("tolist")());
    nb::list architectures;
    // With two blocks of three operations and permutations [2, 0, 1] and [1, 2, 0], the pass
    // yields [2, 1], [0, 2] and [1, 0].
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::list arch;
        for (nb::handle permutation : permutations) arch.append(kivo::seq_item(permutation, i));
        architectures.append(arch);
    }
    // The whole pass is drawn before the first architecture is handed out, so leaving the loop
    // early does not change what the next pass draws.
    return kivo::iterate(architectures);
}

}  // namespace

NB_MODULE(permutation, m) {
    m.attr("nn") = kivo::nn();
    m.doc() = "Architectures covering every operation of every block once per pass.";
    check_even_blocks = kivo::keep(kivo::import_cached("kivo.core.utils").attr("check_search_space_is_with_even_blocks"));
    PermutationSampler =
        kivo::PyClass(m, "PermutationSampler", {})
            .doc("Each pass yields N architectures (one operation index per block, N the common number of\n"
                 "operations per block) that together select every operation of every block exactly once.")
            .method("__init__", sampler_init, "(search_space: nn.Module, random_state: Optional[int] = None) -> None",
                    "Args:\n"
                    "    search_space: a search space whose blocks all have the same number of operations.\n"
                    "    random_state: seed of the sampler's own generator; the same seed gives the same sequence.")
            .method("__len__", sampler_len, "() -> int", "The number of architectures of one pass.")
            .method("__iter__", sampler_iter, "() -> Iterator[List[int]]", "One pass of architectures.")
            .finish()
            .release();
    kivo::set_all(m, {"PermutationSampler"});
}
