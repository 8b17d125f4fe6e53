/*
 * Turns calls on effect ids into messages of the current stream and owns the material clones the
 * effects draw with. A create first sees to the shared mesh clones, then clones the effect's own
 * materials, and posts particle_create last, so the handles are in the create buffer ahead of it.
 * Later calls on an id mostly post one message and leave the maps alone. An ended effect's clones
 * are freed when take_queries reads its id from the exchange, so that call has to keep coming.
 * Mesh clones outlive the effects that asked for them.
 */
#include "particles/particle_world.h"

#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_world_exchange.h"
#include "particles/render_particle_world_impl.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/twins/render_particle_world.h"
#include "renderer/world/render_world.h"
#include "resource/resource_manager.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace korvalin {

namespace {

const u64 particles_type = IdHash64("particles").id;
const u64 material_type = IdHash64("material").id;
const u64 unit_type = IdHash64("unit").id;

const char* id_text(u64 id) {
    return IdHash64::to_string(IdHash64(id));
}

} // namespace

// The stream is looked up again for each message through the writer's field, so a buffer returned
// here is for immediate use and must not be kept.
CommandBuffer* ParticleWorld::target(Buffer buffer) const {
    if (!writer_ || !writer_->is_active() || !reflection.stream || !*reflection.stream)
        return nullptr;
    StateReflectionStream& stream = **reflection.stream;
    return buffer == create_buffer    ? &stream.create_buffer()
           : buffer == destroy_buffer ? &stream.destroy_buffer()
                                      : &stream.update_buffer(0);
}

template <class Body>
void ParticleWorld::post(Buffer buffer, u32 kind, const Body& body, const void* tail, u32 tail_size,
                         u32 alignment) {
    if (CommandBuffer* out = target(buffer))
        write_reflection_message(*out, kind, render_object_type_ids[render_type_particle_world],
                                 reflection.handle, body, tail, tail_size, alignment);
}

template <class Body>
u8* ParticleWorld::post_in_place(Buffer buffer, u32 kind, const Body& body, u32 tail_size,
                                 u32 alignment) {
    static_assert(std::is_trivially_copyable_v<Body> &&
                  alignof(Body) <= reflection_payload_alignment);
    CommandBuffer* out = target(buffer);
    if (!out)
        return nullptr;
    // Head, body and tail lie back to back in one record, so its size is their sum; for three mesh
    // clones the tail is 3 x 4 = 12 bytes, starting right after the body.
    u8* payload = out->reserve_record(
        kind, u32(sizeof(ReflectionMessageHead) + sizeof(Body)) + tail_size, alignment);
    new (payload) ReflectionMessageHead{render_object_type_ids[render_type_particle_world],
                                        reflection.handle};
    new (payload + sizeof(ReflectionMessageHead)) Body(body);
    u8* tail = payload + sizeof(ReflectionMessageHead) + sizeof(Body);
    std::memset(tail, 0, tail_size);
    return tail;
}

// Members are built in the order the class declares them: allocator_ has to stay ahead of the
// containers that take it, which also makes it outlive them. A failed exchange leaves exchange_
// null, which make_particle_world checks.
ParticleWorld::ParticleWorld(ResourceManager* resources, JobDispatcher* jobs,
                             StateReflectionWriter* writer)
    : allocator_("particle_world", default_allocator()), resources_(resources), jobs_(jobs),
      writer_(writer), exchange_(make_particle_world_exchange()), effects_(allocator_),
      mesh_materials_(allocator_), unplayable_reported_(allocator_) {}

// The containers hold plain pointers, so the sets and records are released by hand. Releasing a
// clone posts through writer_, which must therefore still be alive when it is not null.
ParticleWorld::~ParticleWorld() {
    for (auto& entry : effects_)
        release_set(entry.value);
    if (!exchange_handed_over_)
        destroy_particle_world_exchange(exchange_);
    for (ParticleMeshMaterials* record : mesh_materials_)
        release_mesh_materials(record);
}

