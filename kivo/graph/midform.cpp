// The symbolic-graph representation of a model, and the subgraph search that finds match patterns
// in it.
//
// The search is a node-induced VF2 over an index of both graphs taken at the first request: plain
// C++ over node numbers, Python only to ask a rule about a (pattern node, graph node) pair, once
// per search. It finds the mappings NetworkX's DiGraphMatcher finds with the same node test, but
// walks every node set in graph order (NetworkX walks a set whose order follows the hash seed), so
// two processes always yield the same matches in the same order.
#include "kivo/class_builder.hpp"
#include "kivo/named_attr.hpp"
#include "kivo/unpack.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <vector>

namespace {

// These handles own no reference, so the objects behind them must be kept alive elsewhere. The
// module body fills them all, through intern_names and kivo::keep, before Python can call any
// function here.
nb::handle symbolic_trace, remove_node, get_submodule, DiGraph, operator_setitem;
nb::handle ConvertibleFunctionTransformPattern, IdentityTransformPattern, AssertTransformPattern;
nb::handle MODEL, NX_GRAPH, TORCH_NODE, RULE, OP, TARGET, NAME, USERS, CALL_MODULE, CALL_FUNCTION, CALL_METHOD;
nb::handle PLACEHOLDER, OUTPUT, IGNORE_PRED, IGNORE_SUCC, IS_ANCHOR, KIVO_GRAPH, GRAPH_MODULE, GRAPH;
nb::handle FROM_FUNCTIONAL_MODULES, INPLACE, KWARGS;
// Set in the last steps of the module body; find_pattern dereferences it without a check.
kivo::LazyIterator *make_search = nullptr;

// The vectorcall result is a new reference, which nb::steal takes over without another increment.
// A null result means a Python exception is pending, and it is passed on as a C++ one.
nb::object call2(nb::handle fn, nb::handle a, nb::handle b) {
    PyObject *argv[] = {a.ptr(), b.ptr()};
    PyObject *r = PyObject_Vectorcall(fn.ptr(), argv, 2, nullptr);
    if (!r) kivo::raise_current();
    return nb::steal(r);
}

// PySequence_Contains has three outcomes: 1, 0, and -1 with an exception set. The last must not be
// read as "found", hence the test before the conversion to bool.
bool contains(nb::handle container, nb::handle value) {
    int r = PySequence_Contains(container.ptr(), value.ptr());
    if (r < 0) kivo::raise_current();
    return r != 0;
}

// ---- the index of one NetworkX directed graph

struct Index {
    // Position in these vectors is the node number used everywhere in the search: keys[i],
    // attrs[i], succ[i], pred[i] and self_loop[i] describe the same node.
    std::vector<nb::object> keys, attrs;        // node keys and attribute dicts, in graph order
    std::vector<std::vector<int>> succ, pred;   // sorted node numbers
    std::vector<char> self_loop;
    size_t size() const { return keys.size(); }
    // The binary search is valid only because read_graph sorts each succ list before it returns.
    bool has_edge(int u, int v) const { return std::binary_search(succ[u].begin(), succ[u].end(), v); }
};

// Numbers the nodes in a first pass, then turns the adjacency into numbers in a second. For nodes
// a, b, c with edges a->c and a->b, the numbers are 0, 1, 2, succ[0] ends as {1, 2}, and pred[1]
// and pred[2] are both {0}.
Index read_graph(nb::handle graph) {
    Index index;
    nb::dict number;
    nb::object nodes = kivo::iterate(graph.attr("nodes")("data"_a = true));
    for (nb::object item = kivo::next_item(nodes); item.is_valid(); item = kivo::next_item(nodes)) {
        nb::object key, attrs;
        kivo::unpack_pair(item, key, attrs);
        if (PyDict_SetItem(number.ptr(), key.ptr(), nb::int_(index.keys.size()).ptr())) kivo::raise_current();
        index.keys.push_back(std::move(key));
        index.attrs.push_back(std::move(attrs));
    }
    // All lists get their final size before any edge is read, since an edge may lead to any node
    // number, also one whose own adjacency entry comes later.
    size_t n = index.size();
    index.succ.resize(n), index.pred.resize(n), index.self_loop.assign(n, 0);
    nb::object adjacency = kivo::iterate(graph.attr("adjacency")());
    for (nb::object item = kivo::next_item(adjacency); item.is_valid(); item = kivo::next_item(adjacency)) {
        nb::object key, neighbours;
        kivo::unpack_pair(item, key, neighbours);
        int u = nb::cast<int>(nb::handle(kivo::dict_item(number.ptr(), key.ptr())));
        nb::object users = kivo::iterate(neighbours);
        for (nb::object user = kivo::next_item(users); user.is_valid(); user = kivo::next_item(users)) {
            int v = nb::cast<int>(nb::handle(kivo::dict_item(number.ptr(), user.ptr())));
            if (u == v) index.self_loop[u] = 1;
            index.succ[u].push_back(v);
            index.pred[v].push_back(u);
        }
    }
    // Sorting is what has_edge relies on. Dropping duplicates makes the list sizes equal the
    // number of distinct neighbours, which counts_agree compares between the two graphs.
    for (size_t i = 0; i < n; ++i) {
        std::sort(index.succ[i].begin(), index.succ[i].end());
        index.succ[i].erase(std::unique(index.succ[i].begin(), index.succ[i].end()), index.succ[i].end());
        std::sort(index.pred[i].begin(), index.pred[i].end());
        index.pred[i].erase(std::unique(index.pred[i].begin(), index.pred[i].end()), index.pred[i].end());
    }
    return index;
}

// ---- the search

struct PatternNode {
    // The flags mean nothing until loaded is true, so read a rule through Search::rule_of and not
    // from the vector directly.
    nb::object rule;
    bool loaded = false, ignore_pred = false, ignore_succ = false, is_anchor = false;
};

// Membership of the terminal sets, with the depth at which each node joined (0: not a member);
// members join and leave in stack order, so the stack lists them without a scan of the graph.
struct Terminal {
    // Depth 0 can stand for "not a member" because the search passes the stack size as depth,
    // which is at least 1 when a pair is assigned.
    std::vector<int> depth;
    std::vector<int> members;
    explicit Terminal(size_t n = 0) : depth(n, 0) {}
    // The first join wins: a node reached again at a deeper level keeps its earlier depth, so
    // undoing the deeper level leaves it in the set.
    void add(int node, int d) {
        if (depth[node]) return;
        depth[node] = d;
        members.push_back(node);
    }
    // Pops from the back while the depth is exactly d, which is enough because deeper levels have
    // been undone before. With member depths 1, 1, 2, 2, restore(2) leaves the first two and
    // restore(1) then empties the set.
    void restore(int d) {
        while (!members.empty() && depth[members.back()] == d) depth[members.back()] = 0, members.pop_back();
    }
};

// One level of the depth-first search: the pattern node is fixed for the life of the frame, and
// graph nodes are tried against it in turn. A chosen value of -1 means that no pair is assigned at
// this level, so there is nothing to undo.
struct Frame {
    int pattern_node;
    bool all;                 // every unmatched graph node, in graph order
    std::vector<int> candidates;
    size_t position = 0;
    int chosen = -1;
};

// The whole state of one running search, kept between requests so that each one resumes where the
// last stopped. It holds references to the model, the pattern and the exclusion container for as
// long as it lives.
struct Search {
    nb::object model, pattern, excluded, root;
    bool started = false, finished = false;
    Index g, p;
    std::vector<char> p_adj;                  // pattern adjacency matrix
    std::vector<PatternNode> rules;
    std::vector<signed char> answers;         // per (pattern node, graph node): 0 unknown, 1 yes, 2 no
    std::vector<signed char> excluded_node;   // per graph node: 0 unknown, 1 excluded, 2 not
    // Inverse maps of the current partial mapping: core_g[n] == m exactly when core_p[m] == n, and
    // -1 marks an unmatched node. Only assign and unassign may change them after start, and they
    // do so in pairs.
    std::vector<int> core_g, core_p;
    Terminal in_g, out_g, in_p, out_p;
    std::vector<Frame> stack;

