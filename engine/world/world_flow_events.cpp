// The world's pending flow inputs: a timer heap ordered by due time and a ring of inputs that run
// as soon as the flow event that queued them has finished.
#include "script/lua_reference_table.h"
#include "world/level.h"
#include "world/unit.h"
#include "world/world.h"
#include "world/world_owners.h"

namespace korvalin {

namespace {

// An entry whose unit has been destroyed, or whose reference slot now names another unit, is
// dropped; a level's entry (no unit) is always delivered.
void deliver(const FlowTimer& entry) {
    if (entry.context.unit && !referenced_unit(entry.unit))
        return;
    FlowInstance context = entry.context;
    context.trigger_input(entry.node);
}

} // namespace

void World::queue_flow_event(f32 delay, const FlowInstance* context, u32 node) {
    FlowTimer entry{clock.now + delay, owner_unit_reference(context->unit), node, *context};
    if (!(delay > 0.0f)) {
        immediate_flow_events.push_back(entry);
        return;
    }
    u32 at = flow_timers.size();
    flow_timers.push_back(entry);
    if (flow_timers.size() == at)
        return; // no memory: the input is lost rather than the world
    // The entry is written once, where it stops; the parents it passes move down into the hole.
    while (at > 0) {
        u32 parent = (at - 1) / 2;
        if (!(flow_timers[parent].due_time > entry.due_time))
            break;
        flow_timers[at] = flow_timers[parent];
        at = parent;
    }
    flow_timers[at] = entry;
}

void World::sift_flow_timer_down(u32 at) {
    u32 n = flow_timers.size();
    if (at >= n)
        return;
    FlowTimer moving = flow_timers[at];
    for (;;) {
        u32 left = 2 * at + 1;
        if (left >= n)
            break;
        u32 right = left + 1;
        // The right child on a tie.
        u32 child =
            right < n && !(flow_timers[left].due_time < flow_timers[right].due_time) ? right : left;
        if (!(flow_timers[child].due_time < moving.due_time))
            break;
        flow_timers[at] = flow_timers[child];
        at = child;
    }
    flow_timers[at] = moving;
}

void World::make_flow_heap() {
    for (u32 i = flow_timers.size() / 2; i-- > 0;)
        sift_flow_timer_down(i);
}

void World::run_due_flow_events() {
    // Strictly past: a timer queued by a delivered one waits for a later frame.
    while (flow_timers.size() != 0 && clock.now > flow_timers[0].due_time) {
        FlowTimer entry = flow_timers[0];
        flow_timers[0] = flow_timers.back();
        flow_timers.pop_back();
        sift_flow_timer_down(0);
        deliver(entry);
    }
    run_queued_flow_events();
}

void World::run_queued_flow_events() {
    while (!immediate_flow_events.empty())
        deliver(immediate_flow_events.pop_front());
}

template <class Drop> bool World::drop_flow_timers(Drop drop) {
    bool dropped = false;
    for (u32 i = 0; i < flow_timers.size();) {
        if (!drop(flow_timers[i])) {
            ++i;
            continue;
        }
        flow_timers[i] = flow_timers.back();
        flow_timers.pop_back();
        dropped = true;
    }
    return dropped;
}

template <class Drop> u32 World::drop_flow_ring(Drop drop) {
    u32 dropped = 0;
    for (u32 i = 0; i < immediate_flow_events.size();) {
        if (!drop(immediate_flow_events[i])) {
            ++i;
            continue;
        }
        immediate_flow_events[i] = immediate_flow_events.back();
        immediate_flow_events.pop_back();
        ++dropped;
    }
    return dropped;
}

u32 World::cancel_flow_events(Unit* unit) {
    u64 owner = unit_owner(*unit);
    auto of_unit = [owner](const FlowTimer& entry) { return entry.context.unit == owner; };
    if (drop_flow_timers(of_unit) && flow_timers.size() > 1)
        make_flow_heap();
    return drop_flow_ring(of_unit);
}

// A level's flow and the units it spawned name the level in their owner state; nested levels
// have their own.
bool World::cancel_level_flow_events(Level* level) {
    auto of_level = [level](const FlowTimer& entry) {
        return entry.context.owner_state && entry.context.owner_state->level == level_owner(*level);
    };
    bool dropped = drop_flow_timers(of_level);
    drop_flow_ring(of_level);
    for (Level* nested : level->nested_levels)
        dropped = cancel_level_flow_events(nested) || dropped;
    if (dropped && flow_timers.size() > 1)
        make_flow_heap();
    return dropped;
}

} // namespace korvalin
