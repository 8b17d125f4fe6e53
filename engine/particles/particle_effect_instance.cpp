/*
 * Builds a running effect from validated resource data, advances it and takes it apart. create
 * sizes the variable and storage arrays, makes a storage per component record and, given a render
 * setup, the visualizers. step moves the clock, updates the storages into one shared command
 * buffer and then runs that buffer, which spawns particles or puts queries into the exchange;
 * answers come back later through the write functions and land in the storages. Storages and
 * component records share one order, so a component index means the same in both.
 */
#include "particles/particle_effect_instance.h"

#include "foundation/math/random.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "particles/billboard_visualizer.h"
#include "particles/height_grid.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_light_visualizer.h"
#include "particles/particle_mesh_visualizer.h"
#include "particles/particle_messages.h"
#include "particles/particle_storage.h"
#include "particles/particle_world.h"
#include "particles/particle_world_exchange.h"
#include "foundation/running_clock.h"

#include <atomic>
#include <cmath>

namespace korvalin {

namespace {

// Each seeded instance chains its seed to the one before, so instances made in one frame from
// the same generator state still differ from those of another run's frame.
std::atomic<u32> previous_instance_seed{0};

// fetch_xor gives back the value from before the change, so the second xor with draw rebuilds the
// value just stored: with 6 stored and a draw of 3, 5 is stored and 5 is returned. Relaxed order
// is enough because callers share nothing here but this one word.
u32 next_instance_seed() {
    u32 draw = global_random();
    return previous_instance_seed.fetch_xor(draw, std::memory_order_relaxed) ^ draw;
}

template <class T> T read(const u8* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

} // namespace

ParticleEffectInstance::ParticleEffectInstance(Allocator& allocator, const void* resource,
                                               const Matrix4x4& pose, u32 id,
                                               ParticleWorldExchange* exchange,
                                               ParticleCollisionCache* collision_cache,
                                               u64 resource_name)
    : allocator(&allocator), resource(resource), pose(pose), velocity{0.0f, 0.0f, 0.0f}, id(id),
      storages(allocator), time(), seed(0), live_particles(0), spawning(true), exchange(exchange),
      variables(allocator), linked_node_matrices(nullptr),
      linked_node_count(0), bounds_min{0.0f, 0.0f, 0.0f, 1.0f}, bounds_max{0.0f, 0.0f, 0.0f, 1.0f},
      collision_cache(collision_cache), resource_name(resource_name), billboards(allocator),
      materials(nullptr), lights(allocator), meshes(allocator) {}

ParticleEffectInstance* ParticleEffectInstance::create(Allocator& allocator, const void* resource,
                                                       const Matrix4x4& pose, u32 id,
                                                       ParticleWorldExchange& exchange,
                                                       ParticleCollisionCache* collision_cache,
                                                       u64 resource_name,
                                                       const ParticleRenderSetup* render) {
    auto* instance = make_object<ParticleEffectInstance>(allocator, allocator, resource, pose, id,
                                                         &exchange, collision_cache, resource_name);
    if (!instance)
        return nullptr;
    const ParticleEffectHeader& header = particle_effect_header(resource);
    // Without random_seed the seed stays 0, so the programs of each such instance are given the
    // same seed.
    if (header.random_seed != 0)
        instance->seed = next_instance_seed();

    bool whole = instance->variables.resize(3 * header.variable_count) &&
                 instance->storages.resize(header.component_count);
    if (!whole) {
        destroy(instance);
        return nullptr;
    }
    if (header.variable_count != 0)
        std::memcpy(instance->variables.data(), particle_variable_defaults(resource),
                    12 * u64(header.variable_count));
    // Entries get a defined value before the loop below can fail part way, because destroy walks
    // the full list and not just the storages already made.
    for (ParticleStorage*& storage : instance->storages)
        storage = nullptr;
    const ParticleComponent* component = first_particle_component(resource);
    // Stops at the first storage that cannot be made; the entries after it stay null. The
    // component pointer moves by each record's own size, so records must be walked in order and
    // cannot be indexed.
    for (u32 i = 0; whole && i < header.component_count; ++i) {
        instance->storages[i] = ParticleStorage::create(allocator, *component);
        whole = instance->storages[i] != nullptr;
        component = next_particle_component(component);
    }
    if (!whole) {
        destroy(instance);
        return nullptr;
    }
    // Visualizers come last because they are created against finished storages. On failure the
    // billboards already kept still hold render resources, and destroy frees only their memory, so
    // the context gets them back first.
    if (render && !instance->create_visualizers(*render)) {
        instance->release_resources(*render->context);
        destroy(instance);
        return nullptr;
    }
    return instance;
}

namespace {

// Appends a made visualizer; false (the visualizer freed) when it or its place cannot be had.
template <class Visualizer> bool keep(PodArray<Visualizer*>& list, Visualizer* visualizer) {
    if (!visualizer)
        return false;
    u32 size = list.size();
    list.push_back(visualizer);
    if (list.size() != size)
        return true;
    Visualizer::destroy(visualizer);
    return false;
}

} // namespace

bool ParticleEffectInstance::create_visualizers(const ParticleRenderSetup& render) {
    materials = render.materials;
    const ParticleComponent* component = first_particle_component(resource);
    bool whole = true;
    for (ParticleStorage* storage : storages) {
        for_each_particle_visualizer(component, [&](u32 kind, const void* record) {
            // for_each_particle_visualizer cannot be stopped early, so after a failure the
            // remaining records, of this component and the later ones, are passed over here.
            if (!whole)
                return;
            switch (kind) {
            case particle_visualizer_billboard: {
                BillboardVisualizer* billboard = BillboardVisualizer::create(
                    *static_cast<const ParticleBillboardRecord*>(record), *allocator, *storage,
                    *render.context, render.materials, render.shaders, resource_name);
                u32 size = billboards.size();
                if (billboard)
                    billboards.push_back(billboard);
                // One test covers both failures: a billboard that was not made and a list that did
                // not grow. keep is not used because a rejected billboard must give its render
                // resources back before it is destroyed.
                if (billboards.size() == size) {
                    if (billboard) {
                        billboard->release_resources(*render.context);
                        BillboardVisualizer::destroy(billboard);
                    }
                    whole = false;
                }
                break;
            }
            case particle_visualizer_light:
                whole = keep(lights, ParticleLightVisualizer::create(
                                         *static_cast<const ParticleLightRecord*>(record),
                                         *allocator, *storage));
                break;
            case particle_visualizer_mesh:
                whole = keep(meshes, ParticleMeshVisualizer::create(
                                         *static_cast<const ParticleMeshRecord*>(record),
                                         *allocator, *storage, render.mesh_materials));
                break;
            default:
                break;
            }
        });
        component = next_particle_component(component);
    }
    return whole;
}

void ParticleEffectInstance::release_resources(RenderResourceContext& context) {
    for (BillboardVisualizer* billboard : billboards)
        billboard->release_resources(context);
}

f32 ParticleEffectInstance::normalized_time() const {
    // With a duration of 4, a time of 1 gives 0.25 and a time of 6 is held at 1. A zero duration
    // gives infinity, and so 1, as soon as time has passed; a negative one gives 0.
    f64 t = time.now / f64(particle_effect_header(resource).duration);
    return t > 0.0 ? (t < 1.0 ? f32(t) : 1.0f) : 0.0f; // NaN (0 / 0) counts as the start
}

bool ParticleEffectInstance::add_lights(ParticleLightList& list) {
    f32 t = normalized_time();
    Matrix4x4 camera = Matrix4x4::identity();
    for (ParticleLightVisualizer* light : lights) {
        if (!light->add_lights(t, camera, list))
            return false;
    }
    return true;
}

void ParticleEffectInstance::destroy(ParticleEffectInstance* instance) {
    if (!instance)
        return;
    // Taken out before the instance is deleted, as the pointer to the allocator lives inside it.
    // The visualizers go before the storages they were created against.
    Allocator& allocator = *instance->allocator;
    for (BillboardVisualizer* billboard : instance->billboards)
        BillboardVisualizer::destroy(billboard);
    for (ParticleLightVisualizer* light : instance->lights)
        ParticleLightVisualizer::destroy(light);
    for (ParticleMeshVisualizer* mesh : instance->meshes)
        ParticleMeshVisualizer::destroy(mesh);
    for (ParticleStorage* storage : instance->storages)
        ParticleStorage::destroy(allocator, storage);
    delete_object(allocator, instance);
}

void ParticleEffectInstance::step(f32 dt) {
    time.step(dt);
    live_particles = 0;
    // The test is strict, so a step landing exactly on the duration still spawns. Once past it,
    // this step's own spawn commands are dropped too, because the flag falls before
    // execute_commands runs.
    if (time.now > particle_effect_header(resource).duration)
        spawning = false;
    f32 t = normalized_time();
    f32 seen = program_time(time.now);

    ScopedTempAllocator2048 temp(thread_temp_pool());
    ParticleCommandBuffer commands(temp);
    // The components are all updated before a single command runs. One component can therefore
    // spawn into another without disturbing this loop, and new particles see their first update in
    // the next step.
    for (u32 i = 0; i < storages.size(); ++i) {
        ParticleStorage& storage = *storages[i];
        storage.update(i, dt, t, seen, pose, velocity, commands, variables, seed, collision_cache,
                       resource);
        // Counted before this step's spawns, which the next step adds. is_finished can still rely
        // on it, because once spawning is off no spawn is left uncounted.
        live_particles += storage.live_count;
        for (u32 k = 0; k < 3; ++k) {
            // The first component replaces the bounds of the step before, the others widen them:
            // minima of 2 and -1 give -1. The fourth value keeps the 1 from the constructor.
            bool first = i == 0;
            bounds_min[k] =
                first ? storage.bounds_min[k] : std::fmin(bounds_min[k], storage.bounds_min[k]);
            bounds_max[k] =
                first ? storage.bounds_max[k] : std::fmax(bounds_max[k], storage.bounds_max[k]);
        }
    }
    execute_commands(commands.data(), commands.size());
}

void ParticleEffectInstance::execute_commands(const u8* at, u32 size) {
    const u8* end = at + size;
    // The buffer is a run of 4-byte kind words, each followed by the body its kind calls for. Only
    // the room for the kind word is tested, so size must end on a whole command. A case with a
    // body moves at past it even when the command is dropped, or the next kind would be read from
    // the wrong place.
    while (end - at >= 4) {
        u32 kind = read<u32>(at);
        at += 4;
        switch (kind) {
        case particle_command_none:
            break;
        case particle_command_spawn: {
            auto command = read<SpawnCommand>(at);
            at += sizeof command;
            if (spawning && command.component < storages.size())
                storages[command.component]->spawn(
                    pose, {command.position[0], command.position[1], command.position[2]},
                    {command.velocity[0], command.velocity[1], command.velocity[2]}, command.count,
                    seed, linked_node_matrices, linked_node_count, variables.data());
            break;
        }
        case particle_command_height_grid: {
            // The World gets the grid's shape, not the grid: it fills one of its own and the
            // answer comes back as a message, checked against the grids live effects hold.
            auto command = read<HeightGridCommand>(at);
            at += sizeof command;
            const HeightGrid& grid = *command.grid;
            HeightGridQuery query{reinterpret_cast<uintptr_t>(command.grid),
                                  command.reference_height,
                                  id,
                                  grid.origin_x,
                                  grid.origin_y,
                                  grid.cell_size,
                                  grid.n};
            exchange->add_query(particle_query_height_grid, &query, sizeof query);
            break;
        }
        case particle_command_debug_lines: {
            // at still points at the line count, so the count travels with the query: 3 lines make
            // 4 + 72 = 76 bytes.
            u32 bytes = 4 + 24 * read<u32>(at);
            exchange->add_query(particle_query_debug_lines, at, bytes);
            at += bytes;
            break;
        }
        case particle_command_raycast: {
            auto command = read<RaycastCommand>(at);
            at += sizeof command;
            if (command.component >= storages.size())
                break;
            ParticleRaycastQuery query{};
            query.ray = {id,
                         command.component,
                         command.particle,
                         0,
                         {command.origin[0], command.origin[1], command.origin[2]},
                         {command.direction[0], command.direction[1], command.direction[2]}};
            query.query_flags = command.query_flags;
            query.unused = command.unused;
            std::memcpy(query.filter, command.filter, sizeof query.filter);
            exchange->add_query(particle_query_raycast, &query, sizeof query);
            break;
        }
        case particle_command_vector_field: {
            auto command = read<VectorFieldCommand>(at);
            at += sizeof command;
            // The points lie behind the command, 16 bytes each: 5 points are 80 bytes. They are
            // stepped over even when the component is unknown and the query is dropped.
            u32 points = 16 * command.count;
            if (command.component < storages.size()) {
                ParticleVectorFieldQuery query{id,
                                               command.component,
                                               command.target_channel,
                                               command.field,
                                               {command.min[0], command.min[1], command.min[2]},
                                               {command.max[0], command.max[1], command.max[2]},
                                               command.count};
                exchange->add_query(particle_query_vector_field, &query, sizeof query, at, points);
            }
            at += points;
            break;
        }
        default:
            return; // not a command an instruction writes: its size is unknown
        }
    }
}

void ParticleEffectInstance::simulate_ahead(f32 seconds) {
    // Written as a negated comparison so that NaN is refused too.
    if (!(seconds >= 0.0f) || !std::isfinite(seconds))
        return;
    // Only the clock moves over the skipped part: 12 seconds become a jump of 2 and 10 simulated.
    // If the jump passes the duration, the first step already turns spawning off and no spawn
    // command is carried out.
    if (seconds > 10.0f) {
        time.step(seconds - 10.0f);
        seconds = 10.0f;
    }
    // Whole steps of 1/30 s, the remainder left out: 1 second gives 29 steps. Above 50 the count
    // is held and the step stretched instead, so 2 seconds become 50 steps of 0.04 s and 10
    // seconds 50 of 0.2 s.
    u32 steps = u32(seconds * 29.999998f);
    f32 dt = 1.0f / 30.0f;
    if (steps > 50) {
        steps = 50;
        dt = seconds * 0.02f;
    }
    for (u32 i = 0; i < steps; ++i)
        step(dt);
}

void ParticleEffectInstance::set_variable(u32 index, const Vector3& value) {
    if (index >= variables.size() / 3)
        return;
    // Variable 2 occupies floats 6 to 8. The programs are given the new value from the next step
    // on.
    std::memcpy(variables.data() + 3 * u64(index), &value, sizeof value);
}

void ParticleEffectInstance::write_raycast_result(u32 component, u32 particle,
                                                  const ParticleRaycastResult& result) {
    // The component index is checked before it selects a storage; the slot number goes to
    // write_plane as it came.
    if (time.now == 0.0 || component >= storages.size())
        return;
    storages[component]->write_plane(particle, result);
}

void ParticleEffectInstance::write_vector_field_result(u32 component, u32 channel_offset, u32 n,
                                                       const void* results) {
    if (component >= storages.size())
        return;
    storages[component]->write_channel(channel_offset, n, results);
}

} // namespace korvalin
