/*
 * Turns the records the game side writes into a table of live render objects, and keeps the
 * culling sets, the unculled lists and the other indexes in step with that table. Registration
 * builds an object and puts its pointer in a create record; later apply_message routes a record by
 * its receiver type to add_object, remove_object or the object it names. Lookups go from handle to
 * slot to object, and the slot is also the id under which the culling structures know the object.
 * What add_object enters, remove_object has to take out under the same flags; the object then
 * waits in retired_ until free_retired deletes it.
 */
#include "renderer/world/render_world.h"

#include "foundation/fatal_error.h"
#include "foundation/threads/job_dispatcher.h"
#include "renderer/shading/material.h"
#include "renderer/shading/render_material.h"
#include "renderer/twins/custom_render_object.h"
#include "renderer/twins/line_object.h"
#include "renderer/twins/lod_object_messages.h"
#include "renderer/twins/mesh_messages.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_gui.h"
#include "renderer/twins/render_light.h"
#include "renderer/twins/render_line_object_set.h"
#include "renderer/twins/render_mesh_object.h"
#include "renderer/twins/render_particle_world.h"
#include "renderer/twins/render_placed_object.h"
#include "renderer/twins/render_scene_graph.h"
#include "renderer/twins/render_shading_environment.h"
#include "renderer/twins/render_terrain.h"

#include <cstring>