    // Takes the index and sizes every table to it. Edits to the node or edge sets of either graph
    // after this point do not reach the running search.
    void start() {
        started = true;
        if (excluded.is_none()) excluded = nb::list();
        nb::object kivo_graph = kivo::get_attr(model, KIVO_GRAPH);
        root = kivo::get_attr(model, GRAPH_MODULE);
        g = read_graph(kivo_graph);
        p = read_graph(kivo::get_attr(pattern, GRAPH));
        size_t ng = g.size(), np = p.size();
        // Row-major, producer first: with three pattern nodes, the edge 1->2 sits at 1 * 3 + 2 =
        // 5.
        p_adj.assign(np * np, 0);
        for (size_t u = 0; u < np; ++u)
            for (int v : p.succ[u]) p_adj[u * np + v] = 1;
        rules.resize(np);
        answers.assign(np * ng, 0);
        excluded_node.assign(ng, 0);
        core_g.assign(ng, -1), core_p.assign(np, -1);
        in_g = Terminal(ng), out_g = Terminal(ng), in_p = Terminal(np), out_p = Terminal(np);
    }

    // Reads a rule and its three flags from Python on first use and keeps them for the rest of the
    // search. The returned reference stays valid because rules is resized only in start.
    const PatternNode &rule_of(int m) {
        PatternNode &node = rules[m];
        if (!node.loaded) {
            node.rule = kivo::item(p.attrs[m], RULE);
            node.ignore_pred = kivo::truthy(kivo::get_attr(node.rule, IGNORE_PRED));
            node.ignore_succ = kivo::truthy(kivo::get_attr(node.rule, IGNORE_SUCC));
            node.is_anchor = kivo::truthy(kivo::get_attr(node.rule, IS_ANCHOR));
            node.loaded = true;
        }
        return node;
    }

