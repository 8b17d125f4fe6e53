#include "world/world_flow_nodes.h"

#include "physics/actor.h"
#include "physics/actor_reference.h"
#include "script/flow/flow_instance.h"
#include "script/flow/flow_node_table.h"
#include "script/lua_environment.h"
#include "script/lua_reference_table.h"
#include "script/unit_reference.h"
#include "world/level.h"
#include "world/unit.h"
#include "world/unit_resource.h"
#include "world/world.h"

#include <cstring>

namespace korvalin {

namespace {

constexpr u32 not_connected = 0xFFFFFFFFu;

// The unit whose reference the variable at the data word holds; null when it is not connected or
// no longer resolves.
Unit* unit_of(const FlowInstance& context, const u8* data, u32 at) {
    u32 offset = flow_word(data, at);
    if (offset == not_connected)
        return nullptr;
    return UnitReference::unit(flow_word(context.instance_data, offset));
}

World* world_of(const FlowInstance& context) {
    return context.owner_state ? context.owner_state->world : nullptr;
}

// The context of a unit's own graph; false for a unit whose resource has no flow.
bool unit_flow_context(Unit& unit, FlowInstance& context) {
    if (!unit.flow_instance_data)
        return false;
    context = {unit.resource->flow_data.data(), unit.flow_instance_data, &unit.flow_state, &unit,
               flow_owner_unit};
    return true;
}

// Data: {method name offset; var unit; list}. The world's flow callback object hears of the unit.
void run_unit_callback(FlowInstance& context, const u8* data, u32) {
    if (!flow_script_switches().script_nodes_enabled)
        return;
    Unit* unit = unit_of(context, data, 4);
    if (!unit)
        return;
    World* world = world_of(context);
    if (world && world->environment) {
        CallbackArgument argument{CallbackArgument::unit_tag, unit};
        call_lua_callback_method(
            world->environment->state(), world->flow_callback_object,
            reinterpret_cast<const char*>(context.flow_data + flow_word(data, 0)), argument);
    }
    context.run_list(data + 8);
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
    if (pin == 0xFFFF) {
        copy_bindings_out(context, inner, block.outputs(context.flow_data), block.output_count());
    } else if (pin < block.send_count()) {
        inner.trigger_event(block.send_id(context.flow_data, pin));
        if (unit->world)
            unit->world->run_queued_flow_events();
    }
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
    for (u32 i = 0; i < world->levels.size(); ++i)
        world->levels[i]->trigger_flow_event(event);
}

LuaEnvironment* world_environment(World* world) {
    return world->environment;
}

FlowPhysicsObject resolve_actor(const void* bytes) {
    ActorReference reference;
    std::memcpy(&reference, bytes, sizeof reference);
    Actor* actor = resolve_actor_reference(reference);
    u32 unit =
        actor && actor->unit ? unit_script_reference(*actor->unit) : UnitReference::invalid();
    return {actor, unit};
}

} // namespace

void install_world_flow_nodes() {
    flow_node_table[flow_node_unit_callback].run = run_unit_callback;
    flow_node_table[flow_node_unit].run = run_unit_node;
    flow_node_table[flow_node_unit].input = unit_node_input;
    flow_node_table[flow_node_all_levels_event].run = run_all_levels_event;
    set_flow_environment_reader(world_environment);
    // Movers are not pooled yet, so mover events find no mover.
    set_flow_physics_resolvers(resolve_actor, nullptr);
}

} // namespace korvalin
