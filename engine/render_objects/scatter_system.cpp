/*
 * Decides which scattered instances have a unit, by the plane distance between observers and
 * instances. A brush names a grid, which finds instances near an observer, and a pool, which ties
 * unit slots to instances. Moving an observer only adds up its travel; update then spends it,
 * first acquiring units in range, then releasing those out of reach, then advancing fades. Calls
 * that may run unit events hold an Operation, so that nested updates are turned away and group
 * destruction waits. Ids are reused through free lists, so a destroyed record's id has to leave
 * whatever names it.
 */
#include "render_objects/scatter_system.h"

#include "foundation/log.h"
#include "foundation/math/matrix_translation.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/id_hash.h"
#include "render_objects/scatter_block.h"
#include "render_objects/scatter_grid.h"
#include "render_objects/scatter_units.h"
#include "renderer/core/shader_matrix.h"

#include <cmath>

namespace korvalin {

namespace {

constexpr u32 slot_mask = (1u << BrushSystem::slot_bits) - 1;

// z is left out, so an instance far above or below an observer still counts as near.
f32 planar_distance_squared(const Vector3& a, const Vector3& b) {
    f32 dx = a.x - b.x;
    f32 dy = a.y - b.y;
    return dx * dx + dy * dy;
}

// Why make_brush refuses settings; null when it takes them.
const char* refusal(const BrushSettings& settings) {
    // Written as a negated comparison so that NaN is refused too.
    if (!(settings.spawn_distance > 0.0f) || !std::isfinite(settings.spawn_distance))
        return "its spawn_distance is not a positive finite number";
    // A grid's cells are twice its distance, which may be raised by a quarter.
    if (!std::isfinite(settings.spawn_distance * 2.5f))
        return "its spawn_distance is too large for a grid";
    // -1 is let through; any other negative value turns into a huge unsigned number, -2 into
    // 4294967294, and is refused here.
    if (settings.pool_size != -1 && u32(settings.pool_size) > ScatterUnits::max_slots)
        return "its pool_size is past 4194304 slots";
    return nullptr;
}

} // namespace

// A quaternion whose squared length is 1e-5 or less, an all-zero one included, leaves the rotation
// at identity instead of being handed to from_quaternion. The translation sits in row 3.
Matrix4x4 scatter_pose(const Vector3& position, const Quaternion& q) {
    Matrix4x4 pose = Matrix4x4::identity();
    if (q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w > 1e-5f) {
        Matrix3x3 rotation = Matrix3x3::from_quaternion(q);
        for (u32 r = 0; r < 3; ++r)
            for (u32 c = 0; c < 3; ++c)
                pose.m[r][c] = rotation.m[r][c];
    }
    pose.m[3][0] = position.x;
    pose.m[3][1] = position.y;
    pose.m[3][2] = position.z;
    return pose;
}

bool BrushSystem::Pool::hold(u32 slot, u32 instance) {
    // A slot the table has not seen yet is the newest the units made: it grows by one at most.
    while (slot_instances.size() <= slot) {
        u32 size = slot_instances.size();
        slot_instances.push_back(no_id);
        // push_back reports nothing; an unchanged size is how this code sees that it found no
        // memory.
        if (slot_instances.size() == size)
            return false;
    }
    slot_instances[slot] = instance;
    return true;
}

BrushSystem::BrushSystem(ScatterUnitSource* units)
    : allocator_("brush_system", default_allocator()), source_(units), instances_(allocator_),
      brushes_(allocator_), pools_(allocator_), grids_(allocator_), observers_(allocator_),
      groups_(allocator_), waiting_groups_(allocator_) {}

BrushSystem::~BrushSystem() {
    for (BrushGroup& group : groups_.records) {
        if (group.live && group.brushes)
            allocator_.deallocate(group.brushes);
    }
    groups_.clear();
    observers_.clear();
    for (ScatterGrid* grid : grids_)
        delete_object(allocator_, grid);
    grids_.clear();
    // destroy_pool leaves its record in the array with a null pool, so the walk by index stays
    // valid.
    for (u32 i = 0; i < pools_.records.size(); ++i) {
        if (pools_.records[i].pool)
            destroy_pool(i);
    }
    pools_.clear();
    brushes_.clear();
    instances_.clear();
    // The arrays give their storage back before the allocator goes.
    groups_.records.set_capacity(0);
    observers_.records.set_capacity(0);
    grids_.set_capacity(0);
    pools_.records.set_capacity(0);
    brushes_.records.set_capacity(0);
    instances_.records.set_capacity(0);
    waiting_groups_.set_capacity(0);
}

// Nested operations only raise the count; the end of the outermost one runs the group destructions
// that had to wait.
BrushSystem::Operation::Operation(BrushSystem& system) : system(system) {
    ++system.depth_;
}

BrushSystem::Operation::~Operation() {
    if (system.depth_ > 1) {
        --system.depth_;
        return;
    }
    // Still counted while the waiting groups go: their units' despawn events may call in again.
    for (u32 i = 0; i < system.waiting_groups_.size(); ++i)
        system.destroy_group_now(system.waiting_groups_[i]);
    // The loop above reads the size at each step, so groups added by those events are gone too
    // before the list is cleared.
    system.waiting_groups_.clear();
    --system.depth_;
}

// The range test comes before the record is read, so an id the array never reached is simply not
// live.
bool BrushSystem::is_live(ScatterIdKind kind, u32 id) const {
    switch (kind) {
    case ScatterIdKind::brush:
        return id < brushes_.records.size() && brushes_.records[id].live;
    case ScatterIdKind::instance:
        return id < instances_.records.size() && instances_.records[id].live;
    case ScatterIdKind::observer:
        return id < observers_.records.size() && observers_.records[id].in_use;
    case ScatterIdKind::group:
        return id < groups_.records.size() && groups_.records[id].live;
    }
    return false;
}

u32 BrushSystem::add_grid(f32 distance) {
    ScatterGrid* grid = make_object<ScatterGrid>(allocator_, allocator_, distance);
    if (!grid)
        return no_id;
    u32 index = grids_.size();
    grids_.push_back(grid);
    if (grids_.size() == index) {
        delete_object(allocator_, grid);
        return no_id;
    }
    return index;
}

// Brushes of similar distance share a grid, because each grid costs an observer a cell lookup in
// an update. With one grid at 40, x = 35 shares it (40 < 44.1), x = 30 gets its own grid of 30,
// and x = 45 gets one of 50, which is 1.25 x 40.
u32 BrushSystem::choose_grid(f32 x) {
    u32 above = no_id;
    u32 below = no_id;
    for (u32 i = 0; i < grids_.size(); ++i) {
        f32 d = grids_[i]->distance();
        if (d >= x && (above == no_id || d < grids_[above]->distance()))
            above = i;
        if (d <= x && (below == no_id || d > grids_[below]->distance()))
            below = i;
    }
    if (grids_.empty())
        return add_grid(x);
    // The bound lies just above the 1.25 used below, so that a raised grid also serves the next
    // brush of the same distance: x = 40.1 beside a grid of 40 makes one of 50, and 50 < 50.5.
    if (above != no_id && grids_[above]->distance() < 1.26f * x)
        return above;
    if (grids_.size() == ScatterObserver::max_grids) {
        // Observers keep state for 32 grids: the nearest distance serves instead of a new grid.
        u32 nearest = 0;
        for (u32 i = 1; i < grids_.size(); ++i) {
            if (std::fabs(grids_[i]->distance() - x) < std::fabs(grids_[nearest]->distance() - x))
                nearest = i;
        }
        return nearest;
    }
    f32 distance = x;
    // Raising x keeps the distances of neighbouring grids apart. The result stays below the next
    // grid up, which is at least 1.26 times x when this point is reached.
    if (below != no_id && x < 1.25f * grids_[below]->distance())
        distance = 1.25f * grids_[below]->distance();
    return add_grid(distance);
}

// Picks a grid, takes a pool id and a brush id, then builds the pool; a failure gives back the ids
// taken so far and returns no_id. A grid added on the way stays and can serve later brushes.
u32 BrushSystem::make_brush(const BrushSettings& settings) {
    Operation operation(*this);
    if (const char* why = refusal(settings)) {
        log_info("ScatterSystem", "Cannot make a brush of unit %s: %s.",
                 IdHash64::to_string(IdHash64(settings.unit)), why);
        return no_id;
    }
    // Each brush owns one pool, so counting live pools counts brushes.
    if (live_pools_ >= max_pools) {
        log_info("ScatterSystem", "Cannot make a brush of unit %s: %u brushes are alive already.",
                 IdHash64::to_string(IdHash64(settings.unit)), max_pools);
        return no_id;
    }
    u32 grid = choose_grid(settings.spawn_distance);
    if (grid == no_id)
        return no_id;
    u32 pool = pools_.take();
    if (pool == no_id)
        return no_id;
    u32 brush = brushes_.take();
    if (brush == no_id) {
        pools_.free(pool);
        return no_id;
    }
    Pool* made = make_object<Pool>(allocator_, allocator_);
    // Without a unit source the brush is still made and its instances are kept; acquire tests
    // units before using it.
    if (made && source_) {
        made->units = source_->make_units(allocator_, settings);
        if (!made->units) {
            delete_object(allocator_, made);
            made = nullptr;
        }
    }
    if (!made) {
        // The rest of the system takes a non-null pool pointer and a set live flag as the mark of
        // a usable record, so both are cleared before the ids go back.
        pools_.records[pool].pool = nullptr;
        pools_.free(pool);
        brushes_.records[brush].live = 0;
        brushes_.free(brush);
        return no_id;
    }
    made->unspawn_distance = settings.unspawn_distance;
    pools_.records[pool] = {made, no_id};
    ++live_pools_;
    brushes_.records[brush] = {settings, grid, pool, no_id, 1};
    return brush;
}

// Deletes the units before their pool and gives the index back. A handle left in an instance would
// then point into whichever pool takes the index next, which is why destroy_brush clears those
// handles first.
void BrushSystem::destroy_pool(u32 pool) {
    Pool* record = pools_.records[pool].pool;
    delete_object(allocator_, record->units);
    delete_object(allocator_, record);
    pools_.records[pool].pool = nullptr;
    pools_.free(pool);
    --live_pools_;
}

// The grid reads each listed instance's brush to find what to drop, so its lists are cleaned
// before the instances are freed. The grid itself stays, since other brushes may share it.
void BrushSystem::destroy_brush(u32 brush) {
    Operation operation(*this);
    if (!is_live(ScatterIdKind::brush, brush))
        return;
    Brush& record = brushes_.records[brush];
    // The instances' handles name the pool that goes now.
    for (ScatterInstance& instance : instances_.records) {
        if (instance.live && instance.brush == brush)
            instance.unit = ScatterInstance::no_unit;
    }
    destroy_pool(record.pool);
    grids_[record.grid]->remove_brush(brush, instances_.records.begin());
    free_brush_instances(brush);
    record.live = 0;
    brushes_.free(brush);
    forget_group_brush(brush);
}

// Closes the gap by moving later ids down, so the group keeps its order and its array. The search
// ends at the first match, as a brush is listed only by the group that made it.
void BrushSystem::forget_group_brush(u32 brush) {
    for (BrushGroup& group : groups_.records) {
        if (!group.live)
            continue;
        for (u32 i = 0; i < group.count; ++i) {
            if (group.brushes[i] == brush) {
                for (u32 j = i + 1; j < group.count; ++j)
                    group.brushes[j - 1] = group.brushes[j];
                --group.count;
                return;
            }
        }
    }
}

// Costs a walk over the whole instance array, however few instances the brush has.
void BrushSystem::free_brush_instances(u32 brush) {
    for (u32 i = 0; i < instances_.records.size(); ++i) {
        ScatterInstance& instance = instances_.records[i];
        if (instance.live && instance.brush == brush) {
            instance.live = 0;
            instances_.free(i);
        }
    }
}

// Clears whole arrays in place of the per-brush walks of destroy_brush. Observers and groups stay:
// a group keeps its id and its emptied list until destroy_brush_group is called for it.
void BrushSystem::destroy_all_brushes() {
    Operation operation(*this);
    instances_.clear();
    for (u32 i = 0; i < pools_.records.size(); ++i) {
        if (pools_.records[i].pool)
            destroy_pool(i);
    }
    pools_.clear();
    for (ScatterGrid* grid : grids_)
        delete_object(allocator_, grid);
    grids_.clear();
    brushes_.clear();
    // Brush ids are reused: a group must not destroy brushes made after its own went.
    for (BrushGroup& group : groups_.records)
        group.count = 0;
}

// Expects an id that is already taken. The grid entry uses the brush's spawn distance as its
// radius, and unspawn passes the same one to find the lists again. No unit is acquired here.
u32 BrushSystem::place_instance(u32 id, u32 brush, const Vector3& position,
                                const Quaternion& rotation) {
    const Brush& record = brushes_.records[brush];
    f32 distance = record.settings.spawn_distance;
    instances_.records[id] = {
        brush, position, rotation, distance * distance, ScatterInstance::no_unit, no_id, 1};
    grids_[record.grid]->add_instance(id, position, distance);
    return id;
}

void BrushSystem::acquire(u32 id, bool immediate) {
    // A copy: the unit's spawned event may make records (a level loaded by its flow), and the
    // arrays may move meanwhile.
    ScatterInstance instance = instances_.records[id];
    u32 pool = brushes_.records[instance.brush].pool;
    Pool& record = *pools_.records[pool].pool;
    u32 slot =
        record.units
            ? record.units->acquire(scatter_pose(instance.position, instance.rotation), immediate)
            : ScatterUnits::no_slot;
    // A slot that cannot be tied to its instance would be missed by unspawn_pass, which walks
    // slot_instances, so it is given back at once.
    if (slot != ScatterUnits::no_slot && !record.hold(slot, id)) {
        record.units->release(slot, true);
        slot = ScatterUnits::no_slot;
    }
    // The handle holds the pool index above slot_bits and the slot below; unspawn splits it with
    // the same shift and slot_mask. Without a slot the instance stays without a unit, and a later
    // spawn_pass can try again.
    instances_.records[id].unit = slot == ScatterUnits::no_slot
                                      ? ScatterInstance::no_unit
                                      : (pool << BrushSystem::slot_bits) | slot;
}

// spawn_pass scans in proportion to travel and would not find a new instance beside a standing
// observer, so the distance test is made here against all observers in use.
void BrushSystem::spawn_if_observed(u32 id) {
    ScatterInstance& instance = instances_.records[id];
    f32 nearest = ScatterObserver::fresh;
    for (const ScatterObserver& observer : observers_.records) {
        if (observer.in_use) {
            f32 d = planar_distance_squared(observer.position, instance.position);
            if (d < nearest)
                nearest = d;
        }
    }
    if (nearest < instance.spawn_distance_squared)
        acquire(id, true);
}

u32 BrushSystem::spawn(u32 brush, const Vector3& position, const Quaternion& rotation) {
    Operation operation(*this);
    if (!is_live(ScatterIdKind::brush, brush))
        return no_id;
    u32 id = instances_.take();
    if (id == no_id)
        return no_id;
    place_instance(id, brush, position, rotation);
    spawn_if_observed(id);
    return id;
}

// Takes the id only when it is the head of the instance free list, and unlinks it by hand; any
// other id is ignored without a log.
void BrushSystem::spawn_with_id(u32 brush, const Vector3& position, const Quaternion& rotation,
                                u32 id) {
    Operation operation(*this);
    if (!is_live(ScatterIdKind::brush, brush) || id != instances_.head)
        return;
    instances_.head = instances_.records[id].free_link;
    place_instance(id, brush, position, rotation);
    spawn_if_observed(id);
}

void BrushSystem::unspawn(u32 id) {
    Operation operation(*this);
    if (!is_live(ScatterIdKind::instance, id))
        return;
    // The links in both directions, instance to unit and slot to instance, are cut before the
    // release, so an event that calls in finds neither.
    if (u32 handle = instances_.records[id].unit; handle != ScatterInstance::no_unit) {
        instances_.records[id].unit = ScatterInstance::no_unit;
        Pool& pool = *pools_.records[handle >> slot_bits].pool;
        pool.slot_instances[handle & slot_mask] = no_id;
        // The unit's despawn event may run, and records may move meanwhile.
        pool.units->release(handle & slot_mask, true);
    }
    ScatterInstance& instance = instances_.records[id];
    const Brush& brush = brushes_.records[instance.brush];
    grids_[brush.grid]->remove_instance(id, instance.position, brush.settings.spawn_distance);
    instance.live = 0;
    instances_.free(id);
}

u32 BrushSystem::make_observer(const Vector3& position, const Quaternion&) {
    // Read before take changes the head: a reused record keeps its cursors, fractions and travel,
    // while a new one must be set up.
    bool reused = observers_.head != no_id;
    u32 id = observers_.take();
    if (id == no_id)
        return no_id;
    ScatterObserver& observer = observers_.records[id];
    if (!reused) {
        observer = {};
        observer.travelled = ScatterObserver::fresh;
    }
    // A reused record counts the jump from where its last observer stood as travel, so one remade
    // 30 away scans as if it had moved 30.
    if (observer.travelled != ScatterObserver::fresh)
        observer.travelled += std::sqrt(planar_distance_squared(observer.position, position));
    observer.position = position;
    observer.in_use = 1;
    observer.free_link = no_id;
    return id;
}

// Touches no units: those near this observer alone are released by later unspawn passes, once they
// find no other observer in reach.
void BrushSystem::destroy_observer(u32 id) {
    if (!is_live(ScatterIdKind::observer, id))
        return;
    observers_.records[id].in_use = 0;
    observers_.free(id);
}

void BrushSystem::move_observer(u32 id, const Vector3& position, const Quaternion&) {
    if (!is_live(ScatterIdKind::observer, id))
        return;
    ScatterObserver& observer = observers_.records[id];
    // Adds the length of each step, so 3 out and 3 back count as 6. The fresh mark is left as it
    // is, since spawn_pass tests for equality with it.
    if (observer.travelled != ScatterObserver::fresh)
        observer.travelled += std::sqrt(planar_distance_squared(observer.position, position));
    observer.position = position;
}

// Examines a share of the observer's cell in each grid, in proportion to travel: a quarter of the
// grid's distance pays for the whole list. With a distance of 40, 20 ids and a travel of 1, the
// budget grows by 1 / 10 x 20 = 2 ids.
void BrushSystem::collect_near_instances(ScatterObserver& observer, f32 travelled,
                                         PodArray<u32>& candidates) {
    for (u32 g = 0; g < grids_.size(); ++g) {
        const ScatterGrid& grid = *grids_[g];
        const ScatterGrid::CellList* list =
            grid.find_cell(grid.cell_key(observer.position.x, observer.position.y));
        if (!list || list->empty())
            continue;
        u32 n = list->size();
        f32 budget = observer.fraction[g] + (travelled / (0.25f * grid.distance())) * f32(n);
        // NaN included: a budget that cannot be told examines the whole cell.
        if (!(budget < f32(n)))
            budget = f32(n);
        u32 k = u32(budget);
        // The part below one id is carried over, so that slow movement still adds up to a scan.
        observer.fraction[g] = budget - f32(k);
        for (u32 j = 0; j < k; ++j) {
            // The modulo keeps the cursor inside a list that has shrunk or belongs to another cell
            // than last time.
            observer.cursor[g] = (observer.cursor[g] + 1) % n;
            u32 id = (*list)[observer.cursor[g]];
            const ScatterInstance& instance = instances_.records[id];
            if (instance.unit == ScatterInstance::no_unit &&
                planar_distance_squared(instance.position, observer.position) <
                    instance.spawn_distance_squared)
                candidates.push_back(id);
        }
    }
}

// Fills positions and travel with the observers as this pass saw them, for unspawn_pass and the
// fades to use.
void BrushSystem::spawn_pass(PodArray<Vector3>& positions, PodArray<f32>& travel) {
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<u32> candidates(temp);
    for (u32 o = 0; o < observers_.records.size(); ++o) {
        ScatterObserver& observer = observers_.records[o];
        if (!observer.in_use)
            continue;
        bool fresh = observer.travelled == ScatterObserver::fresh;
        // 1000 pays for a whole cell in grids up to a distance of 4000, as 1000 / (0.25 x 4000) =
        // 1.
        f32 travelled = fresh ? 1000.0f : observer.travelled;
        positions.push_back(observer.position);
        travel.push_back(travelled);
        // Reset before units are acquired for this observer, so that a move made by one of their
        // events counts towards the next update.
        observer.travelled = 0.0f;
        // Ids are gathered first and served afterwards, because an event during acquire may change
        // the cell's list.
        candidates.clear();
        collect_near_instances(observer, travelled, candidates);
        for (u32 id : candidates) {
            // An instance listed twice under a shared key may have been served already, and a
            // unit's event may have placed a level meanwhile.
            if (instances_.records[id].live &&
                instances_.records[id].unit == ScatterInstance::no_unit)
                acquire(id, fresh);
        }
    }
}

// Looks at n / 30 + 1 slots per pool and update, so a pool of steady size is gone through within
// 30 updates: 90 slots go 4 at a time and take 23 updates. Empty slots use up their turn too. With
// no observers, any unit examined is out of reach.
void BrushSystem::unspawn_pass(const PodArray<Vector3>& positions) {
    struct Release {
        u32 pool;
        u32 slot;
    };
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<Release> releases(temp);
    for (u32 p = 0; p < pools_.records.size(); ++p) {
        Pool* pool = pools_.records[p].pool;
        u32 n = pool ? pool->slot_instances.size() : 0;
        if (n == 0)
            continue;
        u32 k = n / 30 + 1;
        f32 reach = pool->unspawn_distance;
        for (u32 j = 0; j < k; ++j) {
            // The stored cursor is not brought back below n; the 64-bit sum keeps cursor + j from
            // wrapping in the middle of a scan.
            u32 s = u32((u64(pool->scan_cursor) + j) % n);
            u32 id = pool->slot_instances[s];
            if (id == no_id)
                continue;
            const Vector3& at = instances_.records[id].position;
            bool near = false;
            for (const Vector3& position : positions)
                near = near || planar_distance_squared(position, at) < reach * reach;
            if (!near)
                releases.push_back({p, s});
        }
        pool->scan_cursor += k;
    }
    // Released only after the scan, so that despawn events cannot change the pools while they are
    // being walked.
    for (const Release& release : releases) {
        Pool& pool = *pools_.records[release.pool].pool;
        instances_.records[pool.slot_instances[release.slot]].unit = ScatterInstance::no_unit;
        pool.slot_instances[release.slot] = no_id;
        pool.units->release(release.slot, false);
    }
}

void BrushSystem::update(f32) {
    // A world update asked for by a script that a unit's event of ours runs: ours is under way.
    if (busy())
        return;
    Operation operation(*this);
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<Vector3> positions(temp);
    PodArray<f32> travel(temp);
    spawn_pass(positions, travel);
    unspawn_pass(positions);
    // Fades advance by the travel of all observers together, not by time: moves of 2 and 3 give 5,
    // and fades stand still while nobody moves.
    f32 travelled = 0.0f;
    for (f32 each : travel)
        travelled += each;
    if (travelled > 0.0f) {
        for (PoolEntry& entry : pools_.records) {
            if (entry.pool && entry.pool->units)
                entry.pool->units->advance_fades(travelled);
        }
    }
}

// Makes one brush of the block and places its instances in world space. No units are acquired
// here; the next update brings them. A brush that make_brush refuses is left out and the rest of
// the level goes on.
void BrushSystem::add_level_brush(const Matrix4x4& level_pose, const ScatterBlockBrush& record,
                                  const HashSet<u32>& excluded, f32 density, u32& random,
                                  u32 group) {
    u32 brush = make_brush(record.settings);
    if (brush == no_id)
        return;
    BrushGroup& listing = groups_.records[group];
    // Cannot run past the array, which make_brush_group sized for the block's whole brush count.
    listing.brushes[listing.count++] = brush;
    const Brush& made = brushes_.records[brush];
    for (u32 i = 0; i < record.instance_count; ++i) {
        ScatterBlockInstance source = record.instance(i);
        if (!excluded.empty() && excluded.find(source.id) != hash_no_entry)
            continue;
        if (!made.settings.user_setting_density) {
            random = random * 1664525u + 1013904223u;
            if (f32(random) * (1.0f / 4294967296.0f) >= density)
                continue;
        }
        Matrix4x4 local = scatter_pose(source.position, source.rotation);
        // Instance poses are relative to the level, and with translations in row 3 the local pose
        // is the first factor.
        Matrix4x4 world = multiply_matrices(local, level_pose);
        u32 id = instances_.take();
        // When no record can be had, the brush keeps the instances placed so far.
        if (id == no_id)
            return;
        place_instance(id, brush, translation_of(world), Quaternion::from_matrix(world));
    }
}

// A block that does not hold together gives no group; a brush or instance that fails later only
// makes the group smaller.
u32 BrushSystem::make_brush_group(const Matrix4x4& level_pose, const u8* block, u32 size,
                                  const HashSet<u32>& excluded, f32 density) {
    Operation operation(*this);
    ScatterBlock reader;
    if (const char* why = reader.open(block, size)) {
        log_info("ScatterSystem", "A level's scatter block is refused: %s.", why);
        return no_id;
    }
    u32 group = groups_.take();
    if (group == no_id)
        return no_id;
    u32* brushes = nullptr;
    // A block without brushes still makes a group, with a null list that destroy_group_now does
    // not deallocate.
    if (reader.brush_count() != 0) {
        brushes = static_cast<u32*>(
            allocator_.allocate(u64(reader.brush_count()) * sizeof(u32), alignof(u32)).pointer);
        if (!brushes) {
            groups_.records[group].live = 0;
            groups_.free(group);
            return no_id;
        }
    }
    groups_.records[group] = {0, brushes, no_id, 1};
    // Starts at 0 for each group and runs on through its brushes, so the same input draws the same
    // numbers.
    u32 random = 0;
    for (u32 b = 0; b < reader.brush_count(); ++b)
        add_level_brush(level_pose, reader.brush(b), excluded, density, random, group);
    // The next update treats every observer as new: full budgets, no fading.
    for (ScatterObserver& observer : observers_.records) {
        if (observer.in_use)
            observer.travelled = ScatterObserver::fresh;
    }
    return group;
}

void BrushSystem::destroy_brush_group(u32 id) {
    if (!is_live(ScatterIdKind::group, id))
        return;
    // A group destroyed from within an event must not take away brushes the operation under way is
    // using. If the waiting list cannot grow, the destruction is done at once after all.
    if (busy()) {
        u32 size = waiting_groups_.size();
        waiting_groups_.push_back(id);
        if (waiting_groups_.size() != size) {
            // Dead at once; its brushes go when the operation under way ends.
            groups_.records[id].live = 0;
            return;
        }
    }
    Operation operation(*this);
    destroy_group_now(id);
}

// Empties the record and frees its id before the brushes go. The list is held in locals, since
// events during destroy_brush may move the group records or reuse the id.
void BrushSystem::destroy_group_now(u32 id) {
    BrushGroup& group = groups_.records[id];
    u32 count = group.count;
    u32* brushes = group.brushes;
    group.count = 0;
    group.brushes = nullptr;
    group.live = 0;
    groups_.free(id);
    for (u32 i = 0; i < count; ++i)
        destroy_brush(brushes[i]);
    if (brushes)
        allocator_.deallocate(brushes);
}

// Only the system object comes from allocator; its records, grids and pools use its own allocator
// over default_allocator. units is kept and used by each later make_brush, so it must stay valid
// that long.
ScatterSystem* create_brush_system(Allocator& allocator, ScatterUnitSource* units) {
    return make_object<BrushSystem>(allocator, units);
}

} // namespace korvalin
