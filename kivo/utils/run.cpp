// Preparing a process for a run: seeding every random generator and setting the cuDNN switches.
#include "kivo/class_builder.hpp"

namespace {

// NumPy first: it is the strictest about the seed (a non-negative integer below 2**32), so a
// seed it refuses leaves every generator as it was.
nb::object prepare_seed(nb::handle seed) {
    kivo::import_cached("numpy.random").attr("seed")(seed);
    kivo::import_cached("random").attr("seed")(seed);
    kivo::torch().attr("manual_seed")(seed);  // every device's generator, CUDA included
    return nb::none();
}

nb::object prepare_cuda(nb::handle benchmark, nb::handle deterministic) {
    nb::handle cudnn = kivo::import_cached("torch.backends.cudnn");
    nb::object bench = nb::bool_(kivo::truthy(benchmark)), determ = nb::bool_(kivo::truthy(deterministic));
    nb::setattr(cudnn, "benchmark", bench);
    nb::setattr(cudnn, "deterministic", determ);
    return nb::none();
}

}  // namespace

NB_MODULE(run, m) {
    kivo::def(m, "prepare_seed", prepare_seed, "(seed: int) -> None",
              "Seed the random generators of Python's `random`, of NumPy and of torch (every device)\n"
              "with `seed`.");
    kivo::def(m, "prepare_cuda", prepare_cuda, "(benchmark: bool = False, deterministic: bool = False) -> None",
              "Set the cuDNN switches: `benchmark` lets cuDNN pick the fastest algorithms (runs may differ),\n"
              "`deterministic` restricts it to reproducible ones.");
    kivo::set_all(m, {"prepare_seed", "prepare_cuda"});
}
