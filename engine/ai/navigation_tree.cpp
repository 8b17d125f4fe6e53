/*
 * Builds a binary box tree over polygons from the leaves up, then writes it out as a pre-order
 * array with skip values. Building joins free nodes pair by pair, favouring small joined boxes,
 * with a heap that remembers the best partner found for a node. The nodes live in memory from the
 * scratch allocator and point at one another, so that memory must last until flatten_polygon_tree
 * has read the tree.
 */
#include "ai/navigation_tree.h"

#include "ai/min_heap.h"
#include "foundation/memory/allocator.h"

#include <algorithm>

namespace korvalin {

namespace {

constexpr u32 no_node = 0xFFFFFFFFu;

// An entry can be out of date, because its partner may have been joined to another node since it
// was pushed. That is why run looks the partner up again.
struct JoinEntry {
    f32 f; // the area of the joined box
    u32 node;
    u32 partner; // no_node: look it up when popped
};

f32 joined_area(const PolygonTreeNode& a, const PolygonTreeNode& b) {
    return (std::max(a.max_y, b.max_y) - std::min(a.min_y, b.min_y)) *
           (std::max(a.max_x, b.max_x) - std::min(a.min_x, b.min_x));
}

class TreeBuild {
public:
    TreeBuild(Allocator& scratch, PolygonTreeNode* nodes, u32 count)
        : nodes_(nodes), free_(scratch), heap_(scratch, 2 * count) {}

    PolygonTreeNode* run(const NavPolygon* polygons, u32 count, const Vector3* vertices) {
        for (u32 p = 0; p < count; ++p) {
            PolygonTreeNode& leaf = nodes_[p];
            const NavPolygon& polygon = polygons[p];
            const Vector3& v0 = vertices[polygon.vertices[0]];
            // The box starts at the first vertex and grows over the rest, so the polygon must have
            // at least one used slot. Height plays no part.
            leaf = {nullptr, nullptr, nullptr, v0.x, v0.y, v0.x, v0.y, i32(p), 1};
            for (u32 i = 1, used = nav_slot_count(polygon); i < used; ++i) {
                const Vector3& v = vertices[polygon.vertices[i]];
                leaf.min_x = std::min(leaf.min_x, v.x);
                leaf.min_y = std::min(leaf.min_y, v.y);
                leaf.max_x = std::max(leaf.max_x, v.x);
                leaf.max_y = std::max(leaf.max_y, v.y);
            }
            free_.push_back(p);
        }
        made_ = count;
        if (free_.size() != count)
            return nullptr;
        // A single polygon finds no partner here; its one entry skips the loop below and the leaf
        // is returned as the root.
        for (u32 p = 0; p < count; ++p) {
            f32 area = 0;
            u32 partner = best_partner(p, area);
            if (!heap_.push({area, p, partner}))
                return nullptr;
        }
        // Every free node keeps an entry in the heap, so one entry left is the one free node's.
        while (heap_.size() > 1) {
            JoinEntry entry = heap_.pop();
            u32 x = entry.node;
            // A parent means the node was joined as another's partner, so its own entry is
            // dropped.
            if (nodes_[x].parent)
                continue;
            f32 area = 0;
            u32 z = best_partner(x, area);
            if (z == no_node)
                return &nodes_[x];
            // The join goes ahead only if the remembered partner is still the best one. Otherwise
            // the node is queued again with its present area, as a smaller join may now be
            // waiting.
            if (z == entry.partner) {
                // The new node is queued with the area of its own box. No join with it can be
                // smaller, so it comes up early enough to have its partner looked up.
                u32 joined = join(x, z);
                if (joined == no_node || !heap_.push({area_of(joined), joined, no_node}))
                    return nullptr;
            } else if (!heap_.push({area, x, z})) {
                return nullptr;
            }
        }
        return &nodes_[heap_.pop().node];
    }

private:
    // Joining a node with itself leaves its box unchanged, which gives the node's own area.
    f32 area_of(u32 node) const { return joined_area(nodes_[node], nodes_[node]); }