namespace korvalin {

namespace {

// Larger than any slot in use, so the usual test of a slot against objects_.size() also rejects a
// handle that has no slot.
constexpr u32 no_slot = 0xFFFFFFFFu;
constexpr u8 unculled_flags = 7;

// The result of push_back is not looked at: a failed push is recognised by the size staying the
// same. The tables have to grow together, so carrying on after a failure would leave slots without
// a type or an object.
template <class T> void push_or_die(PodArray<T>& array, const T& value) {
    u32 count = array.size();
    array.push_back(value);
    if (array.size() == count)
        show_fatal_error("Out of memory for a render world's tables");
}

template <class T> T read(const u8* payload, u32 offset) {
    T value;
    std::memcpy(&value, payload + offset, sizeof(value));
    return value;
}

// Takes the mesh out of the list; the last entry takes its place.
void remove_pointer(PodArray<RenderMeshObject*>& list, const RenderMeshObject* mesh) {
    for (u32 i = 0; i < list.size(); ++i) {
        if (list[i] == mesh) {
            list[i] = list.back();
            list.pop_back();
            return;
        }
    }
}

// Takes the slot's entry out of an unculled list; the last entry takes its place.
void remove_unculled(PodArray<CullResult>& list, u32 slot) {
    // A slot with no entry leaves the list unchanged. remove_object relies on that for a gui that
    // was never put in the shadow list.
    for (u32 i = 0; i < list.size(); ++i) {
        if (list[i].id == slot) {
            list[i] = list.back();
            list.pop_back();
            return;
        }
    }
}

// Without a graph, or with a node index past its end, the pose is the identity, so the object's
// local bounds are used as world bounds.
Matrix4x4 node_pose(const RenderSceneGraph* graph, u32 node) {
    if (graph && node < graph->node_count())
        return graph->world(node);
    return Matrix4x4::identity();
}

} // namespace

// The tables, sets and streams draw on allocator_, directly or through reflection_allocator_. It
// is declared ahead of them, so it is constructed first and destroyed last.
RenderWorld::RenderWorld(Allocator& parent, ShaderManager* shader_manager, JobDispatcher* jobs,
                         ResourceManager*, u32 world_name)
    : RenderObject(render_type_world), allocator_("RenderWorld", parent), resolver_(*this),
      world_name_(world_name), jobs_(jobs), shader_manager_(shader_manager), objects_(allocator_),
      type_ids_(allocator_), slot_of_handle_(allocator_), free_slots_(allocator_),
      retired_(allocator_), scene_set_(allocator_), shadow_caster_set_(allocator_),
      occluder_set_(allocator_), unculled_render_(allocator_), unculled_shadow_(allocator_),
      light_set_(allocator_), streams_(allocator_), free_streams_(allocator_),
      reflection_allocator_("state_reflection", allocator_), skinned_meshes_(allocator_),
      stale_palettes_(allocator_), guis_(allocator_), scene_results_(allocator_),
      light_results_(allocator_), particle_results_(allocator_), visible_lights_(allocator_),
      shadow_casters_near_lights_(allocator_), lod_meshes_(allocator_) {
    // Name and function are set once here; apply_stream and build_palettes refill just the
    // arguments, the count and the first index for each run.
    update_job_.init("update_state_job");
    update_job_.set_function(apply_update_buffer);
    palette_job_.init("palette_job");
    palette_job_.set_function(build_palette_slice);
}

RenderWorld::~RenderWorld() {
    // Retired objects have already left objects_, so this call and the loop below never delete the
    // same object twice.
    free_retired();
    for (u32 slot = 0; slot < objects_.size(); ++slot) {
        if (RenderObject* object = objects_[slot]) {
            if (type_ids_[slot] == render_type_custom) {
                auto* record = static_cast<CustomRenderRecord*>(object);
                // The data was made by the description's create callback, so the matching destroy
                // callback has to run while the record still holds it.
                if (record->description.destroy)
                    record->description.destroy(record->data, allocator_);
            }
            delete_render_object(object);
        }
    }
    // streams_ lists each stream made, whether taken or free. free_streams_ holds a subset of the
    // same pointers and must not be deleted from as well.
    for (StateReflectionStream* stream : streams_)
        delete_object(allocator_, stream);
    delete_object(allocator_, default_camera_);
    // Unregistered without its debug lines given back (a world torn down with the interface).
    delete_object(allocator_, debug_lines_);
}

void RenderWorld::create_debug_lines(RenderResourceContext* context) {
    // A second call keeps the existing set and its two line objects, so pointers handed out by
    // debug_line_object stay good.
    if (debug_lines_)
        return;
    debug_lines_ =
        make_object<RenderLineObjectSet>(allocator_, allocator_, false, 0.0f, shader_manager_);
    if (!debug_lines_)
        show_fatal_error("Out of memory for a render world's debug lines");
    for (LineObject*& line_object : debug_line_objects_) {
        line_object = debug_lines_->create_line_object();
        if (!line_object)
            show_fatal_error("Out of memory for a render world's debug lines");
    }
    debug_lines_->create_resources(context);
}

void RenderWorld::destroy_debug_lines(RenderResourceContext* context) {
    if (!debug_lines_)
        return;
    // The line objects go back to the set that made them before the set is deleted, and the
    // pointers are cleared so that debug_line_object returns null afterwards.
    for (LineObject*& line_object : debug_line_objects_) {
        debug_lines_->destroy_line_object(line_object);
        line_object = nullptr;
    }
    debug_lines_->release_resources(context);
    delete_object(allocator_, debug_lines_);
    debug_lines_ = nullptr;
}

// Game side.

bool RenderWorld::begin_registration(StateReflectionWriter& writer, u32& handle,
                                     StateReflectionStream**& stream) {
    // All ones marks an object without a handle. Anything else means it is registered already, and
    // building a second twin would put two objects under one handle.
    if (handle != 0xFFFFFFFFu)
        return false;
    // The handle is given out before the writer's state is tested, which is why a false result can
    // still leave the caller with a new handle.
    handle = writer.allocate_handle();
    // The object keeps the address of the writer's slot, not a stream, so it refers to whichever
    // stream the slot holds at the time of use.
    stream = writer.stream_slot();
    return writer.is_active() && writer.stream();
}

// The pointer itself travels in the record, and the world takes the object over when it applies
// it. The receiver is the world's type, not the object's, because the object cannot be looked up
// by handle until add_object has run. A failed allocation in any of the registration functions
// ends here.
void RenderWorld::post_create(StateReflectionWriter& writer, u32 handle, RenderObject* object) {
    if (!object)
        show_fatal_error("Out of memory for a render object");
    ReflectionCreatePayload create{render_object_type_ids[render_type_world], handle,
                                   object->type_id, 0, object};
    writer.stream()->create_buffer().write_record(reflection_create, &create, sizeof(create),
                                                  reflection_payload_alignment);
}

void RenderWorld::create_scene_graph(StateReflectionWriter& writer, ReflectionLink& link,
                                     u32 node_count, const Matrix4x4* worlds) {
    register_object(writer, link, [&](Allocator& allocator) {
        return make_object<RenderSceneGraph>(allocator, allocator, node_count, worlds);
    });
}

// Does the steps of register_object by hand, because the description's create callback has to fill
// in the record's data before the pointer is posted.
void RenderWorld::create_custom_object(StateReflectionWriter& writer,
                                       CustomRenderObject& description, void* user) {
    if (!begin_registration(writer, description.handle, description.stream))
        return;
    Allocator& allocator = writer.stream()->object_allocator();
    auto* record = make_object<CustomRenderRecord>(allocator, description);
    // A null record skips the callback and reaches post_create, which ends the process.
    if (record && description.create)
        record->data = description.create(
            CustomCreateParams{&allocator, writer.render_interface(), user}, allocator);
    post_create(writer, description.handle, record);
}

void RenderWorld::create_object(StateReflectionWriter& writer, Material& material) {
    create_object(writer, material, writer.shader_manager());
}

void RenderWorld::create_object(StateReflectionWriter& writer, Material& material,
                                ShaderManager* shaders) {
    register_object(writer, material.link, [&](Allocator& allocator) {
        return make_object<RenderMaterial>(allocator, allocator, material, shaders);
    });
}

void RenderWorld::create_gui(StateReflectionWriter& writer, ReflectionLink& link,
                             const GuiSettings& settings) {
    register_object(writer, link, [&](Allocator& allocator) {
        return make_object<RenderGui>(allocator, allocator, settings);
    });
}

void RenderWorld::destroy_object(StateReflectionWriter& writer, u32 handle) {
    if (!writer.is_active() || !writer.stream())
        return;
    // The create payload serves for destroying too; remove_object needs just the handle, so the
    // type and the object pointer are left empty.
    ReflectionCreatePayload destroy{render_object_type_ids[render_type_world], handle,
                                    no_render_type, 0, nullptr};
    // The separate buffer is what puts a destroy after the creates and updates of the same stream,
    // whatever order the game side wrote them in.
    writer.stream()->destroy_buffer().write_record(reflection_destroy, &destroy, sizeof(destroy),
                                                   reflection_payload_alignment);
}

// The stream pool.

StateReflectionStream* RenderWorld::take_stream() {
    ScopedLock hold(pool_lock_);
    if (!free_streams_.empty()) {
        StateReflectionStream* stream = free_streams_.back();
        free_streams_.pop_back();
        return stream;
    }
    // Built with the lock held, since streams_ and free_streams_ have to grow together.
    auto* stream = make_object<StateReflectionStream>(allocator_, reflection_allocator_);
    u32 count = streams_.size();
    if (stream) {
        // Objects built for this stream come from allocator_, the one delete_render_object gives
        // them back to. The stream itself is constructed with reflection_allocator_.
        stream->set_object_allocator(allocator_);
        streams_.push_back(stream);
        // Room for it on the free list too, so giving it back cannot fail.
        free_streams_.set_capacity(streams_.size());
    }
    // Tests the three steps that can fail: making the stream, listing it and reserving room on the
    // free list. With two streams before, count is 2, so the size must now be 3 and the free
    // list's capacity at least 3.
    if (!stream || streams_.size() == count || free_streams_.capacity() < streams_.size())
        show_fatal_error("Out of memory for a state reflection stream");
    return stream;
}

void RenderWorld::give_back_stream(StateReflectionStream* stream) {
    // Done before taking the lock: until the push below no other thread can take this stream, so
    // the reset need not hold up take_stream.
    stream->reset();
    ScopedLock hold(pool_lock_);
    free_streams_.push_back(stream);
}

// Render side.

RenderObject* RenderWorld::object_for_handle(u32 handle) const {
    // An unknown handle yields no_slot, which fails the size test below, so one comparison covers
    // both an unknown handle and a slot out of range.
    u32 slot = slot_for_handle(handle);
    return slot < objects_.size() ? objects_[slot] : nullptr;
}

u32 RenderWorld::slot_for_handle(u32 handle) const {
    return handle < slot_of_handle_.size() ? slot_of_handle_[handle] : no_slot;
}

void RenderWorld::update(f32 render_time, f32 render_delta, StateReflectionStream* stream,
                         RenderResourceContext** resource_contexts,
                         RenderContext** render_contexts) {
    render_time_ = render_time;
    render_delta_ = render_delta;
    apply_stream(stream, resource_contexts, render_contexts);
    // Comes after the stream, so a particle world created by it gets its first update in the same
    // frame, and one destroyed by it has already cleared the pointer.
    if (particle_world_)
        particle_world_->update(render_delta, resource_contexts[0]);
}

void RenderWorld::apply_stream(StateReflectionStream* stream,
                               RenderResourceContext** resource_contexts,
                               RenderContext** render_contexts) {
    // Creates go first so that updates in the same stream find their objects. Context 0 serves the
    // creates, the first update buffer and the destroys, one after another.
    apply_messages(stream->create_buffer(), resource_contexts[0], render_contexts[0]);
    u32 count = stream->update_buffers_in_use();
    update_job_.clear();
    // The three arrays are passed with the size of one element, so that a slice sees its own part
    // from index 0. The world is passed with size 0 because all slices share it.
    update_job_.set_argument(0, const_cast<CommandBuffer**>(stream->update_buffers()),
                             sizeof(CommandBuffer*), 0);
    update_job_.set_argument(1, resource_contexts, sizeof(RenderResourceContext*), 0);
    update_job_.set_argument(2, render_contexts, sizeof(RenderContext*), 0);
    update_job_.set_argument(3, this, 0, 0);
    update_job_.set_count(count);
    update_job_.first = 0;
    // No buffer or a single one is handled on this thread; with a count of 0 the loop in
    // apply_update_buffer does nothing. The destroys below follow at once, so the updates have to
    // be finished when run returns.
    if (jobs_ && count > 1)
        jobs_->run(update_job_, BatchPolicy{20, 1, 1});
    else
        apply_update_buffer(&update_job_);
    apply_messages(stream->destroy_buffer(), resource_contexts[0], render_contexts[0]);
    // Has to come last: the scene graphs have their new poses by now, and meshes destroyed by this
    // stream are out of skinned_meshes_.
    build_palettes();
}

// Picks the stale meshes first, then shares them out, so the jobs receive nothing but meshes with
// work to do. add_mesh lists a skinned mesh once, so no two slices build the same palettes.
void RenderWorld::build_palettes() {
    // Fewer than this many are built on the render thread alone.
    constexpr u32 palettes_per_batch = 16;
    stale_palettes_.clear();
    for (RenderMeshObject* mesh : skinned_meshes_) {
        if (mesh->palette_stale())
            push_or_die(stale_palettes_, mesh);
    }
    u32 count = stale_palettes_.size();
    // Added up here on the render thread, before any job starts, so the counter needs no lock.
    palette_builds_ += count;
    palette_job_.clear();
    palette_job_.set_argument(0, stale_palettes_.data(), sizeof(RenderMeshObject*), 0);
    palette_job_.set_count(count);
    palette_job_.first = 0;
    // Sixteen stale meshes are still built on this thread; seventeen go to the job system.
    if (jobs_ && count > palettes_per_batch)
        jobs_->run(palette_job_, BatchPolicy{0, palettes_per_batch, 1});
    else
        build_palette_slice(&palette_job_);
}

void RenderWorld::build_palette_slice(const JobDecl* slice) {
    RenderMeshObject** meshes = slice->argument<RenderMeshObject*>(0);
    for (u32 i = 0; i < slice->count; ++i)
        meshes[i]->build_palettes();
}

// May run on several threads at once. The handle and slot tables change just in add_object and
// remove_object, whose records are written to the create and destroy buffers and applied outside
// this job, so the tables stand still while slices look up handles.
void RenderWorld::apply_update_buffer(const JobDecl* slice) {
    CommandBuffer** buffers = slice->argument<CommandBuffer*>(0);
    RenderResourceContext** resource_contexts = slice->argument<RenderResourceContext*>(1);
    RenderContext** render_contexts = slice->argument<RenderContext*>(2);
    auto* world = slice->argument<RenderWorld>(3);
    for (u32 i = 0; i < slice->count; ++i)
        world->apply_messages(*buffers[i], resource_contexts[i], render_contexts[i]);
}

void RenderWorld::apply_messages(CommandBuffer& buffer, RenderResourceContext* resource_context,
                                 RenderContext* render_context) {
    buffer.rewind();
    CommandRecord record;
    while (buffer.next_record(record))
        apply_message(record.kind, record.payload, resource_context, render_context);
}

void RenderWorld::apply_message(u32 kind, const u8* payload, RenderResourceContext* context,
                                RenderContext* render_context) {
    const ReflectionMessageHead& head = reflection_head(payload);
    u32 receiver = head.receiver_type;
    u32 handle = head.handle;
    // Has to come before the lookup: a create names a handle that has no object yet and would be
    // dropped by the null test below.
    if (receiver == render_type_world) {
        if (kind == reflection_create)
            add_object(*reinterpret_cast<const ReflectionCreatePayload*>(payload), context);
        else if (kind == reflection_destroy)
            remove_object(handle, context);
        return;
    }
    u32 slot = slot_for_handle(handle);
    RenderObject* object = object_for_handle(handle);
    // A message for an object the world does not hold breaks the handle protocol; it is dropped
    // rather than read through a stale slot.
    if (!object)
        return;
    // The casts go by the receiver type in the message, so a sender must write the type the object
    // was created with.
    switch (receiver) {
    case render_type_scene_graph: {
        auto* graph = static_cast<RenderSceneGraph*>(object);
        // The kind is not looked at: any message sent to a scene graph carries a SceneGraphUpdate.
        graph->apply_update(*reinterpret_cast<const SceneGraphUpdate*>(payload));
        // Cull entries are keyed by the handle of their scene graph and a node, so each set can
        // move the entries of this graph to their new poses. A new culling set fed by add_to_sets
        // has to be added to this list, or its entries stay where they were created.
        for (CullableObjects* set : {&scene_set_, &shadow_caster_set_, &light_set_, &occluder_set_})
            set->update_row(handle, *graph);
        break;
    }
    case render_type_mesh: {
        auto* mesh = static_cast<RenderMeshObject*>(object);
        if (kind == mesh_set_visibility) {
            const auto& visibility = reflection_body<MeshSetVisibility>(payload);
            u32 flags = visibility.culling_flags;
            // A mesh that is not culled has no entry to switch, yet it still receives the message
            // below.
            if (!(flags & culling_not_culled))
                switch_sets(slot, flags, visibility.activity_bits);
            mesh->handle_message(kind, payload);
        } else if (kind == mesh_set_shader_pass_flags) {
            mesh->shader_pass_flags = reflection_body<MeshSetShaderPassFlags>(payload).flags;
        } else if (kind == mesh_set_materials) {
            mesh->handle_message(kind, payload);
            // The message changes which materials the mesh names, so they have to be looked up
            // again after it has been stored.
            mesh->resolve_materials(resolver_);
        } else {
            mesh->handle_message(kind, payload);
        }
        break;
    }
    case render_type_lod_object:
        if (kind == lod_set_visibility) {
            const auto& visibility = reflection_body<LodSetVisibility>(payload);
            u32 flags = visibility.culling_flags;
            if (!(flags & culling_not_culled))
                switch_sets(slot, flags, visibility.visible ? 7 : 0);
        } else {
            static_cast<RenderLODObject*>(object)->handle_message(kind, payload, resolver_);
        }
        break;
    case render_type_terrain:
        if (kind == terrain_set_visibility) {
            const auto& visibility = reflection_body<TerrainSetVisibility>(payload);
            u32 flags = visibility.culling_flags;
            if (!(flags & culling_not_culled))
                switch_sets(slot, flags & (culling_scene | culling_shadow_caster),
                            visibility.visible ? 7 : 0);
        } else {
            object->handle_message(kind, payload);
        }
        break;
    case render_type_light:
        // The light is given the set and its slot so that it can reach its own entry there.
        static_cast<RenderLight*>(object)->apply_message(light_set_, slot, kind, payload,
                                                         resolver_);
        break;
    case render_type_material:
        static_cast<RenderMaterial*>(object)->handle_message(kind, payload, shader_manager_);
        break;
    case render_type_shading_environment:
        static_cast<RenderShadingEnvironment*>(object)->handle_message(kind, payload, resolver_);
        break;
    case render_type_particle_world: {
        auto* particles = static_cast<RenderParticleWorld*>(object);
        // A LINK names its unit by handle; the particle world keeps the object itself.
        if (ParticleLinkSlot* slot = particles->resolve_slot(kind, const_cast<u8*>(payload)))
            slot->unit = object_for_handle(slot->unit_handle);
        particles->handle_message(kind, payload, context);
        break;
    }
    case render_type_gui:
        static_cast<RenderGui*>(object)->handle_message(kind, payload, resolver_);
        break;
    case render_type_custom: {
        auto* record = static_cast<CustomRenderRecord*>(object);
        if (record->description.handle_message) {
            // The frame lives on the stack, so the callback must not keep its address after it
            // returns.
            CustomMessageFrame frame{&resolver_, context, render_context};
            record->description.handle_message(record->data, kind, payload, &frame);
        }
        break;
    }
    default:
        object->handle_message(kind, payload);
        break;
    }
}

// An object may be in several sets at once, under the same slot and key in each.
void RenderWorld::add_to_sets(const CullEntry& entry, CullKey key, u32 flags) {
    if (flags & culling_scene)
        scene_set_.add(entry, key);
    if (flags & culling_shadow_caster)
        shadow_caster_set_.add(entry, key);
    if (flags & culling_occluder)
        occluder_set_.add(entry, key);
}

// Does not ask whether the slot is present, so callers must pass the flags the object was added
// with, including any mask applied then.
void RenderWorld::remove_from_sets(u32 slot, u32 flags) {
    if (flags & culling_scene)
        scene_set_.remove(slot);
    if (flags & culling_shadow_caster)
        shadow_caster_set_.remove(slot);
    if (flags & culling_occluder)
        occluder_set_.remove(slot);
}

// Bit 1 of activity switches the scene entry, bit 2 the shadow caster entry and bit 4 the occluder
// entry. Flags naming all three sets with an activity of 5 turn scene and occluder on and shadow
// casting off. The flags come from a message here, so a set that does not hold the slot is passed
// over.
void RenderWorld::switch_sets(u32 slot, u32 flags, u8 activity) {
    if ((flags & culling_scene) && scene_set_.contains(slot))
        scene_set_.set_active(slot, activity & 1);
    if ((flags & culling_shadow_caster) && shadow_caster_set_.contains(slot))
        shadow_caster_set_.set_active(slot, activity & 2);
    if ((flags & culling_occluder) && occluder_set_.contains(slot))
        occluder_set_.set_active(slot, activity & 4);
}

void RenderWorld::add_object(const ReflectionCreatePayload& create,
                             RenderResourceContext* context) {
    u32 slot;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
    } else {
        slot = objects_.size();
        // objects_ and type_ids_ are indexed by the same slot, so they grow by one entry together.
        push_or_die(objects_, static_cast<RenderObject*>(nullptr));
        push_or_die(type_ids_, no_render_type);
    }
    // Handles may arrive in any order, so the table grows to reach the new one and the gap is
    // marked as unused. With 4 entries and handle 9 it grows to 10; entries 4 to 9 become no_slot,
    // and entry 9 then receives its slot.
    if (slot_of_handle_.size() <= create.handle) {
        u32 old = slot_of_handle_.size();
        if (!slot_of_handle_.resize(create.handle + 1))
            show_fatal_error("Out of memory for a render world's tables");
        for (u32 i = old; i < slot_of_handle_.size(); ++i)
            slot_of_handle_[i] = no_slot;
    }
    RenderObject* object = create.object;
    // The tables are filled before the setup for the type, so a handle lookup made during that
    // setup already finds this object.
    objects_[slot] = object;
    type_ids_[slot] = create.type_id;
    slot_of_handle_[create.handle] = slot;

