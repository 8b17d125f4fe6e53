/*
 * Turns one local light into depth views and fills them with shadow casters. For each view the
 * target is bound and cleared in a context of its own, a shadow camera is built, and the casters
 * are culled against it, compacted and split into batches that record into further contexts. Those
 * contexts gather in params.contexts, while the resource contexts are dispatched and released
 * before the call ends. During a light's views params.shader_variables points at a local constant
 * set, so it must be restored before returning. The caller's results array is overwritten by each
 * view.
 */
#include "renderer/generators/light_shadow.h"

#include "foundation/fatal_error.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/memory/thread_temp_pool.h"
#include "foundation/text/id_hash.h"
#include "foundation/threads/job_dispatcher.h"
#include "renderer/core/shader_matrix.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_device.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/custom_render_object.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_gui.h"
#include "renderer/twins/render_light.h"
#include "renderer/twins/render_line_object_set.h"
#include "renderer/twins/render_mesh_object.h"
#include "renderer/twins/render_particle_world.h"
#include "renderer/twins/render_placed_object.h"
#include "renderer/twins/render_terrain.h"
#include "renderer/world/culling.h"
#include "renderer/world/render_world.h"

#include <algorithm>

namespace korvalin {

// Ordered +x, -x, +y, -y, +z, -z; the index is also the target's slice, the index into keys and
// the value of "rt_index". Forward cross right gives up on every face (face 0: (1,0,0) x (0,0,-1)
// = (0,1,0)), so all six share one handedness. Flipping a single axis would mirror that face.
const CubeFaceAxes cube_face_axes[6] = {
    {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}},  {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
    {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},  {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
    {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},   {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
};

namespace {

constexpr u32 min_casters_per_batch = 32;
constexpr u32 clear_depth = 2;
constexpr u32 no_pass = 0xFFFFFFFFu;

// What every caster batch shares; read only while the jobs run.
struct ShadowCasterJob {
    RenderWorld* world;
    // Chooses the detail level, so that a shadow matches the mesh the viewer sees; visibility is
    // decided by the shadow camera.
    const RenderCamera* viewport_camera;
    const RenderCamera* shadow_camera;
    // Computed once here rather than per object; only the choice of detail meshes reads it.
    Matrix4x4 viewport_view_projection;
    u64 key;
    RenderDevice* device;
    RenderResourceSet* resources;
    // Points at the set params.shader_variables held when the batches were made, which for a local
    // light is a stack object that must outlive the jobs.
    const ShaderConstantSet* constants;
    RenderParticleWorld* particles;
    f32 lod_multiplier;
};

// Detects a failed push by the size not growing. A silently dropped entry would lose a caster, or
// shift the context arrays against their batch numbers.
template <class T> void push_or_die(PodArray<T>& array, const T& value) {
    u32 count = array.size();
    array.push_back(value);
    if (array.size() == count)
        show_fatal_error("Out of memory for the shadow casters");
}

// The cast is unchecked, so callers must have established that the object is a mesh.
void draw_mesh(const ShadowCasterJob& job, RenderContext& context, const RenderObject* object) {
    static_cast<const RenderMeshObject*>(object)->render(context, *job.shadow_camera, job.device,
                                                         job.resources, job.key, job.constants);
}

// Runs on a job thread for one slice of the results. Arguments 2 and 3 are per batch, so each
// slice records into contexts no other slice touches, which is why no locking appears here.
void render_shadow_casters_job(const JobDecl* slice) {
    const CullResult* results = slice->argument<CullResult>(0);
    const ShadowCasterJob& job = *slice->argument<ShadowCasterJob>(1);
    RenderContext& context = **slice->argument<RenderContext*>(2);
    RenderResourceContext* resources = *slice->argument<RenderResourceContext*>(3);
    RenderWorld& world = *job.world;
    for (u32 i = 0; i < slice->count; ++i) {
        const CullResult& result = results[i];
        // Culled results were already compacted, but the never-culled ones were appended untested,
        // so they too must carry the visible mark to be drawn.
        if (!is_visible(result))
            continue;
        // An effect's id is its index among the particle world's instances, not an object slot.
        if (result.type_id == render_type_particle_effect) {
            if (job.particles)
                job.particles->render(*job.particles->instances()[result.id], context,
                                      *job.shadow_camera, *job.viewport_camera,
                                      {job.device, job.resources, job.constants}, job.key, true);
            continue;
        }
        RenderObject* object = world.object_at(result.id);
        // The slot can be empty, in which case there is nothing to draw for this result.
        if (!object)
            continue;
        switch (result.type_id) {
        case render_type_mesh:
            draw_mesh(job, context, object);
            break;
        case render_type_line_object_set:
            static_cast<RenderLineObjectSet*>(object)->render(context, *job.shadow_camera);
            break;
        case render_type_lod_object: {
            // Taken from the pool of the thread running this slice; the mesh list lasts for this
            // one object.
            ScopedTempAllocator temp(thread_temp_pool());
            PodArray<u32> meshes(temp);
            static_cast<const RenderLODObject*>(object)->select_meshes(
                job.viewport_view_projection, meshes, job.lod_multiplier);
            for (u32 slot : meshes) {
                const RenderObject* mesh = world.object_at(slot);
                // The selected slots are looked up again in the world, so an empty slot or one
                // holding another type is skipped before the unchecked cast.
                if (!mesh || world.type_at(slot) != render_type_mesh)
                    continue;
                const auto* twin = static_cast<const RenderMeshObject*>(mesh);
                // Both the shadow-casting bit and the visible bit of the mesh.
                if ((twin->culling_flags & culling_shadow_caster) && (twin->activity_bits & 2))
                    draw_mesh(job, context, mesh);
            }
            break;
        }
        case render_type_custom:
        case render_type_terrain: {
            // Culled against the light's view, detailed as the viewer sees it.
            ObjectRenderParams params{&context,       job.shadow_camera, job.shadow_camera,
                                      nullptr,        job.world,         job.device,
                                      job.resources,  nullptr,           nullptr,
                                      job.constants,  world.jobs(),      job.key,
                                      job.viewport_camera};
            if (result.type_id == render_type_terrain) {
                static_cast<const RenderTerrain*>(object)->render(params);
                break;
            }
            auto* record = static_cast<CustomRenderRecord*>(object);
            // A custom object may have no render callback; it is then skipped.
            if (record->description.render)
                record->description.render(record->data, params);
            break;
        }
        case render_type_gui:
            static_cast<RenderGui*>(object)->render(context, resources, *job.shadow_camera,
                                                    job.device, job.resources, job.constants);
            break;
        default:
            break;
        }
    }
}

// Makes a context with the run's layer configuration and appends it to the run's list, which is
// how its commands reach the caller's dispatch. Returns null, with nothing appended, when the
// device gives none.
RenderContext* new_view_context(ResourceGeneratorParams& params, u32 pass_slot) {
    RenderContext* context = params.device->new_context();
    if (!context)
        return nullptr;
    context->set_layer_config(params.layer_config, params.resource_set);
    context->set_pass_slot(pass_slot);
    push_or_die(params.contexts, context);
    return context;
}

void bind_depth_target(RenderContext& context, u64 key, const RenderViewportRect& rect,
                       const RenderResource* target, u32 slice, bool no_clear) {
    context.begin_state_block(key);
    context.set_viewports(1, &rect);
    // Clears all eight colour slots so that the view writes depth alone and no target bound
    // earlier stays attached.
    for (u32 slot = 0; slot < 8; ++slot)
        context.set_render_target(slot, nullptr, 0);
    context.set_depth_stencil_target(target, slice);
    // Must follow the binding above, since a clear acts on the bound target. With no_clear the
    // depth already in the slice is kept and the casters are added to it.
    if (!no_clear)
        context.clear(clear_depth);
    context.end_state_block();
}

} // namespace

void render_light_shadow(const ShadowNearRanges& near_ranges, const u64* keys,
                         const RenderResource* target, const RenderLight& light,
                         ResourceGeneratorParams& params, Matrix4x4* world_to_shadow,
                         PodArray<CullResult>& results, const RenderViewportRect& rect,
                         const Matrix4x4& post_projection, bool no_clear) {
    const i32 type = light.settings.type;
    if ((type != light_spot && type != light_omni) || !params.device)
        return;
    // Without a shader manager the pass stays no_pass: the targets are still bound and cleared,
    // but the casters are skipped.
    u32 pass = params.shader_manager
                   ? params.shader_manager->pass_index(IdHash32("shadow_caster").id, false)
                   : no_pass;
    RenderContext* view = new_view_context(params, pass);
    if (!view)
        return;

    // The run's constants with the view's own "rt_index", standing in for the run's while this
    // view's casters are drawn.
    static const u32 rt_index = IdHash32("rt_index").id;
    // Built in order: declare the run's variables and "rt_index", rebuild the set, then copy the
    // run's values in. The copy comes last because the values need the rebuilt layout. The run's
    // own set is never modified.
    ShaderConstantSet constants(default_allocator());
    if (params.shader_variables)
        constants.add_all(*params.shader_variables);
    constants.add_variable({shader_scalar, 1, rt_index, 0});
    constants.rebuild();
    if (params.shader_variables)
        constants.copy_values(*params.shader_variables);
    const ShaderConstantSet* run_constants = params.shader_variables;
    // render_shadow_casters reads its constants through params, so the local set is swapped in
    // here. No return may be added between this line and the restore at the end, or params would
    // keep a pointer to a dead stack object.
    params.shader_variables = &constants;
    const RenderCamera* viewport_camera = params.camera;
    // Casters are drawn only where the configuration has their pass.
    auto draw_casters = [&](u64 key, const RenderCamera& camera) {
        if (pass != no_pass)
            render_shadow_casters(*view, key, viewport_camera ? *viewport_camera : camera, camera,
                                  params, false, results, nullptr, nullptr);
    };

    const Matrix4x4 pose = light.world();
    if (type == light_spot) {
        // Done before the angle test, so a spot light with no cone still leaves a cleared target
        // rather than last frame's depth.
        bind_depth_target(*view, keys[0], rect, target, 0, no_clear);
        if (light.settings.spot_angle_end > 0.0f) {
            const CameraProjection projection{near_ranges.spot, light.settings.falloff_end,
                                              light.settings.spot_angle_end, 0, 0, 0, 0, 1};
            RenderCamera camera(projection, pose);
            // Has to be set before update_view_projection for the update to take it into account.
            // Omni faces don't use it.
            camera.post_projection = post_projection;
            camera.update_view_projection(1.0f, 1.0f, 1.0f);
            if (world_to_shadow)
                *world_to_shadow = multiply_matrices(camera.view, camera.projection_matrix);
            draw_casters(keys[0], camera);
        }
    } else {
        // The angle is pi/2, or 90 degrees: six square views that wide, one per axis direction,
        // cover every direction around the light without gaps.
        const CameraProjection projection{near_ranges.omni, light.settings.falloff_end,
                                          1.5707964f, 0, 0, 0, 0, 1};
        RenderCamera camera(projection, pose);
        for (u32 face = 0; face < 6; ++face) {
            bind_depth_target(*view, keys[face], rect, target, face, no_clear);
            const CubeFaceAxes& axes = cube_face_axes[face];
            Matrix4x4 face_pose = Matrix4x4::identity();
            // Rows 0 to 2 are the face's right, forward and up; row 3 takes only the light's
            // position. The light's rotation is dropped, so the cube stays aligned with the world
            // axes however the light is turned.
            for (u32 i = 0; i < 3; ++i) {
                face_pose.m[0][i] = axes.right[i];
                face_pose.m[1][i] = axes.forward[i];
                face_pose.m[2][i] = axes.up[i];
                face_pose.m[3][i] = pose.m[3][i];
            }
            camera.world_pose = face_pose;
            camera.update_view_projection(1.0f, 1.0f, 1.0f);
            // Changing the shared set between faces works because draw_casters returns only once
            // the face's jobs have finished reading it.
            constants.set_scalar(rt_index, f32(face));
            draw_casters(keys[face], camera);
        }
    }
    params.shader_variables = run_constants;
}

void render_shadow_casters(RenderContext& view, u64 key, const RenderCamera& viewport_camera,
                           const RenderCamera& shadow_camera, ResourceGeneratorParams& params,
                           bool particle_shadows, PodArray<CullResult>& results,
                           const PodArray<CullEntry>* candidates,
                           const FrustumPlane* extra_planes) {
    RenderWorld* world = params.world;
    if (!world || !params.device)
        return;
    const PodArray<CullEntry>& entries =
        candidates ? *candidates : world->shadow_caster_set().active();
    // Culling writes one result per candidate, so the array needs its full size first; the next
    // steps shrink it to the visible ones.
    if (!results.resize(entries.size()))
        show_fatal_error("Out of memory for the shadow casters");

    // 1-5: the visible candidates, the shadow-casting effects and the never-culled casters.
    const Matrix4x4 view_projection =
        multiply_matrices(shadow_camera.view, shadow_camera.projection_matrix);
    run_culling_job("culling_shadow_casters", results.data(), entries.data(), entries.size(),
                    view_projection, world->jobs(), culling_kernel, false, extra_planes);
    // Moves the visible results to the front and returns their end. With 100 candidates of which
    // 40 are visible, results ends up with 40 entries, to which effects and never-culled casters
    // are appended.
    u32 visible = u32(compact_visible(results.begin(), results.begin() + results.size()) -
                      results.begin());
    results.resize(visible);
    RenderParticleWorld* particles = world->particle_world();
    if (particle_shadows && particles) {
        ParticleCullables effects = particles->shadow_cullables();
        ScopedTempAllocator temp(thread_temp_pool());
        // Culled into a separate array because results is already compacted. Only visible effects
        // are copied over, and the extra planes aren't applied to them.
        PodArray<CullResult> effect_results(temp);
        if (!effect_results.resize(effects.count))
            show_fatal_error("Out of memory for the shadow casters");
        run_culling_job("culling_particle_shadows", effect_results.data(), effects.records,
                        effects.count, view_projection, world->jobs(), culling_kernel, false,
                        nullptr);
        for (const CullResult& result : effect_results)
            if (is_visible(result))
                push_or_die(results, result);
    }
    for (const CullResult& result : world->unculled_shadow())
        push_or_die(results, result);
    // Leaves before any context is made, so an empty view adds nothing to the run's list.
    if (results.empty())
        return;

    // 6-9: one render and one resource context per batch of at least 32, the jobs run and
    // waited for, then the resource contexts dispatched in one call.
    ShadowCasterJob job{world,
                        &viewport_camera,
                        &shadow_camera,
                        multiply_matrices(viewport_camera.view, viewport_camera.projection_matrix),
                        key,
                        params.device,
                        params.resource_set,
                        params.shader_variables,
                        particles,
                        generator_setting_number("lod_object_multiplier", 1.0f)};
    const BatchPolicy policy{0, min_casters_per_batch, 1};
    const u32 count = results.size();
    const u32 batches = batch_count(count, policy);
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<RenderContext*> contexts(temp);
    PodArray<RenderResourceContext*> resource_contexts(temp);
    // Index b ties both arrays to a batch number. A null resource context is therefore pushed as
    // it is and removed only after the jobs.
    for (u32 b = 0; b < batches; ++b) {
        RenderContext* context = new_view_context(params, view.pass_slot());
        if (!context)
            show_fatal_error("Out of memory for the shadow casters");
        push_or_die(contexts, context);
        push_or_die(resource_contexts, params.device->new_resource_context());
    }
    JobDecl kernel;
    kernel.init("render_kernel");
    kernel.set_function(render_shadow_casters_job);
    kernel.set_argument(0, results.data(), sizeof(CullResult), 0);
    // A stride of 0 gives every batch the same job record. It lives on this stack, so the jobs
    // must be finished before the function returns.
    kernel.set_argument(1, &job, 0, 0);
    kernel.set_argument(2, contexts.data(), sizeof(RenderContext*), job_argument_per_batch);
    kernel.set_argument(3, resource_contexts.data(), sizeof(RenderResourceContext*),
                        job_argument_per_batch);
    kernel.set_count(count);
    if (JobDispatcher* jobs = world->jobs()) {
        jobs->run(kernel, policy);
    } else {
        // Without a dispatcher the same batches run here one after another. The last is cut to
        // what remains: a size of 40 for 100 casters would give 40, 40 and 20.
        u32 size = batch_size(count, policy);
        for (u32 first = 0, b = 0; first < count; first += size, ++b) {
            JobDecl part = JobDecl::slice(kernel, b, first, std::min(size, count - first));
            render_shadow_casters_job(&part);
        }
    }
    u32 made = 0;
    // Packs the non-null contexts to the front in place. The write index never passes the read
    // index, so no unread entry is overwritten: A, null, C becomes A, C with made at 2.
    for (RenderResourceContext* context : resource_contexts)
        if (context)
            resource_contexts[made++] = context;
    if (made)
        params.device->dispatch_resource_contexts(made, resource_contexts.data());
    // Release comes after the dispatch, which still needs the contexts and their recorded work.
    for (u32 i = 0; i < made; ++i)
        params.device->release_resource_context(resource_contexts[i]);
}

} // namespace korvalin