    // Lets the common case skip the module lookup. The exact type checks are needed for the size
    // macros to tell the whole story: a subclass or another kind of container may define its own
    // membership, so it goes through contains.
    bool no_exclusions() const {
        return (PyList_CheckExact(excluded.ptr()) && PyList_GET_SIZE(excluded.ptr()) == 0) ||
               (PyTuple_CheckExact(excluded.ptr()) && PyTuple_GET_SIZE(excluded.ptr()) == 0);
    }

    // A call of a listed module class (exactly) or instance.
    bool is_excluded(int n, nb::handle graph_node) {
        if (no_exclusions()) return false;
        // The verdict depends on the graph node alone, so it is stored per graph node and the
        // submodule is looked up once, however many pattern nodes are tried against it.
        if (!excluded_node[n]) {
            bool out = false;
            if (kivo::equal(kivo::get_attr(graph_node, OP), CALL_MODULE)) {
                nb::object module = call2(get_submodule, root, kivo::get_attr(graph_node, TARGET));
                // Testing the type itself, not isinstance, is what makes a listed class leave its
                // subclasses alone.
                out = contains(excluded, (PyObject *)Py_TYPE(module.ptr())) || contains(excluded, module);
            }
            excluded_node[n] = out ? 1 : 2;
        }
        return excluded_node[n] == 1;
    }

    // Asks the rule about a pair once and stores the verdict. With 10 graph nodes, pattern node 2
    // and graph node 3 share slot 2 * 10 + 3 = 23. If the rule raises, the slot stays 0, as it is
    // written only after the call.
    bool node_match(int n, int m) {
        signed char &answer = answers[(size_t)m * g.size() + n];
        if (!answer) {
            nb::object graph_node = kivo::item(g.attrs[n], TORCH_NODE);
            const PatternNode &node = rule_of(m);
            bool yes;
            // Exclusion comes before the rule, so the rule is not called for an excluded module.
            // Anchors skip the exclusion test and are decided by their rule alone.
            if (!node.is_anchor && is_excluded(n, graph_node)) yes = false;
            else yes = kivo::truthy(call2(node.rule, root, graph_node));
            answer = yes ? 1 : 2;
        }
        return answer == 1;
    }

    // The look-ahead rules of VF2 for a node-induced subgraph.
    bool syntactic(int n, int m) const {
        size_t np = p.size();
        // Needs its own test: n and m are still unmatched here, so the edge loops below pass over
        // an edge from a node to itself.
        if (g.self_loop[n] != p.self_loop[m]) return false;
        // These four loops compare edges to already matched nodes in both directions, so an extra
        // edge in the graph rejects a pair just as a missing one does. For pattern a->b->c and
        // graph x->y->z with an added x->z, the pair (z, c) fails once x and y are matched to a
        // and b, because the pattern has no a->c.
        for (int x : g.pred[n])
            if (core_g[x] >= 0 && !p_adj[core_g[x] * np + m]) return false;
        for (int y : p.pred[m])
            if (core_p[y] >= 0 && !g.has_edge(core_p[y], n)) return false;
        for (int x : g.succ[n])
            if (core_g[x] >= 0 && !p_adj[m * np + core_g[x]]) return false;
        for (int y : p.succ[m])
            if (core_p[y] >= 0 && !g.has_edge(n, core_p[y])) return false;
        struct Counts {
            int in = 0, out = 0, fresh = 0;
        };
        // Sorts the neighbours of a node by how the partial mapping has reached them. A neighbour
        // in both terminal sets counts in both in and out.
        auto count = [](const std::vector<int> &nodes, const std::vector<int> &core, const Terminal &in,
                        const Terminal &out) {
            Counts c;
            for (int x : nodes) {
                bool free = core[x] < 0;
                c.in += in.depth[x] && free;
                c.out += out.depth[x] && free;
                // No test for free is needed: assign puts a matched node into both sets, so a node
                // outside both is also unmatched.
                c.fresh += !in.depth[x] && !out.depth[x];
            }
            return c;
        };
        // Side 0 compares producers and side 1 users. The graph node may have more neighbours of a
        // kind than the pattern node, but not fewer: if m has two fresh users and n only one, one
        // pattern user could never find a partner.
        for (int side = 0; side < 2; ++side) {
            Counts a = count(side ? g.succ[n] : g.pred[n], core_g, in_g, out_g);
            Counts b = count(side ? p.succ[m] : p.pred[m], core_p, in_p, out_p);
            if (a.in < b.in || a.out < b.out || a.fresh < b.fresh) return false;
        }
        return true;
    }