    switch (create.type_id) {
    case render_type_mesh:
        add_mesh(object, slot, context);
        break;
    case render_type_line_object_set:
        static_cast<RenderLineObjectSet*>(object)->bind_shader(shader_manager_);
        object->create_resources(context);
        // Entered by slot, without bounds; remove_object has to take the entry out again, or the
        // slot's next owner would be listed in its place.
        push_or_die(unculled_render_, CullResult{create.type_id, slot, unculled_flags});
        break;
    case render_type_particle_world:
        particle_world_ = static_cast<RenderParticleWorld*>(object);
        particle_world_->set_render_world(this);
        object->create_resources(context);
        break;
    case render_type_camera: {
        auto* camera = static_cast<RenderCamera*>(object);
        camera->graph = scene_graph_of(camera->scene_graph);
        break;
    }
    case render_type_light:
        add_light(object, slot);
        break;
    case render_type_shading_environment:
        static_cast<RenderShadingEnvironment*>(object)->resolve_resources(resolver_);
        break;
    case render_type_gui:
        static_cast<RenderGui*>(object)->find_shaders(shader_manager_);
        push_or_die(unculled_render_, CullResult{create.type_id, slot, unculled_flags});
        if (static_cast<RenderGui*>(object)->casts_shadows())
            push_or_die(unculled_shadow_, CullResult{create.type_id, slot, unculled_flags});
        push_or_die(guis_, static_cast<RenderGui*>(object));
        break;
    case render_type_viewport:
        object->create_resources(context);
        break;
    case render_type_lod_object: {
        auto* lod = static_cast<RenderLODObject*>(object);
        lod->resolve_handles(resolver_);
        // All bits set: a LOD object may enter any set its flags name.
        add_placed(lod->placement, lod->graph, lod->type_id, slot, ~0u);
        break;
    }
    case render_type_terrain: {
        auto* terrain = static_cast<RenderTerrain*>(object);
        terrain->resolve_handles(resolver_);
        terrain->find_shader(shader_manager_);
        object->create_resources(context);
        add_placed(terrain->placement, terrain->graph, terrain->type_id, slot,
                   culling_scene | culling_shadow_caster);
        break;
    }
    case render_type_custom:
        add_custom(object, slot, context);
        break;
    default:
        break;
    }
}