// The loop may walk effects_ while ending its effects because destroy only posts a message;
// entries are erased later, in take_queries.
void ParticleWorld::destroy_all() {
    for (auto& entry : effects_)
        destroy(entry.key);
}

void ParticleWorld::stop_spawning_all() {
    for (auto& entry : effects_)
        stop_spawning(entry.key);
}

// Ids count up from 1. The id is returned even when create_with_id gives up, and are_playing then
// answers false for it.
u32 ParticleWorld::create(u64 name, const Matrix4x4& pose) {
    u32 id = ++last_id_;
    create_with_id(name, pose, id);
    return id;
}

void ParticleWorld::create_with_id(u64 name, const Matrix4x4& pose, u32 id) {
    const void* data = resources_ ? resources_->get(particles_type, name) : nullptr;
    if (!resource_present(data)) {
        if (unplayable_reported_.find(name) == hash_no_entry) {
            unplayable_reported_.get_or_insert(name);
            log_info("particles", "Particle effect %s is not loaded; its effects play nothing",
                     id_text(name));
        }
        return;
    }
    register_mesh_materials(data);
    // An id the render side asks for again without having reported it ended keeps one set.
    release_effect(id);
    EffectMaterialSet* set = clone_materials(id, resources_->get<MaterialManager>(name));
    // A missing material resource still yields an empty set, and the effect is created. Null means
    // only that memory for the set could not be had, and then no particle_create goes out.
    if (!set)
        return;
    // Without an entry in effects_ nothing would free these clones later, so they go now.
    if (!effects_.set(id, set)) {
        release_set(set);
        return;
    }
    ParticleCreateBody body{};
    body.resource = data;
    body.pose = pose;
    body.effect_id = id;
    body.name = name;
    post(create_buffer, particle_create, body);
}

// Nothing in effects_ changes here: the outcome returns through the exchange as ended ids and
// re-create requests.
void ParticleWorld::resource_changed(u64 name, const void* old_data, u64 unused) {
    post(destroy_buffer, particle_resource_changed,
         ParticleResourceChangedBody{old_data, unused, name});
}

void ParticleWorld::destroy(u32 id) {
    post(destroy_buffer, particle_destroy, ParticleIdBody{id});
}

void ParticleWorld::stop_spawning(u32 id) {
    post(create_buffer, particle_stop_spawning, ParticleIdBody{id});
}

bool ParticleWorld::are_playing(u32 id) {
    return effects_.get(id) != nullptr;
}

void ParticleWorld::move(u32 id, const Matrix4x4& pose) {
    post(create_buffer, particle_move, ParticleMoveBody{id, pose});
}

// The owner word is turned into a render handle at the time of the call. With no unit access
// installed, or owner 0, the message carries 0xFFFFFFFF instead.
void ParticleWorld::link(u32 id, ParticleNodeRef node, const Matrix4x4& local_pose, u32 policy) {
    u32 unit_handle =
        unit_access_ && node.owner ? unit_access_->render_handle(node.owner) : 0xFFFFFFFFu;
    ParticleLinkBody body{};
    body.effect_id = id;
    body.slot = {node.node, unit_handle, nullptr};
    body.local_pose = local_pose;
    body.policy = policy;
    post(update_buffer, particle_link, body);
}

// Nothing to post: the link message already carried the unit's render handle and the policy.
void ParticleWorld::unit_destroyed(u64) {}

u32 ParticleWorld::find_variable(u64 name, u32 variable) {
    const void* data = resources_ ? resources_->get(particles_type, name) : nullptr;
    return resource_present(data) ? find_particle_variable(data, variable) : no_particle_variable;
}

void ParticleWorld::set_variable(u32 id, u32 index, const Vector3& value) {
    post(update_buffer, particle_set_variable, ParticleSetVariableBody{id, index, value});
}

