// Chooses which operations of a search block run forward and which weights get gradients.
#include "kivo/class_builder.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>
#include <utility>

namespace {

// Registers a class that turns a block's weights into the positions of the operations to run
// forward and, in architecture mode, of those to train. A sample call checks and converts given
// positions, draws the ones still needed by softmax and multinomial, and then stores the tensors,
// their numpy forms and the weights on the Python object. The index properties read the numpy
// forms, while the weight properties compute a fresh softmax from the stored weights and tensors.
// A stored draw can be saved and put back as one tuple, so a caller can undo a sample. Module init
// must set the two handles here before a sample runs.
nb::handle cast_to_numpy, int64;

nb::handle numpy() { return kivo::import_cached("numpy"); }

// PyLong_AsLongLong returns -1 both for the number -1 and for a failure, so only a pending Python
// error tells them apart. An int beyond 64 bits ends in that error.
int64_t as_int64(nb::handle value) {
    long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) kivo::raise_current();
    return v;
}

// The op argument is one of CPython's comparison codes, such as Py_LT or Py_GE. A comparison that
// raises returns -1, which would read as true if it were not passed on first.
bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) kivo::raise_current();
    return r != 0;
}

// Normalises over dimension 0, so a vector of weights becomes probabilities that sum to 1 and
// gradients can flow back to the weights.
nb::object softmax(nb::handle weights) { return kivo::torch().attr("softmax")(weights, 0); }

// `n` distinct positions drawn from `probabilities`, in the order drawn.
nb::object draw(nb::handle probabilities, int64_t n) {
    // Without replacement, n must lie between 1 and the number of probabilities, or torch raises.
    return kivo::torch().attr("multinomial")(probabilities, n, "replacement"_a = false);
}

// The policy's (train_fw, arch_fw, arch_bw), read at every use: a block may change its policy.
std::array<int64_t, 3> policy_sizes(nb::handle self) {
    // The triple is fetched once and then indexed, so the three sizes belong to the same policy
    // value even if the policy changes between draws.
    nb::object triple = self.attr("_policy").attr("policy");
    return {as_int64(kivo::seq_item(triple, 0)), as_int64(kivo::seq_item(triple, 1)), as_int64(kivo::seq_item(triple, 2))};
}

// -- construction and checks ------------------------------------------------------------------------

const char *const DRAW_FIELDS[] = {"_forward_indices_np", "_backward_indices_np", "_forward_indices", "_backward_indices",
                                   "_weights"};

nb::object sampler_init(nb::handle self, nb::handle policy) {
    // With every draw field present from the start, the index and weight properties give None
    // before the first sample, and save_draw works on a new sampler.
    for (const char *field : DRAW_FIELDS) nb::setattr(self, field, nb::none());
    nb::setattr(self, "_policy", policy);
    return nb::none();
}

// Turns given positions into an int64 tensor on the wanted device. Repeated positions pass, and
// complete_given handles them when it has to build the other list. An empty sequence would pass
// too, as the loop has nothing to compare, so checked_list refuses it beforehand.
nb::object check_values_and_move_to_torch(nb::handle self, nb::handle indices, nb::handle device) {
    // A copy, so that a caller's array changed later cannot bypass the range check.
    nb::object array = numpy().attr("array")(indices, "dtype"_a = int64);
    // A nested list would pass the range check and reach the gates as rows of positions.
    if (kivo::length(array.attr("shape")) != 1)
        kivo::raise(PyExc_ValueError, "Indices should be a one-dimensional sequence of operation positions, got shape %S.",
                    array.attr("shape").ptr());
    nb::object zero = nb::int_(0);
    // With 4 operations, 0 to 3 pass while -1 and 4 raise. A negative position must not get
    // through, because torch indexing would count it from the end and silently pick another
    // operation.
    for (nb::handle value : array.attr("ravel")().attr("tolist")()) {
        if (compare(value, zero, Py_LT) || compare(value, self.attr("operations_count"), Py_GE))
            kivo::raise(PyExc_ValueError, "All indices in forward_indices should be in range of [0, operations_count - 1].");
    }
    // from_numpy shares memory with its array, and to returns the same tensor when the device
    // already matches. On the CPU the result is therefore backed by the array made above, which
    // the caller does not hold.
    return kivo::torch().attr("from_numpy")(array).attr("to")(device);
}

