/*
 * Keeps culling entries packed in an active and an inactive array, with a table by id that gives
 * each entry's list and position. Whatever moves an entry must correct the table in the same step,
 * because later look-ups, removals and transform updates reach the entry through it. Entries enter
 * as active; a scene graph's changes are copied in through its row of ids, and an inactive entry's
 * sphere may lag behind its matrix until activation recomputes it.
 */
#include "renderer/twins/cullable_objects.h"

#include "foundation/fatal_error.h"
#include "renderer/twins/render_scene_graph.h"

#include <cmath>

namespace korvalin {

namespace {

template <class T> void push_or_die(PodArray<T>& array, const T& value) {
    u32 count = array.size();
    array.push_back(value);
    // A failed push leaves the size as it was, which is how it is noticed here.
    if (array.size() == count)
        show_fatal_error("Out of memory for a culling set");
}

// Half the box diagonal serves as the local radius: a box from (-1, -2, -2) to (1, 2, 2) has half
// extents 1, 2, 2 and so radius 3.
void refresh_sphere(CullEntry& entry) {
    f32 centre[3];
    f32 half[3];
    for (u32 i = 0; i < 3; ++i) {
        centre[i] = (entry.local_min[i] + entry.local_max[i]) * 0.5f;
        half[i] = (entry.local_max[i] - entry.local_min[i]) * 0.5f;
    }
    f32 radius = std::sqrt(half[0] * half[0] + half[1] * half[1] + half[2] * half[2]);
    transform_sphere(entry.world, centre, radius, entry.sphere_centre, entry.sphere_radius);
    entry.sphere_centre[3] = 0.0f;
}

} // namespace

void transform_sphere(const Matrix4x4& matrix, const f32 centre[3], f32 radius, f32 out_centre[3],
                      f32& out_radius) {
    // out_centre must not overlap centre, whose three components are read again for each component
    // written.
    const auto& m = matrix.m;
    for (u32 c = 0; c < 3; ++c)
        out_centre[c] = centre[0] * m[0][c] + centre[1] * m[1][c] + centre[2] * m[2][c] + m[3][c];
    f32 largest = 0.0f;
    for (u32 row = 0; row < 3; ++row) {
        f32 length =
            std::sqrt(m[row][0] * m[row][0] + m[row][1] * m[row][1] + m[row][2] * m[row][2]);
        largest = length > largest ? length : largest;
    }
    out_radius = radius * largest;
}

CullEntry make_cull_entry(const Matrix4x4& world, const f32 local_min[3], const f32 local_max[3],
                          u32 type_id, u32 id, bool always_visible) {
    CullEntry entry{};
    entry.world = world;
    for (u32 i = 0; i < 3; ++i) {
        entry.local_min[i] = local_min[i];
        entry.local_max[i] = local_max[i];
    }
    entry.local_min[3] = 1.0f;
    entry.local_max[3] = 1.0f;
    entry.type_id = type_id;
    entry.id = id;
    // Gives 1 for an ordinary object and 1 | 6 = 7 for an always-visible one.
    entry.flags = cull_entry_active | (always_visible ? cull_entry_always_visible : 0);
    refresh_sphere(entry);
    return entry;
}

CullableObjects::CullableObjects(Allocator& backing)
    : allocator_("CullableObjects", backing), active_(allocator_), inactive_(allocator_),
      table_(allocator_), rows_(allocator_) {}

const CullEntry& CullableObjects::entry(u32 id) const {
    const CullSlot& slot = table_[id];
    return (slot.in_active ? active_ : inactive_)[slot.position];
}

void CullableObjects::add(const CullEntry& entry, CullKey key) {
    u32 id = entry.id;
    if (table_.size() <= id) {
        u32 old = table_.size();
        if (!table_.resize(id + 1))
            show_fatal_error("Out of memory for a culling set");
        // Ids skipped over get empty slots, so contains stays false for them: with 2 slots, adding
        // id 5 fills slots 2 to 5.
        for (u32 i = old; i <= id; ++i)
            table_[i] = CullSlot{};
    }
    // The size is read before the push, so it is the position the entry is about to take.
    table_[id] = {active_.size(), key.node, key.scene_graph, 1, 1};
    push_or_die(active_, entry);
    // Has to return before the resize below, where no_scene_graph + 1 would wrap to 0.
    if (key.scene_graph == no_scene_graph)
        return;
    if (rows_.size() <= key.scene_graph && !rows_.resize(key.scene_graph + 1))
        show_fatal_error("Out of memory for a culling set");
    push_or_die(rows_[key.scene_graph], id);
}

void CullableObjects::take_out(PodArray<CullEntry>& list, u32 position) {
    u32 last = list.size() - 1;
    if (position != last) {
        list[position] = list[last];
        // The entry that was last now lives at position, so its own slot must follow; taking out
        // position 1 of 4 moves entry 3 there.
        table_[list[position].id].position = position;
    }
    list.pop_back();
}

void CullableObjects::remove(u32 id) {
    if (!contains(id))
        return;
    CullSlot& slot = table_[id];
    take_out(list_of(slot), slot.position);
    if (slot.row != no_scene_graph) {
        PodArray<u32>& row = rows_[slot.row];
        for (u32 i = 0; i < row.size(); ++i) {
            if (row[i] == id) {
                row[i] = row.back();
                row.pop_back();
                break;
            }
        }
    }
    // Cleared last, since the list, position and row are all read from this slot above.
    slot = CullSlot{};
}

u32 CullableObjects::set_active(u32 id, bool active) {
    CullSlot& slot = table_[id];
    if (bool(slot.in_active) == active)
        return slot.position;
    PodArray<CullEntry>& from = list_of(slot);
    // Copied out first, because take_out overwrites or drops this place in the list.
    CullEntry moved = from[slot.position];
    take_out(from, slot.position);
    PodArray<CullEntry>& to = active ? active_ : inactive_;
    if (active) {
        moved.flags |= cull_entry_active;
        // update_row may have replaced the matrix while the entry was inactive, without touching
        // the sphere.
        refresh_sphere(moved);
    } else {
        moved.flags &= u8(~cull_entry_active);
    }
    slot.in_active = active ? 1 : 0;
    slot.position = to.size();
    push_or_die(to, moved);
    return slot.position;
}

void CullableObjects::update_row(u32 scene_graph, const RenderSceneGraph& graph) {
    const u8* mask = graph.changed_mask();
    if (scene_graph >= rows_.size() || mask[changed_mask_any_byte] == 0)
        return;
    for (u32 id : rows_[scene_graph]) {
        const CullSlot& slot = table_[id];
        if (!node_changed(mask, slot.node) || slot.node >= graph.node_count())
            continue;
        CullEntry& entry = list_of(slot)[slot.position];
        entry.world = graph.world(slot.node);
        if (slot.in_active)
            refresh_sphere(entry);
    }
}

void CullableObjects::set_local_bounds(u32 id, const f32 min[3], const f32 max[3]) {
    const CullSlot& slot = table_[id];
    CullEntry& entry = list_of(slot)[slot.position];
    for (u32 i = 0; i < 3; ++i) {
        entry.local_min[i] = min[i];
        entry.local_max[i] = max[i];
    }
    refresh_sphere(entry);
}

} // namespace korvalin
