// The World's frame: the animation half (clocks, animation sets, animation events to flow) and
// the scene half (scene-graph jobs, the physics step and its read-back, reflection of changed
// nodes, pruning of the update lists, the member steps, debug lines, and the delivery of physics
// events, particle queries and due flow events). Later steps rely on what earlier ones left, so
// the order is fixed.
#include "animation/animation_blender.h"
#include "animation/animation_state_machine.h"
#include "animation/simple_animation_player.h"
#include "foundation/io/event_stream.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "particles/height_grid.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_world.h"
#include "particles/vector_field.h"
#include "particles/vector_field_world.h"
#include "physics/physics_events.h"
#include "physics/physics_world.h"
#include "render_objects/gui_world.h"
#include "render_objects/scatter_system.h"
#include "render_objects/terrain_decoration.h"
#include "render_objects/world_decals.h"
#include "renderer/core/command_buffer.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/core/state_reflection_writer.h"
#include "renderer/twins/line_object_set.h"
#include "script/flow/flow_instance.h"
#include "script/unit_reference.h"
#include "sound/orvella_world.h"
#include "sound/sound_world.h"
#include "world/level.h"
#include "world/particle_queries.h"
#include "world/storyteller.h"
#include "world/unit.h"
#include "world/world.h"
#include "world/world_owners.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// At least 10 units a batch, about 20 batches.
constexpr BatchPolicy reflection_batch_policy{20, 10, 1};
// How many units of each update list the pruning examines a frame.
constexpr u32 prune_per_frame = 20;
constexpr u32 particle_line_colour = 0xFFFFFF00;

struct AnimationEvent {
    u32 event;
    u32 unit; // UnitReference
};

template <class T> bool read_payload(T& out, const u8* record, u32 payload_size) {
    if (payload_size < sizeof(T))
        return false;
    std::memcpy(&out, record + EventStream::header_bytes, sizeof(T));
    return true;
}

bool any_changed(const NodeMask& mask) {
    return mask.bytes[changed_mask_bytes - 1] != 0;
}

void or_into(NodeMask& into, const NodeMask& from) {
    for (u32 i = 0; i < changed_mask_bytes; ++i)
        into.bytes[i] |= from.bytes[i];
}

// Sorts units by link depth, shallow first.
void sort_by_link_depth(Array<Unit*>& units, Allocator& temp) {
    struct Entry {
        u32 depth;
        Unit* unit;
    };
    PodArray<Entry> entries(temp);
    if (!entries.resize(units.size()))
        return;
    for (u32 i = 0; i < units.size(); ++i)
        entries[i] = {units[i]->link_depth(), units[i]};
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.depth < b.depth; });
    for (u32 i = 0; i < units.size(); ++i)
        units[i] = entries[i].unit;
}

// Whether physics may move one of unit's ancestors this frame.
bool follows_physics(const Unit* unit) {
    for (const Unit* ancestor = unit->link_parent_unit(); ancestor;
         ancestor = ancestor->link_parent_unit()) {
        if (ancestor->list_positions().physics_active != -1 ||
            (ancestor->list_positions().awake != -1 && ancestor->has_active_dynamic_actor()))
            return true;
    }
    return false;
}

// What a scene job's batches share.
struct SceneStep {
    SceneMasks masks;
    bool read_back; // whether nodes follow their physics bodies first
    const u8* held; // by linked position: 1 for a unit written after the job; null for none
    u32 written;    // the job's leading units whose changed nodes it writes
};

StateReflectionStream* stream_of(StateReflectionWriter* writer) {
    return writer ? writer->stream() : nullptr;
}

// The unit's changed nodes, the masks of every list that holds it merged.
void write_changed_nodes(const Unit& unit, const SceneMasks& masks, CommandBuffer& buffer) {
    const UnitListPositions& at = unit.list_positions();
    NodeMask mask = {};
    if (at.awake != -1)
        mask = masks.awake[at.awake];
    if (at.physics_active != -1)
        or_into(mask, masks.physics[at.physics_active]);
    if (at.linked != -1)
        or_into(mask, masks.linked[at.linked]);
    if (any_changed(mask))
        unit.graph().write_update(buffer, mask.bytes);
}