// None means that the caller gave nothing; it is passed on, and the sampling functions take it as
// a request to draw. An empty sequence is an error instead, and its length fills the %zd in the
// message.
nb::object checked_list(nb::handle self, nb::handle indices, nb::handle device, const char *message) {
    if (indices.is_none()) return nb::none();
    Py_ssize_t n = kivo::length(indices);
    if (n == 0) kivo::raise(PyExc_ValueError, message, n);
    return check_values_and_move_to_torch(self, indices, device);
}

std::pair<nb::object, nb::object> check_and_convert(nb::handle self, bool arch_mode, nb::handle forward_indices,
                                                    nb::handle backward_indices, nb::handle device) {
    // Normal mode stores None on the backward side, so given backward positions are refused rather
    // than silently dropped.
    if (!arch_mode && !backward_indices.is_none())
        kivo::raise(PyExc_ValueError, "Cannot sample backward weights in normal mode.");
    nb::object forward =
        checked_list(self, forward_indices, device, "Number of forward operations should be at least 1, but found: %zd.");
    nb::object backward =
        checked_list(self, backward_indices, device, "Number of backward operations should be at least 1, but found: %zd.");
    return {forward, backward};
}

nb::object check_and_convert_all_indices(nb::handle self, nb::handle arch_mode, nb::handle forward_indices,
                                         nb::handle backward_indices, nb::handle device) {
    // Runs the same checks as sample and returns the pair as a Python tuple, without storing
    // anything on the sampler.
    auto [forward, backward] = check_and_convert(self, kivo::truthy(arch_mode), forward_indices, backward_indices, device);
    return nb::make_tuple(forward, backward);
}

// -- draws ------------------------------------------------------------------------------------------

nb::object sample_normal(nb::handle self, nb::handle weights, nb::handle forward_indices) {
    // Given positions take precedence over the policy, so their number may differ from train_fw,
    // the size used for a draw.
    if (!forward_indices.is_none()) return nb::borrow(forward_indices);
    return draw(softmax(weights), policy_sizes(self)[0]);
}

// `min_paths` places of `outer` drawn from the weights renormalised over it, as operation positions.
nb::object draw_inside(nb::handle weights, nb::handle outer, int64_t min_paths) {
    // The softmax covers only the weights selected by outer, so the probabilities sum to 1 within
    // it. The draw yields places in outer, not operations: with outer [4, 1, 3], places [2, 0]
    // become operations [3, 4].
    nb::object places = draw(softmax(weights[outer]), min_paths);
    return outer[places];
}