    // The free node other than x with the smallest joined area, the earliest made on a tie; the
    // free list is kept in the order the nodes were made.
    u32 best_partner(u32 x, f32& area) const {
        u32 best = no_node;
        for (u32 candidate : free_) {
            if (candidate == x)
                continue;
            f32 a = joined_area(nodes_[x], nodes_[candidate]);
            if (best == no_node || a < area) {
                best = candidate;
                area = a;
            }
        }
        return best;
    }

    u32 join(u32 x, u32 y) {
        u32 joined = made_++;
        PolygonTreeNode& a = nodes_[x];
        PolygonTreeNode& b = nodes_[y];
        nodes_[joined] = {&a,
                          &b,
                          nullptr,
                          std::min(a.min_x, b.min_x),
                          std::min(a.min_y, b.min_y),
                          std::max(a.max_x, b.max_x),
                          std::max(a.max_y, b.max_y),
                          -1,
                          a.leaves + b.leaves};
        a.parent = b.parent = &nodes_[joined];
        // Closes the gaps in place and keeps the order. With four leaves, joining 0 and 2 turns
        // the list 0, 1, 2, 3 into 1, 3, and then node 4 goes at the end.
        u32 kept = 0;
        for (u32 node : free_) {
            if (node != x && node != y)
                free_[kept++] = node;
        }
        free_.resize(kept);
        // The list never outgrows the count it was filled with.
        free_.push_back(joined);
        return joined;
    }

    PolygonTreeNode* nodes_;
    u32 made_ = 0;
    PodArray<u32> free_;
    MinHeap<JoinEntry> heap_;
};

} // namespace

PolygonTreeNode* build_polygon_tree(Allocator& scratch, const NavPolygon* polygons, u32 count,
                                    const Vector3* vertices) {
    // Null also stands for failed memory, so a caller has to look at count to tell the two apart.
    if (count == 0)
        return nullptr;
    // Each join uses up two free nodes and makes one, so count leaves need count - 1 joins: 4
    // polygons take 7 nodes.
    u64 bytes = u64(2 * u64(count) - 1) * sizeof(PolygonTreeNode);
    auto* nodes =
        static_cast<PolygonTreeNode*>(scratch.allocate(bytes, alignof(PolygonTreeNode)).pointer);
    if (!nodes)
        return nullptr;
    TreeBuild build(scratch, nodes, count);
    return build.run(polygons, count, vertices);
}

u32 flatten_polygon_tree(const PolygonTreeNode* root, PodArray<NavTreeNode>& out, bool& ok) {
    // Turns true only at the very end. After a late failure out keeps its new size, so entries
    // from the returned index on must be discarded.
    ok = false;
    u32 first = out.size();
    u32 end = first + 2 * root->leaves - 1;
    if (!out.resize(end))
        return first;
    // Pre-order without recursion (a tree of many polygons may be deep): a node's subtree takes
    // 2 * leaves - 1 places, so each inner node knows where its subtree ends.
    PodArray<const PolygonTreeNode*> pending(out.allocator());
    pending.push_back(root);
    u32 at = first;
    while (!pending.empty()) {
        const PolygonTreeNode* node = pending.back();
        pending.pop_back();
        i32 value = node->polygon;
        if (node->polygon < 0) {
            // With out empty and three leaves, the root at 0 ends at 5, the end, and gets
            // nav_tree_to_end. An inner first child at 1 with two leaves ends before 1 + 4 - 1 = 4
            // and gets -4.
            u32 after = at + 2 * node->leaves - 1;
            value = after == end ? nav_tree_to_end : -i32(after);
            // The second child goes on the stack first, so the first child is popped next and
            // lands right after its parent. The size shows afterwards whether both pushes got
            // memory.
            u32 before = pending.size();
            pending.push_back(node->second);
            pending.push_back(node->first);
            if (pending.size() != before + 2)
                return first;
        }
        out[at++] = {node->min_x, node->min_y, node->max_x, node->max_y, value};
    }
    ok = true;
    return first;
}

} // namespace korvalin
