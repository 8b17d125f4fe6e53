// CullableObjects: one culling set of a render world (scene, shadow casters, occluders, lights).
// Each member has one CullEntry in one of two dense lists, active and inactive, so that culling
// streams through the active entries only; a table by id (the object's slot in the render world)
// says where each entry is, and rows by scene-graph handle list the ids each graph moves, so a
// transform message refreshes exactly the moved entries.
//
// Owned by its render world. Threads: changed on the render thread (add, remove) and by the
// world's update job (set_active, update_row, set_local_bounds) without a lock; one object's
// updates stay in one update buffer, so no two items touch one entry. Culling jobs only read.
// Failure: a list that cannot grow ends the process (a lost entry would never be drawn).
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/memory/proxy_allocator.h"

namespace korvalin {

class RenderSceneGraph;

// Culling flags of an object.
enum CullingFlags : u32 {
    culling_scene = 1,
    culling_shadow_caster = 2,
    culling_always_visible = 4,
    culling_not_culled = 8,
    culling_occluder = 0x10,
};

// Entry flags: bit 0 active, bits 1 and 2 for always-visible objects.
constexpr u8 cull_entry_active = 1;
constexpr u8 cull_entry_always_visible = 6;

struct alignas(16) CullEntry {
    Matrix4x4 world; // row-vector convention, row 3 the translation
    f32 local_min[4];
    f32 local_max[4];
    f32 sphere_centre[4];
    f32 sphere_radius;
    u32 type_id;
    u32 id;
    u8 flags;
};
static_assert(sizeof(CullEntry) == 128);

struct CullResult {
    u32 type_id;
    u32 id;
    u8 flags; // entry flags, | 2 when visible; 7 for the unculled lists
};

// Which node of which scene graph moves an entry.
struct CullKey {
    u32 node;
    u32 scene_graph;
};

// An entry with its sphere computed from its box and matrix.
CullEntry make_cull_entry(const Matrix4x4& world, const f32 local_min[3], const f32 local_max[3],
                          u32 type_id, u32 id, bool always_visible);
// The world-space sphere of a local sphere: centre as a point times the matrix, radius times the
// largest length of the matrix's first three rows.
void transform_sphere(const Matrix4x4& matrix, const f32 centre[3], f32 radius, f32 out_centre[3],
                      f32& out_radius);

class CullableObjects {
public:
    // The key of an entry that no scene graph moves.
    static constexpr u32 no_scene_graph = 0xFFFFFFFFu;

    explicit CullableObjects(Allocator& backing);

    // The entry's id is its object's slot; the entry keeps its flags (bit 0 set).
    void add(const CullEntry& entry, CullKey key);
    void remove(u32 id);
    // Moves the entry to the end of the other list (refreshing its sphere when it becomes active)
    // and returns its new position; nothing when it is there already.
    u32 set_active(u32 id, bool active);
    // Takes the world matrix of every entry of that graph whose node the graph's changed mask
    // marks (active entries also refresh their sphere); nothing when nothing changed.
    void update_row(u32 scene_graph, const RenderSceneGraph& graph);
    void set_local_bounds(u32 id, const f32 min[3], const f32 max[3]);

    bool contains(u32 id) const { return id < table_.size() && table_[id].present; }
    const CullEntry& entry(u32 id) const;
    const PodArray<CullEntry>& active() const { return active_; }
    const PodArray<CullEntry>& inactive() const { return inactive_; }

private:
    struct CullSlot {
        u32 position = 0;
        u32 node = 0;
        u32 row = no_scene_graph;
        u8 in_active = 0;
        u8 present = 0;
    };

    PodArray<CullEntry>& list_of(const CullSlot& slot) {
        return slot.in_active ? active_ : inactive_;
    }
    // Drops the entry at position from list, moving the last one into its place.
    void take_out(PodArray<CullEntry>& list, u32 position);

    ProxyAllocator allocator_;
    PodArray<CullEntry> active_;
    PodArray<CullEntry> inactive_;
    PodArray<CullSlot> table_;
    Array<PodArray<u32>> rows_;
};

} // namespace korvalin