// Gives null for an unknown handle and for one that names another kind of object. Objects resolve
// their graph as they are created, so the graph's create record must come before theirs; otherwise
// they are placed with the identity pose.
RenderSceneGraph* RenderWorld::scene_graph_of(u32 handle) const {
    RenderObject* graph = object_for_handle(handle);
    return graph && graph->type_id == render_type_scene_graph
               ? static_cast<RenderSceneGraph*>(graph)
               : nullptr;
}

void RenderWorld::add_placed(const CullingPlacement& placement, const RenderSceneGraph* graph,
                             u32 type_id, u32 slot, u32 allowed_sets) {
    u32 flags = placement.culling_flags;
    if (flags & culling_not_culled)
        return;
    CullEntry entry =
        make_cull_entry(node_pose(graph, placement.node), placement.local_min, placement.local_max,
                        type_id, slot, flags & culling_always_visible);
    // The key is what a later scene graph update uses to find this entry and move it.
    add_to_sets(entry, {placement.node, placement.scene_graph}, flags & allowed_sets);
}

void RenderWorld::add_light(RenderObject* object, u32 slot) {
    auto* light = static_cast<RenderLight*>(object);
    light->graph = scene_graph_of(light->scene_graph);
    light->resolve_material(resolver_);
    // A directional light has no bounds of its own; it is never frustum-tested.
    f32 min[3] = {}, max[3] = {};
    light_local_bounds(light->settings, min, max);
    CullEntry entry = make_cull_entry(node_pose(light->graph, light->node), min, max,
                                      light->type_id, slot, false);
    // A light whose graph was not found is keyed to no_scene_graph, matching the identity pose it
    // was just given, and not to the handle it asked for.
    light_set_.add(
        entry, {light->node, light->graph ? light->scene_graph : CullableObjects::no_scene_graph});
}