// Submits a scene job over count units in the policy's batches; each batch that holds some of the
// first step.written units writes into a stream buffer of its own (with a stream), reserved here
// in batch order, so that the stream's order does not depend on when the batches run. buffers
// holds the batches' buffers until the job is done. front: as JobDispatcher::submit. Returns the
// job, which carries the submitter's hold, or no_job when it has run already (or had no memory).
JobId submit_unit_job(JobDispatcher& jobs, JobDecl& job, const SceneStep& step, Unit* const* units,
                      u32 count, const BatchPolicy& policy, bool front,
                      StateReflectionStream* stream, PodArray<CommandBuffer*>& buffers) {
    if (count == 0)
        return no_job;
    u32 batches = batch_count(count, policy);
    u32 size = batch_size(count, policy);
    u32 writing = stream ? std::min(batches, (step.written + size - 1) / size) : 0;
    if (!buffers.resize(batches))
        return no_job;
    u32 first = writing ? stream->reserve_update_buffers(writing) : 0;
    for (u32 b = 0; b < batches; ++b)
        buffers[b] = b < writing ? &stream->update_buffer(first + b) : nullptr;
    job.clear();
    job.set_argument(0, const_cast<SceneStep*>(&step), 0, 3);
    job.set_argument(1, const_cast<Unit**>(units), sizeof(Unit*), 0);
    job.set_argument(2, buffers.data(), sizeof(CommandBuffer*), job_argument_per_batch);
    job.set_count(count);
    return jobs.submit(job, no_job, policy, front);
}

// Runs a scene job over count units in the reflection's batches, and returns when it is done.
void run_unit_job(JobDispatcher& jobs, JobDecl& job, const SceneStep& step, Unit* const* units,
                  u32 count, StateReflectionStream* stream, Allocator& temp) {
    PodArray<CommandBuffer*> buffers(temp);
    JobId id = submit_unit_job(jobs, job, step, units, count, reflection_batch_policy, true, stream,
                               buffers);
    jobs.release(id);
    jobs.wait(id);
}

// A record of the same type and size whose payload starts with payload.
template <class T> void write_record(u8* record, const T& payload, u32 payload_size) {
    u32 header[2] = {payload_size, T::type};
    std::memcpy(record, header, EventStream::header_bytes);
    std::memcpy(record + EventStream::header_bytes, &payload, sizeof(T));
}

} // namespace

void World::update(f32 dt, f32 real_dt) {
    update_animations(dt, nullptr);
    update_scene(dt, real_dt);
}

void World::update_animations(f32 dt, const AnimationTask* callback) {
    ++frame_counter;
    delta_time = dt;
    clock.step(dt);
    if (services_.state_machine_set)
        services_.state_machine_set->update(dt, *services_.jobs);
    if (services_.blender_set && services_.state_machine_set)
        services_.blender_set->emit_events(services_.state_machine_set->event_stream);
    if (services_.simple_animation_player)
        services_.simple_animation_player->update(dt);
    animation_player.update(callback);
    animation_player.set_all_evaluate_flags(
        !services_.state_machine_set || services_.state_machine_set->machine_count() == 0 ? 1 : 0);
    if (services_.blender_set) {
        // Machines flag their clips again in their next update; blenders no machine drives flag
        // theirs here, so a unit crossfaded by script keeps playing beside units with machines.
        services_.blender_set->mark_undriven_clips();
        services_.blender_set->update(dt);
    }
    if (services_.simple_animation_player)
        services_.simple_animation_player->apply();
    dispatch_animation_events();
}

void World::dispatch_animation_events() {
    if (!services_.state_machine_set)
        return;
    Array<u8>& stream = services_.state_machine_set->event_stream;
    ScopedTempAllocator2048 temp(thread_temp_pool());
    PodArray<AnimationEvent> events(temp);
    for_each_event_record(
        stream.data(), stream.size(), [&](u32 type, const u8* record, u32 payload_size) {
            AnimationEventPayload payload;
            // The unit's owner word: a unit gone since stops resolving.
            if (type == animation_event_record_type &&
                read_payload(payload, record, payload_size) && owner_unit(payload.unit))
                events.push_back({payload.event, owner_unit_reference(payload.unit)});
        });
    stream.resize(0);
    // By reference: the flow of one event may destroy the unit of a later one.
    for (const AnimationEvent& event : events) {
        if (Unit* unit = referenced_unit(event.unit))
            unit->trigger_flow_event(event.event);
    }
}

