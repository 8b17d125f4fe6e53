/*
 * Shows a run of consecutive agents as spawned units, posed from a small set of hidden, animated
 * template units. Slots, units and ranks are separate indices: slot_unit maps a slot to its unit,
 * and order lists the slots by closeness to the camera. visualize sorts the slots, trades units so
 * that the nearest agents get the resources added first, then retires or poses each slot.
 * set_templates, add_unit and set_camera supply what it reads, and a dirty flag lasts until
 * show_slot has rewritten the unit's mesh variations.
 */
#include "ai/game/flock_visualizer.h"

#include "ai/flock.h"
#include "animation/animation_blender.h"
#include "animation/animation_state_machine.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/id_hash.h"
#include "renderer/twins/mesh_object.h"
#include "world/unit.h"
#include "world/world.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvalin {

namespace {

// Awake for good: the world then updates the unit's scene graph every frame.
constexpr u32 forever = 0x7FFFFFFFu;

Vector3 cross(const Vector3& a, const Vector3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The agent's pose: forward along its facing made level with its up, z up.
NodeTransform agent_pose(const FlockAgent& agent, f32 scale) {
    const Vector3& f = agent.facing;
    const Vector3& up = agent.up;
    const f32 along = up.x * f.x + up.y * f.y + up.z * f.z;
    // Taking out the part of the facing along up leaves y at right angles to it, provided up has
    // unit length. Facing (0, 1, 0) with up (0, 0, 1) gives x = (1, 0, 0).
    Vector3 y{f.x - up.x * along, f.y - up.y * along, f.z - up.z * along};
    const f64 length = std::sqrt(f64(y.x) * y.x + f64(y.y) * y.y + f64(y.z) * y.z);
    const f32 inverse = length >= 1e-4 ? f32(1.0 / length) : 0.0f;
    y = {y.x * inverse, y.y * inverse, y.z * inverse};
    const Vector3 x = cross(y, up);
    NodeTransform pose;
    const Vector3 rows[3] = {x, y, up};
    for (int r = 0; r < 3; ++r) {
        pose.rotation[r][0] = rows[r].x;
        pose.rotation[r][1] = rows[r].y;
        pose.rotation[r][2] = rows[r].z;
    }
    pose.position = agent.position;
    pose.scale = {scale, scale, scale};
    return pose;
}

// The speed class after the current one, with hysteresis so a slot does not flicker between
// templates around a threshold.
u32 speed_class(u32 current, f32 c) {
    if (current == 0)
        return c > 0.75f ? 2 : (c > 0.15f ? 1 : 0);
    // Class 2 is entered from here above 0.4 but left only below 0.3, so a c of 0.35 stays in
    // whichever of the two classes it came from.
    if (current == 1)
        return c < 0.05f ? 0 : (c > 0.4f ? 2 : 1);
    return c < 0.1f ? 0 : (c < 0.3f ? 1 : 2);
}

} // namespace

FlockVisualizer::FlockVisualizer(Allocator& backing, Flock* shown, World* in, i32 first)
    : allocator("flock_visualier", backing), flock(shown), world(in), units(allocator),
      templates(allocator), slot_template(allocator), order(allocator), unit_resource(allocator),
      unit_material(allocator), materials(allocator), slot_unit(allocator), dirty(allocator),
      first_agent(first) {}

// The sort key, smaller for nearer. An agent 5 units straight ahead gets 25 and one 5 units behind
// gets 2 * 25 + 100 = 150, so it ranks after agents up to about 12 units ahead.
f32 FlockVisualizer::camera_key(const Vector3& p) const {
    const Vector3 d{p.x - camera_position.x, p.y - camera_position.y, p.z - camera_position.z};
    const f32 squared = d.x * d.x + d.y * d.y + d.z * d.z;
    const f32 ahead = d.x * camera_forward.x + d.y * camera_forward.y + d.z * camera_forward.z;
    return ahead >= 0 ? squared : 2 * squared + 100;
}

u32 FlockVisualizer::spawn(u64 resource, u64 material) {
    const Matrix4x4 identity = Matrix4x4::identity();
    Unit* unit =
        world ? world->spawn_unit(&resource, &material, &identity, 0, nullptr, true) : nullptr;
    if (!unit)
        return UnitReference::invalid();
    world->wake_unit(unit, forever);
    return unit->reference_handle();
}

bool FlockVisualizer::add_unit(u64 resource, u64 material) {
    u32 index = 0;
    while (index < materials.size() && materials[index] != material)
        ++index;
    if (index == materials.size()) {
        materials.push_back(material);
        if (materials.size() == index)
            return false;
    }
    const u32 reference = spawn(resource, material);
    Unit* unit = referenced_unit(reference);
    if (!unit)
        return false;
    const u32 slot = units.size();
    // Every array grows by one, or none does.
    bool grown = units.resize(slot + 1) && unit_resource.resize(slot + 1) &&
                 unit_material.resize(slot + 1) && slot_template.resize(slot + 1) &&
                 slot_unit.resize(slot + 1) && dirty.resize(slot + 1) && order.resize(slot + 1);
    // The chain stops at the first array that fails, so their lengths may differ here; cutting
    // each back to slot makes them equal again. The new unit is destroyed because no slot would
    // refer to it.
    if (!grown) {
        units.resize(slot);
        unit_resource.resize(slot);
        unit_material.resize(slot);
        slot_template.resize(slot);
        slot_unit.resize(slot);
        dirty.resize(slot);
        order.resize(slot);
        world->destroy_unit(unit);
        return false;
    }
    units[slot] = reference;
    unit_resource[slot] = Unit::resource_name(unit);
    unit_material[slot] = index;
    // No template yet: show_slot then starts from class 0 and sees a change the first time.
    slot_template[slot] = -1;
    slot_unit[slot] = i32(slot);
    dirty[slot] = 1;
    order[slot] = slot;
    return true;
}

// Units already destroyed elsewhere resolve to null and are passed over. The materials and
// templates are kept, so units added later can use them.
void FlockVisualizer::clear_units() {
    for (u32 reference : units) {
        if (Unit* unit = referenced_unit(reference))
            world->destroy_unit(unit);
    }
    units.resize(0);
    slot_template.resize(0);
    order.resize(0);
    unit_resource.resize(0);
    unit_material.resize(0);
    slot_unit.resize(0);
    dirty.resize(0);
}

bool FlockVisualizer::set_templates(const u32* list, u32 count) {
    if (count < template_count)
        return false;
    const u32 speed = IdHash32("speed").id;
    // The whole list is checked before anything changes, so a refused one leaves the earlier
    // templates as they were. The loop that animates them relies on these checks when it
    // dereferences without testing.
    for (u32 j = 0; j < count; ++j) {
        const Unit* unit = referenced_unit(list[j]);
        if (!unit || !unit->animation_state_machine() || !unit->animation_blender() ||
            unit->animation_state_machine()->find_variable(speed) < 0)
            return false;
    }
    if (!templates.resize(count))
        return false;
    for (u32 j = 0; j < count; ++j)
        templates[j] = list[j];

    ScopedTempAllocator temp(thread_temp_pool());
    Array<u8> events(temp);
    for (u32 j = 0; j < count; ++j) {
        Unit* unit = referenced_unit(templates[j]);
        unit->set_unit_visibility(false);
        AnimationStateMachine& machine = *unit->animation_state_machine();
        // Templates lie in groups of five per speed class: index 7 is class 1, phase 2, so its
        // speed variable is 0.5 and it is advanced by 0.4 s.
        machine.variables[u32(machine.find_variable(speed))] = f32(j / 5) * 0.5f;
        // The five phases of a class run 0.2 s apart; the world animates them from here on.
        const f32 phase = f32(j % 5) * 0.2f;
        machine.update(phase, events);
        events.resize(0);
        AnimationBlender& blender = *unit->animation_blender();
        blender.advance(phase);
        blender.update_weights();
        blender.evaluate();
        blender.retire_finished();
    }
    return true;
}

void FlockVisualizer::set_camera(const Vector3& position, const Vector3& forward) {
    camera_position = position;
    camera_forward = forward;
}

// Trades the units of two slots, which must both still have one, since -1 would index the arrays.
// If slot a shows unit 3 in material 0 and slot b unit 7 in material 1, a ends with unit 7 made
// again in material 0. The caller marks both slots dirty, so the new units get their variation.
void FlockVisualizer::exchange(u32 slot_a, u32 slot_b) {
    const i32 u = slot_unit[slot_a], w = slot_unit[slot_b];
    slot_unit[slot_a] = w;
    slot_unit[slot_b] = u;
    if (unit_material[u] == unit_material[w])
        return;
    // The material stays with the agent: both units are made again with the other's material.
    std::swap(unit_material[u], unit_material[w]);
    for (i32 k : {u, w}) {
        Unit* old = referenced_unit(units[k]);
        if (!old)
            continue;
        world->destroy_unit(old);
        units[k] = spawn(unit_resource[k], materials[unit_material[k]]);
    }
}

void FlockVisualizer::show_slot(u32 j, u32 g) {
    const FlockAgent& agent = flock->agent(g);
    const u32 current = slot_template[j] < 0 ? 0 : u32(slot_template[j]) / 5;
    const f32 speed =
        std::sqrt(agent.velocity.x * agent.velocity.x + agent.velocity.y * agent.velocity.y +
                  agent.velocity.z * agent.velocity.z);
    // The slot fixes the phase and the speed picks the group: slot 7 at speed 3, coming from class
    // 1, has c = 0.6, hence class 2 and template 2 + 10 = 12.
    const i32 t = i32(j % 5 + 5 * speed_class(current, speed * 0.2f));
    if (t != slot_template[j]) {
        slot_template[j] = t;
        dirty[j] = 1;
    }
    const u32 u = u32(slot_unit[j]);
    Unit* unit = referenced_unit(units[u]);
    if (!unit)
        return;
    if (dirty[j]) {
        // The template fits in the low byte and the material, counted from 1, sits above it:
        // template 7 with material 2 gives 7 + 3 * 256 = 775.
        const u32 value = u32(t) | ((unit_material[u] + 1) << 8);
        for (MeshObject* mesh : unit->mesh_list()) {
            if (mesh && (mesh->flags & 3))
                mesh->set_variation(value);
        }
        dirty[j] = 0;
    }
    // Display units share their templates' skeleton.
    const Unit* source = u32(t) < templates.size() ? referenced_unit(templates[u32(t)]) : nullptr;
    // The scale runs from 0.9 at j % 11 = 0 to 1.1 at 10. It depends on the slot, so an agent
    // keeps its size when its unit is traded.
    unit->copy_pose(agent_pose(agent, 1.0f + (f32(j % 11) - 5.0f) * 0.02f), source);
}

void FlockVisualizer::visualize(f32) {
    const u32 count = units.size();
    if (count == 0 || !flock || !world)
        return;
    const u32 agents = flock->agent_count();
    auto agent_of = [&](u32 slot, u32& agent) {
        // Signed 64-bit, so a negative first_agent yields slots without an agent instead of
        // wrapping to a huge index. agent is written even then and must not be used.
        const i64 g = i64(first_agent) + slot;
        agent = u32(g);
        return g >= 0 && g < i64(agents);
    };

    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<f32> keys(temp);
    keys.resize(count);
    if (keys.size() != count)
        return;
    for (u32 slot = 0; slot < count; ++slot) {
        u32 g;
        f32 key = agent_of(slot, g) ? camera_key(flock->agent(g).position)
                                    : std::numeric_limits<f32>::infinity();
        // A NaN would break the sort's ordering.
        keys[slot] = key == key ? key : std::numeric_limits<f32>::infinity();
    }
    std::sort(order.begin(), order.end(), [&](u32 a, u32 b) { return keys[a] < keys[b]; });

    // Rank l wants the resource of the l-th unit added; a partner is searched from a cursor that
    // only moves forward, so the pass costs one walk over the slots.
    u32 i = 0;
    for (u32 l = 0; l < count; ++l) {
        const u32 a = order[l];
        const i32 u = slot_unit[a];
        if (u == -1 || unit_resource[u32(u)] == unit_resource[l])
            continue;
        i = std::max(i, l + 1);
        i32 partner = -1;
        for (; i < count; ++i) {
            const u32 b = order[i];
            const i32 w = slot_unit[b];
            // A rank that already has its wanted resource is left alone, or the trade would
            // unsettle it. With resources A, B and order = {1, 0}, rank 0 shows B, finds slot 0 at
            // rank 1 holding A where B is wanted, and one exchange settles both.
            if (w == -1 || unit_resource[u32(w)] == unit_resource[i])
                continue;
            if (unit_resource[u32(w)] == unit_resource[l]) {
                partner = i32(b);
                break;
            }
        }
        if (partner >= 0) {
            exchange(a, u32(partner));
            dirty[u32(partner)] = 1;
        }
        dirty[a] = 1;
    }

    for (u32 j = 0; j < count; ++j) {
        u32 g;
        // A retired slot has no unit any more, whatever its agent does now.
        if (!agent_of(j, g) || slot_unit[j] == -1)
            continue;
        const FlockAgent& agent = flock->agent(g);
        // An agent on hold leaves the display: it is removed from the flock, its unit is hidden,
        // and -1 keeps the slot out of later trades and posing. The reference stays in units, so
        // clear_units still destroys the unit.
        if (agent.goal == GOAL_HOLD) {
            flock->remove_agent(g);
            if (Unit* unit = referenced_unit(units[u32(slot_unit[j])]))
                unit->set_unit_visibility(false);
            slot_unit[j] = -1;
            continue;
        }
        if (agent.goal == GOAL_REMOVED)
            continue;
        show_slot(j, g);
    }
}

} // namespace korvalin
