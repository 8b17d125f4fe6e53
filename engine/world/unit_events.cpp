// What makes a unit react over time: the events its flow receives, its animation state machine,
// and the scene-graph step that makes its nodes follow its physics bodies and vehicle.
#include "animation/animation_blender.h"
#include "animation/state_machine_resource.h"
#include "foundation/math/math_values.h"
#include "foundation/text/id_hash.h"
#include "physics/actor.h"
#include "physics/vehicle.h"
#include "resource/resource_manager.h"
#include "script/flow/flow_instance.h"
#include "script/flow/flow_node_table.h"
#include "world/unit.h"
#include "world/unit_resource.h"
#include "world/world.h"
#include "world/world_owners.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

namespace {

constexpr u32 spawned_event = 0xC72F6848;
const u32 despawning_event = IdHash32("unit_despawning").id;
// The kinds of the physics world's event records a unit's flow receives.
constexpr u32 physics_event_kinds[] = {0x76D70F80, 0x7DC7CFBA, 0x96723FA7, 0x9E1F9EFD};

// The comparison is exact, with no tolerance: 0.0 and -0.0 count as equal, and a NaN in either
// matrix makes the two differ.
bool differs(const Matrix4x4& a, const Matrix4x4& b) {
    for (u32 i = 0; i < 16; ++i) {
        if ((&a.m[0][0])[i] != (&b.m[0][0])[i])
            return true;
    }
    return false;
}

// Row 3 holds the translation, so two poses that differ only in their axes count as the same here.
bool same_position(const Matrix4x4& a, const Matrix4x4& b) {
    return a.m[3][0] == b.m[3][0] && a.m[3][1] == b.m[3][1] && a.m[3][2] == b.m[3][2];
}

// Works on its own copy, which lets follow compare the axes of two poses whose positions differ.
Matrix4x4 without_translation(Matrix4x4 m) {
    m.m[3][0] = m.m[3][1] = m.m[3][2] = 0.0f;
    m.m[3][3] = 1.0f;
    return m;
}

// Node writes of one physics sync. A write to a node above the lowest pending one first brings
// the pending subtrees up to date, so that the later node derives its local from current worlds.
class PhysicsWrites {
public:
    PhysicsWrites(SceneGraph& graph, u8* changed) : graph_(graph), changed_(changed) {}

    // Writes that go down in node index gather into one batch, and one that goes up closes it.
    // Nodes 5 and then 3 stay pending together with 3 as the lowest; node 7 then flushes both and
    // starts a batch of its own.
    void write(i32 node, const Matrix4x4& m) {
        if (lowest_ >= 0 && node > lowest_) {
            flush();
            lowest_ = node;
        } else {
            lowest_ = lowest_ < 0 ? node : std::min(lowest_, node);
        }
        mark_node(pending_, u32(node));
        graph_.set_world(node, m);
    }
    // A node that follows pose by mode: 1 the whole pose (only when it differs, unless always),
    // 2 the position, 3 the rotation.
    void follow(i32 node, u32 mode, const Matrix4x4& pose, bool always) {
        // A negative node or one outside the graph is passed over, so callers may hand in
        // attachments and wheel nodes unchecked.
        if (node < 0 || u32(node) >= graph_.node_count)
            return;
        Matrix4x4 own = graph_.worlds[node];
        switch (mode) {
        case 1:
            if (always || differs(own, pose))
                write(node, pose);
            break;
        case 2:
            if (!same_position(own, pose)) {
                // The node keeps its own axes and takes only the translation row of the pose.
                math::set_row(own, 3, math::row(pose, 3));
                write(node, own);
            }
            break;
        case 3:
            if (differs(without_translation(own), without_translation(pose))) {
                // The reverse of mode 2: the axes come from the pose and the translation row from
                // the node.
                Matrix4x4 turned = pose;
                math::set_row(turned, 3, math::row(own, 3));
                write(node, turned);
            }
            break;
        default:
            break;
        }
    }
    // Has to be called after the last write, since no destructor does it and a batch still pending
    // would be lost.
    void flush() {
        if (lowest_ < 0)
            return;
        graph_.apply_world_writes(lowest_, pending_, changed_);
        // The marks and the lowest node are reset together; marks left behind would be applied
        // again with the next batch.
        std::memset(pending_, 0, sizeof pending_);
        lowest_ = -1;
    }

private:
    SceneGraph& graph_;
    u8* changed_;
    alignas(16) u8 pending_[changed_mask_bytes] = {};
    i32 lowest_ = -1;
};

} // namespace

// The context points at the unit's flow data, instance data and state, so one can be built on the
// stack for each event while what the flow remembers stays with the unit.
void Unit::make_flow_context(FlowInstance& out) {
    out = {resource->flow_data.data(), flow_instance_data, &flow_state, unit_owner(*this),
           flow_owner_unit};
}

void Unit::trigger_flow_event(u32 event) {
    if (!flow_instance_data)
        return;
    FlowInstance context;
    make_flow_context(context);
    context.trigger_event(event);
    // Runs within this call, so a caller that still needs the unit afterwards must allow for what
    // the flow did to it, as UnitPool::spawn does by holding a reference.
    world->run_queued_flow_events();
}

// The nodes that take the event's unit get it before any listener runs.
void Unit::trigger_unit_event(u32 event) {
    if (!flow_instance_data)
        return;
    FlowInstance context;
    make_flow_context(context);
    context.trigger_event_with_unit(event, flow_unit_argument, &reference);
    trigger_flow_event(event);
}