void World::update_scene(f32 dt, f32 real_dt) {
    StateReflectionStream* stream = services_.writer ? services_.writer->stream() : nullptr;
    if (stream && !is_rendering_enabled())
        stream->reset();
    if (services_.brush_system)
        services_.brush_system->update(dt);
    if (services_.vector_field_world)
        services_.vector_field_world->update(dt);

    ScopedTempAllocator2048 temp(thread_temp_pool());
    Array<Unit*> orphans(temp);
    Array<Unit*> after_physics(temp);
    for (Unit* unit : linked_units) {
        if (!unit->link_parent_unit())
            orphans.push_back(unit);
        else if (follows_physics(unit))
            after_physics.push_back(unit);
    }
    for (Unit* orphan : orphans)
        unlink_unit(orphan);

    Array<Unit*> sorted_linked(temp);
    Array<NodeMask> linked_masks(temp);
    if (sorted_linked.resize(linked_units.size()) && linked_masks.resize(linked_units.size()))
        std::copy(linked_units.begin(), linked_units.end(), sorted_linked.begin());
    else { // no memory: the linked units wait for a frame that has some
        sorted_linked.resize(0);
        after_physics.resize(0);
    }
    sort_by_link_depth(sorted_linked, temp);
    sort_by_link_depth(after_physics, temp);
    u32 depth_one = 0;
    u32 depth_two = 0;
    for (Unit* unit : sorted_linked) {
        u32 depth = unit->link_depth();
        depth_one += depth == 1;
        depth_two += depth <= 2;
    }

    // Each unit of the three lists once, found by its list positions: first the awake and
    // physics-active units that nothing moves after kernel A (unlinked, with nothing for physics
    // to move: the physics step itself only reads nodes), which the kernel's job reflects at once;
    // then the other awake and physics-active units; then the linked units in neither list.
    bool read_back = services_.physics_world != nullptr;
    auto settled = [read_back](const Unit* unit) {
        return unit->list_positions().linked == -1 && !(read_back && unit->reads_physics());
    };
    PodArray<Unit*> scene_units(temp);
    u32 settled_count = 0;
    u32 standalone = 0;
    bool units_ready =
        scene_units.resize(awake_units.size() + physics_active_units.size() + linked_units.size());
    if (units_ready) {
        u32 n = 0;
        for (bool early : {true, false}) {
            for (Unit* unit : awake_units) {
                if (settled(unit) == early)
                    scene_units[n++] = unit;
            }
            for (Unit* unit : physics_active_units) {
                if (unit->list_positions().awake == -1 && settled(unit) == early)
                    scene_units[n++] = unit;
            }
            if (early)
                settled_count = n;
        }
        standalone = n;
        for (Unit* unit : linked_units) {
            if (unit->list_positions().awake == -1 && unit->list_positions().physics_active == -1)
                scene_units[n++] = unit;
        }
        scene_units.resize(n);
    }

    Array<NodeMask> awake_masks(temp);
    Array<NodeMask> physics_masks(temp);
    // Every list has its masks unless memory ran out; then the standalone graphs keep their
    // dirty nodes for a later frame and nothing reads the masks this frame.
    bool masks_ready = units_ready && awake_masks.resize(awake_units.size()) &&
                       physics_masks.resize(physics_active_units.size()) &&
                       linked_masks.size() == linked_units.size();
    SceneMasks masks{awake_masks.data(), physics_masks.data(), linked_masks.data()};
    // Kernel A over the standalone units, cut as one job of the reflection's batches would be. The
    // settled units lead, and their batches (each writing into its own buffer, reserved now) need
    // nothing that comes later in the step, nor does anything before the reflection read what
    // they write, unless a linked unit hangs under one of them: so they run on the workers
    // through the rest of kernel A, the linked jobs and the physics step, and are waited for
    // before the reflection. The stream and every graph come out as if the job ran at once.
    JobDispatcher& jobs = *services_.jobs;
    u32 size = batch_size(standalone, reflection_batch_policy);
    SceneStep settled_step{masks, false, nullptr, settled_count};
    PodArray<CommandBuffer*> settled_buffers(temp);
    JobId settled_job = no_job;
    if (masks_ready) {
        // The unit that straddles the settled units' last batch and the others' first goes with
        // the others: the batch that held both wrote only the settled units' nodes.
        settled_job =
            submit_unit_job(jobs, scene_graph_job, settled_step, scene_units.data(), settled_count,
                            BatchPolicy{0, size, 1}, false, stream, settled_buffers);
        jobs.release(settled_job);
        SceneStep step{masks, false, nullptr, 0};
        run_unit_job(jobs, scene_graph_job, step, scene_units.data() + settled_count,
                     standalone - settled_count, stream, temp);
    }
    bool linked_read_settled = false;
    for (u32 i = 0; i < depth_one && settled_job != no_job; ++i) {
        const Unit* parent = sorted_linked[i]->link_parent_unit();
        const UnitListPositions& at = parent->list_positions();
        linked_read_settled =
            linked_read_settled || ((at.awake != -1 || at.physics_active != -1) && settled(parent));
    }
    if (linked_read_settled) {
        jobs.wait(settled_job);
        settled_job = no_job;
    }
    scene_graph_jobs.run_linked(sorted_linked.data(), depth_one, &linked_masks);
    scene_graph_jobs.run_linked(sorted_linked.data() + depth_one, depth_two - depth_one,
                                &linked_masks);
    // Deeper chains one by one, parents first.
    for (u32 i = depth_two; i < sorted_linked.size(); ++i) {
        Unit* unit = sorted_linked[i];
        unit->graph().update(linked_masks[u32(unit->list_positions().linked)].bytes);
    }

    if (services_.physics_world)
        services_.physics_world->update(dt);
    jobs.wait(settled_job);
    if (masks_ready)
        reflect_units(scene_units.data() + settled_count, scene_units.size() - settled_count, masks,
                      after_physics);
    if (services_.physics_world) {
        services_.physics_world->sync_kinematic_actors();
        services_.physics_world->collect_debug_drawing();
    }
    prune_update_lists();

    if (services_.gui_world)
        services_.gui_world->update(dt, real_dt);
    if (services_.sound_world)
        services_.sound_world->update(real_dt);
    // The scape's waits count the world's time, as the sounds they space out are heard with
    // what the world shows: on the measured time a slow frame would bring the next sound early.
    if (services_.orvella_world)
        services_.orvella_world->update(dt);
    if (services_.storyteller) {
        services_.storyteller->advance(dt);
        services_.storyteller->update();
    }

    if (services_.world_lines) {
        services_.world_lines->dispatch(stream, services_.frame_lines);
        services_.world_lines->dispatch(stream, services_.permanent_lines);
    }
    if (services_.screen_line_set)
        services_.screen_line_set->dispatch(stream, services_.screen_lines);
    // The physics world's three line objects live in the world-lines set; nothing else sends
    // them, and its outlines are redrawn every step.
    if (services_.physics_world)
        services_.physics_world->dispatch_debug_lines(stream);
    if (services_.frame_lines)
        services_.frame_lines->reset();
    if (services_.screen_lines)
        services_.screen_lines->reset();

    if (services_.physics_world) {
        services_.physics_world->deliver_query_results();
        process_physics_events();
    }
    process_particle_queries();
    run_due_flow_events();
    if (services_.decals)
        services_.decals->update(dt);
    if (services_.terrain_decoration)
        services_.terrain_decoration->update();
    scene_delta_time = dt;
}