void ParticleWorld::take_queries(PodArray<u8>& out) {
    {
        ScopedLock hold(exchange_->query_lock);
        PodArray<u8>& queries = exchange_->queries;
        if (out.resize(queries.size()) && !queries.empty())
            std::memcpy(out.data(), queries.data(), queries.size());
        queries.clear();
    }
    {
        ScopedLock hold(exchange_->dead_id_lock);
        // Ended ids are handled before re-create requests because one id can be in both lists. If
        // id 7 ended and is wanted again, its old set goes here and the loop below gives it a new
        // one; the other way round, the new set would be freed.
        for (u32 id : exchange_->dead_ids)
            release_effect(id);
        exchange_->dead_ids.clear();
    }
    // This lock is held while the effects are made, which is possible because create_with_id takes
    // none of the exchange's locks.
    ScopedLock hold(exchange_->recreate_lock);
    for (const ParticleRecreateRequest& request : exchange_->recreate_requests)
        create_with_id(request.name, request.pose, request.id);
    exchange_->recreate_requests.clear();
}

void ParticleWorld::simulate_ahead(u32 id, f32 seconds) {
    post(update_buffer, particle_simulate_ahead, ParticleSimulateAheadBody{id, seconds});
}

// The whole query travels back with its result, so no table of pending queries is kept on this
// side.
void ParticleWorld::post_raycast_result(const void* query, const ParticleRaycastResult& result) {
    // The query record is the World's bytes, not necessarily aligned: copied, not cast.
    ParticleRaycastResultBody body{};
    std::memcpy(&body.ray, query, sizeof body.ray);
    body.result = result;
    post(update_buffer, particle_raycast_result, body);
}

void ParticleWorld::post_vector_field_result(const void* query, const void* results) {
    ParticleVectorFieldQuery asked;
    std::memcpy(&asked, query, sizeof asked);
    ParticleVectorFieldResultBody body{};
    body.effect_id = asked.effect_id;
    body.component = asked.component;
    body.count = asked.count;
    body.target_channel = asked.target_channel;
    // Ten results make 160 bytes. The tail is reserved larger by
    // particle_vector_field_unused_bytes, which stay at the zeros post_in_place wrote; with a
    // count of 0 results is not read at all.
    u64 bytes = 16 * u64(asked.count);
    if (u8* tail = post_in_place(update_buffer, particle_vector_field_result, body,
                                 u32(bytes + particle_vector_field_unused_bytes),
                                 particle_vector_field_alignment);
        tail && bytes != 0)
        std::memcpy(tail, results, bytes);
}

void ParticleWorld::post_height_grid_result(const HeightGridQuery& query, const f32* heights) {
    // The grid is square with one f32 per point: n = 8 gives 4 x 8 x 8 = 256 bytes, which heights
    // must hold.
    u64 bytes = 4 * u64(query.n) * query.n;
    post(update_buffer, particle_height_grid_result, ParticleHeightGridBody(query), heights,
         u32(bytes));
}

// Only the duty to free moves. The pointer stays in exchange_, since take_queries goes on reading
// from it.
ParticleWorldExchange* ParticleWorld::hand_over_exchange() {
    exchange_handed_over_ = true;
    return exchange_;
}

// Walks each component's visualizers and passes on the mesh ones. The header's component count
// ends the walk, not the pointer. Needs a present effect resource, which create_with_id has
// checked.
void ParticleWorld::register_mesh_materials(const void* effect) {
    const ParticleComponent* component = first_particle_component(effect);
    for (u32 i = 0; i < particle_effect_header(effect).component_count; ++i) {
        for_each_particle_visualizer(component, [&](u32 kind, const void* record) {
            if (kind != particle_visualizer_mesh)
                return;
            const auto& mesh = *static_cast<const ParticleMeshRecord*>(record);
            ensure_mesh_materials(mesh.unit_name(), mesh.mesh, mesh.material_name());
        });
        component = next_particle_component(component);
    }
}