    // The producer and user count test, applied as soon as a pair is proposed: a pair that fails
    // it can only lead to mappings that the test rules out at the end.
    bool counts_agree(int n, int m) {
        const PatternNode &node = rule_of(m);
        if (node.is_anchor) return true;
        if (!node.ignore_pred && g.pred[n].size() != p.pred[m].size()) return false;
        if (!node.ignore_succ && g.succ[n].size() != p.succ[m].size()) return false;
        return true;
    }

    // The order matters for cost: syntactic works on numbers alone, counts_agree needs Python only
    // to load a rule, and node_match may call the rule. A pair refused early never reaches the
    // rule.
    bool feasible(int n, int m) { return syntactic(n, m) && counts_agree(n, m) && node_match(n, m); }

    // Adds the pair to the mapping and extends the four terminal sets, all under depth d so that
    // unassign can take back exactly this step. The core entries are set first, which keeps n and
    // m from being treated as unmatched neighbours when they have self-loops.
    void assign(int n, int m, int d) {
        core_g[n] = m, core_p[m] = n;
        // The matched nodes themselves join both sets of their side; the fresh count in syntactic
        // depends on this.
        in_g.add(n, d), out_g.add(n, d), in_p.add(m, d), out_p.add(m, d);
        for (int x : g.pred[n])
            if (core_g[x] < 0) in_g.add(x, d);
        for (int x : g.succ[n])
            if (core_g[x] < 0) out_g.add(x, d);
        for (int y : p.pred[m])
            if (core_p[y] < 0) in_p.add(y, d);
        for (int y : p.succ[m])
            if (core_p[y] < 0) out_p.add(y, d);
    }

    // Must be called with the depth given to assign, and only for the latest pair still assigned,
    // because the terminal sets unwind like stacks.
    void unassign(int n, int m, int d) {
        core_g[n] = -1, core_p[m] = -1;
        in_g.restore(d), out_g.restore(d), in_p.restore(d), out_p.restore(d);
    }

    // Members are stored in the order they joined, so the lowest node number has to be searched
    // for. Returns -1 when every member is matched or the set is empty.
    static int first_free(const Terminal &t, const std::vector<int> &core) {
        int best = -1;
        for (int x : t.members)
            if (core[x] < 0 && (best < 0 || x < best)) best = x;
        return best;
    }

    static std::vector<int> free_members(const Terminal &t, const std::vector<int> &core) {
        std::vector<int> out;
        for (int x : t.members)
            if (core[x] < 0) out.push_back(x);
        // Sorting by node number restores graph order, which keeps the order of the matches
        // independent of the order in which nodes joined the set.
        std::sort(out.begin(), out.end());
        return out;
    }

    // The candidate pairs of VF2: the first unmatched pattern node of the out-terminal set against
    // the graph's out-terminal set, else the same with the in-terminal sets, else the first
    // unmatched pattern node against every unmatched graph node.
    Frame next_frame() const {
        // A terminal case applies only if both graphs have a free member; when either side is
        // empty, the next case is tried.
        int m = first_free(out_p, core_p);
        std::vector<int> nodes = free_members(out_g, core_g);
        if (m >= 0 && !nodes.empty()) return Frame{m, false, std::move(nodes)};
        m = first_free(in_p, core_p);
        nodes = free_members(in_g, core_g);
        if (m >= 0 && !nodes.empty()) return Frame{m, false, std::move(nodes)};
        // The find must succeed, so this may run only while some pattern node is unmatched.
        // advance returns before building a frame for a full mapping, and next answers the empty
        // pattern before the first frame.
        m = (int)(std::find(core_p.begin(), core_p.end(), -1) - core_p.begin());
        return Frame{m, true, {}};
    }

    // Hands out each graph node at most once per frame, then -1. The frame's own pair must be
    // undone first, so that core_g shows only the choices of the levels above.
    int next_candidate(Frame &f) const {
        if (f.all) {
            while (f.position < g.size() && core_g[f.position] >= 0) ++f.position;
            return f.position < g.size() ? (int)f.position++ : -1;
        }
        // The list needs no new check for matched nodes: it was taken under the same choices above
        // this level that hold again each time the frame is back on top.
        return f.position < f.candidates.size() ? f.candidates[f.position++] : -1;
    }

