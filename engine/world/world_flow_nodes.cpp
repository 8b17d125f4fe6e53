#include "world/world_flow_nodes.h"

#include "animation/animation_state_machine.h"
#include "animation/simple_animation_player.h"
#include "foundation/math/math_values.h"
#include "foundation/math/matrix_translation.h"
#include "particles/particle_world.h"
#include "physics/actor.h"
#include "physics/actor_pool.h"
#include "physics/physics_world.h"
#include "platform/physx/rigid_actor.h"
#include "resource/resource_manager.h"
#include "script/flow/flow_instance.h"
#include "script/flow/flow_node_table.h"
#include "script/lua_environment.h"
#include "script/lua_reference_table.h"
#include "script/unit_reference.h"
#include "sound/orvella_world.h"
#include "sound/sound_world.h"
#include "world/level.h"
#include "world/storyteller.h"
#include "world/unit.h"
#include "world/unit_resource.h"
#include "world/world.h"
#include "world/world_owners.h"

#include <cfloat>
#include <cstring>

namespace korvalin {

namespace {

constexpr u32 not_connected = 0xFFFFFFFFu;
// Node data gives animation times in frames of 1/30 s.
constexpr f32 seconds_per_frame = 0.033333335f;
// What the simple-animation player reads as an option left unset.
constexpr f32 unset_time = FLT_MAX;
constexpr u32 awake_frames = 5;

// Reading node data and the variables it names. A variable word of not_connected names none; the
// checker has made sure that every other one lies inside the instance data with room for the
// value the node reads there.

u8* variable_at(const FlowInstance& context, const u8* data, u32 at) {
    u32 offset = flow_word(data, at);
    return offset == not_connected ? nullptr : context.instance_data + offset;
}

template <class T> bool read_variable(const FlowInstance& context, const u8* data, u32 at, T& out) {
    const u8* value = variable_at(context, data, at);
    if (value)
        std::memcpy(&out, value, sizeof out);
    return value != nullptr;
}

template <class T>
void write_variable(const FlowInstance& context, const u8* data, u32 at, const T& value) {
    if (u8* to = variable_at(context, data, at))
        std::memcpy(to, &value, sizeof value);
}

// An id variable holds an IdHash64 whose high word is the IdHash32 of the same name; 0 when the
// variable is not connected.
u32 id_variable(const FlowInstance& context, const u8* data, u32 at) {
    u64 id = 0;
    read_variable(context, data, at, id);
    return u32(id >> 32);
}

u32 state_word(const FlowInstance& context, const u8* data, u32 at) {
    return flow_word(context.instance_data, flow_word(data, at));
}

void set_state_word(const FlowInstance& context, const u8* data, u32 at, u32 value) {
    std::memcpy(context.instance_data + flow_word(data, at), &value, 4);
}

u64 data_id(const u8* data, u32 at) {
    return u64(flow_word(data, at)) | u64(flow_word(data, at + 4)) << 32;
}

Matrix4x4 data_pose(const u8* data, u32 at) {
    Matrix4x4 pose;
    std::memcpy(&pose, data + at, sizeof pose);
    return pose;
}

// The unit whose reference the variable at the data word holds; null when it is not connected or
// no longer resolves.
Unit* unit_of(const FlowInstance& context, const u8* data, u32 at) {
    u32 reference;
    if (!read_variable(context, data, at, reference))
        return nullptr;
    return referenced_unit(reference);
}

// Every unit's and level's owner state names the owners object of the World that made it.
World* world_of(const FlowInstance& context) {
    const FlowWorldAccess* world = flow_world(context);
    return world ? &static_cast<const WorldOwners*>(world)->world() : nullptr;
}

Level* level_of(const FlowInstance& context) {
    return context.owner_state ? owner_level(context.owner_state->level) : nullptr;
}

// Poses in a level's graph, and in the graphs of units placed in a level, are the level's own.
Matrix4x4 owner_pose(const FlowInstance& context, const Matrix4x4& local) {
    Level* level = level_of(context);
    return level ? math::multiply(local, level->pose) : local;
}

// The node of the name, the root when the unit has none of that name.
u32 node_or_root(const Unit& unit, u32 name) {
    i32 node = unit.graph().find_node(IdHash32(name));
    return node < 0 ? 0 : u32(node);
}

const Matrix4x4& node_world(const Unit& unit, u32 name) {
    return unit.graph().worlds[node_or_root(unit, name)];
}

// The world's flow callback object hears of the unit by the method's name.
void tell_callback_object(World* world, const char* method, const Unit* unit) {
    if (!world || !world->services().environment)
        return;
    call_lua_callback_method(
        world->services().environment->state(), world->flow_callback_reference(), method,
        CallbackArgument{CallbackArgument::unit_tag, unit->reference_handle()});
}

// What engine systems call back into this node on pin when something it started has finished:
// a unit graph's callback lives as long as its unit, a level graph's as long as its prototype
// unit.
FlowCallback node_callback(const FlowInstance& context, u32 target, u32 pin) {
    u32 owner = owner_unit_reference(context.unit);
    if (!context.unit) {
        if (Level* level = level_of(context))
            owner = level->prototype;
    }
    return make_flow_callback(context, owner, pin << 16 | (target & 0xFFFF));
}

template <class Block> void store_callback(Block& block, const FlowCallback& callback) {
    static_assert(sizeof(block) >= sizeof(FlowCallback));
    std::memcpy(block, &callback, sizeof callback);
}

void call_stored_callback(void* block) {
    FlowCallback callback;
    std::memcpy(&callback, block, sizeof callback);
    callback.function(&callback);
}

// Units ---------------------------------------------------------------------------------------

// The callback object hears of the unit, then it is destroyed; false when the reference no
// longer resolves or the unit is on its way out already (its despawn event drains the queued
// inputs, a second deferred unspawn of it among them).
bool unspawn(World* world, u32 reference) {
    Unit* unit = referenced_unit(reference);
    if (!unit || unit->owning_world()->is_being_destroyed(unit))
        return false;
    tell_callback_object(world, "unspawn_unit", unit);
    // The callback may have destroyed it.
    if ((unit = referenced_unit(reference)))
        unit->owning_world()->destroy_unit(unit);
    return true;
}

// Data from name_at: {u64 unit resource name; ...}; the state word at state_at keeps the spawned
// unit, and the lists spawned and unspawned follow at lists_at.
void spawn_or_unspawn(FlowInstance& context, const u8* data, u32 target, u32 name_at,
                      const Matrix4x4& local, u32 state_at, u32 lists_at) {
    World* world = world_of(context);
    if (!world)
        return;
    if (target >> 16 == 0) {
        u64 name = data_id(data, name_at);
        Matrix4x4 pose = owner_pose(context, local);
        Unit* unit = world->spawn_unit_simple(&name, &pose);
        if (!unit)
            return;
        u32 reference = unit->reference_handle();
        set_state_word(context, data, state_at, reference);
        context.run_list(data + lists_at);
        // The list may have destroyed the unit already.
        if (Unit* spawned = referenced_unit(reference))
            tell_callback_object(world, "spawn_unit", spawned);
        return;
    }
    if (!unspawn(world, state_word(context, data, state_at)))
        return;
    set_state_word(context, data, state_at, UnitReference::invalid());
    context.run_list(flow_list_at(data + lists_at, 1));
}

// Data: {u64 unit name; Matrix4x4 pose; state unit; lists spawned, unspawned}.
void run_spawn_unit(FlowInstance& context, const u8* data, u32 target) {
    spawn_or_unspawn(context, data, target, 0, data_pose(data, 8), 72, 76);
}

// Data: {u64 unit name; var position; var rotation; state unit; lists spawned, unspawned}.
void run_spawn_unit_at(FlowInstance& context, const u8* data, u32 target) {
    Vector3 position{0, 0, 0};
    Quaternion rotation{0, 0, 0, 1};
    read_variable(context, data, 8, position);
    read_variable(context, data, 12, rotation);
    spawn_or_unspawn(context, data, target, 0, math::rotation_matrix(rotation, position), 16, 20);
}

// Data: {Matrix4x4 pose; var unit; list}. The pose becomes the root's local transform.
void run_teleport(FlowInstance& context, const u8* data, u32) {
    Unit* unit = unit_of(context, data, 64);
    if (!unit)
        return;
    SceneGraph& graph = unit->graph();
    graph.locals[0] = NodeTransform::from_matrix4x4(owner_pose(context, data_pose(data, 0)));
    graph.mark_dirty(0);
    unit->owning_world()->wake_unit(unit, awake_frames);
    context.run_list(data + 68);
}

// Data: {var unit; list}. The unit goes only once the running flow event has finished, so the
// nodes still to run in it may use it.
void run_deferred_unspawn(FlowInstance& context, const u8* data, u32 target) {
    World* world = world_of(context);
    if (!world || !unit_of(context, data, 0))
        return;
    world->queue_flow_event(0.0f, &context, target & 0xFFFF);
    context.run_list(data + 4);
}

// The queued event: a unit destroyed meanwhile (by this node queued twice too) is left alone.
void deferred_unspawn_input(FlowInstance& context, const u8* data, u32) {
    u32 reference;
    if (read_variable(context, data, 0, reference))
        unspawn(world_of(context), reference);
}

// Data: {var unit; u32 event id}.
void run_unit_event(FlowInstance& context, const u8* data, u32) {
    if (Unit* unit = unit_of(context, data, 0))
        unit->trigger_flow_event(flow_word(data, 4));
}

// Data: {var unit; var node name; var position out; var rotation out}.
void run_node_transform(FlowInstance& context, const u8* data, u32) {
    Unit* unit = unit_of(context, data, 0);
    if (!unit)
        return;
    const Matrix4x4& world = node_world(*unit, id_variable(context, data, 4));
    write_variable(context, data, 8, translation_of(world));
    write_variable(context, data, 12, Quaternion::from_matrix(world));
}

// Data: {var unit; var group name; var visible; list}.
void run_visibility(FlowInstance& context, const u8* data, u32) {
    u32 visible;
    if (flow_word(data, 0) == not_connected || !read_variable(context, data, 8, visible))
        return;
    Unit* unit = unit_of(context, data, 0);
    if (!unit)
        return;
    if (u32 group = id_variable(context, data, 4))
        unit->set_visibility(group, visible != 0);
    else
        unit->set_unit_visibility(visible != 0);
    context.run_list(data + 12);
}

// The node of the name in the unit, 0 naming the root; -1 when the unit has none of the name.
i32 named_node(const Unit& unit, u32 name) {
    return name == 0 ? 0 : unit.graph().find_node(IdHash32(name));
}

// Data: {var child; u32 child node; var parent; u32 parent node; lists linked, unlinked}.
void run_link(FlowInstance& context, const u8* data, u32 target) {
    Unit* child = unit_of(context, data, 0);
    if (!child)
        return;
    if (target >> 16 != 0) {
        child->owning_world()->unlink_unit(child);
        context.run_list(flow_list_at(data + 16, 1));
        return;
    }
    Unit* parent = unit_of(context, data, 8);
    if (!parent || parent->owning_world() != child->owning_world())
        return;
    i32 child_node = named_node(*child, flow_word(data, 4));
    i32 parent_node = named_node(*parent, flow_word(data, 12));
    if (child_node < 0 || parent_node < 0)
        return;
    // The world refuses a link that would hang a unit below itself.
    child->owning_world()->link_unit(child, u32(child_node), parent, u32(parent_node));
    if (child->link_parent_unit() == parent)
        context.run_list(data + 16);
}

// Data: {u32 event id; var unit; list}.
void run_state_machine_event(FlowInstance& context, const u8* data, u32) {
    Unit* unit = unit_of(context, data, 4);
    if (!unit)
        return;
    if (unit->animation_state_machine())
        unit->animation_state_machine()->trigger_event(flow_word(data, 0), nullptr);
    context.run_list(data + 8);
}

// Simple animations ---------------------------------------------------------------------------

// What nodes 8 and 30 share: {var from; var to; var speed; u32 loop; var unit; var group name}.
struct SimplePlay {
    SimpleAnimationPlayer* player;
    Unit* unit;
    const AnimationResource* clip;
    const i32* group;
    f32 from; // seconds
    f32 to;   // seconds, or unset
    f32 speed;
    u8 loop;