void RenderWorld::add_mesh(RenderObject* object, u32 slot, RenderResourceContext* context) {
    auto* mesh = static_cast<RenderMeshObject*>(object);
    mesh->graph = scene_graph_of(mesh->scene_graph);
    mesh->resolve_materials(resolver_);
    mesh->create_resources(context);
    // Stands before the test for unculled meshes because a skinned mesh needs its palettes whether
    // or not it is in a culling set.
    if (mesh->skin)
        push_or_die(skinned_meshes_, mesh);
    if (mesh->culling_flags & culling_not_culled)
        return;
    CullEntry entry =
        make_cull_entry(node_pose(mesh->graph, mesh->node), mesh->local_min, mesh->local_max,
                        mesh->type_id, slot, mesh->culling_flags & culling_always_visible);
    add_to_sets(entry, {mesh->node, mesh->scene_graph}, mesh->culling_flags);
}

void RenderWorld::add_custom(RenderObject* object, u32 slot, RenderResourceContext* context) {
    auto* record = static_cast<CustomRenderRecord*>(object);
    const CustomRenderObject& description = record->description;
    if (description.create_resources)
        description.create_resources(record->data, context);
    if (description.attach)
        description.attach(record->data, this);
    CullingInfo info{};
    // The default for a description without a culling_info callback: the object then goes into no
    // set and no unculled list.
    info.flags = culling_not_culled;
    if (description.culling_info)
        description.culling_info(record->data, info);
    // Kept because remove_custom must undo exactly what was entered here, and asking the callback
    // again later could give another answer.
    record->flags = info.flags;
    if (info.flags & culling_not_culled)
        return;
    // Goes to the unculled list instead of a set, so its bounds and node are not used. It enters
    // the render list alone, not the shadow list.
    if (info.flags & culling_always_visible) {
        push_or_die(unculled_render_, CullResult{record->type_id, slot, unculled_flags});
        return;
    }
    const CullingNode* node = info.node;
    CullEntry entry =
        make_cull_entry(node_pose(node ? node->graph : nullptr, node ? node->node : 0),
                        info.local_min, info.local_max, record->type_id, slot, false);
    // Without a node the entry has the identity pose and belongs to no scene graph, so the bounds
    // from the callback must already be in world space.
    add_to_sets(entry,
                node ? CullKey{node->node, node->scene_graph}
                     : CullKey{0, CullableObjects::no_scene_graph},
                info.flags);
}

