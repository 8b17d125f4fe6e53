// ScatterSystem: very many cheap placements (instances) of a few kinds of unit (brushes) in one
// world. An instance is a position, a rotation and a brush; it holds a real unit of the world only
// while an observer is near it, taken from its brush's ScatterUnits (scatter_units.h), which the
// world makes, and gives it back once every observer has gone far enough. Instances live in hashed
// grids (scatter_grid.h), one per class of spawn distance, so that each frame an observer examines
// only as much of its own cell as its travel since the last frame pays for. Distances are measured
// in the x-y plane.
//
// Ids are indices into free-list arrays, reused most recently freed first: an id stays valid until
// its record is freed, and the next record of that kind may then get it.
//
// Ownership: the World makes its system with create_brush_system, giving it the source of its
// brushes' units, and destroys it, before its units go, through the virtual destructor. The system
// owns its records, grids and pools and, through the pools, the units it has taken out of the
// world; the source and its world must outlive it. Levels hand in their scatter blocks
// (make_brush_group) and take them back with themselves.
//
// Threads: main thread only (scripts, level spawn and destruction, the world's scene step).
//
// Failure: operations on ids that are not live do nothing and return no_id; is_live lets the
// script table refuse them first. Spawning and destroying units runs their flow events, which may
// call scripts: while that goes on the system is busy, the script table refuses calls, the update
// does nothing and a group destroyed (by its level) waits for the operation to end. make_brush
// refuses, with a log line and no_id, a spawn distance that is not a positive finite number, a
// brush that would need more than 1024 pools alive or a pool past 4,194,304 slots. A level block
// that does not hold together adds nothing and logs why. Out of memory, a record is not made
// (no_id) and an instance stays without a unit.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/hash_set.h"
#include "foundation/math/matrix.h"
#include "foundation/memory/allocator.h"
#include "foundation/memory/proxy_allocator.h"

namespace korvalin {

class ScatterGrid;
class ScatterUnitSource;
class ScatterUnits;
struct ScatterBlockBrush;

enum ScatterFadeMethod : i32 {
    scatter_fade_pop = 0,
    scatter_fade_slide_z = 1,
    scatter_fade_scale = 2,
};

// A brush's settings: the argument of make_brush and the 40-byte record of level scatter blocks.
struct BrushSettings {
    u64 unit = 0;                // IdHash64 of the unit resource name
    f32 spawn_distance = 0.0f;   // an observer closer than this gives an instance a unit
    f32 unspawn_distance = 0.0f; // the unit goes back once every observer is this far or farther
    i32 fade_method = scatter_fade_pop;
    f32 fade_range = 5.0f; // observer travel from the start of a fade to its end
    f32 fade_from = 0.0f;  // the value at the start of a fade-in and the end of a fade-out
    f32 fade_to = 0.0f;
    i32 pool_size = -1; // most units out at once; -1 for no limit
    u8 preheat_pool = 0;
    u8 user_setting_density = 1; // set: level records are kept whatever the density
    u8 padding[2] = {};
};
static_assert(sizeof(BrushSettings) == 40);

// The kinds of id the system hands out.
enum class ScatterIdKind : u32 { brush, instance, observer, group };

class ScatterSystem {
public:
    static constexpr u32 no_id = 0xFFFFFFFFu;