// A list of `size` operations to go with the `given` one so that the shorter of the two is a
// subset of the longer, as when both are drawn: fewer operations are drawn from among the given
// ones; more are the given ones (each once, in their order) followed by draws from the others.
nb::object complete_given(nb::handle weights, nb::handle given, int64_t size) {
    nb::object values = given.attr("tolist")();
    std::vector<int64_t> distinct;
    std::unordered_set<int64_t> seen;
    Py_ssize_t n_given = kivo::length(values);
    // Keeps the first occurrence of each position: [2, 0, 2] gives distinct [2, 0] and sets
    // repeats, since 2 differs from 3.
    for (Py_ssize_t i = 0; i < n_given; ++i) {
        int64_t v = as_int64(kivo::seq_item(values, i));
        if (seen.insert(v).second) distinct.push_back(v);
    }
    bool repeats = (Py_ssize_t)distinct.size() != n_given;
    if (!repeats && size == n_given) return nb::borrow(given);  // one list for both, as when drawn
    nb::handle torch = kivo::torch();
    // Without repeats the given tensor already is the distinct list. Otherwise a new one is built
    // on the same device, so that it can be joined with the drawn positions further down.
    nb::object unique = repeats ? torch.attr("tensor")(distinct, "dtype"_a = torch.attr("int64"), "device"_a = given.attr("device"))
                                : nb::borrow(given);
    int64_t n_unique = (int64_t)distinct.size();
    // Equal sizes get this far only if the given list had repeats: [2, 0, 2] with size 2 returns
    // [2, 0].
    if (size == n_unique) return unique;
    // For given positions [3, 1, 4] and size 2, two of these three are drawn by weight, so the new
    // list is a subset of the given one.
    if (size < n_unique) return draw_inside(weights, unique, size);
    // A true entry marks an operation that was not given. With 5 operations and unique [3, 1],
    // entries 1 and 3 are cleared and nonzero leaves the positions [0, 2, 4].
    nb::object others = torch.attr("ones")(weights.attr("shape")[0], "dtype"_a = torch.attr("bool"),
                                           "device"_a = weights.attr("device"));
    others[unique] = false;
    others = others.attr("nonzero")().attr("flatten")();
    // Drawing only from the others keeps the result free of duplicates. Continuing with size 4,
    // two of [0, 2, 4] are drawn, say 4 and 0, and the result is [3, 1, 4, 0]. A size above the
    // number of operations makes the draw raise, as too few others are left.
    nb::object extra = draw_inside(weights, others, size - n_unique);
    nb::list parts;
    parts.append(unique);
    parts.append(extra);
    return torch.attr("cat")(parts);
}

// Returns the forward list first and the backward list second. If both are given they come back
// unchanged, with no test of the subset rule; if one is given, complete_given builds the other at
// the policy's size; if neither is, both are drawn here.
std::pair<nb::object, nb::object> sample_arch_pair(nb::handle self, nb::handle weights, nb::handle forward_indices,
                                                   nb::handle backward_indices) {
    bool has_forward = !forward_indices.is_none(), has_backward = !backward_indices.is_none();
    if (has_forward && has_backward) return {nb::borrow(forward_indices), nb::borrow(backward_indices)};
    auto sizes = policy_sizes(self);
    int64_t arch_fw = sizes[1], arch_bw = sizes[2];
    if (has_forward) return {nb::borrow(forward_indices), complete_given(weights, forward_indices, arch_bw)};
    if (has_backward) return {complete_given(weights, backward_indices, arch_fw), nb::borrow(backward_indices)};

    nb::object probabilities = softmax(weights);
    if (arch_fw == arch_bw) {
        // One draw serves both sides as the same tensor, so the positions agree in order as well
        // as in content.
        nb::object both = draw(probabilities, arch_fw);
        return {both, both};
    }
    // The longer list must be drawn first, because the shorter is then picked from within it. With
    // arch_fw 1 and arch_bw 2, outer may be [3, 0] and inner [0], which returns forward [0] and
    // backward [3, 0].
    nb::object outer = draw(probabilities, std::max(arch_fw, arch_bw));
    nb::object inner = draw_inside(weights, outer, std::min(arch_fw, arch_bw));
    return arch_fw > arch_bw ? std::pair{outer, inner} : std::pair{inner, outer};
}

nb::object sample_arch(nb::handle self, nb::handle weights, nb::handle forward_indices, nb::handle backward_indices) {
    auto [forward, backward] = sample_arch_pair(self, weights, forward_indices, backward_indices);
    return nb::make_tuple(forward, backward);
}