void RenderWorld::remove_object(u32 handle, RenderResourceContext* context) {
    u32 slot = slot_for_handle(handle);
    RenderObject* object = slot < objects_.size() ? objects_[slot] : nullptr;
    if (object) {
        switch (type_ids_[slot]) {
        case render_type_mesh: {
            auto* mesh = static_cast<RenderMeshObject*>(object);
            // GPU resources are released now, while the object's memory lasts until free_retired.
            mesh->release_resources(context);
            if (!(mesh->culling_flags & culling_not_culled))
                remove_from_sets(slot, mesh->culling_flags);
            // Must happen before apply_stream reaches build_palettes, which walks skinned_meshes_
            // and would otherwise work on a removed mesh.
            if (mesh->skin)
                remove_pointer(skinned_meshes_, mesh);
            retire(object);
            break;
        }
        case render_type_line_object_set:
            object->release_resources(context);
            remove_unculled(unculled_render_, slot);
            retire(object);
            break;
        case render_type_particle_world:
            object->release_resources(context);
            retire(object);
            particle_world_ = nullptr;
            break;
        case render_type_scene_graph:
            // Told while the graph is still in the tables, so its handle can still be looked up
            // during the call.
            if (particle_world_)
                particle_world_->object_destroyed(handle, context);
            retire(object);
            break;
        case render_type_gui:
            remove_unculled(unculled_render_, slot);
            remove_unculled(unculled_shadow_, slot);
            object->release_resources(context);
            // end_frame walks guis_ and calls each entry, so the pointer has to leave the list
            // before the gui is freed.
            for (u32 i = 0; i < guis_.size(); ++i) {
                if (guis_[i] == static_cast<RenderGui*>(object)) {
                    guis_.erase(&guis_[i]);
                    break;
                }
            }
            retire(object);
            break;
        case render_type_light:
            light_set_.remove(slot);
            retire(object);
            break;
        case render_type_viewport:
            object->release_resources(context);
            retire(object);
            break;
        case render_type_lod_object: {
            u32 flags = static_cast<RenderLODObject*>(object)->placement.culling_flags;
            if (!(flags & culling_not_culled))
                remove_from_sets(slot, flags);
            retire(object);
            break;
        }
        case render_type_terrain: {
            object->release_resources(context);
            u32 flags = static_cast<RenderTerrain*>(object)->placement.culling_flags;
            // Needs the mask add_object used: an occluder flag in the placement never led to an
            // entry, so there is none to remove.
            if (!(flags & culling_not_culled))
                remove_from_sets(slot, flags & (culling_scene | culling_shadow_caster));
            retire(object);
            break;
        }
        case render_type_custom:
            remove_custom(object, slot, context);
            break;
        default:
            retire(object);
            break;
        }
        // The slot is emptied before it is offered for reuse. If slots 3 and 5 are freed in that
        // order, the next create takes 5.
        objects_[slot] = nullptr;
        type_ids_[slot] = no_render_type;
        push_or_die(free_slots_, slot);
    }
    // Outside the test above, so the handle goes back to the writer even when no object was found.
    // From here on it can be given to a new object.
    if (writer_)
        writer_->free_handle(handle);
}

