/*
 * Builds a level in a world from its resource and takes it down again. The constructor prepares
 * the data store, unit slots, navigation mesh, flow instance and nested levels; spawn_units then
 * fills the level, leaving the units counted as background to spawn_background. Spawned units are
 * kept as reference handles, so one that was destroyed elsewhere resolves to null. Object set
 * filters choose which records are admitted, and the poses of records are combined with the
 * level's own. Flow triggers run over one instance block that is null when the level has no usable
 * graph, which each trigger checks.
 */
#include "world/level.h"

#include "foundation/log.h"
#include "foundation/math/math_values.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/id_hash.h"
#include "particles/particle_world.h"
#include "physics/actor.h"
#include "physics/actor_creation_description.h"
#include "physics/physics_properties.h"
#include "physics/physics_world.h"
#include "physics/shape_flag_source.h"
#include "render_objects/light.h"
#include "render_objects/scatter_system.h"
#include "renderer/core/render_globals.h"
#include "renderer/core/render_settings.h"
#include "resource/resource_manager.h"
#include "script/flow/flow_node_table.h"
#include "script/lua_environment.h"
#include "script/script_data.h"
#include "script/unit_reference.h"
#include "sound/orvella_world.h"
#include "sound/sound_scape.h"
#include "world/placement_pose.h"
#include "world/story_curve.h"
#include "world/storyteller.h"
#include "world/unit.h"
#include "world/unit_resource.h"
#include "world/world.h"
#include "world/world_owners.h"

#include <cstring>