void World::reflect_units(Unit* const* units, u32 count, const SceneMasks& masks,
                          const Array<Unit*>& after_physics) {
    StateReflectionStream* stream = stream_of(services_.writer);
    bool read_back = services_.physics_world != nullptr;
    if (count == 0 || (!stream && !read_back))
        return;
    ScopedTempAllocator2048 temp(thread_temp_pool());
    // Units that follow an ancestor physics moves are written once that ancestor has been read
    // back and they have followed it; the others as soon as their own read-back is done.
    PodArray<u8> held(temp);
    bool hold = read_back && !after_physics.empty();
    if (hold) {
        if (!held.resize(linked_units.size()))
            return;
        std::fill(held.begin(), held.end(), u8(0));
        for (Unit* unit : after_physics)
            held[u32(unit->list_positions().linked)] = 1;
    }
    SceneStep step{masks, read_back, hold ? held.data() : nullptr, count};
    run_unit_job(*services_.jobs, reflection_job, step, units, count, stream, temp);

    if (!hold)
        return;
    // Again, to follow the ancestor that physics moved; parents first.
    for (Unit* unit : after_physics)
        unit->graph().update(masks.linked[u32(unit->list_positions().linked)].bytes);
    if (stream) {
        CommandBuffer& buffer = stream->update_buffer(stream->reserve_update_buffers(1));
        for (Unit* unit : after_physics)
            write_changed_nodes(*unit, masks, buffer);
    }
}