    virtual ~ScatterSystem() = default;
    virtual u32 make_brush(const BrushSettings& settings) = 0;
    // The brush's pool goes (its units with it), then its instances.
    virtual void destroy_brush(u32 brush) = 0;
    // Every brush, instance, pool and grid; observers and groups stay (groups with empty lists).
    virtual void destroy_all_brushes() = 0;
    // A unit appears at once when an observer is already within the spawn distance.
    virtual u32 spawn(u32 brush, const Vector3& position, const Quaternion& rotation) = 0;
    // Its unit, if any, goes back to the pool without a fade.
    virtual void unspawn(u32 instance) = 0;
    // Re-creates an instance under id, which must be the most recently freed instance id.
    virtual void spawn_with_id(u32 brush, const Vector3& position, const Quaternion& rotation,
                               u32 instance) = 0;
    // A record reused from the free list keeps its travelled distance, cursors and fractions.
    // Rotations of observers are not used.
    virtual u32 make_observer(const Vector3& position, const Quaternion& rotation) = 0;
    virtual void destroy_observer(u32 observer) = 0;
    virtual void move_observer(u32 observer, const Vector3& position,
                               const Quaternion& rotation) = 0;
    // A level's scatter block of size bytes, placed by level_pose, leaving out the instance ids in
    // excluded; records of brushes without user_setting_density are kept with probability
    // density. The group's id (no_id when the block does not hold together).
    virtual u32 make_brush_group(const Matrix4x4& level_pose, const u8* block, u32 size,
                                 const HashSet<u32>& excluded, f32 density) = 0;
    // Destroys the brushes the group still lists.
    virtual void destroy_brush_group(u32 group) = 0;
    // The per-frame step; dt is not used (observers' travel drives everything).
    virtual void update(f32 dt) = 0;
    // Whether id names a live record of that kind.
    virtual bool is_live(ScatterIdKind kind, u32 id) const = 0;
    // Whether the system is inside one of its operations, which may be running a unit's spawned
    // or despawn event and so a script: the script table refuses calls then, and groups destroyed
    // meanwhile go when the outermost operation ends.
    virtual bool busy() const = 0;
};

struct ScatterInstance {
    u32 brush;
    Vector3 position; // world space
    Quaternion rotation;
    f32 spawn_distance_squared;
    u32 unit; // pool index x 0x400000 + slot index; no_unit without one
    u32 free_link;
    u8 live;

    static constexpr u32 no_unit = 0xFFFFFFFFu;
};

struct ScatterObserver {
    static constexpr u32 max_grids = 32;
    static constexpr f32 fresh = 3.4028235e38f;

    f32 travelled; // planar distance since the last update; fresh for a new observer
    Vector3 position;
    u32 cursor[max_grids];
    f32 fraction[max_grids];
    u8 in_use;
    u32 free_link;
};

// The system's records in one growable array, the freed ones chained through their free link;
// allocation takes the most recently freed index.
template <class T> struct FreeListArray {
    explicit FreeListArray(Allocator& allocator) : records(allocator) {}

    // The index of a record to fill; no_id when the array cannot grow.
    u32 take() {
        if (head != ScatterSystem::no_id) {
            u32 id = head;
            head = records[id].free_link;
            return id;
        }
        u32 id = records.size();
        if (id == ScatterSystem::no_id || !records.resize(id + 1))
            return ScatterSystem::no_id;
        return id;
    }
    void free(u32 id) {
        records[id].free_link = head;
        head = id;
    }
    void clear() {
        records.clear();
        head = ScatterSystem::no_id;
    }

    PodArray<T> records;
    u32 head = ScatterSystem::no_id;
};

class BrushSystem final : public ScatterSystem {
public:
    static constexpr u32 max_pools = 1024;
    static constexpr u32 slot_bits = 22;

    // units may be null: instances then never get units.
    explicit BrushSystem(ScatterUnitSource* units);
    ~BrushSystem() override;

    u32 make_brush(const BrushSettings& settings) override;
    void destroy_brush(u32 brush) override;
    void destroy_all_brushes() override;
    u32 spawn(u32 brush, const Vector3& position, const Quaternion& rotation) override;
    void unspawn(u32 instance) override;
    void spawn_with_id(u32 brush, const Vector3& position, const Quaternion& rotation,
                       u32 instance) override;
    u32 make_observer(const Vector3& position, const Quaternion& rotation) override;
    void destroy_observer(u32 observer) override;
    void move_observer(u32 observer, const Vector3& position, const Quaternion& rotation) override;
    u32 make_brush_group(const Matrix4x4& level_pose, const u8* block, u32 size,
                         const HashSet<u32>& excluded, f32 density) override;
    void destroy_brush_group(u32 group) override;
    void update(f32 dt) override;
    bool is_live(ScatterIdKind kind, u32 id) const override;
    bool busy() const override { return depth_ != 0; }