namespace korvalin {

namespace {

const u32 level_loaded_event = IdHash32("level_loaded").id;
const u32 unit_input = IdHash32("unit").id;
const u32 default_material = IdHash32("default").id;
// The input a static box's flow node gets with the box's actor.
constexpr u32 box_actor_input = 0x68363fec;
// The resource name physics error messages show for a level's boxes.
constexpr u64 box_owner_name = 0x338af087e0cfdb5cull;
// Prototype and volume geometries are editor content: they draw with these materials.
const u64 prototype_material = IdHash64("core/editor/prototype_material").id;
const u64 volume_material = IdHash64("core/editor/volume_material").id;

// The flags of one shape template for every shape of a level box.
class BoxShapeFlags final : public ShapeFlagSource {
public:
    // Bit 32 switches the trigger on, while bits 1, 8 and 4 switch collision, queries and contact
    // response off. Flags 0 give a box that collides, answers queries and responds to contacts;
    // flags 36 (32 + 4) give a trigger without contact response that still collides and can be
    // queried.
    explicit BoxShapeFlags(u32 flags) : flags_(flags) {}
    bool is_trigger(u32) const override { return flags_ & 32; }
    bool collides(u32) const override { return !(flags_ & 1); }
    bool is_queryable(u32) const override { return !(flags_ & 8); }
    bool has_contact_response(u32) const override { return !(flags_ & 4); }

private:
    u32 flags_;
};

// The head slot of the chain nested under key in the chain whose head slot is head; -1 when
// there is none.
i32 find_table(const ScriptDataStore& store, u32 head, u32 key) {
    // A record is a key word, the offset of the next record at + 4 and the kind at + 8, with its
    // value after the header. For a nested table that value is the head slot of its own chain, so
    // the result can be passed back in as head to go one level deeper.
    for (i32 record = store.read_word(head); record != -1;
         record = store.read_word(u32(record) + 4)) {
        if (u32(store.read_word(u32(record))) == key &&
            store.read_word(u32(record) + 8) == ScriptDataStore::nested_kind)
            return record + i32(ScriptDataStore::header_size);
    }
    return -1;
}

// A store without bytes gets its root chain head (-1: empty); false without memory.
bool has_root(ScriptDataStore& store) {
    if (store.size() >= 4)
        return true;
    // The root head must lie at offset 0, where read_level_data starts its walk, so this has to be
    // the store's first allocation.
    if (store.allocate(8) == BlockBuffer::no_block)
        return false;
    store.write_word(0, -1);
    return true;
}

// push_back that tells whether the array could grow.
template <class T> bool appended(Array<T>& array, const T& value) {
    u32 count = array.size();
    array.push_back(value);
    return array.size() != count;
}

// Shared by all levels. Both must stay set while a level holds a navigation mesh, because the
// destructor calls free_navigation without testing it.
LevelNavigationMake make_navigation = nullptr;
LevelNavigationFree free_navigation = nullptr;
// What a level without navigation data gets its mesh over: no polygons, vertices or nodes.
const u32 empty_navigation_data[3] = {0, 0, 0};

Matrix4x4 placed(const Quaternion& rotation, const Vector3& position, const Vector3& scale,
                 const Matrix4x4& level_pose) {
    // The record's pose stands on the left and the level's on the right, the same order that boxes
    // and particle effects use below.
    return math::multiply(snapped_pose(rotation, position, scale), level_pose);
}

} // namespace

void set_level_navigation(LevelNavigationMake make, LevelNavigationFree free) {
    make_navigation = make;
    free_navigation = free;
}

// Objects without sets pass, as does everything when included is null. Otherwise one set in
// included is enough, and failing that all sets must be in a non-empty second. With sets {A, B}
// and included {C}, a second of {A, B} admits the object and {A} does not.
bool object_set_filter(ObjectSetList sets, const ObjectSetFilter* included,
                       const ObjectSetFilter* second) {
    if (!included || sets.count == 0)
        return true;
    for (u32 i = 0; i < sets.count; ++i) {
        if (included->find(sets.ids[i]) != hash_no_entry)
            return true;
    }
    if (!second || second->size() == 0)
        return false;
    for (u32 i = 0; i < sets.count; ++i) {
        if (second->find(sets.ids[i]) == hash_no_entry)
            return false;
    }
    return true;
}

Level::Level(Allocator& allocator_, const LevelResource* resource_, World* world_,
             const Matrix4x4& pose_, u64 name_, const Level* parent_)
    : allocator(&allocator_), resource(resource_), world(world_), pose(pose_),
      inverse_pose(Matrix4x4::inverse(pose_)), data(allocator_), box_actors(allocator_),
      units(allocator_), unit_slots(allocator_), volume_units(allocator_),
      particle_effects(allocator_), nested_levels(allocator_), name(name_),
      depth(parent_ ? parent_->depth + 1 : 0), parent(parent_) {
    has_root(data);
    flow_state.world = world->services().owners;
    flow_state.level = level_owner(*this);
    u32 count = resource->unit_count();
    // Slots start invalid because a unit that is filtered out or not loaded never writes its slot,
    // and add_scatter reads invalid slots as missing units. If the resize fails, spawn_unit_range
    // clamps its range to the size there is.
    if (units.resize(count)) {
        for (u32& slot : units)
            slot = UnitReference::invalid();
    }
    prototype = UnitReference::invalid();
    // A mesh is made only when it can also be freed, so both functions are required.
    if (make_navigation && free_navigation) {
        LevelBytes navigation = resource->navigation_data();
        const u8* data =
            navigation.data ? navigation.data : reinterpret_cast<const u8*>(empty_navigation_data);
        navigation_mesh = make_navigation(allocator_, pose, data);
    }
    make_flow_instance();
    place_nested_levels();
}

// Runs over the whole tree before anything is destroyed. Each nested level's destructor then calls
// it again, so handles are retired more than once.
void Level::retire_script_handles() {
    retire_script_handle(script_handle);
    for (Level* nested : nested_levels)
        nested->retire_script_handles();
}

// Order matters: nested levels go first, last made first, and units go before the flow instance,
// because set_flow_parent gave some of them a pointer into that block. References that no longer
// resolve are skipped.
Level::~Level() {
    retire_script_handles();
    for (u32 i = nested_levels.size(); i-- > 0;)
        delete_object(*allocator, nested_levels[i]);
    if (Unit* unit = prototype_unit())
        world->destroy_unit(unit);
    for (u32 reference : volume_units) {
        if (Unit* unit = referenced_unit(reference))
            world->destroy_unit(unit);
    }
    for (u32 reference : units) {
        if (Unit* unit = referenced_unit(reference))
            world->destroy_unit(unit);
    }
    for (Actor* actor : box_actors)
        world->services().physics_world->destroy_actor(actor);
    // Running effects have slots of 0 or more; stopped and filtered ones have nothing to destroy.
    for (i32 effect : particle_effects) {
        if (effect >= 0 && world->services().particle_world)
            world->services().particle_world->destroy(u32(effect));
    }
    if (scatter_group != no_group && world->services().brush_system)
        world->services().brush_system->destroy_brush_group(scatter_group);
    if (sound_scape_group != no_group && world->services().orvella_world &&
        world->services().orvella_world->scape)
        world->services().orvella_world->scape->remove_level_group(sound_scape_group);
    if (navigation_mesh)
        free_navigation(*allocator, navigation_mesh);
    if (flow_state.reference != LuaReferenceTable::none && world->services().environment)
        flow_state.release_all(world->services().environment->state());
    if (flow_instance_data)
        allocator->deallocate(flow_instance_data);
    // Tables and functions scripts stored with Level.set_data are held by registry references.
    script_data_release(data);
}

// Leaves flow_instance_data null when the graph has no instance to speak of, a sub-flow cannot be
// sized or memory runs out. The level then works without flow.
void Level::make_flow_instance() {
    FlowResource graph = resource->flow();
    u32 own = graph.own_instance_size();
    if (own < sizeof(FlowInstanceHeader))
        return;
    u32 extra = 0;
    if (graph.subflow_count() != 0) {
        extra = world->services().resources ? graph.instance_data_size(*world->services().resources)
                                            : FlowResource::refused;
        if (extra == FlowResource::refused) {
            // Sub-flow nodes would run over blocks the instance does not have.
            log_info("Level", "The flow graph of a level is off: a sub-flow cannot be had.");
            return;
        }
    }
    // One block holds the level's own instance and then its sub-flows: with own = 256 and extra =
    // 128 it is 384 bytes, and the sub-flows start at byte 256.
    flow_instance_data = static_cast<u8*>(allocator->allocate(own + extra, 16).pointer);
    if (!flow_instance_data)
        return;
    std::memcpy(flow_instance_data, resource->flow_instance_template(), own);
    // A top-level instance has no parent, whatever the template's header holds.
    std::memset(flow_instance_data, 0, sizeof(FlowInstanceHeader));
    if (extra != 0)
        graph.init_subflows(flow_instance_data + own, flow_instance_data);
}

// Runs in the constructor, so each nested level builds its own nested levels in turn. The checks
// on depth and on the chain of parents are what end this recursion.
void Level::place_nested_levels() {
    const LevelNestedLevel* records = resource->nested_levels();
    for (u32 i = 0; i < resource->nested_level_count(); ++i) {
        const LevelNestedLevel& record = records[i];
        const LevelResource* nested =
            world->services().resources
                ? world->services().resources->find<LevelResource>(record.level)
                : nullptr;
        if (!resource_present(nested)) {
            log_info("Level", "Nested level %s is not loaded: its place stays empty.",
                     IdHash64::to_string(IdHash64(record.level)));
            continue;
        }
        // A top-level level has depth 0 and its nested ones depth 1, so a level already at
        // max_nesting_depth nests nothing. The walk below starts at this level, which catches a
        // level that names itself as well as longer cycles.
        bool loops = depth + 1 > max_nesting_depth;
        for (const Level* outer = this; outer && !loops; outer = outer->parent)
            loops = outer->resource == nested;
        if (loops) {
            log_info("Level",
                     "Level %s is not nested again: it would hold itself or nest too deep.",
                     IdHash64::to_string(IdHash64(record.level)));
            continue;
        }
        Matrix4x4 nested_pose = placed(record.rotation, record.position, record.scale, pose);
        Level* level = make_object<Level>(*allocator, *allocator, nested, world, nested_pose,
                                          record.id ^ name, this);
        // The array is what the destructor walks, so a level that did not get in would have no
        // owner and is deleted here.
        if (level && !appended(nested_levels, level))
            delete_object(*allocator, level);
    }
}

// Built anew for each use and owns nothing. The instance pointer in it may be null, so callers
// test flow_instance_data before they trigger or read nodes.
FlowInstance Level::flow_context() {
    FlowResource graph = resource->flow();
    return {graph.data, flow_instance_data, &flow_state, 0, flow_owner_level};
}

void Level::trigger_level_loaded() {
    if (flow_instance_data)
        flow_context().trigger_event(level_loaded_event);
}

// The world's queue is run even when this level has no flow instance, since it belongs to the
// world and not to the level.
void Level::trigger_flow_event(u32 event) {
    if (flow_instance_data)
        flow_context().trigger_event(event);
    world->run_queued_flow_events();
}

void Level::trigger_flow_input(u32 packed) {
    if (flow_instance_data)
        flow_context().trigger_input(packed);
    world->run_queued_flow_events();
}

// Unlike trigger_flow_event and trigger_flow_input, this does not run the world's queued events,
// so the spawn loops can call it repeatedly without running them midway.
void Level::trigger_flow_input_with_unit(u32 node, u32 input, void* value) {
    if (flow_instance_data)
        flow_context().trigger_input_with_unit(node, input, value);
}

FlowVariable Level::find_flow_variable(u32 variable) const {
    if (!flow_instance_data)
        return {nullptr, 0};
    FlowResource graph = resource->flow();
    // The context carries no flow state, which suits a lookup from a const method. It is not meant
    // for triggering.
    FlowInstance context{graph.data, flow_instance_data, nullptr, 0, flow_owner_level};
    return context.find_variable(variable);
}

Unit* Level::unit_by_index(u32 i) const {
    return i < units.size() ? referenced_unit(units[i]) : nullptr;
}

// The map is keyed by address, and an entry can outlast its unit. The slot's handle must therefore
// still resolve to this very unit, or a new unit at an old address would be given the wrong index.
i32 Level::unit_index(const Unit* unit) const {
    const u32* slot = unit_slots.get(reinterpret_cast<uintptr_t>(unit));
    if (!slot || !unit || referenced_unit(units[*slot]) != unit)
        return -1;
    return i32(*slot);
}

Unit* Level::prototype_unit() const {
    return referenced_unit(prototype);
}

u64 Level::resource_name(const Level* level) {
    return level ? level->name : 0;
}

// Copies a packed list of entries into a store, in list order. An entry whose parent tables are
// not in the store yet is dropped, so tables must come before their contents. Reading stops at the
// first entry that cannot be read and keeps what was stored up to then.
void read_level_data(const LevelResource& level, const u8* list, ScriptDataStore& store) {
    if (!list || !has_root(store))
        return;
    const u8* block = reinterpret_cast<const u8*>(&level);
    // The bytes from the list to the end of the level resource bound the reads: in a level of 1000
    // bytes with the list at offset 200, 800 are left, and 796 after the count.
    u64 available = level.size() - u64(list - block);
    u32 count = flow_word(list, 0);
    const u8* at = list + 4;
    available -= 4;
    for (u32 i = 0; i < count; ++i) {
        LevelDataEntry entry;
        if (!read_level_data_entry(at, available, entry))
            return;
        at += entry.size;
        available -= entry.size;
        if (entry.depth == 0 || !entry.value)
            continue;
        i32 head = 0;
        // All keys but the last name nested tables. For a path a, b, c the loop finds a in the
        // root and b in a, and c is then set in b's chain.
        for (u32 k = 0; k + 1 < entry.depth && head != -1; ++k)
            head = find_table(store, u32(head), entry.key(k));
        if (head != -1)
            store.set_record(u32(head), entry.key(entry.depth - 1), i32(entry.kind),
                             entry.value_size, entry.value);
    }
}

// Nested levels spawn first, and this level's data is in place before its own units, whose flow
// events may run during the spawn. Scatter comes after the units because it depends on which slots
// were filled.
void Level::spawn_units(const ObjectSetFilter* included, const ObjectSetFilter* second) {
    for (Level* nested : nested_levels)
        nested->spawn_units(included, second);
    read_level_data(*resource, resource->level_data(), data);
    u32 count = resource->unit_count();
    u32 background = resource->background_unit_count();
    // Background units sit at the end of the unit list: of 10 units with 3 in the background,
    // slots 0 to 6 spawn here and 7 to 9 in spawn_background.
    if (count != background)
        spawn_unit_range(0, count - background, included, second);

    if (MeshGeometry* geometry = resource->prototype()) {
        // Editor geometry is filtered by applying included to the spawned unit's object sets
        // instead of by skipping the unit, and second plays no part.
        if (Unit* unit = spawn_editor_unit(geometry, prototype_material, included))
            prototype = unit->reference_handle();
    }
    if (MeshGeometry* const* volumes = resource->volume_geometries()) {
        for (u32 i = 0; i < resource->volume_geometry_count(); ++i) {
            if (Unit* unit = spawn_editor_unit(volumes[i], volume_material, included))
                volume_units.push_back(unit->reference_handle());
        }
    }
    spawn_static_boxes(included, second);

    u32 effects = resource->particle_effect_count();
    if (particle_effects.resize(effects)) {
        for (u32 i = 0; i < effects; ++i) {
            bool admitted =
                object_set_filter(resource->particle_effect_object_sets(i), included, second);
            particle_effects[i] = admitted ? level_effect_stopped : level_effect_filtered;
        }
        // The first pass gives each effect a valid state; only then are the admitted ones that
        // start at spawn started, which replaces the stopped mark with the effect's id.
        for (u32 i = 0; i < effects; ++i) {
            if (particle_effects[i] == level_effect_stopped &&
                resource->particle_effects()[i].start_at_spawn)
                start_particle_effect(i);
        }
    }
    add_scatter();
    add_sound_scape(included, second);
}

void Level::add_scatter() {
    LevelBytes scatter = resource->scatter();
    if (!scatter.data || !world->services().brush_system)
        return;
    ScopedTempAllocator temp(thread_temp_pool());
    HashSet<u32> missing(temp);
    // Collects the slots without a unit, whether filtered out, not loaded or not spawned so far,
    // and hands them to the brush system with the scatter data.
    for (u32 i = 0; i < units.size(); ++i) {
        if (units[i] == UnitReference::invalid())
            missing.get_or_insert(i);
    }
    static const u32 density_setting = IdHash32("lod_scatter_density").id;
    const RenderSettings* settings = render_settings();
    const RenderVariant* density = settings ? settings->find(density_setting) : nullptr;
    // A density setting that is absent or not a number counts as 1.
    f32 value = density && density->kind == render_variant_number ? density->number : 1.0f;
    scatter_group = world->services().brush_system->make_brush_group(pose, scatter.data,
                                                                     scatter.size, missing, value);
}

void Level::add_sound_scape(const ObjectSetFilter* included, const ObjectSetFilter* second) {
    LevelBytes sources = resource->sound_scape();
    SoundScape* scape =
        world->services().orvella_world ? world->services().orvella_world->scape : nullptr;
    if (!sources.data || !scape)
        return;
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<u8> flags(temp);
    u32 count = resource->sound_scape_entry_count();
    if (!flags.resize(count))
        return;
    // One byte per entry, 1 when admitted and 0 when filtered. The whole source block is passed
    // on, so the flags must keep the order of its entries.
    for (u32 i = 0; i < count; ++i)
        flags[i] = object_set_filter(resource->sound_scape_object_sets(i), included, second);
    sound_scape_group = scape->add_level_group(pose, sources.data, flags.data());
}

void Level::flow_sound_scape_event(u32 a, u32 b) {
    if (sound_scape_group != no_group && world->services().orvella_world &&
        world->services().orvella_world->scape)
        world->services().orvella_world->scape->set_level_source_state(sound_scape_group, a, b);
}

void Level::spawn_background(const ObjectSetFilter* included, const ObjectSetFilter* second) {
    u32 count = resource->unit_count();
    u32 background = resource->background_unit_count();
    if (background != 0)
        spawn_unit_range(count - background, count, included, second);
}

// Works in passes over the range: spawn, script data, light overrides, flow links and last the
// spawned events. When the first unit's event runs, the other units of the range already exist
// with their data and lights, so the passes should not be merged.
void Level::spawn_unit_range(u32 start, u32 end, const ObjectSetFilter* included,
                             const ObjectSetFilter* second) {
    if (end > units.size())
        end = units.size();
    ScopedTempAllocator temp(thread_temp_pool());
    // The units this call spawned, by slot (null where none was).
    Array<Unit*> spawned(temp);
    if (start >= end || !spawned.resize(end - start))
        return;
    for (u32 i = start; i < end; ++i) {
        spawned[i - start] = nullptr;
        const LevelUnitRecord& record = resource->unit(i);
        if (!object_set_filter(resource->unit_object_sets(i), included, second))
            continue;
        // A name the manager does not hold would otherwise spawn the type's fallback.
        if (!world->services().resources ||
            !resource_present(world->services().resources->find<MeshGeometry>(record.unit))) {
            log_info("Level", "Unit %s of a level is not loaded: its slot stays empty.",
                     IdHash64::to_string(IdHash64(record.unit)));
            continue;
        }
        Matrix4x4 unit_pose = placed(record.rotation, record.position, record.scale, pose);
        Unit* unit =
            world->spawn_unit(&record.unit, &record.material, &unit_pose, record.override_count,
                              resource->orientation_overrides(i), false);
        if (!unit)
            continue;
        // The level's name is mixed into the id, and a nested level's name is mixed the same way
        // from its parent's. Record id 5 gives 6 under name 3 and 12 under name 9, so one resource
        // placed twice gives its units different ids.
        unit->set_level_id(record.id ^ name);
        unit->join_level(*this);
        units[i] = unit->reference_handle();
        // If the map cannot grow the unit still spawns, but unit_index will not find it and
        // returns -1.
        if (u32* slot = unit_slots.get_or_insert(reinterpret_cast<uintptr_t>(unit)))
            *slot = i;
        spawned[i - start] = unit;
    }
    for (u32 i = start; i < end; ++i) {
        if (Unit* unit = spawned[i - start])
            read_level_data(*resource, resource->unit_data(i), unit->script_data());
    }
    const LevelLightOverride* overrides = resource->light_overrides();
    for (u32 k = 0; k < resource->light_override_count(); ++k) {
        u32 i = overrides[k].unit;
        // The overrides cover the whole level. Those for units outside this range, or not spawned,
        // give null here and are skipped; background units get theirs in their own call.
        Unit* unit = i >= start && i < end ? spawned[i - start] : nullptr;
        i32 light = unit ? unit->find_light(overrides[k].light) : -1;
        if (light < 0)
            continue;
        const LightSettings& settings = overrides[k].settings;
        unit->light_list()[u32(light)]->set_settings(settings);
        // A material of 0 means the override names none, and the light keeps the one it has.
        if (settings.material != 0)
            unit->set_light_material(unit->light_list()[u32(light)], settings.material);
    }
    const LevelUnitLink* links = resource->unit_links();
    for (u32 k = 0; k < resource->unit_link_count(); ++k) {
        u32 i = links[k].unit;
        if (i < start || i >= end || !spawned[i - start])
            continue;
        // The unit input takes the address of a reference handle, whereas the box input in
        // spawn_static_boxes takes the actor itself.
        u32 reference = spawned[i - start]->reference_handle();
        trigger_flow_input_with_unit(links[k].flow_node, unit_input, &reference);
        // The unit's flow can then reach the level node that holds it.
        if (flow_instance_data)
            spawned[i - start]->set_flow_parent(resource->flow().data, flow_instance_data,
                                                links[k].flow_node);
    }
    for (u32 i = start; i < end; ++i) {
        if (Unit* unit = spawned[i - start])
            unit->trigger_unit_spawned();
    }
}

// The geometry is already in level space, so the unit takes the level's pose as it is. It gets no
// level id and no slot; the caller keeps its handle so that the destructor can find it.
Unit* Level::spawn_editor_unit(MeshGeometry* geometry, u64 material,
                               const ObjectSetFilter* included) {
    Unit* unit = world->spawn_unit_from_resource(geometry, &material, &pose, 0, nullptr, true);
    if (!unit)
        return nullptr;
    unit->join_level(*this);
    unit->apply_object_set_membership(included);
    return unit;
}

void Level::spawn_static_boxes(const ObjectSetFilter* included, const ObjectSetFilter* second) {
    PhysicsWorld* physics = world->services().physics_world;
    if (!physics)
        return;
    const PhysicsProperties* properties = global_physics_properties();
    const LevelStaticBox* boxes = resource->static_boxes();
    for (u32 i = 0; i < resource->static_box_count(); ++i) {
        const LevelStaticBox& box = boxes[i];
        if (!object_set_filter(resource->static_box_object_sets(i), included, second))
            continue;
        // The built-in defaults are set first and stand as they are when there are no physics
        // properties.
        ActorTemplate body = default_actor_template;
        MaterialValues material = default_material_values;
        ShapeTemplate shape_template = default_shape_template;
        if (properties) {
            properties->actor_template(box.actor_template, body);
            properties->material(default_material, material);
            properties->shape_template(box.shape_template, shape_template);
        }
        ActorShapeDescription shape{};
        shape.kind = shape_kind_box;
        shape.geometry.half_extents = box.half_extents;
        shape.material = material;
        shape.flags = shape_template.flags;
        shape.filter = shape_template.filter;
        shape.local_pose = Matrix4x4::identity();
        // Packs the flow node into the upper half of the word and tells the first two entries
        // apart in the lower half: node 3 gives 0x30000 and 0x30001, and the third entry stays -1.
        i32 node_word = i32(box.flow_node << 16);
        ActorCreationDescription description{
            {-1, -1, -1}, {node_word, node_word + 1, -1}, 1, &shape, body};
        auto* flags = make_object<BoxShapeFlags>(physics->allocator(), shape_template.flags);
        if (!flags)
            continue;
        Matrix4x4 box_pose = math::multiply(box.pose, pose);
        Actor* actor = physics->create_actor(description, flags, box_pose, level_owner(*this),
                                             box.shape_template, box_owner_name);
        if (!actor)
            continue;
        actor->level_flow = true;
        // The destructor frees boxes through this array, so an actor that could not be stored is
        // destroyed at once.
        if (!appended(box_actors, actor)) {
            physics->destroy_actor(actor);
            continue;
        }
        // A unit node would read the actor as a unit: only other nodes take it.
        FlowInstance context = flow_context();
        const u8* node = flow_instance_data ? context.node_at(box.flow_node) : nullptr;
        // A box without a node, or a level without flow, is given the unit type so that the test
        // below skips the trigger.
        u32 type = node ? flow_word(node, 0) : flow_node_unit;
        if (type != flow_node_unit && type != flow_node_unit_event)
            trigger_flow_input_with_unit(box.flow_node, box_actor_input, actor);
    }
}

// The caller must have checked the index. Without a particle world the slot keeps its state.
void Level::start_particle_effect(u32 index) {
    if (!world->services().particle_world)
        return;
    const LevelParticleEffect& record = resource->particle_effects()[index];
    Matrix4x4 effect_pose = math::multiply(
        pose_from_rotation_position_scale(record.rotation, record.position, record.scale), pose);
    particle_effects[index] =
        i32(world->services().particle_world->create(record.effect, effect_pose));
}

// Action 0 starts, 1 destroys and 2 stops spawning; other values change nothing. An index out of
// range is ignored.
void Level::control_particle_effect(u32 index, u32 action) {
    if (index >= particle_effects.size())
        return;
    i32 slot = particle_effects[index];
    // Filtering only decides what happens at spawn: action 0 also starts an effect that was
    // filtered out. For an effect that already has an id, action 0 does nothing.
    if (slot == level_effect_filtered || slot == level_effect_stopped) {
        if (action == 0)
            start_particle_effect(index);
        return;
    }
    if (!world->services().particle_world)
        return;
    if (action == 1) {
        world->services().particle_world->destroy(u32(slot));
        // Back to stopped, so action 0 can start it again. Action 2 keeps the id in the slot
        // instead, so action 1 must come before a restart.
        particle_effects[index] = level_effect_stopped;
    } else if (action == 2) {
        world->services().particle_world->stop_spawning(u32(slot));
    }
}

// Returns -1 when the story, the storyteller or the temporary memory is missing; otherwise the
// value the storyteller gives for the playing story.
i32 Level::play_story(u32 index) {
    LevelBytes bytes = resource->story_by_index(index);
    if (!bytes.data || !world->services().storyteller)
        return -1;
    const StoryData* story = StoryData::at(bytes.data);
    ScopedTempAllocator temp(thread_temp_pool());
    Array<Unit*> story_units(temp);
    if (!story_units.resize(units.size()))
        return -1;
    for (Unit*& unit : story_units)
        unit = nullptr;
    // The array is indexed by level unit, as the channels are, and only units that a channel names
    // are resolved. The rest stay null, as do units that were not spawned or are gone.
    const StoryChannel* channels = story->channels();
    for (u32 c = 0; c < story->channel_count(); ++c) {
        u32 i = channels[c].unit;
        if (i < story_units.size() && !story_units[i])
            story_units[i] = unit_by_index(i);
    }
    return i32(world->services().storyteller->play(this, story, pose, story_units.size(),
                                                   story_units.data()));
}

} // namespace korvalin