    // Advances to the next complete mapping; false when there is none.
    bool advance() {
        while (!stack.empty()) {
            int depth = (int)stack.size();
            Frame &f = stack.back();
            if (f.chosen >= 0) unassign(f.chosen, f.pattern_node, depth), f.chosen = -1;
            int n = next_candidate(f);
            if (n < 0) {
                // The popped frame has no pair assigned any more, so the frame below can undo its
                // own pair next.
                stack.pop_back();
                continue;
            }
            int m = f.pattern_node;
            if (!feasible(n, m)) continue;
            assign(n, m, depth);
            stack.back().chosen = n;
            // Each frame matches one pattern node, so a stack as deep as the pattern is a complete
            // mapping.
            if ((size_t)depth == p.size()) return true;
            // Built after assign because it reads the extended terminal sets. The push may move
            // the frames in memory, so f must not be used past this line.
            stack.push_back(next_frame());
        }
        return false;
    }

    // Reads the mapping off the stack right after advance returned true, when every frame has a
    // chosen node. The keys therefore come in the order in which pattern nodes were matched, not
    // in pattern graph order.
    nb::object match() {
        nb::dict out;
        for (const Frame &f : stack) {
            if (rule_of(f.pattern_node).is_anchor) continue;
            nb::object graph_node = kivo::item(g.attrs[f.chosen], TORCH_NODE);
            if (PyDict_SetItem(out.ptr(), p.keys[f.pattern_node].ptr(), graph_node.ptr())) kivo::raise_current();
        }
        return out;
    }