void world_scene_graph_job(const JobDecl* slice) {
    const SceneStep& step = *slice->argument<SceneStep>(0);
    Unit** units = slice->argument<Unit*>(1);
    CommandBuffer* buffer = *slice->argument<CommandBuffer*>(2);
    for (u32 i = 0; i < slice->count; ++i) {
        Unit* unit = units[i];
        const UnitListPositions& at = unit->list_positions();
        // A unit in both lists is updated twice, as when each list ran on its own.
        if (at.awake != -1)
            step.masks.awake[at.awake] = update_standalone_graph(unit->graph());
        if (at.physics_active != -1)
            step.masks.physics[at.physics_active] = update_standalone_graph(unit->graph());
        if (buffer && slice->first + i < step.written)
            write_changed_nodes(*unit, step.masks, *buffer);
    }
}

void world_reflection_job(const JobDecl* slice) {
    const SceneStep& step = *slice->argument<SceneStep>(0);
    Unit** units = slice->argument<Unit*>(1);
    CommandBuffer* buffer = *slice->argument<CommandBuffer*>(2);
    for (u32 i = 0; i < slice->count; ++i) {
        Unit* unit = units[i];
        const UnitListPositions& at = unit->list_positions();
        // Each list's read-back into that list's mask, in the lists' order.
        if (step.read_back) {
            if (at.awake != -1)
                unit->update_from_physics(step.masks.awake[at.awake].bytes);
            if (at.physics_active != -1)
                unit->update_from_physics(step.masks.physics[at.physics_active].bytes);
            if (at.linked != -1)
                unit->update_from_physics(step.masks.linked[at.linked].bytes);
        }
        if (buffer && !(step.held && at.linked != -1 && step.held[at.linked]))
            write_changed_nodes(*unit, step.masks, *buffer);
    }
}

void World::prune_update_lists() {
    struct Pruned {
        Array<Unit*>* list;
        u32* cursor;
        i32 UnitListPositions::*index;
        u32 needed;
    };
    const Pruned lists[] = {
        {&awake_units, &awake_cursor, &UnitListPositions::awake, unit_needs_scene_update},
        {&physics_active_units, &physics_cursor, &UnitListPositions::physics_active,
         unit_physics_awake},
    };
    for (const Pruned& pruned : lists) {
        u32 n = std::min(prune_per_frame, pruned.list->size());
        for (u32 i = 0; i < n && !pruned.list->empty(); ++i) {
            Unit* unit = (*pruned.list)[*pruned.cursor % pruned.list->size()];
            if (unit->activity_flags() & pruned.needed)
                ++*pruned.cursor;
            else // the unit moved into its slot is examined next
                swap_remove(*pruned.list, pruned.index, unit);
        }
    }
}

