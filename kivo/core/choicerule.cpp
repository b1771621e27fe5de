// How many operations of a search block take part in each pass of the search.
#include "kivo/class_builder.hpp"

#include <array>
#include <utility>

namespace {

// Filled once when the module loads, from a released reference that no destructor drops.
// create_from_policy_enum uses it both for its type check and to look the members up.
nb::handle SimpleSamplePolicy;

bool is_int(nb::handle value) { return PyLong_Check(value.ptr()); }  // bool passes, as in Python

// Compares as Python objects rather than converting `a` to a C long, so an integer too big for a
// long still compares correctly. A result of -1 means the comparison itself raised, and that
// exception is passed on.
bool less(nb::handle a, long b) {
    int r = PyObject_RichCompareBool(a.ptr(), nb::int_(b).ptr(), Py_LT);
    if (r < 0) kivo::raise_current();
    return r != 0;
}

// Takes an object on both sides because the upper bound is read from the policy at run time, not
// known as a constant.
bool greater(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) kivo::raise_current();
    return r != 0;
}

nb::handle type_of(nb::handle value) { return (PyObject *)Py_TYPE(value.ptr()); }

// The count is stored before the three values are checked, because the range checks read it back
// through the `operations_count` property.
nb::object policy_init(nb::handle self, nb::handle operations_count, nb::handle train_fw, nb::handle arch_fw,
                       nb::handle arch_bw) {
    if (!is_int(operations_count))
        kivo::raise(PyExc_TypeError, "Expected operations_count to be int, got: %S.", type_of(operations_count).ptr());
    // A minimum of 2 also keeps the range [2, operations_count] used for arch_bw from being empty.
    if (less(operations_count, 2))
        kivo::raise(PyExc_ValueError, "Number of operations should be at least 2 to make choice during NAS, got: %S",
                    operations_count.ptr());
    nb::setattr(self, "_operations_count", operations_count);
    // The three fields start as None so that they exist even if the check below raises; they get
    // values together or not at all.
    nb::setattr(self, "_train_fw", nb::none());
    nb::setattr(self, "_arch_fw", nb::none());
    nb::setattr(self, "_arch_bw", nb::none());
    // Looked up on the instance, so a Python subclass that overrides this method takes part in
    // construction.
    self.attr("_init_from_policy_values")(train_fw, arch_fw, arch_bw);
    return nb::none();
}

// Both ends are inclusive. With operations_count 4 and low 2, the values 2, 3 and 4 pass while 1
// and 5 raise ValueError. `message` must hold one %S, which is filled with the rejected value.
void check_in_range(nb::handle self, nb::handle value, long low, const char *message) {
    if (less(value, low) || greater(value, self.attr("operations_count"))) kivo::raise(PyExc_ValueError, message, value.ptr());
}

// Every check comes before the first store, so a rejected call on an existing policy leaves its
// earlier triple untouched. The operations count is read here but not changed.
nb::object init_from_policy_values(nb::handle self, nb::handle train_fw, nb::handle arch_fw, nb::handle arch_bw) {
    // Types are checked first so that the range comparisons below see integers. A bool counts as
    // one: True passes as 1, while False gets through this loop and then fails the range check as
    // 0.
    for (nb::handle value : {train_fw, arch_fw, arch_bw}) {
        if (!is_int(value))
            kivo::raise(PyExc_TypeError, "Policy_values should be an iterable over int's, but it contains element of type %S.",
                        type_of(value).ptr());
    }
    for (nb::handle value : {train_fw, arch_fw})
        check_in_range(self, value, 1, "Number of forward paths in block should be in range of [1, operations_count], got: %S");
    // The backward bound starts at 2, not 1: for four operations (1, 1, 2) is accepted, but (1, 1,
    // 1) raises with "got: 1".
    check_in_range(self, arch_bw, 2, "Number of backward paths in block should be in range of [2, operations_count], got: %S");
    nb::setattr(self, "_train_fw", train_fw);
    nb::setattr(self, "_arch_fw", arch_fw);
    nb::setattr(self, "_arch_bw", arch_bw);
    return nb::none();
}

nb::object operations_count(nb::handle self) { return self.attr("_operations_count"); }

// Builds a new tuple on each read, in the order train_fw, arch_fw, arch_bw that the constructor
// takes.
nb::object policy(nb::handle self) {
    return nb::make_tuple(self.attr("_train_fw"), self.attr("_arch_fw"), self.attr("_arch_bw"));
}

