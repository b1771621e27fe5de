// Label storage of the parser state while only the state's own operations touch it.
//
// A parse gives every channel of every traced tensor a label and merges most of them again
// (a batch norm's four parameter vectors join the channels they scale right after they are
// made). Kept as Python dicts of sets, every label costs several containers and every merge
// dozens of hash lookups. Labels are consecutive integers, so arrays indexed by label hold
// them here, and the Python containers are built only when a caller reads the state's fields
// (the state then stays on them for good).
#pragma once

#include "merge_groups.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

namespace kivo::labels {

using Label = kivo::merge::Label;

// One occurrence of a label in a node's record: node, dimension, index. `seq` orders the labels
// of one node's position map as the map's insertion order would.
struct Pos {
    uint32_t node, seq;
    int32_t d, i;
};

struct LabelRec {
    bool live = false, prunable = false;
    std::vector<uint32_t> nodes;  // ids of the carrying nodes, ascending
    std::vector<Pos> pos;
};

struct Links {
    std::set<Label> children, parents;
};

struct NodeRec {
    PyObject *node = nullptr, *record = nullptr;  // owned
    uint32_t next_seq = 0;
};

struct Store {
    PyObject *owner = nullptr;  // the state; a copied dict entry must not share the storage
    bool fast = true;           // false once the Python containers took over
    int busy = 0;               // operations in progress; storage is freed only when none is
    std::vector<LabelRec> labels;
    std::unordered_map<Label, Links> links;  // only labels that have links
    std::vector<NodeRec> nodes;              // in recording order
    std::unordered_map<PyObject *, uint32_t> node_ids;

    Store() = default;
    Store(const Store &) = delete;
    ~Store() { release(); }

    Label next() const { return (Label)labels.size(); }
    bool is_live(Label l) const { return l >= 0 && l < next() && labels[l].live; }

    const std::set<Label> &children(Label l) const {
        auto it = links.find(l);
        return it == links.end() ? empty_ : it->second.children;
    }
    const std::set<Label> &parents(Label l) const {
        auto it = links.find(l);
        return it == links.end() ? empty_ : it->second.parents;
    }
    bool is_dependent(Label l) const { return !parents(l).empty(); }
    bool is_source(Label l) const { return parents(l).empty() && !children(l).empty(); }

    // Nodes are told apart by identity, as dicts tell apart objects without an __eq__ of their own.
    long find_node(PyObject *node) const {
        auto it = node_ids.find(node);
        return it == node_ids.end() ? -1 : (long)it->second;
    }

    void release() {
        std::vector<NodeRec> held;
        held.swap(nodes);
        node_ids.clear();
        std::vector<LabelRec>().swap(labels);
        links.clear();
        for (NodeRec &n : held) {  // last: freeing a node may run Python
            Py_XDECREF(n.record);
            Py_XDECREF(n.node);
        }
    }

private:
    static inline const std::set<Label> empty_{};
};

inline void insert_sorted(std::vector<uint32_t> &v, uint32_t x) {
    auto it = std::lower_bound(v.begin(), v.end(), x);
    if (it == v.end() || *it != x) v.insert(it, x);
}

inline void erase_sorted(std::vector<uint32_t> &v, uint32_t x) {
    auto it = std::lower_bound(v.begin(), v.end(), x);
    if (it != v.end() && *it == x) v.erase(it);
}

inline void unite_sorted(std::vector<uint32_t> &into, const std::vector<uint32_t> &from) {
    if (from.empty()) return;
    if (into.empty()) {
        into = from;
        return;
    }
    std::vector<uint32_t> out;
    out.reserve(into.size() + from.size());
    std::set_union(into.begin(), into.end(), from.begin(), from.end(), std::back_inserter(out));
    into.swap(out);
}

}  // namespace kivo::labels