    // An invalid nb::object, not None, marks the end, and finished makes later requests give the
    // same answer. If start raises, started is already set and the stack is empty, so the next
    // request ends the search.
    nb::object next() {
        if (finished) return nb::object();
        if (!started) {
            start();
            if (p.size() == 0) {  // the empty pattern maps onto the empty subgraph, once
                finished = true;
                return nb::dict();
            }
            stack.push_back(next_frame());
        }
        if (advance()) return match();
        finished = true;
        return nb::object();
    }
};

// PyCapsule_GetPointer compares this name, so creation, access and deletion must use the same one.
// A capsule stores only the pointer to its name, which therefore has to outlive it.
const char *const SEARCH_CAPSULE = "kivo.graph.midform.search";

// The pointer is borrowed: the capsule owns the Search. A wrong object or capsule name gives null
// with a Python exception set.
nb::object search_step(nb::handle state) {
    auto *search = static_cast<Search *>(PyCapsule_GetPointer(state.ptr(), SEARCH_CAPSULE));
    if (!search) kivo::raise_current();
    return search->next();
}

// Only stores references; neither graph is read until the first step.
nb::object find_pattern(nb::handle model, nb::handle pattern, nb::handle excluded_modules) {
    auto search = std::make_unique<Search>();
    search->model = nb::borrow(model), search->pattern = nb::borrow(pattern);
    search->excluded = nb::borrow(excluded_modules);
    PyObject *capsule = PyCapsule_New(search.get(), SEARCH_CAPSULE, [](PyObject *c) {
        delete static_cast<Search *>(PyCapsule_GetPointer(c, SEARCH_CAPSULE));
    });
    if (!capsule) kivo::raise_current();
    // Ownership passes to the capsule only once it exists. If its creation fails, the unique_ptr
    // still frees the search.
    search.release();
    return (*make_search)(nb::steal(capsule));
}

Py_ssize_t degree(nb::handle view, nb::handle key) { return kivo::length(kivo::item(view, key)); }

// Works on the live graphs without an Index and stops at the first mismatch; an empty mapping is
// consistent. The mapping runs from model node to pattern node, the reverse of what find_pattern
// yields, and unlike counts_agree this makes no exception for anchors.
nb::object is_mapping_consistent(nb::handle model, nb::handle pattern, nb::handle mapping) {
    nb::object model_graph = kivo::get_attr(model, KIVO_GRAPH);
    nb::object pattern_graph = kivo::get_attr(pattern, GRAPH);
    nb::object model_pred = model_graph.attr("pred"), model_succ = model_graph.attr("succ");
    nb::object pattern_pred = pattern_graph.attr("pred"), pattern_succ = pattern_graph.attr("succ");
    nb::object pattern_nodes = pattern_graph.attr("nodes");
    nb::object items = kivo::iterate(mapping.attr("items")());
    for (nb::object entry = kivo::next_item(items); entry.is_valid(); entry = kivo::next_item(items)) {
        nb::object model_node, pattern_node;
        kivo::unpack_pair(entry, model_node, pattern_node);
        nb::object rule = kivo::item(kivo::item(pattern_nodes, pattern_node), RULE);
        if (!kivo::truthy(kivo::get_attr(rule, IGNORE_PRED)) &&
            degree(model_pred, model_node) != degree(pattern_pred, pattern_node))
            return nb::bool_(false);
        if (!kivo::truthy(kivo::get_attr(rule, IGNORE_SUCC)) &&
            degree(model_succ, model_node) != degree(pattern_succ, pattern_node))
            return nb::bool_(false);
    }
    return nb::bool_(true);
}

// ---- ModelMidform

nb::object graph_module(nb::handle self) { return kivo::get_attr(self, MODEL); }
nb::object kivo_graph(nb::handle self) { return kivo::get_attr(self, NX_GRAPH); }

nb::object build_kivo_graph(nb::handle self) {
    nb::object graph = DiGraph();
    // Edges wait until all nodes are in, so the vertex order is set by the graph module's node
    // order alone, and that order decides the order of matches.
    nb::list edges;
    nb::object add_node = graph.attr("add_node");
    nb::object nodes = kivo::iterate(kivo::get_attr(self, MODEL).attr("graph").attr("nodes"));
    for (nb::object node = kivo::next_item(nodes); node.is_valid(); node = kivo::next_item(nodes)) {
        nb::object name = kivo::get_attr(node, NAME);
        add_node(name, "torch_node"_a = node);
        nb::list inputs = kivo::as_list(node.attr("all_input_nodes"));
        // The edge runs from producer to user, so pred holds the inputs of a node and succ its
        // users. A node that takes the same input twice still gets one edge, since all_input_nodes
        // lists it once.
        for (nb::handle input : inputs) edges.append(nb::make_tuple(kivo::get_attr(input, NAME), name));
    }
    graph.attr("add_edges_from")(edges);
    return graph;
}

// Stores a new node graph in place of the old one instead of changing it, so code that still holds
// the earlier graph does not see the update.
nb::object recompile(nb::handle self) {
    kivo::get_attr(self, MODEL).attr("recompile")();
    kivo::set_attr(self, NX_GRAPH, build_kivo_graph(self));
    return nb::none();
}

// Applies a transform pattern to every match of its pattern, one match at a time.
void apply_to_matches(nb::handle self, nb::handle transform_class) {
    nb::object model = kivo::get_attr(self, MODEL);
    nb::object transform = transform_class();
    nb::object matches = find_pattern(self, transform.attr("pattern"), nb::none());
    for (nb::object match = kivo::next_item(matches); match.is_valid(); match = kivo::next_item(matches))
        call2(transform, model, match);
    recompile(self);
}

nb::object convert_functions_to_modules(nb::handle self) {
    nb::object model = kivo::get_attr(self, MODEL);
    // Adding the container again would replace it and drop the modules an earlier call had put
    // there.
    if (!kivo::has_readable_attr(model, FROM_FUNCTIONAL_MODULES))
        model.attr("add_module")(FROM_FUNCTIONAL_MODULES, kivo::nn().attr("Module")());
    apply_to_matches(self, ConvertibleFunctionTransformPattern);
    return nb::none();
}

nb::object remove_identity_nodes(nb::handle self) {
    apply_to_matches(self, IdentityTransformPattern);
    return nb::none();
}

nb::object remove_assert_nodes(nb::handle self) {
    apply_to_matches(self, AssertTransformPattern);
    return nb::none();
}

// "add_" gives true, "add" and the empty string false. A value that is not a string also gives
// false, which covers the None that must_stay passes for a target without a name.
bool ends_with_underscore(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    return n > 0 && PyUnicode_READ_CHAR(name.ptr(), n - 1) == '_';
}

// A call told to work in place, by keyword or, for a module such as nn.ReLU(inplace=True), by
// the module's own setting.
bool in_place_by_setting(nb::handle model, nb::handle node, nb::handle op) {
    if (kivo::equal(op, CALL_MODULE)) {
        nb::object module = call2(get_submodule, model, kivo::get_attr(node, TARGET));
        // Modules without the attribute fall back to None, which counts as not in place.
        return kivo::truthy(nb::getattr(module, INPLACE, nb::none()));
    }
    nb::object kwargs = kivo::get_attr(node, KWARGS);
    if (!PyDict_Check(kwargs.ptr())) return false;
    PyObject *value = PyDict_GetItemWithError(kwargs.ptr(), INPLACE.ptr());
    // A null result means either a missing key or a failed lookup; only the pending exception
    // tells them apart.
    if (!value && PyErr_Occurred()) kivo::raise_current();
    return value && kivo::truthy(nb::borrow(value));
}

// Nodes whose erasure changes what the module takes or computes: inputs, and calls with side
// effects (in-place operations write into a value that others read).
bool must_stay(nb::handle model, nb::handle node) {
    nb::object op = kivo::get_attr(node, OP);
    if (kivo::equal(op, PLACEHOLDER) || kivo::equal(op, OUTPUT)) return true;
    if (kivo::truthy(node.attr("is_impure")())) return true;
    if (in_place_by_setting(model, node, op)) return true;
    nb::object target = kivo::get_attr(node, TARGET);
    if (kivo::equal(op, CALL_METHOD)) return ends_with_underscore(target);
    if (kivo::equal(op, CALL_FUNCTION)) {
        // This function writes into its first argument, but its name has no trailing underscore,
        // so the name test below would miss it.
        if (target.is(operator_setitem)) return true;
        return ends_with_underscore(nb::getattr(target, "__name__", nb::none()));
    }
    return false;
}

Py_ssize_t remove_unused_pass(nb::handle model) {
    Py_ssize_t removed = 0;
    // The nodes are copied into a list first, because removing a node while walking the live
    // sequence would disturb the walk.
    nb::list nodes = kivo::as_list(model.attr("graph").attr("nodes"));
    for (nb::handle node : nodes) {
        if (kivo::length(kivo::get_attr(node, USERS)) > 0 || must_stay(model, node)) continue;
        call2(remove_node, model, node);
        ++removed;
    }
    return removed;
}

nb::object remove_unused_nodes(nb::handle self) {
    nb::object model = kivo::get_attr(self, MODEL);
    // A pass goes from producers to users, so a producer is looked at before its unused user is
    // removed. In a chain a->b->c with c unused, the first pass can take c and the second b, while
    // a stays. If the first pass removed nothing, a second would find the same.
    if (remove_unused_pass(model) > 0) remove_unused_pass(model);
    recompile(self);
    return nb::none();
}

// The graph module takes the source model's mode; the source model's own modules keep theirs, so
// building a representation leaves the caller's model as it was.
void take_mode_of(nb::handle graph_module, nb::handle source) {
    nb::object training = source.attr("training");
    bool flag = kivo::truthy(training);
    std::unordered_set<PyObject *> own;
    nb::list source_modules = kivo::as_list(source.attr("modules")());
    // Identity decides, by object address. source_modules stays alive through the loop below, so
    // no address in the set can be reused by another object.
    for (nb::handle module : source_modules) own.insert(module.ptr());
    nb::list modules = kivo::as_list(graph_module.attr("modules")());
    for (nb::handle module : modules)
        if (!own.count(module.ptr())) nb::setattr(module, "training", nb::bool_(flag));
}

// The order of steps matters. The node graph must exist before the first transform, which searches
// it. The mode is copied after the conversion, so modules added by it are covered. Unused nodes go
// last, since the earlier removals can leave nodes without users.
nb::object midform_init(nb::handle self, nb::handle model, nb::handle leaf_modules, nb::handle concrete_args,
                        nb::handle soft_tracing) {
    nb::object traced = symbolic_trace("root"_a = model, "leaf_modules"_a = leaf_modules,
                                       "concrete_args"_a = concrete_args, "soft_tracing"_a = soft_tracing);
    kivo::set_attr(self, MODEL, traced);
    kivo::set_attr(self, NX_GRAPH, build_kivo_graph(self));
    convert_functions_to_modules(self);
    take_mode_of(traced, model);
    remove_identity_nodes(self);
    remove_assert_nodes(self);
    remove_unused_nodes(self);
    return nb::none();
}

void intern_names() {
    using kivo::interned;
    // "torch_node" must stay equal to the keyword that build_kivo_graph passes to add_node,
    // because the search looks up the attribute under this name.
    MODEL = interned("_model"), NX_GRAPH = interned("_networkx_graph"), TORCH_NODE = interned("torch_node");
    RULE = interned("rule"), OP = interned("op"), TARGET = interned("target"), NAME = interned("name");
    USERS = interned("users"), CALL_MODULE = interned("call_module"), CALL_FUNCTION = interned("call_function");
    CALL_METHOD = interned("call_method"), PLACEHOLDER = interned("placeholder"), OUTPUT = interned("output");
    IGNORE_PRED = interned("ignore_pred"), IGNORE_SUCC = interned("ignore_succ"), IS_ANCHOR = interned("is_anchor");
    KIVO_GRAPH = interned("kivo_graph"), GRAPH_MODULE = interned("graph_module"), GRAPH = interned("graph");
    FROM_FUNCTIONAL_MODULES = interned("from_functional_modules"), INPLACE = interned("inplace");
    KWARGS = interned("kwargs");
}

}  // namespace