void World::update_unit(Unit* unit) {
    // An orphan's linked nodes still point at its late parent's worlds; the scene step would
    // unlink it first, and so does this.
    if (unit->list_positions().linked != -1 && !unit->link_parent_unit())
        unlink_unit(unit);
    NodeMask mask = {};
    unit->graph().update(mask.bytes);
    StateReflectionStream* stream = services_.writer ? services_.writer->stream() : nullptr;
    if (stream)
        unit->graph().write_update(stream->update_buffer(stream->reserve_update_buffers(1)),
                                   mask.bytes);
}

void World::process_physics_events() {
    // Walked from a copy: the flow an event runs may post to the stream, which must not move
    // under the walk. What it posts waits for the next frame.
    PodArray<u8>& stream = services_.physics_world->events().bytes;
    ScopedTempAllocator2048 temp(thread_temp_pool());
    PodArray<u8> bytes(temp);
    if (bytes.resize(stream.size()))
        std::copy(stream.begin(), stream.end(), bytes.begin());
    stream.resize(0);
    for_each_event_record(bytes.data(), bytes.size(),
                          [&](u32 type, const u8* record, u32 payload_size) {
                              deliver_physics_event(type, record, payload_size);
                          });
}

void World::deliver_physics_event(u32 type, const u8* record, u32 payload_size) {
    switch (type) {
    case WakeEvent::type: {
        WakeEvent wake;
        if (!read_payload(wake, record, payload_size))
            return;
        Actor* actor = resolve_actor_reference(wake.actor);
        if (Unit* unit = actor ? owner_unit(actor->owner) : nullptr)
            add_physics_active_unit(unit);
        return;
    }
    case MoverHitMoverEvent::type: {
        MoverHitMoverEvent hit;
        if (!read_payload(hit, record, payload_size))
            return;
        Mover* mover = resolve_mover_reference(hit.mover);
        Unit* unit = mover ? owner_unit(mover->owner) : nullptr;
        if (unit && resolve_mover_reference(hit.other) && mover->mover_contact_event != -1)
            unit->trigger_physics_event(u32(mover->mover_contact_event), record);
        return;
    }
    case MoverHitActorEvent::type: {
        MoverHitActorEvent hit;
        if (!read_payload(hit, record, payload_size))
            return;
        Mover* mover = resolve_mover_reference(hit.mover);
        Unit* unit = mover ? owner_unit(mover->owner) : nullptr;
        if (unit && mover->actor_contact_event != -1)
            unit->trigger_physics_event(u32(mover->actor_contact_event), record);
        return;
    }
    case TriggerEvent::type: {
        TriggerEvent trigger;
        if (!read_payload(trigger, record, payload_size) || trigger.kind > trigger_stay)
            return;
        Actor* actor = resolve_actor_reference(trigger.trigger);
        if (!actor || actor->trigger_events[trigger.kind] == -1)
            return;
        u32 index = u32(actor->trigger_events[trigger.kind]);
        Level* level = owner_level(actor->owner);
        if (actor->level_flow && level) {
            if (level->flow_instance_data) {
                FlowInstance context = level->flow_context();
                give_flow_record(context, index >> 16, record + EventStream::header_bytes);
            }
            level->trigger_flow_input(index << 16 | index >> 16);
            run_queued_flow_events();
        } else if (Unit* unit = owner_unit(actor->owner)) {
            unit->trigger_physics_event(index, record);
        }
        return;
    }
    case ContactEvent::type: {
        ContactEvent contact;
        if (!read_payload(contact, record, payload_size) || contact.kind > contact_end)
            return;
        Actor* a = resolve_actor_reference(contact.actor_a);
        Actor* b = resolve_actor_reference(contact.actor_b);
        if (!a || !b)
            return;
        i32 a_index = a->contact_events[contact.kind];
        i32 b_index = b->contact_events[contact.kind];
        if (Unit* a_unit = owner_unit(a->owner); a_unit && a_index != -1)
            a_unit->trigger_physics_event(u32(a_index), record);
        Unit* b_unit = owner_unit(b->owner);
        if (b_unit && b_index != -1) {
            // b hears of the contact as its own: the roles swapped, pointing the other way.
            alignas(8) u8 mirrored[EventStream::header_bytes + sizeof(ContactEvent)];
            write_record(mirrored, mirrored_contact(contact), sizeof(ContactEvent));
            b_unit->trigger_physics_event(u32(b_index), mirrored);
        }
        return;
    }
    default:
        return;
    }
}