// Mirrors add_custom from the saved flags: an always visible object is in the unculled list, any
// other culled one in the sets.
void RenderWorld::remove_custom(RenderObject* object, u32 slot, RenderResourceContext* context) {
    auto* record = static_cast<CustomRenderRecord*>(object);
    if (!(record->flags & culling_not_culled)) {
        if (record->flags & culling_always_visible)
            remove_unculled(unculled_render_, slot);
        else
            remove_from_sets(slot, record->flags);
    }
    const CustomRenderObject& description = record->description;
    if (description.release_resources)
        description.release_resources(record->data, context);
    // The destroy callback is left to free_retired, so the data stays readable for contexts
    // recorded earlier in this update.
    retire(record);
}

void RenderWorld::rebind_materials(ShaderManager& shaders) {
    for (u32 slot = 0; slot < objects_.size(); ++slot) {
        if (objects_[slot] && type_ids_[slot] == render_type_material)
            static_cast<RenderMaterial*>(objects_[slot])->resolve_shader(shaders);
    }
}

// The objects stay in their slots and are still deleted by the destructor; custom ones release
// through their callback, since the world does not know what their data holds.
void RenderWorld::release_objects(RenderResourceContext* context) {
    for (u32 slot = 0; slot < objects_.size(); ++slot) {
        RenderObject* object = objects_[slot];
        if (!object)
            continue;
        if (type_ids_[slot] == render_type_custom) {
            auto* record = static_cast<CustomRenderRecord*>(object);
            if (record->description.release_resources)
                record->description.release_resources(record->data, context);
        } else {
            object->release_resources(context);
        }
    }
}

void RenderWorld::end_frame() {
    for (RenderGui* gui : guis_)
        gui->reset_batches();
}

// Objects are built through a stream's object allocator, which take_stream sets to allocator_, so
// they must be given back to that one.
void RenderWorld::delete_render_object(RenderObject* object) {
    delete_object(allocator_, object);
}

void RenderWorld::retire(RenderObject* object) {
    push_or_die(retired_, object);
}

void RenderWorld::free_retired() {
    // A retired object has no slot any more, so its type is read from the object and not from
    // type_ids_.
    for (RenderObject* object : retired_) {
        if (object->type_id == render_object_type_ids[render_type_custom]) {
            auto* record = static_cast<CustomRenderRecord*>(object);
            if (record->description.destroy)
                record->description.destroy(record->data, allocator_);
        }
        delete_render_object(object);
    }
    // Emptied so that the next call, from the render interface or the destructor, does not delete
    // the same objects again.
    retired_.clear();
}

} // namespace korvalin
