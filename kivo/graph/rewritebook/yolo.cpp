// YOLO rewrites: a traced chain of bottlenecks joined into one bottleneck sequence, and C3 blocks
// (optionally with the convolution block in front) replaced by narrower and shallower variants.
#include "kivo/class_builder.hpp"
#include "kivo/named_attr.hpp"
#include "kivo/numbers.hpp"
#include "kivo/unpack.hpp"

#include <algorithm>
#include <string>

namespace {

// Rewrites matched YOLO graph parts in two ways. The fusion class gathers the layers of a
// bottleneck chain into one sequence module, and the C3 class builds narrower, shallower copies
// whose weights come from the matched layers. Both keep their match pattern on the instance and
// share a guarded call, which first checks that the match computes what the new module would and
// then hands over to the base class. The base's rewriting and the module-level functions use the
// handles below, which module initialisation fills.
nb::handle YoloC3, YoloFuse, ConvBNActivation, Bottleneck, BottleNecksSequence, C3, YoloC3BlockMatchPattern,
    YoloNBottlenecksMatchPattern, graph_node_module, graph_node_as_activation, create_skip_module,
    create_conv_bn, get_mapping_from_bn, scale_channels_number, Node, CAT_FUNCTIONS;

// Takes over the new reference of a C API number call; a null result means a Python error is
// pending, which is raised here.
nb::object number_op(PyObject *result) {
    if (!result) kivo::raise_current();
    return nb::steal(result);
}
// Python arithmetic keeps the operand types: the sum of two integer widths stays an integer, while
// a width times a float factor gives a float that still needs rounding.
nb::object add(nb::handle a, nb::handle b) { return number_op(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object mul(nb::handle a, nb::handle b) { return number_op(PyNumber_Multiply(a.ptr(), b.ptr())); }
// Python's round(): an exact half goes to the even neighbour.
nb::object round_(nb::handle value) { return kivo::builtins().attr("round")(value); }

// Keys are put together as C++ strings from prefixes and counters, then turned into Python strings
// for the lookup.
nb::object node_of(nb::handle pattern_mapping, const std::string &key) {
    return kivo::item(pattern_mapping, nb::str(key.c_str()));
}
nb::object module_of(nb::handle root_module, nb::handle pattern_mapping, const std::string &key) {
    return graph_node_module(root_module, node_of(pattern_mapping, key));
}
nb::object activation_of(nb::handle root_module, nb::handle pattern_mapping, const std::string &key) {
    return graph_node_as_activation(root_module, node_of(pattern_mapping, key));
}

nb::object block(nb::handle conv, nb::handle bn, nb::handle act) {
    return ConvBNActivation("conv"_a = conv, "bn"_a = bn, "act"_a = act);
}

// -- bottleneck fusion -------------------------------------------------------------------------------

nb::object fuse_init(nb::handle self, nb::handle match_sc, nb::handle num_bottlenecks) {
    // The base constructor is not called, so the stored pattern is the one piece of state set
    // here; `pattern`, the guard and the replacement all read it.
    nb::setattr(self, "_match_pattern", YoloNBottlenecksMatchPattern("match_sc"_a = match_sc, "n_repeats"_a = num_bottlenecks));
    return nb::none();
}

nb::object stored_pattern(nb::handle self) { return nb::getattr(self, "_match_pattern"); }

// One block of matched bottleneck `prefix`: the very layers the graph calls; an activation written
// as a function or method call becomes a module computing it.
nb::object matched_block(nb::handle root_module, nb::handle pattern_mapping, const std::string &prefix) {
    // For the prefix `b0_cv1` the keys are `b0_cv1_conv`, `b0_cv1_conv_bn` and `b0_cv1_conv_a`.
    nb::object conv = module_of(root_module, pattern_mapping, prefix + "_conv");
    nb::object bn = module_of(root_module, pattern_mapping, prefix + "_conv_bn");
    nb::object act = activation_of(root_module, pattern_mapping, prefix + "_conv_a");
    return block(conv, bn, act);
}

nb::object fuse_replacement(nb::handle self, nb::handle root_module, nb::handle pattern_mapping) {
    nb::object match_pattern = stored_pattern(self);
    // `PyNumber_Index` accepts integers and integer-like objects but raises for a float, so a
    // count of 2.0 is refused, not truncated.
    nb::object count = number_op(PyNumber_Index(match_pattern.attr("n_repeats").ptr()));
    long long n = nb::cast<long long>(count);
    nb::list bottlenecks;
    // With a count of 2 the loop visits `b0_cv1`, `b0_cv2`, `b1_cv1` and `b1_cv2`. The list
    // follows the chain's order, which the sequence needs to compute the same result.
    for (long long i = 0; i < n; ++i) {
        std::string prefix = "b" + std::to_string(i);
        nb::object conv1 = matched_block(root_module, pattern_mapping, prefix + "_cv1");
        nb::object conv2 = matched_block(root_module, pattern_mapping, prefix + "_cv2");
        // One flag holds for the whole chain, because the pattern was made with a single
        // `match_sc` for all its repeats.
        bottlenecks.append(Bottleneck("conv1"_a = conv1, "conv2"_a = conv2, "skip"_a = match_pattern.attr("match_sc")));
    }
    return BottleNecksSequence(bottlenecks);
}

// Whether every matched skip add is a plain sum of its bottleneck's input and second block's
// output: an add with `alpha` or other arguments computes what a Bottleneck does not.
bool adds_like_bottlenecks(nb::handle self, nb::handle pattern_mapping) {
    nb::object match_pattern = stored_pattern(self);
    // Without skip connections there is no sum to check, and the `add_` keys looked up below are
    // not needed.
    if (!kivo::truthy(match_pattern.attr("match_sc"))) return true;
    long long n = nb::cast<long long>(number_op(PyNumber_Index(match_pattern.attr("n_repeats").ptr())));
    for (long long i = 0; i < n; ++i) {
        std::string index = std::to_string(i);
        // For bottleneck 0 the three nodes are `add_0`, `b0_cv1_conv` and `b0_cv2_conv_a`: the
        // sum, the layer that reads the bottleneck's input, and the last step of its second block.
        nb::object add_node = node_of(pattern_mapping, "add_" + index);
        nb::object conv = node_of(pattern_mapping, "b" + index + "_cv1_conv");
        nb::object output = node_of(pattern_mapping, "b" + index + "_cv2_conv_a");
        if (!kivo::is_instance(add_node, Node) || !kivo::is_instance(conv, Node)) return false;
        nb::tuple conv_args = kivo::as_tuple(conv.attr("args"));
        nb::tuple args = kivo::as_tuple(add_node.attr("args"));
        // The first convolution must have exactly one positional argument, since that argument is
        // taken as the bottleneck's input. The sum must have two positional arguments and no
        // keywords, so `add(x, y, alpha=2)` is turned down.
        if (conv_args.size() != 1 || args.size() != 2 || kivo::length(add_node.attr("kwargs")) != 0) return false;
        nb::handle input = conv_args[0];
        // The test below relies on two distinct nodes; were they the same, `x + x` would pass in
        // either order.
        if (input.is(output)) return false;
        // Nodes are compared by identity. Both orders are accepted because `x + y` and `y + x`
        // give the same sum; a number or some other node in either place is not.
        bool in_order = args[0].is(input) && args[1].is(output), swapped = args[0].is(output) && args[1].is(input);
        if (!in_order && !swapped) return false;
    }
    return true;
}

// The base's call of class `cls` on a match that `computes_the_same` accepts; any other match is
// left as it is (empty set).
template <bool (*computes_the_same)(nb::handle, nb::handle), nb::handle *cls>
nb::object checked_call(nb::handle self, nb::handle root_module, nb::handle pattern_mapping,
                        nb::handle kivo_modules_target, nb::handle kwargs) {
    // Checked ahead of the match, so a wrong argument type is reported even when the match would
    // be refused.
    kivo::check_str_or_none(kivo_modules_target, "kivo_modules_target");
    // An empty set tells the caller that no node was replaced; the graph has not been touched at
    // this point.
    if (!computes_the_same(self, pattern_mapping)) return kivo::new_set();
    // `super` is given the class fixed in the template, not the type of `self`. With a Python
    // subclass the latter would resolve to this same method again and loop. The handle is read at
    // call time, when the class it names is complete.
    nb::object base_call = kivo::super_(*cls, self).attr("__call__");
    return kivo::call_unpacked(base_call, nb::make_tuple(root_module, pattern_mapping, kivo_modules_target), kwargs);
}

// -- C3 variants -------------------------------------------------------------------------------------

nb::object get_conv_variants(nb::handle root_module, nb::handle pattern_mapping, nb::handle index, nb::handle out_mapping,
                             nb::handle in_mapping, nb::handle dst_in_channels, nb::handle dst_out_channels,
                             nb::handle init_w_const) {
    // The index becomes part of a key: 1 gives `conv_1`, `conv_1_bn` and `conv_1_a`. A float is
    // refused here, as it would otherwise form a key such as `conv_1.0`.
    nb::object number = number_op(PyNumber_Index(index.ptr()));
    std::string key = "conv_" + nb::cast<std::string>(nb::str(number));
    nb::object conv = module_of(root_module, pattern_mapping, key);
    nb::object bn = module_of(root_module, pattern_mapping, key + "_bn");
    nb::object act = activation_of(root_module, pattern_mapping, key + "_a");
    // None means the matched layer's own width. A dimension with a mapping needs the width that
    // the mapping was made for, so the caller passes the two together.
    nb::object in_channels = dst_in_channels.is_none() ? nb::object(conv.attr("in_channels")) : nb::borrow(dst_in_channels);
    nb::object out_channels = dst_out_channels.is_none() ? nb::object(conv.attr("out_channels")) : nb::borrow(dst_out_channels);
    nb::object new_conv, new_bn;
    kivo::unpack_pair(create_conv_bn("src_conv"_a = conv, "src_bn"_a = bn, "dst_in_channels"_a = in_channels,
                                     "dst_out_channels"_a = out_channels, "out_mapping"_a = out_mapping,
                                     "in_mapping"_a = in_mapping, "init_w_const"_a = init_w_const),
                      new_conv, new_bn);
    // The two new layers come first and the activation last, the order in which `c3_main_branch`
    // reads them.
    return nb::make_tuple(new_conv, new_bn, act);
}

// The first bottlenecks of the chain, narrowed to `dst_channels` outside and the chain's own
// expansion inside; each keeps its skip flag and its own choice of inner channels.
nb::object create_pruned_bottlenecks(nb::handle bottlenecks, nb::handle dst_channels, nb::handle ch_mapping,
                                     nb::handle depth_mult, nb::handle init_w_const) {
    double depth = kivo::to_double(depth_mult);
    double count = kivo::to_double(bottlenecks.attr("bottlenecks_count"));
    // More than the chain holds keeps it whole: capped first, so a huge share still gives a count.
    double wanted = std::min(count * depth, count);
    // Examples: 3 bottlenecks at depth 0.5 give 1.5, rounded to 2; 5 give 2.5, which also rounds
    // to 2; a single one gives 0.5, which rounds to 0 and is raised to 1, so a chain is not
    // emptied. A depth of 4 on 3 bottlenecks is capped at 3.
    long long keep = std::max(1LL, nb::cast<long long>(round_(nb::float_(wanted))));
    // One outer mapping serves the input and output of every bottleneck. The output of one is the
    // input of the next, and a skip sum adds channel by channel, so both ends must keep the same
    // channels in the same order.
    nb::object outer_mapping = kivo::item(ch_mapping, nb::int_(0));
    nb::object expansion = bottlenecks.attr("width_expansion");
    nb::list pruned;
    long long block_idx = 0;
    for (nb::handle bottleneck : kivo::as_list(bottlenecks.attr("body"))) {
        // The counter goes up in the test itself, so with `keep` 2 the blocks 0 and 1 are rebuilt
        // and the third pass leaves the loop.
        if (block_idx++ >= keep) break;
        // An outer width of 32 with expansion 0.5 gives 16.0, rounded to the integer 16. The
        // product is rounded because a channel count must be an integer, also for expansions that
        // do not divide evenly.
        nb::object inner = round_(mul(dst_channels, expansion));
        nb::object cv1 = bottleneck.attr("cv1"), cv2 = bottleneck.attr("cv2");
        // Chosen from the batch norm after the first convolution, whose entries are the inner
        // channels. The choice can differ from one bottleneck to the next, as inner channels are
        // not seen outside their own bottleneck.
        nb::object inner_mapping = get_mapping_from_bn(cv1.attr("bn"), inner);
        nb::object conv, bn;
        // First layer: outer channels in, inner channels out, with the mappings placed to match.
        kivo::unpack_pair(create_conv_bn("src_conv"_a = cv1.attr("conv"), "src_bn"_a = cv1.attr("bn"),
                                         "dst_in_channels"_a = dst_channels, "dst_out_channels"_a = inner,
                                         "out_mapping"_a = inner_mapping, "in_mapping"_a = outer_mapping,
                                         "init_w_const"_a = init_w_const),
                          conv, bn);
        nb::object first = ConvBNActivation(conv, bn, cv1.attr("act"));
        // Second layer: the mappings trade places, so it reads the inner channels just kept and
        // returns to the outer selection. Reusing `conv` and `bn` is fine because `first` was
        // built from the earlier pair already.
        kivo::unpack_pair(create_conv_bn("src_conv"_a = cv2.attr("conv"), "src_bn"_a = cv2.attr("bn"),
                                         "dst_in_channels"_a = inner, "dst_out_channels"_a = dst_channels,
                                         "out_mapping"_a = outer_mapping, "in_mapping"_a = inner_mapping,
                                         "init_w_const"_a = init_w_const),
                          conv, bn);
        nb::object second = block(conv, bn, cv2.attr("act"));
        // The source block exposes its flag as `add` and its layers as `cv1` and `cv2`, while the
        // constructor calls them `skip`, `conv1` and `conv2`.
        pruned.append(Bottleneck("conv1"_a = first, "conv2"_a = second, "skip"_a = bottleneck.attr("add")));
    }
    return BottleNecksSequence(pruned);
}

nb::object c3_main_branch(nb::handle root_module, nb::handle pattern_mapping, nb::handle inner_ch_mappings,
                          nb::handle inner_dst_channels_0, nb::handle inner_dst_channels_1, nb::handle outer_ch_mappings,
                          nb::handle outer_dst_channels, nb::handle depth_mult, nb::handle init_w_const) {
    nb::object depth = nb::float_(kivo::to_double(depth_mult));
    // Both outer values are needed for the front block to be built. `c3_pruned_module` sets them
    // together or leaves both None.
    bool add_zero_conv = !outer_ch_mappings.is_none() && !outer_dst_channels.is_none();
    nb::object bottlenecks = module_of(root_module, pattern_mapping, "bottlenecks");
    nb::object mapping_0 = kivo::item(inner_ch_mappings, nb::int_(0));
    nb::object mapping_1 = kivo::item(inner_ch_mappings, nb::int_(1));
    // Takes the entry with the highest key, which relies on the keys being 0, 1, 2 and so on
    // without gaps. With the three entries made by `c3_pruned_module` it is key 2, the mapping
    // over the concatenation.
    nb::object mapping_cat = kivo::item(inner_ch_mappings, nb::int_(kivo::length(inner_ch_mappings) - 1));
    // The third convolution reads both branches joined, so its input width is their sum: 32 and 32
    // give 64.
    nb::object cat_channels = add(inner_dst_channels_0, inner_dst_channels_1);
    nb::handle none = Py_None;
    // Per position: input width, output width, output mapping, input mapping.
    const nb::handle table[4][4] = {
        {none, outer_dst_channels, outer_ch_mappings, none},
        {outer_dst_channels, inner_dst_channels_0, mapping_0, outer_ch_mappings},
        {outer_dst_channels, inner_dst_channels_1, mapping_1, outer_ch_mappings},
        {cat_channels, none, none, mapping_cat},
    };
    nb::object layers[4][3];
    // Position 0 is visited only for the front block, as the match need not have a `conv_0`
    // otherwise. Positions 1 to 3 are built in either case.
    for (int position = add_zero_conv ? 0 : 1; position <= 3; ++position) {
        const nb::handle *row = table[position];
        // The table lists widths before mappings, but the function takes mappings before widths,
        // hence the order 2, 3, 0, 1.
        nb::object made = get_conv_variants(root_module, pattern_mapping, nb::int_(position), row[2], row[3], row[0],
                                            row[1], init_w_const);
        kivo::unpack_exactly(made, layers[position], 3);
    }
    // The chain reads the first convolution's output, so it takes that layer's new width; the
    // function finds the matching channel choice under key 0.
    nb::object new_bottlenecks = create_pruned_bottlenecks(bottlenecks, inner_dst_channels_0, inner_ch_mappings, depth,
                                                           init_w_const);
    // Indexed by position, so `blocks[1]` is the block of `conv_1`; entry 0 is not filled, as the
    // front block is put together in the return.
    nb::object blocks[4];
    for (int position = 1; position <= 3; ++position)
        blocks[position] = block(layers[position][0], layers[position][1], layers[position][2]);
    nb::object c3 = C3("cv1"_a = blocks[1], "cv2"_a = blocks[2], "cv3"_a = blocks[3], "bottlenecks"_a = new_bottlenecks);
    if (!add_zero_conv) return c3;
    // The front block runs first and its narrowed output is what `conv_1` and `conv_2` of the new
    // C3 expect, so the two can only be used together.
    return kivo::nn().attr("Sequential")(block(layers[0][0], layers[0][1], layers[0][2]), c3);
}

nb::object c3_init(nb::handle self, nb::handle search_variant_descriptors, nb::handle match_zero_conv) {
    // The pattern is stored before the base constructor runs, so the `pattern` property already
    // works from there on.
    nb::setattr(self, "_match_pattern", YoloC3BlockMatchPattern("match_zero_conv"_a = match_zero_conv));
    kivo::super_(YoloC3, self).attr("__init__")(search_variant_descriptors);
    return nb::none();
}

// Reads the flag back through the `pattern` property, so the skip form and the pruned variant go
// by the same pattern object that the matching uses.
bool matches_zero_conv(nb::handle self) { return kivo::truthy(self.attr("pattern").attr("match_zero_conv")); }

nb::object c3_skip_module(nb::handle self, nb::handle root_module, nb::handle pattern_mapping) {
    nb::list convs;
    // The front convolution joins the list only when it was matched, and then at the start, before
    // the three of the C3 block.
    if (matches_zero_conv(self)) convs.append(module_of(root_module, pattern_mapping, "conv_0"));
    nb::object conv_1 = module_of(root_module, pattern_mapping, "conv_1");
    nb::object conv_2 = module_of(root_module, pattern_mapping, "conv_2");
    nb::object conv_3 = module_of(root_module, pattern_mapping, "conv_3");
    nb::object last_bn = module_of(root_module, pattern_mapping, "conv_3_bn");
    convs.append(conv_1);
    convs.append(conv_2);
    // `conv_3` comes last and is paired with `conv_3_bn`, since its output is the output of the
    // whole block.
    convs.append(conv_3);
    return create_skip_module("convs"_a = convs, "last_bn"_a = last_bn);
}

// Picks widths and channels for each part, then has `c3_main_branch` build the module. The widths
// come from the batch norms of the layers that produce them: `conv_0` for the outer width,
// `conv_1` for the chain and `conv_2` for the parallel branch. The output width of `conv_3` is
// left alone, so layers after the block still fit.
nb::object c3_pruned_module(nb::handle self, nb::handle root_module, nb::handle pattern_mapping, nb::handle descriptor) {
    bool zero_conv = matches_zero_conv(self);
    nb::object outer_bn, outer_src_channels;
    // Without the front convolution the outer objects stay empty and are not read; the block's
    // input width is then kept as it is.
    if (zero_conv) {
        outer_bn = module_of(root_module, pattern_mapping, "conv_0_bn");
        outer_src_channels = outer_bn.attr("num_features");
    }
    nb::object bn_1 = module_of(root_module, pattern_mapping, "conv_1_bn");
    nb::object bn_2 = module_of(root_module, pattern_mapping, "conv_2_bn");
    nb::object src_channels_1 = bn_1.attr("num_features"), src_channels_2 = bn_2.attr("num_features");
    nb::object outer_dst_channels = nb::none(), outer_ch_mappings = nb::none();
    if (zero_conv) {
        // Narrowing the outer width is possible only here, because the layer that produces those
        // channels is part of the match and gets rebuilt too.
        outer_dst_channels = scale_channels_number(outer_src_channels, descriptor.attr("width_mult"));
        outer_ch_mappings = get_mapping_from_bn(outer_bn, outer_dst_channels);
    }
    // The two branches are scaled separately, so they may have different widths before and after.
    nb::object dst_channels_0 = scale_channels_number(src_channels_1, descriptor.attr("width_mult"));
    nb::object dst_channels_1 = scale_channels_number(src_channels_2, descriptor.attr("width_mult"));
    nb::dict inner_ch_mappings;
    // Keys 0 and 1 hold the choices for the two branches, and `c3_main_branch` looks them up by
    // these numbers.
    inner_ch_mappings[nb::int_(0)] = get_mapping_from_bn(bn_1, dst_channels_0);
    inner_ch_mappings[nb::int_(1)] = get_mapping_from_bn(bn_2, dst_channels_1);
    // Over the concatenation the chain's channels come first, conv_2's after them.
    long long src_offset = nb::cast<long long>(src_channels_1), dst_offset = nb::cast<long long>(dst_channels_0);
    // Joins the two choices into one for the input of `conv_3`. Suppose both branches go from 4
    // channels to 2, with pairs (0, 0), (3, 1) for the first and (1, 0), (2, 1) for the second.
    // The second's sources move up by 4 and its destinations by 2, giving (0, 0), (3, 1), (5, 2),
    // (6, 3).
    nb::list cat_mapping;
    for (long long k = 0; k < 2; ++k) {
        for (nb::handle pair : kivo::as_list(kivo::item(inner_ch_mappings, nb::int_(k)))) {
            nb::object source, destination;
            kivo::unpack_pair(pair, source, destination);
            // For `k` 0 both offsets vanish. The source moves by the old width of the first branch
            // and the destination by its new width; one offset for both would point at the wrong
            // weights as soon as the branch is narrowed.
            cat_mapping.append(nb::make_tuple(nb::cast<long long>(source) + k * src_offset,
                                              nb::cast<long long>(destination) + k * dst_offset));
        }
    }
    // Must be the last key, since the builder takes the highest one for the concatenation.
    inner_ch_mappings[nb::int_(2)] = cat_mapping;
    return c3_main_branch(root_module, pattern_mapping, inner_ch_mappings, dst_channels_0, dst_channels_1,
                          outer_ch_mappings, outer_dst_channels, descriptor.attr("depth_mult"), nb::float_(0.0));
}

// Whether a cat call's dimension is given as the plain integer 1.
bool cat_dim_is_1(nb::handle cat) {
    // A positional dimension is looked at first, then the keyword. A negative dimension is refused
    // even if it might mean the same axis, as that depends on the tensor's rank, which is not
    // looked at here.
    nb::tuple args = kivo::as_tuple(cat.attr("args"));
    nb::object kwargs = cat.attr("kwargs");
    nb::object dim;
    if (args.size() >= 2) dim = nb::borrow(args[1]);
    else if (PyMapping_HasKeyString(kwargs.ptr(), "dim")) dim = kivo::item(kwargs, nb::str("dim"));
    else return false;  // cat's default dimension is 0
    // The exact type test turns away True, which equals 1 but is a bool, and a graph node that
    // would supply the dimension at run time.
    if (!PyLong_CheckExact(dim.ptr())) return false;
    int overflow = 0;
    // A number too large for a long returns -1 and sets the flag without raising, so it counts as
    // a different dimension.
    return PyLong_AsLongAndOverflow(dim.ptr(), &overflow) == 1 && !overflow;
}

// What a new C3 computes: the chain's output and then conv_2's, joined along the channels, and
// nothing else fed into the join.
bool joins_like_c3(nb::handle, nb::handle pattern_mapping) {
    // The three nodes that decide the question: the join, the end of the bottleneck chain and the
    // activation that ends the parallel branch.
    nb::object cat = node_of(pattern_mapping, "cat");
    nb::object chain = node_of(pattern_mapping, "bottlenecks");
    nb::object conv_2 = node_of(pattern_mapping, "conv_2_a");
    // The target is compared with torch functions below, which makes sense only for a function
    // call; a method or module call has a string as its target.
    if (!kivo::is_instance(cat, Node) || !kivo::equal(cat.attr("op"), nb::str("call_function"))) return false;
    // Returns 1, 0 or -1, where -1 means that a comparison raised.
    int known = PySequence_Contains(CAT_FUNCTIONS.ptr(), cat.attr("target").ptr());
    if (known < 0) kivo::raise_current();
    if (!known) return false;
    nb::tuple args = kivo::as_tuple(cat.attr("args"));
    nb::object kwargs = cat.attr("kwargs");
    nb::object tensors;
    if (args.size() >= 1) tensors = nb::borrow(args[0]);
    else if (PyMapping_HasKeyString(kwargs.ptr(), "tensors")) tensors = kivo::item(kwargs, nb::str("tensors"));
    else return false;
    // The tensors may be given as a single graph node that yields a list at run time; its contents
    // cannot be checked, so such a join is refused.
    if (!PyList_Check(tensors.ptr()) && !PyTuple_Check(tensors.ptr())) return false;
    nb::tuple joined = kivo::as_tuple(tensors);
    // The order counts: the channel mapping for `conv_3` puts the chain's channels first, so with
    // the two swapped its weights would meet the wrong inputs.
    if (joined.size() != 2 || !joined[0].is(chain) || !joined[1].is(conv_2)) return false;
    // The only two arguments allowed are the tensors and the dimension, each by position or by
    // name. `cat([a, b], 1)` counts 2 + 0 and `cat([a, b], dim=1)` counts 1 + 1; leaving out the
    // dimension gives 1 and is refused.
    if (args.size() + kivo::length(kwargs) != 2) return false;  // an `out=` or other argument
    return cat_dim_is_1(cat);
}

const char *MAPPING = "Dict[str, fx.Node]";

}  // namespace

// Fills the handles first, then publishes the names, and builds the classes and functions last.
// Building needs only the base classes, but calling any of the results needs the handles.
NB_MODULE(yolo, m) {
    m.doc() = "Transform patterns of YOLO-style models: bottleneck fusion and C3 block variants.";
    nb::handle base = kivo::import_cached("kivo.graph.rewritebook.base");
    nb::handle motifset = kivo::import_cached("kivo.graph.motifset");
    nb::handle blocks = kivo::import_cached("kivo.models.yolo.blocks");
    nb::handle common = kivo::import_cached("kivo.graph.common");
    nb::handle indexweave = kivo::import_cached("kivo.utils.weights_manipulation.indexweave");
    ConvBNActivation = kivo::keep(blocks.attr("ConvBNActivation"));
    Bottleneck = kivo::keep(blocks.attr("Bottleneck"));
    BottleNecksSequence = kivo::keep(blocks.attr("BottleNecksSequence"));
    C3 = kivo::keep(blocks.attr("C3"));
    YoloC3BlockMatchPattern = kivo::keep(motifset.attr("YoloC3BlockMatchPattern"));
    YoloNBottlenecksMatchPattern = kivo::keep(motifset.attr("YoloNBottlenecksMatchPattern"));
    graph_node_module = kivo::keep(common.attr("graph_node_module"));
    graph_node_as_activation = kivo::keep(common.attr("graph_node_as_activation"));
    create_skip_module = kivo::keep(common.attr("create_skip_module"));
    create_conv_bn = kivo::keep(
        kivo::import_cached("kivo.utils.weights_manipulation.blockcloner").attr("create_conv2d_bn_and_apply_mapping"));
    get_mapping_from_bn = kivo::keep(indexweave.attr("get_mapping_from_bn"));
    scale_channels_number = kivo::keep(kivo::import_cached("kivo.utils.common").attr("scale_channels_number"));
    Node = kivo::keep(kivo::fx().attr("Node"));
    nb::handle torch = kivo::torch();
    // Different names under which torch offers the same operation; a traced graph records
    // whichever function object the model called.
    CAT_FUNCTIONS = kivo::keep(nb::make_tuple(torch.attr("cat"), torch.attr("concat"), torch.attr("concatenate")));

    // Names the signatures' annotations read.
    m.attr("fx") = kivo::fx();
    m.attr("nn") = kivo::nn();
    m.attr("torch") = torch;
    for (const char *name : {"ConvBNActivation", "Bottleneck", "BottleNecksSequence", "C3"}) m.attr(name) = blocks.attr(name);
    m.attr("SubgraphMatchPattern") = base.attr("SubgraphMatchPattern");
    m.attr("TransformationParameters") = base.attr("TransformationParameters");
    m.attr("SimpleSubgraphTransformPattern") = base.attr("SimpleSubgraphTransformPattern");
    m.attr("PrunedSubgraphTransformPattern") = base.attr("PrunedSubgraphTransformPattern");
    m.attr("TDimensionMapping") = indexweave.attr("TDimensionMapping");

    // The methods' signatures share this beginning. The strings are local to the initialisation
    // and outlive the `c_str()` pointers passed to the builder calls below.
    std::string root = std::string("(root_module: fx.GraphModule, pattern_mapping: ") + MAPPING;
    std::string call_sig = root + ", kivo_modules_target: Optional[str] = 'kivo_modules', **kwargs) -> Set[fx.Node]";
    std::string skip_sig = root + ") -> Optional[nn.Module]";
    std::string pruned_sig = root + ", descriptor: TransformationParameters) -> nn.Module";
    std::string replacement_sig = root + ") -> BottleNecksSequence";

    // `&YoloC3` may appear inside the expression that assigns `YoloC3`, because only the address
    // is fixed now; the class is looked up when an instance is called.
    YoloC3 =
        kivo::PyClass(m, "YoloC3BlockTransformPattern", {base.attr("PrunedSubgraphTransformPattern")})
            .doc("\n    Replaces ConvC3 yolo block by pruned search variants or single pruned module.\n"
                 "    Regulates width multiplier and depth multiplier. Kernel sizes are not supported.\n    ")
            .method("__init__", c3_init,
                    "(search_variant_descriptors: Optional[Tuple[TransformationParameters, ...]], "
                    "match_zero_conv: bool) -> None",
                    "Args:\n    search_variant_descriptors: The search variants, one per descriptor.\n"
                    "    match_zero_conv: Whether the convolution block in front of the C3 block is matched and\n"
                    "        narrowed with it.")
            .typed_property("pattern", stored_pattern, "() -> SubgraphMatchPattern", "The match pattern of this instance.")
            .method("__call__", checked_call<joins_like_c3, &YoloC3>, call_sig.c_str(),
                    "Replaces the matched block by its variants as the base does, only when its join is the\n"
                    "concatenation along dimension 1 of the bottleneck sequence's output and then conv_2's\n"
                    "output, as in a C3 block; any other match is left unchanged (empty set).")
            .method("_create_skip_module", c3_skip_module, skip_sig.c_str(),
                    "The module that stands for the left-out block (its zero conv included when matched).")
            .method("_create_pruned_module", c3_pruned_module, pruned_sig.c_str(),
                    "The block narrowed by the descriptor's width multiplier and shortened by its depth\n"
                    "multiplier, with weights from the matched layers: a C3, or with the zero conv a\n"
                    "Sequential of the narrowed zero conv block and the C3.")
            .finish()
            .release();

    // Same guarded call as the C3 class, with the check for the skip sums and this class's own
    // handle. The replacement method has no descriptor parameter, as fusion yields a single module
    // and not a set of variants.
    YoloFuse = kivo::PyClass(m, "YoloBottleNeckBlockFusePattern", {base.attr("SimpleSubgraphTransformPattern")})
        .doc("Combines individual Bottlenecks modules into one sequential BottleNecks.")
        .method("__init__", fuse_init, "(match_sc: bool, num_bottlenecks: int) -> None",
                "Args:\n    match_sc: Find bottlenecks with or without skip connections.\n"
                "    num_bottlenecks: Number of bottlenecks followed each other which we want to fuse.")
        .typed_property("pattern", stored_pattern, "() -> SubgraphMatchPattern", "The match pattern of this instance.")
        .method("__call__", checked_call<adds_like_bottlenecks, &YoloFuse>, call_sig.c_str(),
                "Replaces the matched chain by one BottleNecksSequence call as the base does, only when every\n"
                "skip add is a plain sum of its bottleneck's input and output; any other match is left\n"
                "unchanged (empty set).")
        .method("_create_replacement_module", fuse_replacement, replacement_sig.c_str(),
                "A BottleNecksSequence of the matched bottlenecks, made of the very layers the graph calls.")
        .finish()
        .release();

    kivo::def(m, "_get_conv_variants", get_conv_variants,
              "(root_module: fx.GraphModule, pattern_mapping: Dict[str, fx.Node], index: int, "
              "out_mapping: Optional[TDimensionMapping], in_mapping: Optional[TDimensionMapping], "
              "dst_in_channels: Optional[int] = None, dst_out_channels: Optional[int] = None, "
              "init_w_const: Optional[float] = 0.0) -> Tuple[nn.Conv2d, nn.BatchNorm2d, nn.Module]",
              "The convolution block `index` of a matched C3 block rebuilt with other channel counts (None\n"
              "keeps the matched one) and weights mapped from the matched layers; the matched activation\n"
              "is handed on as it is.");
    // The mapping argument is a dict of which only key 0 is read, so the dict made for a whole C3
    // block can be passed unchanged.
    kivo::def(m, "_create_pruned_bottlenecks", create_pruned_bottlenecks,
              "(bottlenecks: BottleNecksSequence, dst_channels: int, ch_mapping: Dict[int, TDimensionMapping], "
              "depth_mult: float, init_w_const: Optional[float] = 0.0) -> BottleNecksSequence",
              "The first round(count * depth_mult) bottlenecks (at least one) rebuilt at `dst_channels`\n"
              "outer channels (mapped by `ch_mapping[0]`) and the chain's width expansion inside; the\n"
              "activations are shared with the source chain, which is left unchanged.");
    // With the default depth of 1.0 every bottleneck is rebuilt, and with the outer values left
    // out the front convolution is not looked up at all.
    kivo::def(m, "_conv_c3_yolo_block_main_branch", c3_main_branch,
              "(root_module: fx.GraphModule, pattern_mapping: Dict[str, fx.Node], "
              "inner_ch_mappings: Dict[int, TDimensionMapping], inner_dst_channels_0: int, inner_dst_channels_1: int, "
              "outer_ch_mappings: Optional[TDimensionMapping] = None, outer_dst_channels: Optional[int] = None, "
              "depth_mult: float = 1.0, init_w_const: Optional[float] = 0.0) -> nn.Module",
              "One width-and-depth variant of a matched C3 block: a new C3, or with both outer values given\n"
              "a Sequential of the narrowed zero conv block and the new C3.");
}