    bool playing() const { return player->is_playing(&unit->graph(), group); }
    f32 time() const { return player->time(&unit->graph(), group); }
    void stop() const { player->stop(&unit->graph(), group); }
    void play(f32 play_from, f32 play_to, f32 start, f32 play_speed, u8 play_loop,
              const FlowCallback* callback) const {
        SimpleAnimationOptions options{play_from, play_to, start, play_speed,
                                       play_loop, nullptr, {}};
        if (callback) {
            options.callback = call_stored_callback;
            store_callback(options.block, *callback);
        }
        player->play(
            &unit->graph(), clip, group, &options,
            reinterpret_cast<const AnimationPlaybackParameters*>(unit->animation_merge_options()));
        unit->owning_world()->wake_unit(unit, awake_frames);
    }
};

// False (nothing to do) without the unit, the player or the unit's group of that name.
bool simple_play(const FlowInstance& context, const u8* data, SimplePlay& out) {
    out.unit = unit_of(context, data, 16);
    out.player = out.unit ? out.unit->owning_world()->services().simple_animation_player : nullptr;
    if (!out.player)
        return false;
    const MeshGeometry& resource = out.unit->source_resource();
    const NodeGroup* group =
        find_node_group(resource.simple_animation_groups, id_variable(context, data, 20));
    if (!group)
        return false;
    // The player keys an instance by the group's node table and reads the unit's clip blob.
    out.group = reinterpret_cast<const i32*>(group->indices.data());
    out.clip = reinterpret_cast<const AnimationResource*>(resource.simple_animation_data.data());
    out.from = 0.0f;
    out.to = unset_time;
    out.speed = 1.0f;
    if (read_variable(context, data, 0, out.from))
        out.from *= seconds_per_frame;
    if (read_variable(context, data, 4, out.to))
        out.to *= seconds_per_frame;
    read_variable(context, data, 8, out.speed);
    out.loop = flow_word(data, 12) != 0;
    return true;
}

// Data: {play data; lists played, stopped}.
void run_simple_animation(FlowInstance& context, const u8* data, u32 target) {
    SimplePlay play;
    if (!simple_play(context, data, play))
        return;
    if (target >> 16 == 0) {
        play.play(play.from, play.to, unset_time, play.speed, play.loop, nullptr);
        context.run_list(data + 24);
    } else {
        play.stop();
        context.run_list(flow_list_at(data + 24, 1));
    }
}

// Data: {play data; state time; lists finished forward, finished backward}. The state keeps where
// a pause left the clip, or the end the last play runs to, so a play in either direction picks up
// from there.
void run_animation_control(FlowInstance& context, const u8* data, u32 target) {
    SimplePlay play;
    if (!simple_play(context, data, play))
        return;
    f32* stored = reinterpret_cast<f32*>(context.instance_data + flow_word(data, 24));
    bool playing = play.playing();
    f32 speed = playing ? play.player->speed(&play.unit->graph(), play.group) : 0.0f;
    switch (target >> 16) {
    case 0: {
        if (playing && speed > 0.0f)
            return;
        if (playing)
            *stored = play.time();
        FlowCallback callback = node_callback(context, target, 0);
        play.play(play.from, play.to, *stored, play.speed, play.loop, &callback);
        *stored = play.to;
        break;
    }
    case 2: {
        if (playing && speed < 0.0f)
            return;
        if (playing)
            *stored = play.time();
        FlowCallback callback = node_callback(context, target, 1);
        play.play(play.to, play.from, *stored, -play.speed, play.loop, &callback);
        *stored = play.from;
        break;
    }
    case 1:
        if (playing) {
            *stored = play.time();
            play.stop();
        }
        break;
    case 3:
        if (playing)
            play.stop();
        play.play(0.0f, 0.0001f, unset_time, 1.0f, 0, nullptr);
        *stored = 0.0f;
        break;
    case 4: {
        f32 end = play.to > 0.0f ? play.to : unset_time;
        if (playing)
            play.stop();
        play.play(end - 0.0001f, end, unset_time, 1.0f, 0, nullptr);
        *stored = end;
        break;
    }
    }
}

// Particles and level effects -----------------------------------------------------------------

// Data: {u64 effect name; var node name; u32 link flag; u32 link mode; var position; var
// rotation; var unit; state effect id}. Pin 0 starts the effect at the local pose, under the
// unit's node when a unit is connected (and follows that node when the link flag is set); pins 1
// and 2 stop its spawning and destroy it.
void run_particle_effect(FlowInstance& context, const u8* data, u32 target) {
    World* world = world_of(context);
    ParticleWorld* particles = world ? world->services().particle_world : nullptr;
    if (!particles)
        return;
    u32 pin = target >> 16;
    if (pin != 0) {
        // Effect ids start at 1: a state of 0 names none (nothing started yet).
        u32 id = state_word(context, data, 32);
        if (id != 0 && pin == 1)
            particles->stop_spawning(id);
        else if (id != 0 && pin == 2)
            particles->destroy(id);
        return;
    }
    Unit* unit = nullptr;
    u32 node = 0;
    Matrix4x4 base = Matrix4x4::identity();
    if (flow_word(data, 28) != not_connected) {
        if (!(unit = unit_of(context, data, 28)))
            return;
        node = node_or_root(*unit, id_variable(context, data, 8));
        base = unit->graph().worlds[node];
    }
    Vector3 position{0, 0, 0};
    Quaternion rotation{0, 0, 0, 1};
    read_variable(context, data, 20, position);
    read_variable(context, data, 24, rotation);
    Matrix4x4 local = math::rotation_matrix(rotation, position);
    u32 id = particles->create(data_id(data, 0), math::multiply(local, base));
    if (unit && flow_word(data, 12) != 0)
        particles->link(id, {unit_owner(*unit), node}, local, flow_word(data, 16));
    set_state_word(context, data, 32, id);
}

// Data: {u32 index of an effect placed in the level, -1 for none}. Pins 0, 1 and 2 start, stop
// the spawning of and destroy it.
void run_level_effect(FlowInstance& context, const u8* data, u32 target) {
    static constexpr u32 actions[3] = {0, 2, 1};
    Level* level = level_of(context);
    u32 index = flow_word(data, 0);
    u32 pin = target >> 16;
    if (level && index != not_connected && pin < 3)
        level->control_particle_effect(index, actions[pin]);
}

// Data: {u32 sound-scape source of the level, -1 for none}. Pins 0 and 1 give the source states
// 0 and 1, any other pin state 2.
void run_level_sound_scape(FlowInstance& context, const u8* data, u32 target) {
    Level* level = level_of(context);
    u32 source = flow_word(data, 0);
    u32 pin = target >> 16;
    if (level && source != not_connected)
        level->flow_sound_scape_event(source, pin < 2 ? pin : 2);
}

// Sound ---------------------------------------------------------------------------------------

// Data: {u64 "wav" name; u32 loop; f32 range; f32 volume; var unit; u32 node id; u32 link flag;
// var position; state sound id}.
void run_play_sound(FlowInstance& context, const u8* data, u32 target) {
    World* world = world_of(context);
    SoundWorld* sounds = world ? world->services().sound_world : nullptr;
    if (!sounds)
        return;
    if (target >> 16 != 0) {
        u32 id = state_word(context, data, 36);
        if (id != not_connected) {
            sounds->stop(id);
            set_state_word(context, data, 36, not_connected);
        }
        return;
    }
    Unit* unit = nullptr;
    Vector3 position{0, 0, 0};
    bool positional = true;
    if (flow_word(data, 20) != not_connected) {
        if (!(unit = unit_of(context, data, 20)))
            return;
        const Matrix4x4& node = node_world(*unit, flow_word(data, 24));
        position = translation_of(node);
    } else {
        positional = read_variable(context, data, 32, position);
    }
    u64 name = data_id(data, 0);
    const void* record = world->services().resources->get(IdHash64("wav").id, name);
    if (!resource_present(record))
        return;
    SoundPlayRequest request;
    request.loop = flow_word(data, 8) != 0;
    request.positional = positional;
    u32 id = sounds->play(*static_cast<const SoundRecord*>(record), request, name);
    f32 range;
    f32 volume;
    std::memcpy(&range, data + 12, 4);
    std::memcpy(&volume, data + 16, 4);
    sounds->set_range(id, range);
    sounds->set_volume(id, volume);
    if (positional)
        sounds->set_position(id, math::rotation_matrix({0, 0, 0, 1}, position));
    if (unit && flow_word(data, 28) != 0)
        sounds->link_sound(id, unit_owner(*unit),
                           unit->graph().pose_ref(i32(node_or_root(*unit, flow_word(data, 24)))));
    set_state_word(context, data, 36, id);
}

void call_finished_callback(void* block, u32) {
    call_stored_callback(block);
}

// Data: {var event name; var unit; var node name; var position; state playing id; lists started,
// stopped, finished}.
void run_sound_event(FlowInstance& context, const u8* data, u32 target) {
    World* world = world_of(context);
    OrvellaWorld* sounds = world ? world->services().orvella_world : nullptr;
    if (!sounds)
        return;
    if (target >> 16 != 0) {
        sounds->stop(state_word(context, data, 16));
        set_state_word(context, data, 16, not_connected);
        context.run_list(flow_list_at(data + 20, 1));
        return;
    }
    u32 source;
    Vector3 position;
    if (flow_word(data, 4) != not_connected) {
        Unit* unit = unit_of(context, data, 4);
        if (!unit)
            return;
        source = sounds->make_unit_source(unit->reference_handle(),
                                          node_or_root(*unit, id_variable(context, data, 8)));
    } else if (read_variable(context, data, 12, position)) {
        source = sounds->make_source_at(math::rotation_matrix({0, 0, 0, 1}, position));
    } else {
        source = sounds->global_source();
    }
    u32 id = sounds->trigger_event(id_variable(context, data, 0), source, nullptr, -1);
    set_state_word(context, data, 16, id);
    context.run_list(data + 20);
    if (id != not_connected && flow_word(flow_list_at(data + 20, 2), 0) != 0) {
        FinishedCallback finished;
        finished.function = call_finished_callback;
        store_callback(finished.context, node_callback(context, target, 2));
        sounds->set_finished_callback(id, finished);
    }
}

// Data: {var playing id; u32 parameter id; var value} with a float value (39) or an id whose high
// word is the parameter's raw bits (41).
void run_sound_parameter(FlowInstance& context, const u8* data, u32) {
    World* world = world_of(context);
    u32 id;
    f32 value;
    if (world && world->services().orvella_world && read_variable(context, data, 0, id) &&
        read_variable(context, data, 8, value))
        world->services().orvella_world->set_parameter(id, flow_word(data, 4), value);
}

void run_sound_parameter_bits(FlowInstance& context, const u8* data, u32) {
    World* world = world_of(context);
    u32 id;
    if (world && world->services().orvella_world && read_variable(context, data, 0, id) &&
        flow_word(data, 8) != not_connected)
        world->services().orvella_world->set_parameter_bits(id, flow_word(data, 4),
                                                            id_variable(context, data, 8));
}

// Physics -------------------------------------------------------------------------------------

// An actor pointer read from instance data: the graph's defaults fill it before any event does,
// so it is used only when it names a live actor of the world's physics.
Actor* live_actor(const World* world, const void* pointer) {
    if (!pointer || !world || !world->services().physics_world ||
        !world->services().physics_world->actor_pool().is_live(pointer))
        return nullptr;
    return static_cast<Actor*>(const_cast<void*>(pointer));
}

bool pushable(const Actor& actor) {
    return actor.is_dynamic() && !actor.is_kinematic();
}

void push_actor(Actor& actor, const Vector3& velocity, f32 mass, const Vector3& position) {
    if (!pushable(actor))
        return;
    const Matrix4x4* node = actor.poses ? actor.poses->world(actor.node) : nullptr;
    if ((position.x != 0.0f || position.y != 0.0f || position.z != 0.0f) && node) {
        Vector3 at = math::transform_point(*node, position);
        actor.push_at(velocity, mass, at);
    } else {
        actor.push(velocity, mass);
    }
}

// Data: {var unit; var actor; var velocity; var mass; var position; list}.
void run_push(FlowInstance& context, const u8* data, u32) {
    World* world = world_of(context);
    Vector3 velocity{0, 0, 10};
    f32 mass = 1.0f;
    Vector3 position{0, 0, 0};
    read_variable(context, data, 8, velocity);
    read_variable(context, data, 12, mass);
    read_variable(context, data, 16, position);
    void* pointer;
    if (read_variable(context, data, 4, pointer)) {
        if (Actor* actor = live_actor(world, pointer))
            push_actor(*actor, velocity, mass, position);
    } else if (Unit* unit = unit_of(context, data, 0)) {
        for (u32 i = 0; i < unit->actor_list().size(); ++i) {
            if (unit->actor_list()[i])
                push_actor(*unit->actor_list()[i], velocity, mass, position);
        }
    }
    context.run_list(data + 20);
}

// Data: {state event slot, the actor at slot + 8; lists}.
void run_collision_switch(FlowInstance& context, const u8* data, u32 target) {
    void* pointer;
    std::memcpy(&pointer, context.instance_data + flow_word(data, 0) + 8, sizeof pointer);
    Actor* actor = live_actor(world_of(context), pointer);
    if (!actor)
        return;
    actor->set_collision_enabled(target >> 16 == 0);
    if (physx::RigidDynamic* body = actor->physx_actor->as_rigid_dynamic())
        body->wake_up();
}

// Stories -------------------------------------------------------------------------------------

// Whether the string variable at text, with room bytes, holds name.
bool text_is(const u8* text, u32 room, const char* name) {
    u32 length = u32(std::strlen(name));
    return room > length && std::memcmp(text, name, length + 1) == 0;
}

// Data: {u32 story index of the owner's level, -1 for none; var start time; var speed; var loop
// mode (string); var loop start; var loop end; state story id; u32 event count n; u32 offset of
// n event track ids in the instance data; lists started, stopped, then one per event}.
void run_level_story(FlowInstance& context, const u8* data, u32 target) {
    World* world = world_of(context);
    Level* level = level_of(context);
    Storyteller* stories = world ? world->services().storyteller : nullptr;
    if (!level || !stories || flow_word(data, 0) == not_connected)
        return;
    if (target >> 16 != 0) {
        stories->stop(state_word(context, data, 24));
        set_state_word(context, data, 24, not_connected);
        context.run_list(flow_list_at(data + 36, 1));
        return;
    }
    i32 played = level->play_story(flow_word(data, 0));
    set_state_word(context, data, 24, u32(played));
    if (played < 0)
        return;
    u32 id = u32(played);
    f32 value;
    if (read_variable(context, data, 4, value))
        stories->set_time(id, value);
    if (read_variable(context, data, 8, value))
        stories->set_speed(id, value);
    if (const u8* mode = variable_at(context, data, 12)) {
        static constexpr const char* modes[] = {"none", "loop", "ping_pong"};
        u32 room = flow_string_room(context, flow_word(data, 12));
        for (u32 m = 0; m < 3; ++m) {
            if (text_is(mode, room, modes[m]))
                stories->set_loop_mode(id, m);
        }
    }
    f32 start = 0.0f;
    f32 end;
    bool has_start = read_variable(context, data, 16, start);
    bool has_end = read_variable(context, data, 20, end);
    if (has_start || has_end)
        stories->set_loop_range(id, start, has_end ? end : stories->length(id));
    context.run_list(data + 36);
    u32 events = flow_word(data, 28);
    const u8* tracks = context.instance_data + flow_word(data, 32);
    for (u32 i = 0; i < events; ++i) {
        StoryEventCallback callback;
        callback.function = call_stored_callback;
        store_callback(callback.data, node_callback(context, target, i + 2));
        stories->set_event_callback(id, flow_word(tracks, 4 * i), callback);
    }
}

// Level nodes and the unit node ---------------------------------------------------------------

// Data: {method name offset; var unit; list}. The world's flow callback object hears of the unit.
void run_unit_callback(FlowInstance& context, const u8* data, u32) {
    if (!flow_script_switches().script_nodes_enabled)
        return;
    Unit* unit = unit_of(context, data, 4);
    if (!unit)
        return;
    tell_callback_object(world_of(context),
                         reinterpret_cast<const char*>(context.flow_data + flow_word(data, 0)),
                         unit);
    context.run_list(data + 8);
}

// The context of a unit's own graph; false for a unit whose resource has no flow.
bool unit_flow_context(Unit& unit, FlowInstance& context) {
    if (!unit.has_flow())
        return false;
    unit.make_flow_context(context);
    return true;
}

// Data: {var unit; binding block}. Every run binds the level's values into the unit's graph;
// pin 0xFFFF takes the unit's back, a pin below the number of events sent fires that event on
// the unit.
void run_unit_node(FlowInstance& context, const u8* data, u32 target) {
    Unit* unit = unit_of(context, data, 0);
    FlowInstance inner;
    if (!unit || !unit_flow_context(*unit, inner))
        return;
    FlowBindingBlock block{data + 4};
    copy_bindings_in(context, inner, block.inputs(context.flow_data), block.input_count());
    u32 pin = target >> 16;
    if (pin == 0xFFFF)
        copy_bindings_out(context, inner, block.outputs(context.flow_data), block.output_count());
    else if (pin < block.send_count())
        unit->trigger_flow_event(block.send_id(context.flow_data, pin));
}

// A signal from the unit's graph (its sub-flow output node): the listener of that pin takes the
// unit's values and runs its list, which it does even once the unit is gone.
void unit_node_input(FlowInstance& context, const u8* data, u32 target) {
    FlowBindingBlock block{data + 4};
    u32 i = block.matching_listener(context.flow_data, target >> 16);
    if (i == block.listen_count())
        return;
    FlowInstance inner;
    Unit* unit = unit_of(context, data, 0);
    if (unit && unit_flow_context(*unit, inner))
        copy_bindings_out(context, inner, block.outputs(context.flow_data), block.output_count());
    context.run_list(flow_list_at(block.lists(), i));
}

// Data: {event id}. Levels may come and go while their graphs run, so the list is read afresh.
void run_all_levels_event(FlowInstance& context, const u8* data, u32) {
    World* world = world_of(context);
    if (!world)
        return;
    u32 event = flow_word(data, 0);
    for (Level* level : world->level_list())
        level->trigger_flow_event(event);
}

} // namespace

void install_world_flow_nodes() {
    struct Entry {
        u32 type;
        FlowRunFunction run;
        FlowRunFunction input;
    };
    static constexpr Entry entries[] = {
        {flow_node_spawn_unit, run_spawn_unit, nullptr},
        {flow_node_teleport, run_teleport, nullptr},
        {flow_node_unit_callback, run_unit_callback, nullptr},
        {flow_node_simple_animation, run_simple_animation, nullptr},
        {flow_node_particle_effect, run_particle_effect, nullptr},
        {flow_node_state_machine_event, run_state_machine_event, nullptr},
        {flow_node_unit, run_unit_node, unit_node_input},
        {flow_node_deferred_unspawn, run_deferred_unspawn, deferred_unspawn_input},
        {flow_node_play_sound, run_play_sound, nullptr},
        {flow_node_send_unit_event, run_unit_event, nullptr},
        {flow_node_node_transform, run_node_transform, nullptr},
        {flow_node_visibility, run_visibility, nullptr},
        {flow_node_spawn_unit_at, run_spawn_unit_at, nullptr},
        {flow_node_animation_control, run_animation_control, nullptr},
        {flow_node_level_effect, run_level_effect, nullptr},
        {flow_node_level_sound_scape, run_level_sound_scape, nullptr},
        {flow_node_sound_event, run_sound_event, nullptr},
        {flow_node_collision_switch, run_collision_switch, nullptr},
        {flow_node_all_levels_event, run_all_levels_event, nullptr},
        {flow_node_sound_parameter, run_sound_parameter, nullptr},
        {flow_node_sound_parameter_bits, run_sound_parameter_bits, nullptr},
        {flow_node_link, run_link, nullptr},
        {flow_node_push, run_push, nullptr},
        {flow_node_level_story, run_level_story, nullptr},
    };
    for (const Entry& entry : entries) {
        flow_node_table[entry.type].run = entry.run;
        flow_node_table[entry.type].input = entry.input;
    }
}

} // namespace korvalin
