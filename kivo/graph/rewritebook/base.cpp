// Base classes of the transform patterns that rewrite the matches of a match pattern.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/named_attr.hpp"
#include "kivo/numbers.hpp"

#include <optional>
#include <string>
#include <vector>

namespace {

// These are plain handles, which own no reference and stay empty until the module init at the end
// fills them, so no function here may run before that. From OP on they are attribute names, except
// ROOT, which is a value that op can take.
nb::handle has_submodule, add_submodule, Node, OP, ROOT, PREV, ALL_INPUT_NODES, USERS;

nb::object base_init(nb::handle) { return nb::none(); }

nb::object base_pattern(nb::handle) { kivo::raise_bare(PyExc_NotImplementedError); }

// The handles are self and then the parameters of CALL_SIG in order, the last one standing for the
// extra keyword arguments. A subclass that does not override the call ends up in this error.
nb::object base_call(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {
    kivo::raise_bare(PyExc_NotImplementedError);
}

// A matched block with one way in and one way out: the node outside the match that feeds it, the
// one matched node read outside the match, and the matched nodes in the mapping's order.
struct Block {
    nb::object input, output;
    std::vector<nb::object> nodes;
    // Holds the same nodes as `nodes`, for quick membership tests while the ends of the block are
    // searched.
    nb::object node_set;
};

// Reads the block's ends from the matched nodes' current arguments and users, so a match whose
// input an earlier rewrite replaced is read as the graph is now. None when the match has not
// exactly one input and one output, or when its input comes after its output in the graph.
std::optional<Block> find_block(nb::handle root_module, nb::handle pattern_mapping) {
    nb::object graph = root_module.attr("graph");
    Block block;
    block.node_set = kivo::new_set();
    nb::object values = nb::steal(PyMapping_Values(pattern_mapping.ptr()));
    if (!values.is_valid()) kivo::raise_current();
    for (nb::handle value : kivo::as_tuple(values)) {
        if (!kivo::is_instance(value, Node))
            kivo::raise(PyExc_TypeError, "pattern_mapping values must be torch.fx.Node, got %.200s",
                        Py_TYPE(value.ptr())->tp_name);
        // Rewiring a node of another graph, such as one matched in a copy of the module, would mix
        // two graphs, so this is an error and not just a match to pass over.
        if (!value.attr("graph").is(graph))
            kivo::raise(PyExc_ValueError, "matched node %U is not in the graph of the given module",
                        nb::str(value).ptr());
        int seen = PySet_Contains(block.node_set.ptr(), value.ptr());
        if (seen < 0) kivo::raise_current();
        // Two keys of the mapping may hold the same node. It is kept once, so that it cannot count
        // as two outputs below or be erased twice in replace_block.
        if (seen) continue;
        if (PySet_Add(block.node_set.ptr(), value.ptr()) < 0) kivo::raise_current();
        block.nodes.push_back(nb::borrow(value));
    }
    if (block.nodes.empty()) return std::nullopt;
    auto inside = [&](nb::handle node) {
        int found = PySet_Contains(block.node_set.ptr(), node.ptr());
        if (found < 0) kivo::raise_current();
        return found == 1;
    };
    std::vector<nb::object> inputs, outputs;
    for (const nb::object &node : block.nodes) {
        // Every outside node that is read counts, whatever its op. A weight fetched by a get_attr
        // node outside the match is therefore a second input, and such a block is refused.
        for (nb::handle source : kivo::as_tuple(kivo::get_attr(node, ALL_INPUT_NODES))) {
            if (inside(source)) continue;
            bool known = false;
            // Inputs are compared by identity and kept once: when two branches of a block both
            // read the outside node x, the list is just x and the block still has one way in.
            for (const nb::object &seen : inputs) known = known || seen.is(source);
            if (!known) inputs.push_back(nb::borrow(source));
        }
        for (nb::handle user : kivo::as_tuple(kivo::get_attr(node, USERS))) {
            // One outside user makes the node an output, and the break keeps a node with three
            // such users from being listed three times. The graph's own output node is a user too,
            // so a block at the very end of the graph still has an output.
            if (!inside(user)) {
                outputs.push_back(node);
                break;
            }
        }
    }
    // For conv, bn and relu in a chain on x, the input is x and the output is relu. If a node
    // outside also reads bn, there are two outputs, and one module call could not supply both
    // values. A match that nothing outside reads has no output and is refused as well.
    if (inputs.size() != 1 || outputs.size() != 1) return std::nullopt;
    block.input = inputs[0];
    block.output = outputs[0];
    // The replacement goes just before the output and reads the input, which must come first.
    for (nb::object node = kivo::get_attr(block.output, PREV);; node = kivo::get_attr(node, PREV)) {
        if (node.is(block.input)) break;
        if (kivo::equal(kivo::get_attr(node, OP), ROOT)) return std::nullopt;
    }
    return block;
}

// A free child name under the container: the output node's name, with a suffix if it is taken.
std::string child_target(nb::handle root_module, const std::string &container, const std::string &name) {
    std::string target = container + "." + name;
    // If kivo_modules.relu is taken, the next candidates are kivo_modules.relu_1 and
    // kivo_modules.relu_2, until one is free. Two blocks whose outputs have the same name thus
    // never overwrite each other's module.
    for (int suffix = 1; kivo::truthy(has_submodule(root_module, target)); ++suffix)
        target = container + "." + name + "_" + std::to_string(suffix);
    return target;
}

// Puts one call of `module` on the block's input in place of the block, every user of the block's
// output reading it; returns the erased nodes. The module is registered first, so a refused module
// leaves the graph as it was.
nb::object replace_block(nb::handle root_module, const Block &block, nb::handle module, nb::handle kivo_modules_target) {
    kivo::check_str_or_none(kivo_modules_target, "kivo_modules_target");
    // None selects the same container as the default written in CALL_SIG, so the two names have to
    // be changed together.
    std::string container = kivo_modules_target.is_none() ? "kivo_modules" : nb::cast<std::string>(kivo_modules_target);
    std::string target = child_target(root_module, container, nb::cast<std::string>(block.output.attr("name")));
    add_submodule(root_module, target, module);
    // Until the call node exists, an exception takes the new child off its parent again, while the
    // container itself stays. For the container kivo_modules, 12 characters long, the name starts
    // at position 13, which skips the dot as well.
    kivo::ScopeGuard unregister([&] {
        nb::object parent = root_module.attr("get_submodule")(container);
        nb::delattr(parent, nb::str(target.substr(container.size() + 1).c_str()));
    });
    nb::object graph = root_module.attr("graph");
    // At this spot the call comes after the input, as find_block has checked, and before every
    // reader of the output, so the graph keeps its topological order. The context confines the
    // moved insertion point to this one call.
    nb::object replacement = kivo::with_context(graph.attr("inserting_before")(block.output), [&] {
        return nb::object(graph.attr("call_module")(target, nb::make_tuple(block.input)));
    });
    // From here on a node of the graph refers to the target, so the module has to stay registered
    // even if a later step throws.
    unregister.dismiss();
    // The new node stands for the same value as the old output, so later readers of the metadata
    // find the output's entries on it.
    replacement.attr("meta").attr("update")(block.output.attr("meta"));
    // This has to come before the erasing, because fx refuses to erase a node that still has
    // users.
    block.output.attr("replace_all_uses_with")(replacement);
    // Every matched node is now read only inside the match: erase users before what they read.
    std::vector<nb::object> left = block.nodes;
    // Erasing a node also removes it from the users of the nodes it read, which frees those for
    // erasing. With conv, bn and relu listed in that order, the first pass erases relu, the second
    // bn and the third conv, so the mapping may list the nodes in any order.
    while (!left.empty()) {
        std::vector<nb::object> kept;
        for (const nb::object &node : left) {
            if (kivo::length(kivo::get_attr(node, USERS)) == 0) graph.attr("erase_node")(node);
            else kept.push_back(node);
        }
        // A pass that erases nothing would repeat forever, so it ends in an error that names the
        // first node still in use.
        if (kept.size() == left.size())
            kivo::raise(PyExc_RuntimeError, "matched node %U is still used after its block was replaced",
                        nb::str(kept[0]).ptr());
        left.swap(kept);
    }
    nb::object erased = kivo::new_set();
    for (const nb::object &node : block.nodes)
        if (PySet_Add(erased.ptr(), node.ptr()) < 0) kivo::raise_current();
    return erased;
}

nb::object simple_call(nb::handle self, nb::handle root_module, nb::handle pattern_mapping,
                       nb::handle kivo_modules_target, nb::handle) {
    kivo::check_str_or_none(kivo_modules_target, "kivo_modules_target");
    // The block is checked before the subclass hook runs, so a refused match builds no module.
    std::optional<Block> block = find_block(root_module, pattern_mapping);
    if (!block) return kivo::new_set();
    nb::object module = self.attr("_create_replacement_module")(root_module, pattern_mapping);
    return replace_block(root_module, *block, module, kivo_modules_target);
}

nb::object pruned_init(nb::handle self, nb::handle search_variant_descriptors) {
    // A tuple can be read again for each match, which a one-time iterator could not. None is
    // accepted here and only refused when the pattern is called.
    nb::object descriptors = search_variant_descriptors.is_none() ? nb::none()
                                                                  : nb::object(kivo::as_tuple(search_variant_descriptors));
    nb::setattr(self, "_search_variant_descriptors", descriptors);
    return nb::none();
}

// One variant per descriptor, in order: a width of 0.0 asks for the skip form, which a block that
// has none (None) drops. Several variants become a choice point defaulting to the first.
nb::object pruned_call(nb::handle self, nb::handle root_module, nb::handle pattern_mapping,
                       nb::handle kivo_modules_target, nb::handle) {
    kivo::check_str_or_none(kivo_modules_target, "kivo_modules_target");
    nb::handle name = kivo::interned("_search_variant_descriptors");
    // An instance whose subclass never ran this __init__ has no such attribute. It is treated like
    // None, so it gets the ValueError below and not an AttributeError.
    nb::object descriptors = kivo::has_readable_attr(self, name) ? kivo::get_attr(self, name) : nb::none();
    if (descriptors.is_none() || kivo::length(descriptors) == 0)
        kivo::raise(PyExc_ValueError, "search_variant_descriptors must hold at least one descriptor, got %R",
                    descriptors.ptr());
    // The descriptors are checked before the match, so a pattern without any raises even on a
    // block that would have been left alone.
    std::optional<Block> block = find_block(root_module, pattern_mapping);
    if (!block) return kivo::new_set();
    nb::list variants;
    for (nb::handle descriptor : kivo::as_tuple(descriptors)) {
        nb::object variant;
        // Only an exact zero selects the skip form; a width of 0.01 still goes to
        // _create_pruned_module.
        if (kivo::to_double(descriptor.attr("width_mult")) == 0.0) {
            variant = self.attr("_create_skip_module")(root_module, pattern_mapping);
            // A dropped form shifts the positions after it. With widths 0.0, 0.5 and 1.0 and no
            // skip form, the list holds the variants for 0.5 and 1.0, and the default operation 0
            // is then the one for 0.5.
            if (variant.is_none()) continue;
        } else {
            variant = self.attr("_create_pruned_module")(root_module, pattern_mapping, descriptor);
        }
        variants.append(variant);
    }
    if (variants.size() == 0) return kivo::new_set();
    nb::object module = variants[0];
    // A single variant goes in directly, without a choice point around it.
    if (variants.size() > 1) {
        nb::handle choicebox = kivo::import_cached("kivo.models.operations.choicebox").attr("Choicebox");
        module = choicebox(variants, "default_operation_index"_a = 0);
    }
    return replace_block(root_module, *block, module, kivo_modules_target);
}

const char *CALL_SIG =
    "(root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node], "
    "kivo_modules_target: Optional[str] = 'kivo_modules', **kwargs) -> Set[torch.fx.Node]";

}  // namespace

NB_MODULE(base, m) {
    m.doc() = "Base classes of transform patterns.";
    m.attr("torch") = kivo::torch();
    m.attr("SubgraphMatchPattern") = kivo::import_cached("kivo.graph.motifset").attr("SubgraphMatchPattern");
    m.attr("TransformationParameters") = kivo::import_cached("kivo.graph.reshapeknobs").attr("TransformationParameters");
    nb::handle common = kivo::import_cached("kivo.utils.common");
    // The handles have to be filled before the module is handed to Python, since the methods
    // defined below read them on each call.
    has_submodule = kivo::keep(common.attr("has_submodule"));
    add_submodule = kivo::keep(common.attr("add_submodule"));
    Node = kivo::keep(kivo::fx().attr("Node"));
    OP = kivo::interned("op"), ROOT = kivo::interned("root"), PREV = kivo::interned("prev");
    ALL_INPUT_NODES = kivo::interned("all_input_nodes"), USERS = kivo::interned("users");

    // Releasing the finished class gives up ownership without dropping the reference, so the
    // handle stays valid as the base of the two classes below.
    nb::handle transform_pattern =
        kivo::PyClass(m, "SubgraphTransformPattern")
            .doc("Base class of transform patterns: `pattern` gives the match pattern to search for; a call\n"
                 "rewrites one match in the graph of a graph module in place and returns the graph nodes it\n"
                 "replaced.")
            .method("__init__", base_init, "() -> None")
            .typed_property("pattern", base_pattern, "() -> SubgraphMatchPattern", "The match pattern to search for.")
            .method("__call__", base_call, CALL_SIG,
                    "Rewrites one match of `pattern` in `root_module`'s graph; `kivo_modules_target` names the\n"
                    "container submodule for the modules it creates.")
            .finish()
            .release();

    kivo::PyClass(m, "SimpleSubgraphTransformPattern", {transform_pattern})
        .doc("A transform pattern that replaces a matched block with one way in and one way out by one\n"
             "module, which a subclass builds in `_create_replacement_module(root_module, pattern_mapping)`.")
        .method("__call__", simple_call, CALL_SIG,
                "Replaces the matched block by one call of the module from `_create_replacement_module`, stored\n"
                "in the container `kivo_modules_target` (made when missing) under the name of the block's\n"
                "output node, on the block's one input; every user of the block's output reads the call.\n"
                "Returns the erased nodes, or an empty set (graph unchanged) when the match has not exactly\n"
                "one input from outside and one node used outside.")
        .abstract_method("_create_replacement_module",
                         "(root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]) -> torch.nn.Module",
                         "The new module that computes what the matched block computes.")
        .finish();

    kivo::PyClass(m, "PrunedSubgraphTransformPattern", {transform_pattern})
        .doc("A transform pattern that replaces a matched block by its search variants: one module per\n"
             "descriptor from `_create_pruned_module(root_module, pattern_mapping, descriptor)`, or for a\n"
             "width multiplier of 0.0 the block's skip form from `_create_skip_module(root_module,\n"
             "pattern_mapping)` (dropped when that gives None).")
        .method("__init__", pruned_init, "(search_variant_descriptors: Tuple[TransformationParameters, ...]) -> None")
        .method("__call__", pruned_call, CALL_SIG,
                "Replaces the matched block as a simple transform pattern does, by a Choicebox of the variants\n"
                "(default operation 0), or by the one variant itself; no variant leaves the graph unchanged\n"
                "(empty set). ValueError when the pattern has no descriptors.")
        .abstract_method("_create_pruned_module",
                         "(root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node], "
                         "descriptor: TransformationParameters) -> torch.nn.Module",
                         "The variant of the matched block for one descriptor.")
        .abstract_method("_create_skip_module",
                         "(root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]) -> "
                         "Optional[torch.nn.Module]",
                         "The module that stands for the left-out block, or None when it has no skip form.")
        .finish();
}