    // What tests and tools read.
    u32 grid_count() const { return grids_.size(); }
    const ScatterGrid& grid(u32 index) const { return *grids_[index]; }
    u32 brush_grid(u32 brush) const { return brushes_.records[brush].grid; }
    const BrushSettings& brush_settings(u32 brush) const {
        return brushes_.records[brush].settings;
    }
    // Null when the system has no source of units.
    ScatterUnits* brush_units(u32 brush) const {
        return pools_.records[brushes_.records[brush].pool].pool->units;
    }
    const ScatterInstance& instance(u32 id) const { return instances_.records[id]; }
    const ScatterObserver& observer(u32 id) const { return observers_.records[id]; }
    // The brush ids a group still lists.
    u32 group_size(u32 group) const { return groups_.records[group].count; }
    const u32* group_brushes(u32 group) const { return groups_.records[group].brushes; }

private:
    struct Brush {
        BrushSettings settings;
        u32 grid;
        u32 pool;
        u32 free_link;
        u8 live;
    };
    // A brush's units and, by slot, the instance each slot serves (no_id while the slot is
    // free); the unspawn pass scans the slots from scan_cursor. Made from the system's allocator.
    struct Pool {
        explicit Pool(Allocator& allocator) : slot_instances(allocator) {}
        // Records the slot's instance; false without memory.
        bool hold(u32 slot, u32 instance);

        ScatterUnits* units = nullptr; // null without a source
        f32 unspawn_distance = 0.0f;
        u32 scan_cursor = 0;
        PodArray<u32> slot_instances;
    };
    struct PoolEntry {
        Pool* pool; // null while free
        u32 free_link;
    };
    struct BrushGroup {
        u32 count;
        u32* brushes;
        u32 free_link;
        u8 live;
    };

    // The grid for a spawn distance, made when none fits; no_id out of memory.
    u32 choose_grid(f32 distance);
    u32 add_grid(f32 distance);
    // A new instance record placed in its brush's grid; no_id when none could be made.
    u32 place_instance(u32 id, u32 brush, const Vector3& position, const Quaternion& rotation);
    void spawn_if_observed(u32 instance);
    void acquire(u32 instance, bool immediate);
    void free_brush_instances(u32 brush);
    void destroy_pool(u32 pool);
    void forget_group_brush(u32 brush);
    void spawn_pass(PodArray<Vector3>& positions, PodArray<f32>& travel);
    void collect_near_instances(ScatterObserver& observer, f32 travelled,
                                PodArray<u32>& candidates);
    void unspawn_pass(const PodArray<Vector3>& positions);
    void add_level_brush(const Matrix4x4& level_pose, const ScatterBlockBrush& record,
                         const HashSet<u32>& excluded, f32 density, u32& random, u32 group);

    // Counts the operations under way; the last one out destroys the groups that waited.
    struct Operation {
        explicit Operation(BrushSystem& system);
        ~Operation();
        BrushSystem& system;
    };
    void destroy_group_now(u32 group);

    ProxyAllocator allocator_;
    ScatterUnitSource* source_;
    FreeListArray<ScatterInstance> instances_;
    FreeListArray<Brush> brushes_;
    FreeListArray<PoolEntry> pools_;
    u32 live_pools_ = 0;
    PodArray<ScatterGrid*> grids_;
    FreeListArray<ScatterObserver> observers_;
    FreeListArray<BrushGroup> groups_;
    u32 depth_ = 0;
    PodArray<u32> waiting_groups_;
};

// The World's scatter system, from allocator, its brushes' units made by units; null without
// memory.
ScatterSystem* create_brush_system(Allocator& allocator, ScatterUnitSource* units);

// The pose of an instance: its rotation (the identity for a quaternion of squared length at most
// 1e-5) with its position as row 3.
Matrix4x4 scatter_pose(const Vector3& position, const Quaternion& rotation);

} // namespace korvalin