// Nothing is stored until every check and draw has succeeded, so a failed sample leaves the
// previous one whole.
nb::object sample(nb::handle self, nb::handle weights, nb::handle arch_mode, nb::handle forward_indices,
                  nb::handle backward_indices) {
    bool arch = kivo::truthy(arch_mode);
    // Given positions are moved to the device of the weights, which they later index in
    // weights_at.
    nb::object device = weights.attr("device");
    auto [forward, backward] = check_and_convert(self, arch, forward_indices, backward_indices, device);
    if (arch) std::tie(forward, backward) = sample_arch_pair(self, weights, forward, backward);
    else forward = sample_normal(self, weights, forward);
    // The numpy conversions can raise as well, so they are done before the first attribute is
    // written.
    nb::object forward_np = cast_to_numpy(forward);
    // In normal mode both backward fields become None, which also clears what an earlier
    // architecture-mode draw left there.
    nb::object backward_np = arch ? cast_to_numpy(backward) : nb::none();
    if (!arch) backward = nb::none();

    nb::setattr(self, "_weights", weights);
    nb::setattr(self, "_forward_indices", forward);
    nb::setattr(self, "_forward_indices_np", forward_np);
    nb::setattr(self, "_backward_indices", backward);
    nb::setattr(self, "_backward_indices_np", backward_np);
    return nb::none();
}

// Both forms have to be cleared together: forward_indices reads the numpy one and forward_weights
// the tensor, so clearing one alone would make the two properties disagree.
nb::object reset_forward_indices(nb::handle self) {
    nb::setattr(self, "_forward_indices_np", nb::none());
    nb::setattr(self, "_forward_indices", nb::none());
    return nb::none();
}

// What a draw sets, so that a caller that samples several blocks can give every one its last
// draw back when a later block fails.
nb::object save_draw(nb::handle self) {
    nb::list saved;
    // The order of DRAW_FIELDS is the layout of the tuple, and restore_draw relies on the same
    // order. The tuple holds references to the tensors and arrays, not copies.
    for (const char *field : DRAW_FIELDS) saved.append(nb::getattr(self, field));
    return nb::tuple(saved);
}

nb::object restore_draw(nb::handle self, nb::handle saved) {
    nb::tuple values = kivo::as_tuple(saved);
    constexpr Py_ssize_t n = sizeof DRAW_FIELDS / sizeof *DRAW_FIELDS;
    // The length is tested before the first field is written, so a tuple of the wrong size leaves
    // the current draw untouched. The types of the values are not checked.
    if (PyTuple_GET_SIZE(values.ptr()) != n)
        kivo::raise(PyExc_ValueError, "a saved draw has %zd values, not %zd", PyTuple_GET_SIZE(values.ptr()), n);
    for (Py_ssize_t i = 0; i < n; ++i) nb::setattr(self, DRAW_FIELDS[i], nb::handle(PyTuple_GET_ITEM(values.ptr(), i)));
    return nb::none();
}

// -- reading ----------------------------------------------------------------------------------------

nb::object weights_at(nb::handle self, const char *indices_field) {
    // Testing the positions first also covers a new sampler, whose _weights is still None and
    // could not be indexed.
    nb::object indices = self.attr(indices_field);
    if (indices.is_none()) return nb::none();
    // The softmax runs over the selected weights alone, so the values sum to 1 over the selection.
    // Four equal weights with positions [1, 3] give 0.5 each, not the 0.25 of the full softmax.
    // The weights are read now, so an in-place update after the draw changes these values but not
    // the positions.
    return softmax(self.attr("_weights")[indices]);
}

}  // namespace