void Unit::trigger_unit_spawned() {
    trigger_unit_event(spawned_event);
}

void Unit::trigger_unit_despawning() {
    trigger_unit_event(despawning_event);
}

// Hands the record's payload to a node through its input 0. A node the graph does not have, and
// nodes of the two unit kinds, do not get it.
void give_flow_record(FlowInstance& context, u32 node, const u8* payload) {
    const u8* at = context.node_at(node);
    if (at && flow_word(at, 0) != flow_node_unit_event && flow_word(at, 0) != flow_node_unit)
        context.trigger_input_with_unit(node, 0, const_cast<u8*>(payload));
}

// The record keeps its kind at byte 4 and its payload from byte 8. The target packs the node in
// its high half and the input in its low half, and trigger_input takes them the other way round:
// 0x00030001 is node 3, input 1, and is passed on as 0x00010003.
void Unit::trigger_physics_event(u32 target, const u8* record) {
    if (!flow_instance_data)
        return;
    u32 kind;
    std::memcpy(&kind, record + sizeof(u32), sizeof kind);
    if (std::find(std::begin(physics_event_kinds), std::end(physics_event_kinds), kind) !=
        std::end(physics_event_kinds)) {
        FlowInstance context;
        make_flow_context(context);
        u32 node = target >> 16;
        u32 input = target & 0xFFFF;
        give_flow_record(context, node, record + 2 * sizeof(u32));
        context.trigger_input(node | input << 16);
    }
    // Also reached for a kind the flow does not receive, so events queued earlier still run.
    world->run_queued_flow_events();
}

// Only looks a variable up, so the context carries no state and no owner. Without a flow the
// result is null and type is 0.
void* Unit::find_flow_variable(u32 variable, u32& type) const {
    type = 0;
    if (!flow_instance_data)
        return nullptr;
    FlowInstance context{resource->flow_data.data(), flow_instance_data, nullptr, 0,
                         flow_owner_unit};
    FlowVariable found = context.find_variable(variable);
    type = found.type;
    return found.value;
}

// Overwrites the start of the instance data, where the header lies. The header keeps the level's
// pointers, not copies of what they point to.
void Unit::set_flow_parent(const u8* level_flow_data, u8* level_instance_data, u32 level_node) {
    if (!flow_instance_data)
        return;
    FlowInstanceHeader header{level_flow_data, level_instance_data, level_node, 0};
    std::memcpy(flow_instance_data, &header, sizeof header);
}

// Stores into state_machine without looking at the old value, so callers see to it that it is null
// first. A missing resource leaves the unit without a machine.
void Unit::create_state_machine(u64 name) {
    if (!resources || !blender)
        return;
    auto* machine = resources->get<StateMachineResource>(name);
    if (resource_present(machine))
        state_machine = world->create_animation_state_machine(machine, this);
}

void Unit::enable_state_machine() {
    if (state_machine || resource->state_machine.empty())
        return;
    create_state_machine(IdHash64(resource->state_machine.c_str()).id);
}

// The old machine goes before the new name is looked up, so a name without a resource ends with no
// machine and a reset blender. A unit without a blender keeps everything as it was.
void Unit::set_state_machine(u64 name) {
    if (!blender)
        return;
    if (state_machine) {
        world->destroy_animation_state_machine(state_machine);
        state_machine = nullptr;
        blender->reset();
    }
    create_state_machine(name);
}

void Unit::disable_state_machine() {
    if (!state_machine)
        return;
    world->destroy_animation_state_machine(state_machine);
    state_machine = nullptr;
    if (blender)
        blender->reset();
}

// The options are kept in the unit even when there is no blender to take them. The pointer must
// lead to three floats.
void Unit::set_merge_options(const f32 options[3]) {
    std::memcpy(merge_options, options, sizeof merge_options);
    if (blender)
        blender->playback_parameters = {options[0], options[1], options[2]};
}

void Unit::update_from_physics(u8* changed) {
    PhysicsWrites writes(scene_graph, changed);
    for (Actor* actor : actors) {
        // Only dynamic bodies that are not kinematic drive their nodes; the node range is checked
        // here because write does not do it.
        if (!actor || !actor->is_dynamic() || actor->is_kinematic() || actor->node < 0 ||
            u32(actor->node) >= scene_graph.node_count)
            continue;
        Matrix4x4 pose = actor->pose();
        // A body whose pose equals its node's world writes nothing, so it adds no changed marks.
        if (differs(pose, scene_graph.worlds[actor->node]))
            writes.write(actor->node, pose);
    }
    if (vehicle) {
        Matrix4x4 chassis = vehicle->chassis_pose();
        // Nodes attached to the chassis in mode 1 are written even when their pose is the same,
        // unlike those of the wheels below.
        for (const AttachedNode& attached : vehicle->chassis_attached)
            writes.follow(attached.node, attached.mode, chassis, true);
        if (vehicle->chassis_node >= 0 && u32(vehicle->chassis_node) < scene_graph.node_count)
            writes.write(vehicle->chassis_node, chassis);
        for (u32 wheel = 0; wheel < vehicle->wheel_count(); ++wheel) {
            Matrix4x4 pose;
            if (!vehicle->wheel_pose(wheel, pose))
                continue;
            for (const AttachedNode& attached : vehicle->wheels[wheel].attached)
                writes.follow(attached.node, attached.mode, pose, false);
            writes.follow(vehicle->wheel_node(wheel), 1, pose, false);
        }
    }
    writes.flush();
}

} // namespace korvalin
