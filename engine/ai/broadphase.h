// Broadphase: a uniform grid of spheres, each tied to a unit and tagged with a 32-bit mask, for
// finding the units near a point without testing every unit. An entry lives in the cell holding
// its centre's x and y (cells of size c = twice the size given, keyed floor(x / c), floor(y / c));
// a query walks the cells around the query sphere, one cell of margin on every side, and keeps
// the spheres it overlaps in 3D (strictly: touching spheres do not overlap).
//
// Entries keep the unit's UnitReference, not the unit: readers resolve it when they report, so a
// unit destroyed while its entry stays is skipped rather than read. Ids are stable from add to
// remove; a removed id is handed out again by a later add (the last freed first).
//
// Ownership: the entries, cells and the cell map live in the allocator given. Threads: main
// thread only. Failure: ids that are not live are refused (false, nothing changed), so no id is
// ever handed out twice; an add that runs out of memory gives no_entry. Only centres inside the
// walked cells are seen: a sphere larger than a cell whose centre lies two or more cells beyond
// the query's box is missed, which is the price of the grid.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/hash_map.h"
#include "foundation/math/vector3.h"

namespace korvalin {

struct BroadphaseEntry {
    u32 unit; // UnitReference, live or not
    i32 mask;
    Vector3 centre;
    f32 radius;
    u32 live; // 1 from add to remove
};

struct BroadphaseCellKey {
    i32 x, y;
    bool operator==(const BroadphaseCellKey&) const = default;
};

class Broadphase {
public:
    static constexpr u32 no_entry = 0xFFFFFFFFu;

    // size must be above 0 (the script table refuses anything else).
    Broadphase(Allocator& allocator, f32 size);
    Broadphase(const Broadphase&) = delete;
    Broadphase& operator=(const Broadphase&) = delete;

    u32 add(u32 unit, const Vector3& centre, f32 radius, i32 mask);
    bool move(u32 id, const Vector3& centre);
    bool remove(u32 id);
    bool is_live(u32 id) const { return id < entries.size() && entries[id].live; }

    // The entries the sphere overlaps, appended to out in the order the cells are walked (x
    // ascending, then y ascending, each cell's entries in the order they entered it).
    void query(const Vector3& centre, f32 radius, PodArray<const BroadphaseEntry*>& out) const;
    // Only entries whose mask shares a bit with mask (every entry for a mask of 0).
    void query_inclusive(const Vector3& centre, f32 radius, i32 mask,
                         PodArray<const BroadphaseEntry*>& out) const;
    // Only entries whose mask shares no bit with mask.
    void query_exclusive(const Vector3& centre, f32 radius, i32 mask,
                         PodArray<const BroadphaseEntry*>& out) const;
    // Every live entry in id order. Sorts the free ids too: the adds that follow reuse the
    // highest free id first.
    void live_entries(PodArray<const BroadphaseEntry*>& out);

    BroadphaseCellKey cell_of(const Vector3& point) const;
    // Checks the invariants: every live id in exactly the cell of its centre, the map naming
    // exactly the cells that hold ids, free slots empty (tests).
    bool verify() const;

    struct Cell {
        BroadphaseCellKey key;
        PodArray<u32> ids; // in the order they entered
        explicit Cell(Allocator& allocator) : key{0, 0}, ids(allocator) {}
    };

    f32 cell_size;
    Array<BroadphaseEntry> entries;
    PodArray<u32> free_ids;
    Array<Cell> cells;
    PodArray<u32> free_cells;
    HashMap<BroadphaseCellKey, u32, CellHash> cell_slots;

private:
    u32 take_cell(const BroadphaseCellKey& key);
    void leave_cell(u32 id, const BroadphaseCellKey& key);
    template <class Keep>
    void walk(const Vector3& centre, f32 radius, Keep keep,
              PodArray<const BroadphaseEntry*>& out) const;
};

} // namespace korvalin