// Keeps at most one record per unit, mesh and material, so effects with the same mesh share its
// clones and the handles are posted only when a record is made. A record made at unit version 3 is
// reused while the version is 3 and rebuilt at the next create that finds 4. The versions are
// asked per resource type, not per resource.
void ParticleWorld::ensure_mesh_materials(u64 unit, u32 mesh, u64 material) {
    u32 unit_version = resources_->type_version(unit_type);
    u32 material_version = resources_->type_version(material_type);
    for (u32 i = 0; i < mesh_materials_.size(); ++i) {
        ParticleMeshMaterials* record = mesh_materials_[i];
        if (record->unit != unit || record->mesh != mesh || record->material != material)
            continue;
        if (record->unit_version == unit_version && record->material_version == material_version)
            return;
        // A reload may have moved the mesh or changed the materials: made again from the new data.
        release_mesh_materials(record);
        // The last record fills the gap, so order is not kept. Leaving the loop at once is right
        // because no second record can have this key.
        mesh_materials_[i] = mesh_materials_.back();
        mesh_materials_.pop_back();
        break;
    }
    ParticleMeshMaterials* record = make_mesh_materials(unit, mesh, material);
    if (!record)
        return;
    record->unit_version = unit_version;
    record->material_version = material_version;
    u32 count = mesh_materials_.size();
    mesh_materials_.push_back(record);
    // An unchanged size is how a failed push_back shows. The record would then have no owner, so
    // it is released before any handle is posted.
    if (mesh_materials_.size() == count) {
        release_mesh_materials(record);
        return;
    }
    ParticleMeshMaterialsBody body{};
    body.unit = unit;
    body.mesh = mesh;
    body.material = material;
    body.mesh_data = record->mesh_data;
    body.count = record->clones.size();
    if (u8* tail = post_in_place(create_buffer, particle_mesh_materials, body, 4 * body.count)) {
        auto* handles = reinterpret_cast<u32*>(tail);
        for (u32 i = 0; i < body.count; ++i)
            handles[i] = record->clones[i]->link.handle;
    }
}

// Returns a complete record or null, with one clone per material slot in the mesh's own order, so
// the handle at index i of the posted message belongs to slot i.
ParticleWorld::ParticleMeshMaterials* ParticleWorld::make_mesh_materials(u64 unit, u32 mesh,
                                                                         u64 material) {
    const void* unit_data = resources_->get(unit_type, unit);
    const MeshData* mesh_data = resource_present(unit_data) && unit_access_
                                    ? unit_access_->find_mesh(unit_data, mesh)
                                    : nullptr;
    if (!mesh_data) {
        log_info("particles", "Unit %s has no mesh %s for a particle mesh", id_text(unit),
                 IdHash32::to_string(IdHash32(mesh)));
        return nullptr;
    }
    const MaterialManager* materials = resources_->get<MaterialManager>(material);
    const MaterialManager* manager = resource_present(materials) ? materials : nullptr;
    // Every slot is found before anything is cloned, so a miss leaves nothing behind.
    for (const String& slot : mesh_data->materials) {
        if (!manager || !manager->find_material(IdHash32(slot.c_str()).id)) {
            log_info("particles", "Material %s has no '%s' for mesh %s of unit %s",
                     id_text(material), slot.c_str(), IdHash32::to_string(IdHash32(mesh)),
                     id_text(unit));
            return nullptr;
        }
    }
    auto* record = make_object<ParticleMeshMaterials>(allocator_, allocator_);
    if (!record)
        return nullptr;
    record->unit = unit;
    record->mesh = mesh;
    record->material = material;
    record->mesh_data = mesh_data;
    for (const String& slot : mesh_data->materials) {
        Material* copy = clone(*manager->find_material(IdHash32(slot.c_str()).id));
        u32 count = record->clones.size();
        if (copy)
            record->clones.push_back(copy);
        // One test covers both a failed clone and a failed push_back. In either case copy is not
        // in the record's list, so releasing it apart from the record frees nothing twice.
        if (record->clones.size() == count) {
            release_clone(copy);
            release_mesh_materials(record);
            return nullptr;
        }
        if (writer_)
            RenderWorld::create_object(*writer_, *copy);
    }
    return record;
}

