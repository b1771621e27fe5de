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
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kivo::labels {

using Label = kivo::merge::Label;

// Heap blocks of the label arrays, by power-of-two size. A parse grows arrays by doubling and
// frees the arrays a merge empties, so it takes and gives back blocks of the same few sizes all
// the time; kept here, those skip the allocator. Used with the GIL held only. What is kept is
// bounded: beyond it, blocks go back to the allocator.
class BlockCache {
public:
    static void *take(size_t bytes) {
        unsigned k = size_class(bytes);
        if (k < kClasses) {
            Block *&head = heads()[k];
            if (head) {
                Block *b = head;
                head = b->next;
                kept() -= size_t(1) << k;
                return b;
            }
        }
        void *fresh = std::malloc(k < kClasses ? size_t(1) << k : bytes);  // the whole class: kept for reuse
        if (!fresh) throw std::bad_alloc();
        return fresh;
    }
    static void give(void *block, size_t bytes) {
        unsigned k = size_class(bytes);
        if (k >= kClasses || kept() + bytes > kMaxKept) {
            std::free(block);
            return;
        }
        Block *b = static_cast<Block *>(block);
        b->next = heads()[k];
        heads()[k] = b;
        kept() += bytes;
    }

private:
    struct Block {
        Block *next;
    };
#if defined(__SANITIZE_ADDRESS__)
    static constexpr unsigned kClasses = 0;  // every block to the allocator: ASan sees each use
#else
    static constexpr unsigned kClasses = 17;  // blocks of up to 64 KiB
#endif
    static constexpr size_t kMaxKept = size_t(64) << 20;
    static unsigned size_class(size_t bytes) {  // the smallest power of two that holds `bytes`
        unsigned k = 0;
        while ((size_t(1) << k) < bytes) ++k;
        return k;
    }
    static Block **heads() {
        static Block *lists[kClasses + 1] = {};
        return lists;
    }
    static size_t &kept() {
        static size_t bytes = 0;
        return bytes;
    }
};

// A vector whose first N items live inside it: nearly every label has one node and one
// position, and a heap block for each would cost more than the label itself.
template <typename T, uint32_t N>
class SmallVec {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    SmallVec() = default;
    SmallVec(const SmallVec &) = delete;
    SmallVec &operator=(const SmallVec &) = delete;
    SmallVec(SmallVec &&other) noexcept { take(other); }
    SmallVec &operator=(SmallVec &&other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~SmallVec() { release(); }

    uint32_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T *begin() { return data(); }
    T *end() { return data() + size_; }
    const T *begin() const { return data(); }
    const T *end() const { return data() + size_; }
    T &operator[](size_t i) { return data()[i]; }
    const T &operator[](size_t i) const { return data()[i]; }
    T &back() { return data()[size_ - 1]; }
    const T &back() const { return data()[size_ - 1]; }

    // Capacities are powers of two (the heap blocks' sizes, see BlockCache).
    void reserve(size_t n) {
        if (n <= cap_) return;
        size_t cap = std::max<size_t>(cap_, 1);
        while (cap < n) cap *= 2;
        if (cap > UINT32_MAX) throw std::length_error("SmallVec too large");
        T *fresh = static_cast<T *>(BlockCache::take(bytes(cap)));
        std::memcpy(fresh, data(), size_ * sizeof(T));
        if (heap_) BlockCache::give(heap_, bytes(cap_));
        heap_ = fresh;
        cap_ = (uint32_t)cap;
    }
    // Room for `n` items, growing at least twofold: a label merged into again and again, or
    // given one more item right after a merge, would otherwise copy its items each time.
    void grow(size_t n) {
        if (n > cap_) reserve(std::max(n, size_t(cap_) * 2));
    }
    void push_back(const T &value) {
        if (size_ == cap_) reserve(size_t(cap_) * 2);
        data()[size_++] = value;
    }
    T *insert(T *at, const T &value) {
        size_t k = at - data();
        if (size_ == cap_) reserve(size_t(cap_) * 2);
        T *d = data();
        std::memmove(d + k + 1, d + k, (size_ - k) * sizeof(T));
        d[k] = value;
        ++size_;
        return d + k;
    }
    T *erase(T *first, T *last) {
        T *d = data();
        std::memmove(first, last, (d + size_ - last) * sizeof(T));
        size_ -= (uint32_t)(last - first);
        return first;
    }
    T *erase(T *at) { return erase(at, at + 1); }
    template <typename It>
    void assign(It first, It last) {
        size_ = 0;
        reserve((size_t)std::distance(first, last));
        for (; first != last; ++first) data()[size_++] = *first;
    }
    // Empty again, giving back any heap block.
    void release() {
        if (heap_) BlockCache::give(heap_, bytes(cap_));
        heap_ = nullptr;
        size_ = 0;
        cap_ = N;
    }

private:
    static size_t bytes(size_t cap) { return std::max(cap * sizeof(T), sizeof(void *)); }
    T *data() { return heap_ ? heap_ : reinterpret_cast<T *>(inline_); }
    const T *data() const { return heap_ ? heap_ : reinterpret_cast<const T *>(inline_); }
    void take(SmallVec &other) {
        size_ = other.size_;
        cap_ = other.cap_;
        heap_ = other.heap_;
        if (!heap_) std::memcpy(inline_, other.inline_, sizeof(inline_));
        other.heap_ = nullptr;
        other.size_ = 0;
        other.cap_ = N;
    }

    T *heap_ = nullptr;
    uint32_t size_ = 0, cap_ = N;
    alignas(T) unsigned char inline_[N * sizeof(T)];
};

// One occurrence of a label in a node's record: node, dimension, index. `seq` orders the labels
// of one node's position map as the map's insertion order would.
struct Pos {
    uint32_t node, seq;
    int32_t d, i;
};

struct LabelRec {
    bool live = false, prunable = false;
    SmallVec<uint32_t, 2> nodes;  // ids of the carrying nodes, ascending
    SmallVec<Pos, 1> pos;
};

// The records of all labels, indexed by label. A parse makes hundreds of thousands of them in
// many small steps; the records hold no pointers into themselves (a SmallVec's items are inline
// or on its heap block), so growing moves them as bytes, and a large array is grown by the
// allocator in place of a copy.
class LabelArray {
public:
    LabelArray() = default;
    LabelArray(const LabelArray &) = delete;
    LabelArray &operator=(const LabelArray &) = delete;
    ~LabelArray() { release(); }

    size_t size() const { return size_; }
    LabelRec &operator[](size_t l) { return data_[l]; }
    const LabelRec &operator[](size_t l) const { return data_[l]; }

    // New records are blank (not live); records cut off are destroyed.
    void resize(size_t n) {
        if (n > cap_) {
            size_t cap = std::max<size_t>(cap_ * 2, 1024);
            while (cap < n) cap *= 2;
            if (cap > SIZE_MAX / sizeof(LabelRec)) throw std::bad_alloc();
            void *grown = std::realloc(static_cast<void *>(data_), cap * sizeof(LabelRec));
            if (!grown) throw std::bad_alloc();
            data_ = static_cast<LabelRec *>(grown);
            cap_ = cap;
        }
        for (size_t l = size_; l < n; ++l) new (&data_[l]) LabelRec();
        for (size_t l = n; l < size_; ++l) data_[l].~LabelRec();
        size_ = n;
    }
    void release() {
        resize(0);
        std::free(static_cast<void *>(data_));
        data_ = nullptr;
        cap_ = 0;
    }

private:
    LabelRec *data_ = nullptr;
    size_t size_ = 0, cap_ = 0;
};

struct Links {
    std::set<Label> children, parents;
};

struct NodeRec {
    PyObject *node = nullptr, *record = nullptr;  // owned
    uint32_t next_seq = 0;
};

// What the channel-count pruners of a state count, kept across operations: a label none of them
// counts needs no pruner told of its merge. Valid while the pruner dict and every count dict
// carry the version tags seen when it was built (or last updated by the merges themselves).
struct PrunerCounts {
    PyObject *pruner = nullptr, *counts = nullptr;  // owned
    uint64_t tag = 0;
};
// Labels as bits indexed by label: the screen is asked about every label a merge removes, and
// nearly always of a label it lacks. Keys far beyond any parse's labels (a count dict may hold
// anything) go to a set, so they size no memory.
class LabelBits {
public:
    void insert(Label l) {
        if (l < 0 || l >= kDense) {
            far_.insert(l);
            return;
        }
        size_t w = (size_t)l / 64;
        if (w >= words_.size()) words_.resize(std::max(w + 1, words_.size() * 2), 0);
        words_[w] |= uint64_t(1) << ((size_t)l % 64);
    }
    size_t count(Label l) const {
        if (l < 0 || l >= kDense) return far_.count(l);
        size_t w = (size_t)l / 64;
        return w < words_.size() && ((words_[w] >> ((size_t)l % 64)) & 1);
    }
    void clear() {
        words_.clear();
        far_.clear();
    }

private:
    static constexpr Label kDense = Label(1) << 26;  // 8 MiB of bits at the most
    std::vector<uint64_t> words_;
    std::unordered_set<Label> far_;
};

struct CountScreen {
    bool valid = false;
    PyObject *pruners = nullptr;  // owned: the int_pruners dict it was built from
    uint64_t tag = 0;
    std::vector<PrunerCounts> entries;
    LabelBits counted;  // every key of every count dict

    void clear() {
        std::vector<PrunerCounts> held;
        held.swap(entries);
        PyObject *dict = pruners;
        pruners = nullptr;
        valid = false;
        counted.clear();
        for (PrunerCounts &e : held) {
            Py_XDECREF(e.counts);
            Py_XDECREF(e.pruner);
        }
        Py_XDECREF(dict);
    }
};

struct Store {
    PyObject *owner = nullptr;  // the state; a copied dict entry must not share the storage
    bool fast = true;           // false once the Python containers took over
    int busy = 0;               // operations in progress; storage is freed only when none is
    LabelArray labels;
    std::unordered_map<Label, Links> links;  // only labels that have links
    std::vector<NodeRec> nodes;              // in recording order
    std::unordered_map<PyObject *, uint32_t> node_ids;
    CountScreen screen;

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
        screen.clear();
        std::vector<NodeRec> held;
        held.swap(nodes);
        node_ids.clear();
        labels.release();
        links.clear();
        for (NodeRec &n : held) {  // last: freeing a node may run Python
            Py_XDECREF(n.record);
            Py_XDECREF(n.node);
        }
    }

private:
    static inline const std::set<Label> empty_{};
};

template <typename V>
void insert_sorted(V &v, uint32_t x) {
    if (!v.empty() && v.back() < x) {  // the usual case: the newest node
        v.push_back(x);
        return;
    }
    auto it = std::lower_bound(v.begin(), v.end(), x);
    if (it == v.end() || *it != x) v.insert(it, x);
}

template <typename V>
void erase_sorted(V &v, uint32_t x) {
    auto it = std::lower_bound(v.begin(), v.end(), x);
    if (it != v.end() && *it == x) v.erase(it);
}

}  // namespace kivo::labels
