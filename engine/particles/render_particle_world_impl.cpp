/*
 * Keeps the render side's live particle effects and turns them, once per update, into records for
 * culling. Messages create effects or answer their queries at once, while destroy, move, stop,
 * variable and link messages are queued until the next update. That update resolves links to scene
 * graphs, retires ended effects, applies the queued changes, steps the effects in a job and then
 * gathers shadow and light records on its own thread. Effect ids connect the queues, while a
 * record's id is an index into the live list, so that list must stay unchanged from stepping until
 * the records are used.
 */
#include "particles/render_particle_world_impl.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/threads/job_dispatcher.h"
#include "particles/billboard_visualizer.h"
#include "particles/height_grid.h"
#include "particles/particle_collision_cache.h"
#include "particles/particle_effect_instance.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_material_map.h"
#include "particles/particle_messages.h"
#include "particles/particle_storage.h"
#include "particles/particle_world.h"
#include "particles/particle_world_exchange.h"
#include "renderer/core/shader_matrix.h"
#include "renderer/shading/render_material.h"
#include "renderer/twins/render_light.h"
#include "renderer/twins/render_scene_graph.h"
#include "renderer/world/render_world.h"

#include <cstring>

namespace korvalin {

namespace {

// Bits of an effect record's index the job sets and the update clears again.
constexpr u32 record_shadow_caster = 1u << 31;
// Both bits share the word with the effect's index in live_, so an index has to stay below 1 << 30
// or it would read as a flag. Index 5 with shadows and lights is stored as 0xC0000005.
constexpr u32 record_has_lights = 1u << 30;

// Runs inside the step job, so it only reads the instance and writes its own record. The bounds go
// in with an identity matrix, which means they are taken as world space.
void fill_record(CullEntry& record, const ParticleEffectInstance& instance, u32 index) {
    const ParticleEffectHeader& header = particle_effect_header(instance.resource);
    // One axis with extent is enough to count as not empty: min (0, 0, 0) with max (2, 0, 0)
    // passes on x. Equal, reversed or NaN bounds fail the comparison, so a box with nothing else
    // is empty.
    bool empty = true;
    for (u32 k = 0; k < 3; ++k)
        empty = empty && !(instance.bounds_min[k] < instance.bounds_max[k]);
    static constexpr f32 origin[3] = {0.0f, 0.0f, 0.0f};
    u32 id = index | (header.shadow_caster ? record_shadow_caster : 0) |
             (instance.lights.empty() ? 0 : record_has_lights);
    // An empty box is replaced by a point at the origin, so that reversed or NaN bounds never
    // reach the cull entry.
    record = make_cull_entry(Matrix4x4::identity(), empty ? origin : instance.bounds_min,
                             empty ? origin : instance.bounds_max,
                             render_object_type_ids[render_type_particle_effect], id, false);
    // Set after make_cull_entry because that assigns the whole record. An empty effect gets no
    // flags, whatever its header says about visibility.
    record.flags = empty ? 0 : (header.visible ? 7 : 1);
}

} // namespace

// Takes over the exchange, which the destructor destroys. The job system may be null; update then
// steps the effects on the calling thread.
RenderParticleWorldImpl::RenderParticleWorldImpl(JobDispatcher* jobs,
                                                 ParticleWorldExchange* exchange)
    : allocator_("render_particle_world", default_allocator()), live_(allocator_),
      records_(allocator_), shadow_records_(allocator_), light_records_(allocator_),
      lights_(allocator_), dying_(allocator_), destroy_requests_(allocator_),
      stop_requests_(allocator_), pending_poses_(allocator_), recreating_(allocator_), jobs_(jobs),
      links_(allocator_), destroyed_objects_(allocator_), variable_writes_(allocator_),
      variable_heads_(allocator_), exchange_(exchange), effect_materials_(allocator_),
      collision_cache_(ParticleCollisionCache::create(allocator_)), mesh_materials_(allocator_) {
    // The function is bound once here; the arguments, count and first index are set anew by each
    // update that has effects to step.
    job_.init("particle_world_job");
    job_.set_function(step_batch);
}

// Instances go first: destroy_instance still looks up material maps and posts dead ids to the
// exchange, so both must outlive this step. There is no context here, so render resources have to
// be given back through release_resources beforehand.
RenderParticleWorldImpl::~RenderParticleWorldImpl() {
    for (ParticleEffectInstance* instance : live_)
        destroy_instance(instance);
    for (ParticleEffectInstance* instance : dying_)
        destroy_instance(instance);
    // Only maps without an instance are left by now, such as those of a materials message whose
    // effect was never created.
    for (auto& entry : effect_materials_)
        delete_object(allocator_, entry.value);
    destroy_particle_world_exchange(exchange_);
    if (collision_cache_)
        ParticleCollisionCache::destroy(allocator_, collision_cache_);
    for (RenderParticleMeshMaterials* record : mesh_materials_)
        delete_object(allocator_, record);
}

// The live list itself is left as it is; the instances stay and still need destroying. Without a
// context nothing is given back.
void RenderParticleWorldImpl::release_resources(RenderResourceContext* context) {
    // Dying instances gave theirs back when they left the live list.
    if (!context)
        return;
    for (ParticleEffectInstance* instance : live_)
        instance->release_resources(*context);
}

// Returns a writable pointer into the payload itself, not a copy, so a unit stored through it is
// what add_link later reads from the same message. Other message kinds have no slot and give null.
ParticleLinkSlot* RenderParticleWorldImpl::resolve_slot(u32 kind, u8* payload) {
    if (kind != particle_link)
        return nullptr;
    return &const_cast<ParticleLinkBody&>(reflection_body<ParticleLinkBody>(payload)).slot;
}

// Queued kinds are stored by effect id without checking that the effect exists, so they may come
// before the create message of the same frame. Kinds that act at once use find_live and are
// dropped when the effect is not there. Unknown kinds are ignored.
void RenderParticleWorldImpl::handle_message(u32 kind, const u8* payload,
                                             RenderResourceContext* context) {
    switch (kind) {
    case particle_create:
        create_instance(payload, context);
        break;
    case particle_resource_changed: {
        const auto& body = reflection_body<ParticleResourceChangedBody>(payload);
        resource_changed(body.old_resource, body.name, context);
        break;
    }
    // The effect stays live and can still be found until the next update. Repeated requests for
    // one id collapse into one entry.
    case particle_destroy:
        destroy_requests_.get_or_insert(reflection_body<ParticleIdBody>(payload).effect_id);
        break;
    case particle_move: {
        const auto& body = reflection_body<ParticleMoveBody>(payload);
        set_pose(body.effect_id, body.pose);
        break;
    }
    case particle_link:
        add_link(payload);
        break;
    case particle_materials:
        set_materials(payload);
        break;
    case particle_stop_spawning:
        stop_requests_.get_or_insert(reflection_body<ParticleIdBody>(payload).effect_id);
        break;
    case particle_set_variable:
        add_variable_write(payload);
        break;
    // Runs immediately, so moves and variable writes queued earlier in the same frame have not
    // reached the instance yet.
    case particle_simulate_ahead: {
        const auto& body = reflection_body<ParticleSimulateAheadBody>(payload);
        if (ParticleEffectInstance* instance = find_live(body.effect_id))
            instance->simulate_ahead(body.seconds);
        break;
    }
    case particle_mesh_materials:
        set_mesh_materials(payload);
        break;
    case particle_raycast_result: {
        // The cache learns every answer, also one whose effect has gone meanwhile.
        const auto& body = reflection_body<ParticleRaycastResultBody>(payload);
        ParticleCollisionCache::store(collision_cache_, body.ray.origin, body.ray.direction,
                                      body.result);
        if (ParticleEffectInstance* instance = find_live(body.ray.effect_id))
            instance->write_raycast_result(body.ray.component, body.ray.particle, body.result);
        break;
    }
    case particle_vector_field_result: {
        // The count is the one the game side sized the message by.
        const auto& body = reflection_body<ParticleVectorFieldResultBody>(payload);
        if (ParticleEffectInstance* instance = find_live(body.effect_id))
            instance->write_vector_field_result(
                body.component, body.target_channel, body.count,
                reflection_tail<ParticleVectorFieldResultBody>(payload));
        break;
    }
    case particle_height_grid_result:
        apply_height_grid(payload);
        break;
    default:
        break;
    }
}

// Update applies this after resolve_links, so for that update a pose sent by message overrides the
// one a link computed.
void RenderParticleWorldImpl::set_pose(u32 id, const Matrix4x4& pose) {
    pending_poses_.set(id, pose);
}

// Must be called while the handle still resolves. The pointer is kept only to be compared with the
// links' units in resolve_links, which then forgets it.
void RenderParticleWorldImpl::object_destroyed(u32 scene_graph, RenderResourceContext*) {
    RenderObject* object = render_world_ ? render_world_->object_for_handle(scene_graph) : nullptr;
    if (object)
        destroyed_objects_.get_or_insert(object);
}

const ParticleMaterialMap* RenderParticleWorldImpl::materials(u32 id) const {
    ParticleMaterialMap* const* map = effect_materials_.get(id);
    return map ? *map : nullptr;
}

// Does nothing without a resource or an exchange. The instance is given the address of its
// material map, so a later materials message fills the map the instance already holds.
void RenderParticleWorldImpl::create_instance(const u8* payload, RenderResourceContext* context) {
    const auto& body = reflection_body<ParticleCreateBody>(payload);
    const void* data = body.resource;
    u32 id = body.effect_id;
    if (!data || !exchange_)
        return;
    // A materials message may have come before this one and made the map, in which case it is
    // reused with its bindings.
    ParticleMaterialMap* const* found = effect_materials_.get(id);
    ParticleMaterialMap* map = found ? *found : nullptr;
    if (!map) {
        map = make_object<ParticleMaterialMap>(allocator_, allocator_);
        if (map && !effect_materials_.set(id, map)) {
            delete_object(allocator_, map);
            map = nullptr;
        }
    }
    // Without a resource context the instance cannot make render resources: it only simulates.
    ParticleRenderSetup setup{
        context, map, render_world_ ? render_world_->shader_manager() : nullptr, &mesh_materials_};
    ParticleEffectInstance* instance =
        ParticleEffectInstance::create(allocator_, data, body.pose, id, *exchange_,
                                       collision_cache_, body.name, context ? &setup : nullptr);
    if (!instance)
        return;
    // push_back reports no failure, so an unchanged size means there was no room. The instance
    // then returns its render resources before it is destroyed, because destroying it is not given
    // the context.
    u32 count = live_.size();
    live_.push_back(instance);
    if (live_.size() == count) {
        if (context)
            instance->release_resources(*context);
        ParticleEffectInstance::destroy(instance);
        return;
    }
    // Reached only once the instance is live. From here on resolve_links treats the links kept for
    // this id as ordinary ones again.
    recreating_.erase(id);
}

// Matching effects are destroyed at once instead of waiting in dying_, and are asked for again
// under the same id. take_live moves the last effect into the freed place, so i stays put: with A,
// B, C and A matching, C is tested next at index 0.
void RenderParticleWorldImpl::resource_changed(const void* old_data, u64 name,
                                               RenderResourceContext* context) {
    for (u32 i = 0; i < live_.size();) {
        if (live_[i]->resource != old_data) {
            ++i;
            continue;
        }
        ParticleEffectInstance* instance = take_live(i, context);
        // An effect already due to be destroyed is not asked for again. The request copies id and
        // pose, so it has to be made before the instance is destroyed.
        if (destroy_requests_.find(instance->id) == hash_no_entry) {
            exchange_->add_recreate_request({instance->id, name, instance->pose});
            recreating_.get_or_insert(instance->id);
        }
        destroy_instance(instance);
    }
}

// Finds or makes the map just as create_instance does, so whichever message comes first, both end
// up using one map per id. Handles need the render world to resolve, so without it the message is
// dropped.
void RenderParticleWorldImpl::set_materials(const u8* payload) {
    if (!render_world_)
        return;
    const auto& body = reflection_body<ParticleMaterialsBody>(payload);
    u32 id = body.effect_id;
    ParticleMaterialMap** found = effect_materials_.get(id);
    ParticleMaterialMap* map = found ? *found : nullptr;
    if (!map) {
        map = make_object<ParticleMaterialMap>(allocator_, allocator_);
        if (!map)
            return;
        if (!effect_materials_.set(id, map)) {
            delete_object(allocator_, map);
            return;
        }
    }
    map->assign(*render_world_,
                reinterpret_cast<const ParticleMaterialBinding*>(
                    reflection_tail<ParticleMaterialsBody>(payload)),
                body.count);
}

// Keeps at most one record per unit, mesh and material: the old one is deleted and a new one
// built, which is why the search can stop at the first match. The list owns its records.
void RenderParticleWorldImpl::set_mesh_materials(const u8* payload) {
    const auto& body = reflection_body<ParticleMeshMaterialsBody>(payload);
    const auto* handles =
        reinterpret_cast<const u32*>(reflection_tail<ParticleMeshMaterialsBody>(payload));
    u64 unit = body.unit;
    u32 mesh = body.mesh;
    u64 material = body.material;
    for (u32 i = 0; i < mesh_materials_.size(); ++i) {
        RenderParticleMeshMaterials* record = mesh_materials_[i];
        if (record->unit == unit && record->mesh == mesh && record->material == material) {
            delete_object(allocator_, record);
            mesh_materials_[i] = mesh_materials_.back();
            mesh_materials_.pop_back();
            break;
        }
    }
    auto* record = make_object<RenderParticleMeshMaterials>(allocator_, allocator_);
    if (!record)
        return;
    record->unit = unit;
    record->mesh = mesh;
    record->material = material;
    record->mesh_data = body.mesh_data;
    // A handle that is not a material still adds a null entry, so that entry i keeps belonging to
    // handle i. Three handles with a bad middle one give material, null, material. Without a
    // render world the list stays empty.
    for (u32 i = 0; i < body.count && render_world_; ++i) {
        RenderObject* object = render_world_->object_for_handle(handles[i]);
        bool material_object =
            object && object->type_id == render_object_type_ids[render_type_material];
        record->materials.push_back(material_object ? static_cast<RenderMaterial*>(object)
                                                    : nullptr);
    }
    u32 count = mesh_materials_.size();
    mesh_materials_.push_back(record);
    if (mesh_materials_.size() == count)
        delete_object(allocator_, record);
}

// Links are appended without looking for an earlier one of the same id. The type check here is
// what makes the cast to a scene graph in resolve_links valid.
void RenderParticleWorldImpl::add_link(const u8* payload) {
    const auto& body = reflection_body<ParticleLinkBody>(payload);
    ParticleLink link;
    link.effect_id = body.effect_id;
    link.node = body.slot.node;
    link.unit_handle = body.slot.unit_handle;
    link.unit = body.slot.unit;
    // Anything but a scene graph has no nodes to follow: as good as no unit.
    if (link.unit && link.unit->type_id != render_object_type_ids[render_type_scene_graph])
        link.unit = nullptr;
    link.local_pose = body.local_pose;
    link.policy = body.policy;
    links_.push_back(link);
}

// Writes of all effects share one array and are chained per id, newest first. Two writes for one
// id at indices 0 and 1 give write 0 next = -1, write 1 next = 0 and head 1.
void RenderParticleWorldImpl::add_variable_write(const u8* payload) {
    const auto& body = reflection_body<ParticleSetVariableBody>(payload);
    u32 id = body.effect_id;
    i32* head = variable_heads_.get(id);
    PendingVariableWrite write{body.index, body.value, head ? *head : -1};
    u32 index = variable_writes_.size();
    variable_writes_.push_back(write);
    // The write found no room; the head is untouched, so the earlier writes of this id still
    // apply.
    if (variable_writes_.size() == index)
        return;
    if (!variable_heads_.set(id, i32(index)))
        variable_writes_.pop_back(); // unreachable from its id: as if it never came
}

// The query carries the address of the grid that asked, and the effect may have gone or changed
// since. The address is therefore only compared as a number until it proves to lie in a storage of
// a live effect with that id.
void RenderParticleWorldImpl::apply_height_grid(const u8* payload) {
    const HeightGridQuery& query = reflection_body<ParticleHeightGridBody>(payload);
    const u8* heights = reflection_tail<ParticleHeightGridBody>(payload);
    u64 grid_bytes = HeightGrid::storage_bytes(query.n);
    for (ParticleEffectInstance* instance : live_) {
        if (instance->id != query.effect_id)
            continue;
        for (ParticleStorage* storage : instance->storages) {
            // The grid must lie whole inside this storage's working area, and its header must
            // still describe the grid that was asked for.
            auto begin = reinterpret_cast<uintptr_t>(storage->working_area());
            uintptr_t end = begin + storage->component->working_bytes;
            uintptr_t at = uintptr_t(query.grid);
            // Testing at against end first keeps end - at from wrapping. With an area from 1000 to
            // 1400, a grid at 1200 has 200 bytes left, so one of 256 bytes is refused. The
            // alignment test must come before the header is read.
            if (at < begin || at > end || end - at < grid_bytes || at % alignof(HeightGrid) != 0)
                continue;
            auto* grid = reinterpret_cast<HeightGrid*>(at);
            // The heights pointer must lead right behind the header, since the size checked above
            // covers only that layout. A grid moved to another origin or cell size since the query
            // keeps its own heights.
            bool same = grid->n == query.n && grid->heights == reinterpret_cast<f32*>(grid + 1) &&
                        grid->origin_x == query.origin_x && grid->origin_y == query.origin_y &&
                        grid->cell_size == query.cell_size;
            if (!same)
                continue;
            // storage_bytes counts the header as well, so it is subtracted here; the header itself
            // is left alone.
            std::memcpy(grid->heights, heights, grid_bytes - sizeof(HeightGrid));
            return;
        }
    }
}

// A linear search from the back, where create_instance appends, so effects made lately tend to be
// found soonest.
ParticleEffectInstance* RenderParticleWorldImpl::find_live(u32 id) const {
    for (u32 i = live_.size(); i-- > 0;) {
        if (live_[i]->id == id)
            return live_[i];
    }
    return nullptr;
}

// Works in two passes: the first drops links that no longer hold and applies their policy, the
// second moves the effects that are still linked. It has to run before update reads
// destroy_requests_, because a lost link may add to them.
void RenderParticleWorldImpl::resolve_links() {
    ScopedTempAllocator temp(thread_temp_pool());
    HashMap<u32, ParticleEffectInstance*> by_id(temp);
    // Reserves more slots than effects: 100 live effects give 137, while 10 give 13, which is
    // raised to 26.
    u32 expected = live_.size() * 137 / 100;
    by_id.reserve(expected > 26 ? expected : 26);
    for (ParticleEffectInstance* instance : live_)
        by_id.set(instance->id, instance);

    for (u32 i = 0; i < links_.size();) {
        ParticleLink& link = links_[i];
        if (recreating_.find(link.effect_id) != hash_no_entry) {
            // Kept for the effect made again; a unit lost meanwhile is lost to it too.
            if (link.unit && destroyed_objects_.find(link.unit) != hash_no_entry)
                link.unit = nullptr;
            ++i;
            continue;
        }
        ParticleEffectInstance** found = by_id.get(link.effect_id);
        // A link whose unit never had a render object loses it now, as a destroyed one does.
        bool lost = found && (!link.unit || destroyed_objects_.find(link.unit) != hash_no_entry);
        // Three outcomes: a live effect with a live unit keeps its link, a live effect with a lost
        // unit follows its policy, and a link whose effect is gone is dropped without further
        // action.
        if (found && !lost) {
            ++i;
            continue;
        }
        if (lost) {
            ParticleEffectInstance& instance = **found;
            // These matrices belong to the scene graph that is going away, so the pointer must be
            // cleared even when the policy lets the effect run on. Such an effect stays at the
            // pose it last had.
            instance.linked_node_matrices = nullptr;
            instance.linked_node_count = 0;
            if (link.policy == particle_link_destroy)
                destroy_requests_.get_or_insert(link.effect_id);
            else if (link.policy == particle_link_stop)
                instance.spawning = false;
        }
        // link is a reference into the array, so this overwrites it and must follow the last use
        // of its fields. i does not advance, as the moved link is still untested.
        link = links_.back();
        links_.pop_back();
    }
    // No remaining link points to these objects. Keeping the pointers longer could make a new
    // object at a reused address look destroyed.
    destroyed_objects_.clear();

    for (const ParticleLink& link : links_) {
        // Has to come before the unit is used, since a link waiting for its effect to be made
        // again may have a null unit.
        if (recreating_.find(link.effect_id) != hash_no_entry)
            continue;
        ParticleEffectInstance** found = by_id.get(link.effect_id);
        if (!found)
            continue;
        const auto& graph = *static_cast<const RenderSceneGraph*>(link.unit);
        // A node outside the graph leaves pose and matrices as they were. The test also ensures
        // that the graph has a node 0 to point to below.
        if (link.node >= graph.node_count())
            continue;
        ParticleEffectInstance& instance = **found;
        // The local pose is applied first, then the node's world matrix. The node matrices are
        // pointed to, not copied, which is why they are set again in every update.
        instance.pose = multiply_matrices(link.local_pose, graph.world(link.node));
        instance.linked_node_matrices = &graph.world(0);
        instance.linked_node_count = graph.node_count();
    }
}

// Hands ownership to the caller and fills the gap with the last effect, so a loop over live_ must
// test the same index again. Without a context the instance keeps its render resources.
ParticleEffectInstance* RenderParticleWorldImpl::take_live(u32 index,
                                                           RenderResourceContext* context) {
    ParticleEffectInstance* instance = live_[index];
    if (context)
        instance->release_resources(*context);
    live_[index] = live_.back();
    live_.pop_back();
    return instance;
}

// The id is read first because the instance is gone after the next call. The material map is
// deleted after the instance that was given its address. Render resources must already have been
// given back.
void RenderParticleWorldImpl::destroy_instance(ParticleEffectInstance* instance) {
    u32 id = instance->id;
    ParticleEffectInstance::destroy(instance);
    if (ParticleMaterialMap** map = effect_materials_.get(id)) {
        delete_object(allocator_, *map);
        effect_materials_.erase(id);
    }
    if (exchange_)
        exchange_->add_dead_id(id);
}

void RenderParticleWorldImpl::update(f32 dt, RenderResourceContext* context) {
    resolve_links();
    // These were retired by the previous update. Emptying the list before the loop below fills it
    // again gives each newly retired effect until the next update.
    for (ParticleEffectInstance* instance : dying_)
        destroy_instance(instance);
    dying_.clear();

    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<i32> chain(temp);
    for (u32 i = 0; i < live_.size();) {
        ParticleEffectInstance* instance = live_[i];
        u32 id = instance->id;
        if (destroy_requests_.find(id) != hash_no_entry || instance->is_finished()) {
            take_live(i, context);
            u32 dying = dying_.size();
            dying_.push_back(instance);
            if (dying_.size() == dying)
                destroy_instance(instance); // no room to wait a frame: gone at once
            continue;
        }
        if (stop_requests_.find(id) != hash_no_entry)
            instance->spawning = false;
        if (const Matrix4x4* pose = pending_poses_.get(id))
            instance->pose = *pose;
        // Oldest first, so that of two writes in one frame the newer one stays.
        chain.clear();
        // The chain runs newest to oldest, so its indices are collected and then walked backwards:
        // 1, 0 is applied as 0, 1.
        const i32* head = variable_heads_.get(id);
        for (i32 at = head ? *head : -1; at != -1; at = variable_writes_[u32(at)].next)
            chain.push_back(at);
        for (u32 k = chain.size(); k-- > 0;) {
            const PendingVariableWrite& write = variable_writes_[u32(chain[k])];
            instance->set_variable(write.index, write.value);
        }
        ++i;
    }
    // Requests are dropped even when no live effect had their id. Unlike links, they do not wait
    // for an effect that is being made again.
    destroy_requests_.clear();
    stop_requests_.clear();
    pending_poses_.clear();
    variable_writes_.clear();
    variable_heads_.clear();

    // Record i describes live_[i]. If there is no room for the records, the effects are not
    // stepped in this update and no records remain from the last one.
    u32 count = live_.size();
    if (!records_.resize(count)) {
        records_.clear();
        count = 0;
    }
    if (count != 0) {
        job_.clear();
        // The element sizes let each slice's pointers begin at its own first effect, while dt has
        // size 0 and is shared. Since dt is a local and the records are read right after, all
        // slices must be finished when run returns.
        job_.set_argument(0, live_.data(), sizeof(ParticleEffectInstance*), 0);
        job_.set_argument(1, &dt, 0, 0);
        job_.set_argument(2, records_.data(), sizeof(CullEntry), 0);
        job_.set_count(count);
        job_.first = 0;
        if (jobs_)
            jobs_->run(job_, BatchPolicy{20, 10, 1});
        else
            step_batch(&job_);
    }

    shadow_records_.clear();
    lights_.clear();
    bool room = true;
    for (CullEntry& record : records_) {
        // Both bits are read before they are cleared, and cleared before the record is copied or
        // its id used as an index. 0xC0000005 becomes shadow, lights and plain index 5.
        bool shadow = record.id & record_shadow_caster;
        bool lights = record.id & record_has_lights;
        record.id &= ~(record_shadow_caster | record_has_lights);
        if (shadow)
            shadow_records_.push_back(record);
        // Without room for more lights the frame is lit by those it has.
        if (lights && room)
            room = live_[record.id]->add_lights(lights_);
    }
    make_light_records();
}

// Each record's id is the light's index in lights_, so this must run after the last light has been
// added. If the records find no room, lights_ keeps its lights but none gets a record.
void RenderParticleWorldImpl::make_light_records() {
    u32 count = lights_.size();
    if (!light_records_.resize(count)) {
        light_records_.clear();
        return;
    }
    u32 type = render_object_type_ids[render_type_particle_world];
    for (u32 i = 0; i < count; ++i) {
        const RenderLight& light = lights_[i];
        // A light without a box of its own (directional) is culled as a point at its place.
        f32 min[3] = {}, max[3] = {};
        light_local_bounds(light.settings, min, max);
        light_records_[i] = make_cull_entry(light.pose, min, max, type, i, false);
        light_records_[i].flags = 1;
    }
}

// May run on several threads at once; each slice touches only its own instances and records.
void RenderParticleWorldImpl::step_batch(const JobDecl* slice) {
    ParticleEffectInstance** instances = slice->argument<ParticleEffectInstance*>(0);
    f32 dt = *slice->argument<f32>(1);
    CullEntry* records = slice->argument<CullEntry>(2);
    for (u32 i = 0; i < slice->count; ++i) {
        // With dt at zero or below nothing moves, but the record is still rebuilt, so paused
        // effects remain in the culling.
        if (dt > 0.0f)
            instances[i]->step(dt);
        // The arrays start at the slice, but the id must index the whole live list: first 20 and i
        // 3 give 23.
        fill_record(records[i], *instances[i], slice->first + i);
    }
}

// Uses no member of this class, so it depends only on the instance and arguments it is given.
void RenderParticleWorldImpl::render(ParticleEffectInstance& instance, RenderContext& context,
                                     const RenderCamera& camera, const RenderCamera& view,
                                     const ParticleDrawArguments& arguments, u64 sort_key_bits,
                                     bool shadow) {
    render_particle_instance(instance, context, camera, view, arguments, sort_key_bits, shadow);
}

} // namespace korvalin