// Unlike a mesh record, a set may be partial: a material that cannot be cloned is left out and the
// others are kept. The message is posted even for an empty set, with a count of 0.
ParticleWorld::EffectMaterialSet* ParticleWorld::clone_materials(u32 id,
                                                                 const void* material_resource) {
    const auto* manager = resource_present(material_resource)
                              ? static_cast<const MaterialManager*>(material_resource)
                              : nullptr;
    auto* set = make_object<EffectMaterialSet>(allocator_, allocator_);
    if (!set)
        return nullptr;
    if (manager) {
        set->set_capacity(manager->materials().size());
        for (const MaterialRecord& record : manager->materials()) {
            // Defaults exist once the resource is online; until then there is nothing to draw with.
            if (!record.default_instance)
                continue;
            Material* copy = clone(*record.default_instance);
            u32 count = set->size();
            if (copy)
                set->push_back({record.name, copy});
            if (set->size() == count)
                release_clone(copy);
        }
        // Bindings go out in ascending name order: names 9, 4, 7 are sent as 4, 7, 9.
        std::sort(set->begin(), set->end(),
                  [](const MaterialClone& a, const MaterialClone& b) { return a.name < b.name; });
        // Has to come before the message below, which reads each clone's link.handle.
        if (writer_) {
            for (const MaterialClone& entry : *set)
                RenderWorld::create_object(*writer_, *entry.material);
        }
    }
    ParticleMaterialsBody body{id, set->size()};
    if (u8* tail = post_in_place(create_buffer, particle_materials, body,
                                 u32(sizeof(ParticleMaterialBinding)) * body.count)) {
        auto* bindings = reinterpret_cast<ParticleMaterialBinding*>(tail);
        for (u32 i = 0; i < body.count; ++i)
            bindings[i] = {(*set)[i].name, (*set)[i].material->link.handle};
    }
    return set;
}

// An id without a set is ignored. The set is released before the erase because the map entry holds
// the only pointer to it.
void ParticleWorld::release_effect(u32 id) {
    EffectMaterialSet** set = effects_.get(id);
    if (!set)
        return;
    release_set(*set);
    effects_.erase(id);
}

// Places the copy in memory from allocator_, so it must end in release_clone, which gives the
// memory back to the same allocator.
Material* ParticleWorld::clone(const Material& source) {
    void* memory = allocator_.allocate(sizeof(Material), alignof(Material)).pointer;
    return memory ? Material::clone(memory, allocator_, source) : nullptr;
}

void ParticleWorld::release_clone(Material* clone) {
    if (!clone)
        return;
    // The handle is read while the clone still exists; 0xFFFFFFFF marks one with no render object
    // to destroy.
    if (writer_ && clone->link.handle != 0xFFFFFFFFu)
        RenderWorld::destroy_object(*writer_, clone->link.handle);
    clone->release();
    allocator_.deallocate(clone);
}

void ParticleWorld::release_set(EffectMaterialSet* set) {
    for (const MaterialClone& entry : *set)
        release_clone(entry.material);
    delete_object(allocator_, set);
}

void ParticleWorld::release_mesh_materials(ParticleMeshMaterials* record) {
    for (Material* clone : record->clones)
        release_clone(clone);
    delete_object(allocator_, record);
}

ParticleWorld* make_particle_world(Allocator& allocator, ResourceManager* resources,
                                   JobDispatcher& jobs, StateReflectionWriter* writer) {
    auto* world = make_object<ParticleWorld>(allocator, resources, &jobs, writer);
    // A world without its exchange is of no use, as take_queries reads it unchecked. Deleting it
    // here works because the destructor passes on a null exchange, which is ignored.
    if (world && !world->exchange()) {
        delete_object(allocator, world);
        return nullptr;
    }
    return world;
}

RenderParticleWorld* make_render_particle_world(Allocator& allocator, ParticleWorld& world) {
    auto* twin = make_object<RenderParticleWorldImpl>(allocator, world.jobs(), world.exchange());
    if (!twin)
        return nullptr;
    if (!twin->valid()) {
        // It must not take the exchange with it: the game side still owns it.
        twin->disown_exchange();
        delete_object(allocator, twin);
        return nullptr;
    }
    // Handed over only once the twin is known to be valid, so on each failure path above the
    // exchange still belongs to the world and is freed with it.
    world.hand_over_exchange();
    return twin;
}

} // namespace korvalin