void World::process_particle_queries() {
    if (!services_.particle_world)
        return;
    ScopedTempAllocator2048 temp(thread_temp_pool());
    PodArray<u8> queries(temp);
    services_.particle_world->take_queries(queries);
    for_each_event_record(
        queries.data(), queries.size(), [&](u32 type, const u8* record, u32 payload_size) {
            deliver_particle_query(type, record + EventStream::header_bytes, payload_size);
        });
}

void World::deliver_particle_query(u32 type, const u8* payload, u32 payload_size) {
    switch (type) {
    case particle_query_debug_lines: {
        u32 count = 0;
        if (payload_size < sizeof count || !services_.permanent_lines)
            return;
        std::memcpy(&count, payload, sizeof count);
        // As many whole lines as the payload holds.
        count = std::min<u32>(count, (payload_size - sizeof count) / (2 * sizeof(Vector3)));
        for (u32 i = 0; i < count; ++i) {
            Vector3 line[2];
            std::memcpy(line, payload + sizeof count + i * sizeof line, sizeof line);
            services_.permanent_lines->add_line(particle_line_colour, line[0], line[1]);
        }
        return;
    }
    case particle_query_raycast: {
        ParticleRaycastQuery query;
        if (payload_size < sizeof query || !services_.physics_world)
            return;
        std::memcpy(&query, payload, sizeof query);
        QueryFilter filter{query.query_flags, {query.filter[0], query.filter[1]}};
        CollisionPlaneResult plane = raycast_collision_plane(
            *services_.physics_world, query.ray.origin, query.ray.direction, filter);
        if (plane.hit)
            services_.particle_world->post_raycast_result(payload, plane);
        return;
    }
    case particle_query_height_grid: {
        // The grid is the World's own; the answer goes back as a message, so nothing here
        // writes memory the render side may have freed.
        HeightGridQuery query;
        if (payload_size < sizeof query || !services_.physics_world)
            return;
        std::memcpy(&query, payload, sizeof query);
        if (query.n < 2 || HeightGrid::storage_bytes(query.n) > max_particle_working_bytes ||
            !std::isfinite(query.origin_x) || !std::isfinite(query.origin_y) ||
            !std::isfinite(query.cell_size) || !std::isfinite(query.start_height))
            return;
        ScopedTempAllocator temp(thread_temp_pool());
        u64 cells = u64(query.n) * query.n;
        auto* heights = static_cast<f32*>(temp.allocate(4 * cells, 16).pointer);
        if (!heights)
            return;
        HeightGrid grid{query.origin_x, query.origin_y, query.cell_size, query.n, heights};
        grid.fill(*services_.physics_world, query.start_height);
        services_.particle_world->post_height_grid_result(query, heights);
        return;
    }
    case particle_query_vector_field: {
        // The query, then its sample points of 16 bytes.
        ParticleVectorFieldQuery query;
        if (payload_size < sizeof query || !services_.vector_field_world)
            return;
        std::memcpy(&query, payload, sizeof query);
        u32 n = query.count;
        if (n > (payload_size - sizeof query) / 16)
            return; // more points than the record holds
        VectorField* field = services_.vector_field_world->find(query.field);
        if (!field)
            return;
        alignas(16) f32 box[2][4] = {};
        std::memcpy(box[0], query.min, sizeof query.min);
        std::memcpy(box[1], query.max, sizeof query.max);
        ScopedTempAllocator temp(thread_temp_pool());
        auto* points = static_cast<f32*>(temp.allocate(u64(n) * 32, 16).pointer);
        if (n > 0 && !points)
            return;
        f32* results = points ? points + u64(n) * 4 : nullptr;
        if (n > 0) {
            std::memcpy(points, payload + sizeof query, u64(n) * 16);
            evaluate_vector_fields(field, box[0], box[1], n, points, results);
        }
        services_.particle_world->post_vector_field_result(payload, results);
        return;
    }
    default:
        return;
    }
}

} // namespace korvalin