NB_MODULE(samplers, m) {
    m.attr("torch") = kivo::torch();  // for the annotations
    m.attr("np") = numpy();
    // This handle owns no reference; numpy's own module attribute keeps the type alive.
    int64 = numpy().attr("int64");
    nb::object policy_class = kivo::import_cached("kivo.core.choicerule").attr("NasForwardBackwardPolicy");
    m.attr("NasForwardBackwardPolicy") = policy_class;
    nb::object cast = kivo::import_cached("kivo.utils.common").attr("cast_to_numpy");
    m.attr("cast_to_numpy") = cast;
    // Releasing leaves the reference with the plain handle, which never drops it. Sampling goes
    // through this handle, so replacing the module attribute set above does not change which
    // function it calls.
    cast_to_numpy = cast.release();

    kivo::PyClass(m, "BlockOperationSampler")
        .doc("Samples the operations of one search block.\n\n"
             "Before each forward pass the block calls `sample` with its weights (one per operation) and\n"
             "its architecture-mode flag. Operations are drawn without replacement from the softmax of\n"
             "the weights, with torch's default generator on the weights' device, as many as the policy\n"
             "says: `train_fw` forward operations in normal mode; `arch_fw` forward and `arch_bw`\n"
             "backward operations in architecture mode, the shorter list a subset of the longer. Lists\n"
             "given by the caller are used as given; when only one is given in architecture mode, the\n"
             "other is drawn so that the subset rule holds.")
        .method("__init__", sampler_init, "(policy: NasForwardBackwardPolicy) -> None")
        .typed_property("operations_count", [](nb::handle self) { return self.attr("_policy").attr("operations_count"); },
                        "() -> int", "The policy's number of operations.")
        .typed_property("forward_indices", [](nb::handle self) { return self.attr("_forward_indices_np"); },
                        "() -> Optional[np.ndarray]", "Positions of the operations that run forward, or None.")
        .typed_property("backward_indices", [](nb::handle self) { return self.attr("_backward_indices_np"); },
                        "() -> Optional[np.ndarray]",
                        "Positions of the operations whose weights get gradients (architecture mode), or None.")
        .typed_property("forward_weights", [](nb::handle self) { return weights_at(self, "_forward_indices"); },
                        "() -> Optional[torch.Tensor]",
                        "Softmax of the weights at the forward positions, differentiable; None without them.")
        .typed_property("backward_weights", [](nb::handle self) { return weights_at(self, "_backward_indices"); },
                        "() -> Optional[torch.Tensor]",
                        "Softmax of the weights at the backward positions, differentiable; None without them.")
        .method("sample", sample,
                "(weights: torch.Tensor, arch_mode: bool, forward_indices: Optional[Sequence[int]] = None, "
                "backward_indices: Optional[Sequence[int]] = None) -> None",
                "Chooses the forward (and, in architecture mode, backward) operations.\n\n"
                "Args:\n"
                "    weights: the block's weights, one per operation; kept by reference.\n"
                "    arch_mode: whether the architecture is being trained.\n"
                "    forward_indices: positions to run forward instead of a draw.\n"
                "    backward_indices: positions whose weights get gradients (architecture mode only).")
        .method("reset_forward_indices", reset_forward_indices, "() -> None",
                "Forgets the forward positions; the backward ones and the weights stay.")
        .method("_save_draw", save_draw, "() -> tuple", "The positions and weights of the last draw.")
        .method("_restore_draw", restore_draw, "(saved: tuple) -> None", "Puts back a draw from _save_draw.")
        .method("_check_and_convert_all_indices", check_and_convert_all_indices,
                "(arch_mode: bool, forward_indices: Optional[Sequence[int]], backward_indices: Optional[Sequence[int]], "
                "device: torch.device) -> Tuple[Optional[torch.Tensor], Optional[torch.Tensor]]")
        .method("_check_values_and_move_to_torch", check_values_and_move_to_torch,
                "(indices: Sequence[int], device: torch.device) -> torch.Tensor")
        .method("_sample_normal", sample_normal, "(weights: torch.Tensor, forward_indices: Optional[torch.Tensor]) -> torch.Tensor")
        .method("_sample_arch", sample_arch,
                "(weights: torch.Tensor, forward_indices: Optional[torch.Tensor], backward_indices: Optional[torch.Tensor]) "
                "-> Tuple[torch.Tensor, torch.Tensor]")
        .finish();

    kivo::set_all(m, {"BlockOperationSampler"});
}
