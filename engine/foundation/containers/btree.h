// BTree: a sorted associative container, a B-tree of order 20 whose nodes keep their entries in
// growable arrays. Internal nodes hold real entries (not a B+-tree).
//
// Ownership: the tree owns its nodes and entries; everything, entry contents included, comes from
// the allocator it was built with. Entries are relocated by byte copies between and inside nodes,
// so an entry type must stay valid when its bytes move (as engine containers do).
//
// The entry type and key order come from a traits type:
//   using Entry = ...; using Key = ...;            (Key is passed by value)
//   static int compare(const Entry&, Key);         (<0, 0, >0 as the entry's key is below, equal
//                                                   to or above the key)
//   static void construct(Entry*, Allocator&, Key); (a new entry with that key, value initialised)
//   static Key key(const Entry&);                  (a key that stays usable while the entry is
//                                                   relocated, though not once it is destroyed)
//
// Positions (Iterator) stay valid until the next insert or erase in the same tree. Threads: no
// lock; one thread at a time. Failure: when the allocator has no memory an insert returns end()
// and adds nothing, and a split that cannot allocate is put off, which leaves a node over-full
// but every search and walk correct. Erasing never allocates.
#pragma once

#include "foundation/containers/array.h"

#include <cstring>
#include <new>

namespace korvalin {

template <class Traits> class BTree {
public:
    using Entry = typename Traits::Entry;
    using Key = typename Traits::Key;

    static constexpr u32 order = 20;
    // A node other than the root below this many entries borrows from or merges with a sibling.
    static constexpr u32 min_entries = order / 2 - 1;

    // Raw storage for one entry: nodes construct, move and destroy entries themselves.
    struct alignas(Entry) Slot {
        unsigned char bytes[sizeof(Entry)];
    };

    struct Node {
        explicit Node(Allocator& allocator) : entries(allocator), children(allocator) {}

        Entry& entry(u32 i) { return *std::launder(reinterpret_cast<Entry*>(entries.data() + i)); }
        bool leaf() const { return children.empty(); }

        Node* parent = nullptr;
        PodArray<Slot> entries;   // sorted by key
        PodArray<Node*> children; // empty in a leaf, else one more than the entries
    };

    struct Iterator {
        Node* node = nullptr;
        u32 index = 0;

        Entry& entry() const { return node->entry(index); }
        Entry& operator*() const { return entry(); }
        Entry* operator->() const { return &entry(); }

        // Advances in key order: internal entries come between their children.
        void next() {
            if (!node->leaf()) {
                node = node->children[index + 1];
                while (!node->leaf())
                    node = node->children[0];
                index = 0;
                return;
            }
            ++index;
            while (index >= node->entries.size() && node->parent) {
                index = index_in_parent(node);
                node = node->parent;
            }
        }
        Iterator& operator++() {
            next();
            return *this;
        }

        friend bool operator==(const Iterator& a, const Iterator& b) {
            return a.node == b.node && a.index == b.index;
        }
        friend bool operator!=(const Iterator& a, const Iterator& b) { return !(a == b); }
    };

    // A tree without a root node (its allocation failed) behaves as an empty tree that refuses
    // every insert.
    explicit BTree(Allocator& allocator) : allocator_(&allocator) { root_ = new_node(); }

    BTree(const BTree&) = delete;
    BTree& operator=(const BTree&) = delete;

    ~BTree() {
        clear();
        if (root_)
            delete_object(*allocator_, root_);
    }

    Iterator begin() const {
        Node* node = root_;
        if (!node)
            return {};
        while (!node->leaf())
            node = node->children[0];
        return {node, 0};
    }

    Iterator end() const { return {root_, root_ ? root_->entries.size() : 0}; }

    Iterator find(Key key) const {
        bool found;
        Iterator at = search(key, found);
        return found ? at : end();
    }

    // The first entry whose key is not below key; end() when every key is below it.
    Iterator lower_bound(Key key) const {
        bool found = false;
        Iterator at = search(key, found);
        if (!at.node)
            return end();
        // A search that ends past a leaf's last entry continues at the first ancestor entry
        // right of it.
        while (at.index >= at.node->entries.size() && at.node->parent) {
            at.index = index_in_parent(at.node);
            at.node = at.node->parent;
        }
        return at;
    }

    // The entry with that key, inserted with its value initialised when absent.
    Iterator find_or_insert(Key key) {
        bool found;
        Iterator at = search(key, found);
        if (found || !at.node)
            return at;
        Node* node = at.node;
        u32 i = at.index;
        if (!insert_slot(node->entries, i))
            return end();
        Traits::construct(&node->entry(i), *allocator_, key);
        ++count_;
        if (node->entries.size() < order)
            return {node, i};
        split(node);
        return find(key);
    }

    // Moves count entries, sorted by key with no key twice and fewer than order, into an empty
    // tree by byte copies, with one allocation of exactly that many; the caller's bytes are no
    // longer entries afterwards. Moving none always succeeds; otherwise false, with nothing moved,
    // when the tree is not empty, the count is too large or the allocator has no memory.
    bool take_sorted(const Slot* entries, u32 count) {
        if (count == 0)
            return true;
        if (!root_ || count_ != 0 || count >= order)
            return false;
        root_->entries.set_capacity(count);
        if (root_->entries.capacity() != count)
            return false;
        root_->entries.resize(count);
        std::memcpy(static_cast<void*>(root_->entries.data()), static_cast<const void*>(entries),
                    u64(count) * sizeof(Slot));
        count_ = count;
        return true;
    }

    // Erases the entry at position and returns the position of the one that followed it.
    Iterator erase(Iterator position) {
        if (!position.node || position == end())
            return end();
        --count_;
        Node* node = position.node;
        u32 i = position.index;
        Node* leaf = node;
        node->entry(i).~Entry();
        if (!node->leaf()) {
            // The in-order successor, the first entry of the leftmost leaf right of the entry,
            // moves up into its place.
            leaf = node->children[i + 1];
            while (!leaf->leaf())
                leaf = leaf->children[0];
            node->entries[i] = leaf->entries[0];
            remove_slot(leaf->entries, 0);
        } else {
            remove_slot(node->entries, i);
            while (i >= node->entries.size() && node->parent) {
                i = index_in_parent(node);
                node = node->parent;
            }
            position = {node, i};
        }
        if (leaf == root_ || leaf->entries.size() >= min_entries)
            return position;

        bool at_end = position == end();
        Key next_key = at_end ? Key() : Traits::key(position.entry());
        rebalance(leaf);
        return at_end ? end() : find(next_key);
    }

    // Frees every node below the root and every entry; the root stays, empty.
    void clear() {
        if (!root_)
            return;
        for (u32 c = 0; c < root_->children.size(); ++c)
            free_subtree(root_->children[c]);
        root_->children.clear();
        destroy_entries(root_);
        count_ = 0;
    }

    u32 size() const { return count_; }
    bool empty() const { return count_ == 0; }
    Allocator& allocator() const { return *allocator_; }
    const Node* root() const { return root_; }

private:
    // The entry with that key, or where the search ended in a leaf: the place to insert it.
    Iterator search(Key key, bool& found) const {
        found = false;
        Node* node = root_;
        if (!node)
            return {};
        for (;;) {
            u32 count = node->entries.size();
            u32 i = 0;
            int order_of_entry = 1;
            while (i < count && (order_of_entry = Traits::compare(node->entry(i), key)) < 0)
                ++i;
            found = i < count && order_of_entry == 0;
            if (found || node->leaf())
                return {node, i};
            node = node->children[i];
        }
    }

    static u32 index_in_parent(const Node* node) {
        const Node* parent = node->parent;
        u32 i = 0;
        while (parent->children[i] != node)
            ++i;
        return i;
    }

    template <class T> static bool reserve(PodArray<T>& array, u32 n) {
        if (n > array.capacity())
            array.grow(n);
        return n <= array.capacity();
    }

    template <class T> static bool insert_slot(PodArray<T>& array, u32 i) {
        u32 size = array.size();
        if (!array.resize(size + 1))
            return false;
        std::memmove(static_cast<void*>(array.data() + i + 1),
                     static_cast<const void*>(array.data() + i), u64(size - i) * sizeof(T));
        return true;
    }

    template <class T> static void remove_slot(PodArray<T>& array, u32 i) {
        std::memmove(static_cast<void*>(array.data() + i),
                     static_cast<const void*>(array.data() + i + 1),
                     u64(array.size() - i - 1) * sizeof(T));
        array.pop_back();
    }

    // Appends count items of from, starting at first, to the end of to (capacity reserved).
    template <class T>
    static void append(PodArray<T>& to, const PodArray<T>& from, u32 first, u32 count) {
        u32 size = to.size();
        to.resize(size + count);
        if (count != 0)
            std::memcpy(static_cast<void*>(to.data() + size),
                        static_cast<const void*>(from.data() + first), u64(count) * sizeof(T));
    }

    static void adopt_children(Node* node, u32 first) {
        for (u32 c = first; c < node->children.size(); ++c)
            node->children[c]->parent = node;
    }

    Node* new_node() { return make_object<Node>(*allocator_, *allocator_); }

    // Room for entries entries, and at least for the most a node holds between operations.
    static bool reserve_full(Node* node, u32 entries, bool internal) {
        u32 n = entries > order - 1 ? entries : order - 1;
        return reserve(node->entries, n) && (!internal || reserve(node->children, n + 1));
    }

    void destroy_entries(Node* node) {
        for (u32 i = 0; i < node->entries.size(); ++i)
            node->entry(i).~Entry();
        node->entries.clear();
    }

    void free_subtree(Node* node) {
        for (u32 c = 0; c < node->children.size(); ++c)
            free_subtree(node->children[c]);
        destroy_entries(node);
        delete_object(*allocator_, node);
    }

    // Splits a node that has reached order entries around its middle entry, which moves up.
    void split(Node* node) {
        u32 total = node->entries.size();
        u32 middle = order / 2;
        u32 right_entries = total - middle - 1;
        bool internal = !node->leaf();

        // Everything is allocated before anything moves, so a failure leaves the tree intact.
        // New nodes get room for the most a node holds between operations, so borrowing and
        // merging later never allocate and never fail.
        Node* right = new_node();
        Node* left = nullptr;
        bool ready = right && reserve_full(right, right_entries, internal);
        Node* parent = node->parent;
        if (ready && node == root_) {
            left = new_node();
            ready = left && reserve_full(left, middle, internal) && reserve(root_->children, 2);
        } else if (ready) {
            ready = reserve(parent->entries, parent->entries.size() + 1) &&
                    reserve(parent->children, parent->children.size() + 1);
        }
        if (!ready) {
            delete_object(*allocator_, right);
            delete_object(*allocator_, left);
            return;
        }

        append(right->entries, node->entries, middle + 1, right_entries);
        if (internal) {
            append(right->children, node->children, middle + 1, right_entries + 1);
            adopt_children(right, 0);
        }
        Slot separator = node->entries[middle];

        if (node == root_) {
            // The root node object stays the root: its lower half moves down into a new left
            // node and the tree grows by one level.
            append(left->entries, root_->entries, 0, middle);
            if (internal) {
                append(left->children, root_->children, 0, middle + 1);
                adopt_children(left, 0);
            }
            root_->entries.resize(1);
            root_->entries[0] = separator;
            root_->children.resize(2);
            root_->children[0] = left;
            root_->children[1] = right;
            left->parent = root_;
            right->parent = root_;
            return;
        }

        node->entries.resize(middle);
        if (internal)
            node->children.resize(middle + 1);
        u32 at = index_in_parent(node);
        insert_slot(parent->entries, at);
        parent->entries[at] = separator;
        insert_slot(parent->children, at + 1);
        parent->children[at + 1] = right;
        right->parent = parent;
        if (parent->entries.size() >= order)
            split(parent);
    }

    // Brings a node other than the root that fell below min_entries back up: it borrows an
    // entry through the parent from a sibling that can spare one, or merges with a sibling.
    // Nodes below the root were made with room for order - 1 entries and order children, so
    // nothing here allocates.
    void rebalance(Node* node) {
        Node* parent = node->parent;
        u32 at = index_in_parent(node);
        Node* right = at + 1 < parent->children.size() ? parent->children[at + 1] : nullptr;
        Node* left = at > 0 ? parent->children[at - 1] : nullptr;
        bool internal = !node->leaf();

        if (right && right->entries.size() > min_entries) {
            node->entries.push_back(parent->entries[at]);
            parent->entries[at] = right->entries[0];
            remove_slot(right->entries, 0);
            if (internal) {
                node->children.push_back(right->children[0]);
                node->children.back()->parent = node;
                remove_slot(right->children, 0);
            }
        } else if (left && left->entries.size() > min_entries) {
            insert_slot(node->entries, 0);
            node->entries[0] = parent->entries[at - 1];
            parent->entries[at - 1] = left->entries.back();
            left->entries.pop_back();
            if (internal) {
                insert_slot(node->children, 0);
                node->children[0] = left->children.back();
                node->children[0]->parent = node;
                left->children.pop_back();
            }
        } else if (right) {
            merge(node, right, at);
        } else if (left) {
            merge(left, node, at - 1);
        }
    }

    // Moves the separator at index separator of left's parent and all of right into left, then
    // frees right.
    void merge(Node* left, Node* right, u32 separator) {
        Node* parent = left->parent;
        left->entries.push_back(parent->entries[separator]);
        append(left->entries, right->entries, 0, right->entries.size());
        u32 first_child = left->children.size();
        append(left->children, right->children, 0, right->children.size());
        adopt_children(left, first_child);
        remove_slot(parent->entries, separator);
        remove_slot(parent->children, separator + 1);
        delete_object(*allocator_, right);

        if (parent == root_) {
            if (root_->entries.empty())
                take_only_child();
        } else if (parent->entries.size() < min_entries) {
            rebalance(parent);
        }
    }

    // A root left without entries above a single child takes over that child's contents, so no
    // empty node is ever walked; the root node object itself stays.
    void take_only_child() {
        Node* child = root_->children[0];
        replace(root_->entries, child->entries);
        replace(root_->children, child->children);
        adopt_children(root_, 0);
        delete_object(*allocator_, child);
    }

    template <class T> static void replace(PodArray<T>& to, PodArray<T>& from) {
        to.~PodArray<T>();
        new (&to) PodArray<T>(static_cast<PodArray<T>&&>(from));
    }

    Node* root_ = nullptr;
    u32 count_ = 0;
    Allocator* allocator_;
};

// The plain instance: a trivially copyable key ordered by <, and a value initialised to zero.
template <class K, class V> struct BTreeMapEntry {
    K key;
    V value;
};

template <class K, class V> struct BTreeMapTraits {
    using Entry = BTreeMapEntry<K, V>;
    using Key = K;
    static int compare(const Entry& entry, K key) {
        return entry.key < key ? -1 : (key < entry.key ? 1 : 0);
    }
    static void construct(Entry* slot, Allocator&, K key) { new (slot) Entry{key, V()}; }
    static K key(const Entry& entry) { return entry.key; }
};

template <class K, class V> using BTreeMap = BTree<BTreeMapTraits<K, V>>;

} // namespace korvalin