// Maps an enum member to its triple and calls `cls` with it, so a subclass gets an instance of
// itself. The lower limit on operations_count is left to the constructor, which runs its own
// checks on the result.
nb::object create_from_policy_enum(nb::handle cls, nb::handle operations_count, nb::handle policy_enum) {
    if (!is_int(operations_count))
        kivo::raise(PyExc_TypeError, "Expected operations_count to be int, got: %S", type_of(operations_count).ptr());
    // A bare integer is refused even if it equals a member's value: 3 is not accepted in place of
    // PROXYLESS_EFFICIENT.
    if (!kivo::is_instance(policy_enum, SimpleSamplePolicy))
        kivo::raise(PyExc_TypeError, "Unknown policy_enum: expected one from SamplePolicy, got: %S",
                    type_of(policy_enum).ptr());
    nb::handle n = operations_count;
    // The table below holds plain handles, which own nothing. These two objects must therefore be
    // named locals that outlive it, not temporaries inside the rows.
    nb::object one = nb::int_(1), two = nb::int_(2);
    // The triples (train_fw, arch_fw, arch_bw) of the members, in declaration order.
    const std::pair<const char *, std::array<nb::handle, 3>> triples[] = {
        {"DARTS", {n, n, n}},
        {"FORWARD_PROXYLESS_BACKWARD_DARTS", {one, n, n}},
        {"PROXYLESS_BINARY", {one, two, two}},
        {"PROXYLESS_EFFICIENT", {one, one, two}},
        {"PROXYLESS_EFFICIENT_FULL_UPDATES", {one, one, n}},
    };
    // The first row whose member equals the argument wins. For operations_count 5,
    // PROXYLESS_EFFICIENT_FULL_UPDATES calls cls(5, 1, 1, 5) and PROXYLESS_BINARY calls cls(5, 1,
    // 2, 2).
    for (const auto &[member, sizes] : triples) {
        int equal = PyObject_RichCompareBool(policy_enum.ptr(), SimpleSamplePolicy.attr(member).ptr(), Py_EQ);
        if (equal < 0) kivo::raise_current();
        if (equal) return cls(operations_count, sizes[0], sizes[1], sizes[2]);
    }
    // A member added to the enum without a row in the table above ends here, so the two must be
    // extended together.
    kivo::raise(PyExc_TypeError, "Unknown policy_enum: expected one from SamplePolicy, got: %S", type_of(policy_enum).ptr());
}

}  // namespace

NB_MODULE(choicerule, m) {
    // The member values must stay distinct: Python's Enum turns a second name with an equal value
    // into an alias of the first, and the table lookup would then stop at whichever row comes
    // first.
    SimpleSamplePolicy =
        kivo::PyClass(m, "SimpleSamplePolicy", {kivo::import_cached("enum").attr("Enum")})
            .doc("Enum with simplest policies.\n\n"
                 "Each member names how many of a block's N operations are sampled; turn one into a policy\n"
                 "with `NasForwardBackwardPolicy.create_from_policy_enum`.\n\n"
                 "- DARTS: (N, N, N), every operation runs in every forward pass and every operation weight\n"
                 "  is updated, as in the DARTS method.\n"
                 "- FORWARD_PROXYLESS_BACKWARD_DARTS: (1, N, N), model-parameter training runs one sampled\n"
                 "  operation per block; architecture training uses the DARTS update rule.\n"
                 "- PROXYLESS_BINARY: (1, 2, 2), model-parameter training runs one sampled operation;\n"
                 "  architecture training samples two and runs both.\n"
                 "- PROXYLESS_EFFICIENT: (1, 1, 2), the ProxylessNAS scheme: architecture training samples\n"
                 "  two, runs one of them and updates the weights of both; the search block's default.\n"
                 "- PROXYLESS_EFFICIENT_FULL_UPDATES: (1, 1, N), as PROXYLESS_EFFICIENT, but architecture\n"
                 "  training computes gradients for the weights of all operations.\n\n"
                 "The triples are (train_fw, arch_fw, arch_bw).")
            .member("DARTS", nb::int_(0), "(N, N, N): every operation runs and every weight is updated.")
            .member("FORWARD_PROXYLESS_BACKWARD_DARTS", nb::int_(1),
                    "(1, N, N): one operation trains the model; architecture training as DARTS.")
            .member("PROXYLESS_BINARY", nb::int_(2), "(1, 2, 2): architecture training samples two and runs both.")
            .member("PROXYLESS_EFFICIENT", nb::int_(3),
                    "(1, 1, 2): architecture training samples two, runs one and updates both (default).")
            .member("PROXYLESS_EFFICIENT_FULL_UPDATES", nb::int_(4),
                    "(1, 1, N): as PROXYLESS_EFFICIENT, with gradients for every operation's weight.")
            .finish()
            .release();

    // Some names bound here, such as `_init_from_policy_values` and `operations_count`, are also
    // looked up as strings by the functions above, so renaming one means changing those lookups
    // too.
    kivo::PyClass(m, "NasForwardBackwardPolicy")
        .doc("NasForwardBackwardPolicy class.\n\n"
             "A container of three integers that select the sampling algorithm of a search block of\n"
             "`operations_count` operations:\n\n"
             "- train_fw: operations run in the forward pass while model parameters are trained;\n"
             "- arch_fw: operations run in the forward pass while architecture parameters are trained;\n"
             "- arch_bw: operations whose weights receive gradients while architecture parameters are\n"
             "  trained (those not run forward have their outputs computed in the backward pass).")
        .method("__init__", policy_init, "(operations_count: int, train_fw: int, arch_fw: int, arch_bw: int) -> None")
        .typed_property("operations_count", operations_count, "() -> int", "Operations count.")
        .typed_property("policy", policy, "() -> Tuple[int, int, int]", "Policy values as tuple.")
        .method("_init_from_policy_values", init_from_policy_values, "(train_fw: int, arch_fw: int, arch_bw: int) -> None")
        .classmethod("create_from_policy_enum", create_from_policy_enum,
                     "(operations_count: int, policy_enum: SimpleSamplePolicy) -> 'NasForwardBackwardPolicy'",
                     "Creates NasForwardBackwardPolicy from SimpleSamplePolicy enum.")
        .finish();

    kivo::set_all(m, {"SimpleSamplePolicy", "NasForwardBackwardPolicy"});
}