NB_MODULE(midform, m) {
    m.doc() = "The symbolic-graph representation of a model and the subgraph search over it.";
    intern_names();
    nb::handle nx = kivo::import_cached("networkx");
    m.attr("nx") = nx;
    m.attr("torch") = kivo::torch();
    DiGraph = kivo::keep(nx.attr("DiGraph"));
    operator_setitem = kivo::keep(kivo::import_cached("operator").attr("setitem"));
    symbolic_trace = kivo::keep(kivo::import_cached("kivo.graph.graphsnoop").attr("symbolic_trace"));
    ConvertibleFunctionTransformPattern = kivo::keep(
        kivo::import_cached("kivo.graph.rewritebook.functional.functional").attr("ConvertibleFunctionTransformPattern"));
    IdentityTransformPattern = kivo::keep(kivo::import_cached("kivo.graph.rewritebook.identity").attr("IdentityTransformPattern"));
    AssertTransformPattern = kivo::keep(kivo::import_cached("kivo.graph.rewritebook.assertion").attr("AssertTransformPattern"));
    remove_node = kivo::keep(kivo::import_cached("kivo.graph.common").attr("remove_node"));
    get_submodule = kivo::keep(kivo::import_cached("kivo.utils.common").attr("get_submodule"));
    // These attributes only expose the objects to Python. The C++ code uses its own handles, so
    // assigning a new value to one of them later does not change what runs here.
    m.attr("symbolic_trace") = symbolic_trace;
    m.attr("ConvertibleFunctionTransformPattern") = ConvertibleFunctionTransformPattern;
    m.attr("IdentityTransformPattern") = IdentityTransformPattern;
    m.attr("AssertTransformPattern") = AssertTransformPattern;
    m.attr("remove_node") = remove_node;
    m.attr("get_submodule") = get_submodule;
    m.attr("SubgraphMatchPattern") = kivo::import_cached("kivo.graph.motifset").attr("SubgraphMatchPattern");
    m.attr("Rule") = kivo::import_cached("kivo.graph.vertexcheck").attr("Rule");

    kivo::PyClass(m, "ModelMidform")
        .doc("The symbolic-graph representation of a model: the traced, normalised graph module and a\n"
             "directed graph of its nodes, on which match patterns are searched.")
        .method("__init__", midform_init,
                "(model: torch.nn.Module, leaf_modules: Optional[List[Union[Type[torch.nn.Module], torch.nn.Module]]] = None, "
                "concrete_args: Optional[Dict[str, Any]] = None, soft_tracing: bool = True) -> None",
                "Traces `model` and normalises the graph: functional calls with module equivalents become\n"
                "module calls, identity calls, assertions and unused nodes go.\n\n"
                "Args:\n"
                "    model: The source model; it is not copied, and its modules keep their training flags.\n"
                "    leaf_modules: Module classes and instances that stay single calls.\n"
                "    concrete_args: Forward parameters bound to fixed values while tracing.\n"
                "    soft_tracing: Whether submodules that cannot be traced stay single calls.")
        .typed_property("graph_module", graph_module, "() -> torch.fx.GraphModule", "The traced, normalised model.")
        .typed_property("kivo_graph", kivo_graph, "() -> nx.DiGraph",
                        "The node graph of the last build: one vertex per graph node (attribute \"torch_node\"),\n"
                        "one edge per producer-to-user link.")
        .method("recompile", recompile, "() -> None",
                "Regenerates the graph module's code from its graph and rebuilds the node graph.")
        .method("convert_functions_to_modules", convert_functions_to_modules, "() -> None",
                "Puts module calls in place of the functional calls that have module equivalents (the modules\n"
                "go under \"from_functional_modules\"), then recompiles.")
        .method("remove_identity_nodes", remove_identity_nodes, "() -> None",
                "Removes the calls of identity modules, then recompiles.")
        .method("remove_assert_nodes", remove_assert_nodes, "() -> None", "Removes assertion calls, then recompiles.")
        .method("remove_unused_nodes", remove_unused_nodes, "() -> None",
                "Removes the nodes without users in two passes, then recompiles. Inputs and calls with\n"
                "side effects (impure or in-place calls) stay.")
        .method("_build_kivo_graph", build_kivo_graph, "() -> nx.DiGraph",
                "A new node graph of the current graph module (not stored).")
        .finish();

    // Not deleted anywhere here, so it stays valid for every find_pattern call while the process
    // runs.
    make_search = new kivo::LazyIterator(m, "find_pattern", search_step);
    kivo::def(m, "find_pattern", find_pattern,
              "(model: ModelMidform, pattern: SubgraphMatchPattern, "
              "excluded_modules: Optional[List[Union[Type[torch.nn.Module], torch.nn.Module]]] = None) -> "
              "Iterator[Dict[str, torch.fx.Node]]",
              "Yields every occurrence of `pattern` in the node graph of `model` as a new dictionary from\n"
              "pattern node name to graph node (anchored pattern nodes left out), in a fixed order. The\n"
              "search runs while the result is iterated; calling only binds the arguments.\n\n"
              "Args:\n"
              "    model: The representation to search.\n"
              "    pattern: The match pattern.\n"
              "    excluded_modules: Module classes (exact class) and instances that no non-anchored pattern\n"
              "        node may match.");
    kivo::def(m, "is_mapping_consistent", is_mapping_consistent,
              "(model: ModelMidform, pattern: SubgraphMatchPattern, mapping: Dict[str, str]) -> bool",
              "Whether every entry (model node name to pattern node name) of `mapping` has as many producers\n"
              "and as many users as its pattern node, where the pattern node's rule counts them.");
}
