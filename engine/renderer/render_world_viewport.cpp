// RenderWorld::render: one viewport of a render world drawn through one camera. Culling of lights
// and occluders overlaps the recording of the layer states; scene culling overlaps the frustum
// lights and the layers' generators; the visible objects are then recorded by "render_kernel"
// jobs of 32 objects, each into render and resource contexts of its own, and the device sorts
// every context's entries by key, so the order of recording never decides the order of drawing.
#include "foundation/fatal_error.h"
#include "foundation/log.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/memory/thread_temp_pool.h"
#include "foundation/text/id_hash.h"
#include "foundation/threads/job_dispatcher.h"
#include "renderer/core/render_globals.h"
#include "renderer/core/render_settings.h"
#include "renderer/core/shader_matrix.h"
#include "renderer/core/viewport_render_request.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_device.h"
#include "renderer/device/render_resource_set.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/custom_render_object.h"
#include "renderer/twins/frustum_lights.h"
#include "renderer/twins/line_object.h"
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
#include "renderer/world/culling.h"
#include "renderer/world/render_world.h"
#include "renderer/world/viewport.h"

#include <algorithm>
#include <chrono>

namespace korvalin {

namespace {

// What every render-kernel batch shares; read only while the job runs.
struct ViewportRenderJob {
    RenderWorld* world;
    const RenderCamera* camera;
    RenderViewport* viewport;
    RenderDevice* device;
    RenderResourceSet* resources;
    const ShaderConstantSet* constants;
    // The world's object table, indexed by the id of a cull result; a slot may be null. Particle
    // effects are the exception, since their ids do not refer to this table.
    RenderObject* const* objects;
    OccluderContext* occluders;
    JobDispatcher* jobs;
    LayerConfig* layer_config;
    RenderParticleWorld* particles; // null when the world has none
    u32 pass_slot;
    // The start of the whole list, not of one batch; a batch reaches its own part through the
    // job's first argument.
    const CullResult* visible;
    u32 visible_count;
};

constexpr u32 objects_per_render_batch = 32;

// Sets the exact size, so it also cuts a list down; collect_visible_objects and select_lod_meshes
// use it that way after compacting.
template <class T> void grow_or_die(PodArray<T>& array, u32 size) {
    if (!array.resize(size))
        show_fatal_error("Out of memory for a viewport's render lists");
}

// A failed push_back shows only in a size that has not changed, hence the comparison.
template <class T> void push_or_die(PodArray<T>& array, const T& value) {
    u32 count = array.size();
    array.push_back(value);
    if (array.size() == count)
        show_fatal_error("Out of memory for a viewport's render lists");
}

// The pixel size of an output target; false for a resource that has none.
bool output_size(const RenderResource& output, f32& width, f32& height) {
    // A target with a zero side is refused, which also keeps the later division of width by height
    // from dividing by zero.
    switch (output.kind) {
    case render_resource_render_target:
    case render_resource_sized_render_target:
    case render_resource_back_buffer: {
        const auto& target = static_cast<const RenderTarget&>(output);
        width = f32(target.width), height = f32(target.height);
        return target.width > 0 && target.height > 0;
    }
    case render_resource_texture: {
        const auto& texture = static_cast<const RenderTexture&>(output);
        width = f32(texture.width), height = f32(texture.height);
        return texture.width > 0 && texture.height > 0;
    }
    default:
        return false;
    }
}

RenderCamera* make_default_camera(Allocator& allocator) {
    const CameraProjection settings{0.1f, 1000.0f, 1.22f, 0.0f, 0.0f, 0.0f, 0.0f, 1};
    RenderCamera* camera = make_object<RenderCamera>(allocator, settings, Matrix4x4::identity());
    if (!camera)
        show_fatal_error("Out of memory for the default camera");
    return camera;
}

// Writes the visible omni and spot lights, in their order, into the environment's array.
void write_frustum_lights(ShaderConstantSet& variables, const PodArray<const RenderLight*>& lights,
                          Allocator& scratch) {
    PodArray<Matrix4x4> records(scratch);
    records.set_capacity(lights.size());
    // Other light types are left out, so the records can be fewer than the visible lights. The
    // order is that of select_visible_lights, longest reach first.
    for (const RenderLight* light : lights) {
        i32 type = light->settings.type;
        if (type == light_omni || type == light_spot)
            push_or_die(records, frustum_light(light->settings, light->world()));
    }
    // The count given to the shaders is the one set_matrix_array returns rather than the number of
    // records, so it agrees with what the variable set took.
    u32 taken =
        variables.set_matrix_array(IdHash32("frustum_lights").id, records.data(), records.size());
    variables.set_scalar(IdHash32("n_frustum_lights").id, f32(taken));
}

} // namespace

// What the steps of one viewport's render share. The jobs read the occluder context and the
// lists in place, so a frame stays where render made it until the render returns.
struct RenderWorld::ViewportFrame {
    ViewportFrame(Allocator& allocator, RenderDevice& render_device)
        : device(render_device), resources(allocator), occluder_results(allocator),
          contexts(allocator), resource_contexts(allocator) {}

    RenderDevice& device;
    RenderViewport* viewport = nullptr;
    LayerConfig* layer_config = nullptr;
    f32 width = 0.0f;
    f32 height = 0.0f;
    ShaderManager* shaders = nullptr;
    // Keeps this value when the request brings no shader manager.
    u32 pass_slot = RenderContext::no_pass_slot;
    // The global resources with the viewport's own over them.
    RenderResourceSet resources;
    // Null only until choose_camera_and_environment has run; that step falls back to the default
    // camera.
    RenderCamera* camera = nullptr;
    RenderShadingEnvironment* environment = nullptr;
    f32 aspect = 1.0f;
    Matrix4x4 view_projection = Matrix4x4::identity();
    OccluderContext occluders;
    PodArray<CullResult> occluder_results;
    // Jobs that are never started keep no_job, which finish_light_culling passes to release and
    // wait like the others.
    JobId occluder_job = no_job;
    JobId light_job = no_job;
    JobId particle_light_job = no_job;
    JobId scene_job = no_job;
    // How many entries at the head of particle_results_ are visible effects, once start_culling
    // has compacted them.
    u32 visible_effects = 0;
    // The environment's variables, which objects draw with; null without an environment.
    const ShaderConstantSet* constants = nullptr;
    // Filled in a fixed order: the context that opens the frame, those of the layer generators,
    // then one for each batch of objects.
    PodArray<RenderContext*> contexts;
    // Holds one entry for each batch, in batch order. An entry may be null until submit_contexts
    // closes the gaps.
    PodArray<RenderResourceContext*> resource_contexts;
};

// The steps hand their results on through the frame, so their order matters: the camera gives the
// matrix all culling uses, the light lists must be ready before the environment's constants are
// written, and those constants before generators and objects read them. A viewport without a
// target or layers returns before any context is taken.
void RenderWorld::render(const ViewportRenderRequest& request) {
    ViewportFrame frame(allocator_, *request.device);
    if (!find_viewport_target(request, frame))
        return;
    merge_viewport_resources(request, frame);
    choose_camera_and_environment(request, frame);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    start_culling(frame);
    open_frame_context(frame);
    finish_light_culling(frame);
    start_scene_culling(frame);
    write_environment_constants(frame);
    run_layer_generators(request, frame);
    collect_visible_objects(frame);
    // The first span takes in the layer generators as well as culling, the second the recording of
    // objects and debug lines. Both add to running totals, and the submission that follows counts
    // in neither.
    const Clock::time_point culled = Clock::now();
    record_visible_objects(frame);
    draw_debug_lines(frame);
    const Clock::time_point recorded = Clock::now();
    culling_nanoseconds_ += u64(std::chrono::nanoseconds(culled - started).count());
    recording_nanoseconds_ += u64(std::chrono::nanoseconds(recorded - culled).count());
    submit_contexts(frame);
}

bool RenderWorld::find_viewport_target(const ViewportRenderRequest& request, ViewportFrame& frame) {
    RenderObject* viewport_object = object_for_handle(request.viewport);
    // The handle may name an object of another type, so the type is checked before the cast.
    if (!viewport_object || viewport_object->type_id != render_type_viewport) {
        log_info("RenderWorld", "No viewport of handle %08x: render skipped", request.viewport);
        return false;
    }
    frame.viewport = static_cast<RenderViewport*>(viewport_object);
    const ViewportView& view = frame.viewport->view();

    // Nothing can be drawn without both the layers and the target they draw into.
    frame.layer_config =
        request.layer_configs ? request.layer_configs->find(view.layer_config) : nullptr;
    RenderResource* output =
        request.resource_set ? request.resource_set->find(view.output_rt) : nullptr;
    // The named output may stand for something that differs by window; it is resolved here on the
    // current swap chain, and its size is taken from the result.
    if (output)
        output = frame.device.resolve_resource(output, -1);
    if (!frame.layer_config || !output || !output_size(*output, frame.width, frame.height)) {
        log_info("RenderWorld", "Viewport %08x not rendered: %s %08x not found", request.viewport,
                 frame.layer_config ? "output target" : "layer configuration",
                 frame.layer_config ? view.output_rt : view.layer_config);
        return false;
    }
    return true;
}

void RenderWorld::merge_viewport_resources(const ViewportRenderRequest& request,
                                           ViewportFrame& frame) {
    const ViewportView& view = frame.viewport->view();
    frame.shaders = request.shader_manager;
    // Looked up once for the whole viewport; the opening context and each batch context are given
    // the same slot.
    if (frame.shaders)
        frame.pass_slot = frame.shaders->pass_index(IdHash32("default").id, false);
    RenderResourceSet& resources = frame.resources;
    // The order gives the viewport's own resources precedence: they are added over the global
    // ones, and the lookups below then find the merged result.
    resources.add_all(*request.resource_set);
    resources.add_all(frame.viewport->resources());
    // The view's target is entered again under a fixed name, so whatever looks up output_rt finds
    // this viewport's target whatever its real name is. The destination gets the same treatment,
    // but zero there means the view has none.
    if (RenderResource* target = resources.find(view.output_rt))
        resources.set(IdHash32("output_rt").id, target);
    if (RenderResource* destination = view.output_dst ? resources.find(view.output_dst) : nullptr)
        resources.set(IdHash32("output_dst").id, destination);
}

void RenderWorld::choose_camera_and_environment(const ViewportRenderRequest& request,
                                                ViewportFrame& frame) {
    // The camera of the handle, or the default one.
    RenderObject* camera_object = object_for_handle(request.camera);
    RenderCamera* camera = camera_object && camera_object->type_id == render_type_camera
                               ? static_cast<RenderCamera*>(camera_object)
                               : nullptr;
    if (!camera) {
        // Made the first time a render lacks a usable camera and kept by the world for later
        // renders. A handle that names something other than a camera ends here too.
        if (!default_camera_)
            default_camera_ = make_default_camera(allocator_);
        camera = default_camera_;
    }
    RenderObject* environment_object = object_for_handle(request.shading_environment);
    frame.environment =
        environment_object && environment_object->type_id == render_type_shading_environment
            ? static_cast<RenderShadingEnvironment*>(environment_object)
            : nullptr;

    // The aspect follows the target unless the application fixed one the viewport honours.
    const ViewportView& view = frame.viewport->view();
    // A requested aspect of -1 means none is fixed. A target of 1920 by 1080 then gives about
    // 1.78, while a fixed 1.33 is used on the same target unless the view ignores it. The
    // viewport's own aspect function has the last word.
    f32 aspect = view.ignore_screen_aspect || request.aspect_ratio == -1.0f
                     ? frame.width / frame.height
                     : request.aspect_ratio;
    frame.aspect = frame.viewport->aspect(aspect);
    // Repeated for each viewport, since the same camera may be drawn into targets of different
    // size. The matrices combined below are read after it.
    camera->update_view_projection(frame.width, frame.height, frame.aspect);
    frame.camera = camera;
    frame.view_projection = multiply_matrices(camera->view, camera->projection_matrix);
}

// Sets up everything that is culled before the scene. The jobs write straight into the result
// arrays, so each array gets its final size before its job starts and must not be resized until
// that job has been waited for.
void RenderWorld::start_culling(ViewportFrame& frame) {
    // This viewport's debug lines start empty; results sized to the sets; the occluder step runs
    // over the occluder set.
    if (debug_line_objects_[0])
        debug_line_objects_[0]->reset();
    // Sized now although the scene job starts only later, in start_scene_culling.
    grow_or_die(scene_results_, scene_set_.active().size());
    OccluderContext& occluders = frame.occluders;
    occluders.view_projection = frame.view_projection;
    occluders.camera_world = frame.camera->world_pose;
    if (!occluder_set_.active().empty()) {
        grow_or_die(frame.occluder_results, occluder_set_.active().size());
        // The context points into the world's set and the frame's results without copying, so both
        // must stay in place while the occluder job runs.
        occluders.entries = occluder_set_.active().data();
        occluders.entry_count = occluder_set_.active().size();
        occluders.results = frame.occluder_results.data();
        frame.occluder_job = prepare_occluders(occluders, jobs_);
    }

    // The particle world's effects, culled at once; only the visible ones are kept.
    if (particle_world_) {
        ParticleCullables effects = particle_world_->cullables();
        grow_or_die(particle_results_, effects.count);
        // Unlike the light jobs this one is finished on return, since its results are compacted in
        // the next statement.
        run_culling_job("culling_vfx_lights_1", particle_results_.data(), effects.records,
                        effects.count, frame.view_projection, jobs_, culling_kernel, false,
                        nullptr);
        frame.visible_effects =
            u32(compact_visible(particle_results_.begin(), particle_results_.end()) -
                particle_results_.begin());
    }

    // Lights, culled while the first context is prepared; the particle world's lights of this
    // frame after the units'.
    u32 unit_lights = light_set_.active().size();
    ParticleCullables particle_lights =
        particle_world_ ? particle_world_->light_cullables() : ParticleCullables{nullptr, 0};
    // One array serves two jobs, so it is sized for both before either starts; growing it between
    // them could move the memory the first is writing. With 5 unit lights and 3 particle lights,
    // the first job fills entries 0 to 4 and the second 5 to 7.
    grow_or_die(light_results_, unit_lights + particle_lights.count);
    frame.light_job = start_culling_job(
        "culling_unit_lights", light_results_.data(), light_set_.active().data(), unit_lights,
        frame.view_projection, jobs_, culling_kernel, false, nullptr);
    if (particle_lights.count != 0)
        frame.particle_light_job = start_culling_job(
            "culling_particle_lights", light_results_.data() + unit_lights, particle_lights.records,
            particle_lights.count, frame.view_projection, jobs_, culling_kernel, false, nullptr);
}

// Runs while the light jobs are still busy, so it must not touch their results.
void RenderWorld::open_frame_context(ViewportFrame& frame) {
    // The first context opens the frame with the layers' states and the camera's constants.
    RenderContext* first = frame.device.new_context();
    first->set_pass_slot(frame.pass_slot);
    first->set_layer_config(frame.layer_config, &frame.resources);
    first->set_layer_states(frame.device, frame.resources, frame.layer_config->layers,
                            frame.viewport->rect());
    if (frame.shaders) {
        // The view and its holder are locals, so the shader manager may use them only during the
        // call.
        CameraShaderView camera = frame.camera->shader_view();
        CameraShaderContext holder;
        holder.camera = &camera;
        holder.back_buffer_size[0] = frame.width, holder.back_buffer_size[1] = frame.height;
        holder.time = render_time_, holder.delta_time = render_delta_;
        holder.screen_aspect = frame.aspect;
        frame.shaders->update_camera_constants(holder, first);
    }
    push_or_die(frame.contexts, first);
}

void RenderWorld::finish_light_culling(ViewportFrame& frame) {
    if (jobs_) {
        // The light results and the tail that the particle job writes are read right after this,
        // and the object batches later read the occluder context, so all three must be done here.
        // Without a dispatcher there is nothing to wait for.
        for (JobId job : {frame.occluder_job, frame.light_job, frame.particle_light_job}) {
            jobs_->release(job);
            jobs_->wait(job);
        }
    }
    // Must come first, because the shadow casters are chosen by the lights it leaves in
    // visible_lights_.
    select_visible_lights(*frame.camera);
    collect_shadow_casters_near_lights();
}

// Overlaps the environment's constants and the layer generators. Until collect_visible_objects has
// waited for this job, neither scene_results_ nor the scene set may change.
void RenderWorld::start_scene_culling(ViewportFrame& frame) {
    // The frustum planes are the first test.
    frame.scene_job =
        start_culling_job("culling_scene", scene_results_.data(), scene_set_.active().data(),
                          scene_set_.active().size(), frame.view_projection, jobs_, culling_kernel,
                          false, frame.camera->frustum);
}

void RenderWorld::write_environment_constants(ViewportFrame& frame) {
    if (frame.environment) {
        // Rewritten for each viewport, as the visible lights depend on its camera. The frame keeps
        // a pointer to this set and not a copy, so it must stay unchanged while the batches
        // record.
        write_frustum_lights(frame.environment->constants, visible_lights_, allocator_);
        frame.constants = &frame.environment->constants;
    }
}

void RenderWorld::run_layer_generators(const ViewportRenderRequest& request, ViewportFrame& frame) {
    // The layers' resource generators record into contexts of their own.
    if (!request.resource_generators)
        return;
    // The parameters are gone when this function returns. What outlives them are the contexts the
    // generators recorded, whose pointers move to the frame's list so that submit_contexts
    // dispatches and releases them with the rest.
    ResourceGeneratorParams params(allocator_);
    params.device = &frame.device;
    params.render_world_word = this;
    params.resource_set = &frame.resources;
    params.layer_config = frame.layer_config;
    params.camera = frame.camera;
    params.camera_again = frame.camera;
    params.world = this;
    RenderViewportRect rect = frame.viewport->rect();
    params.viewport[0] = rect.x, params.viewport[1] = rect.y;
    params.viewport[2] = rect.width, params.viewport[3] = rect.height;
    params.depth_range[0] = rect.min_depth, params.depth_range[1] = rect.max_depth;
    RenderShadingEnvironment* environment = frame.environment;
    params.shading_environment = environment;
    params.shader_variables = frame.constants;
    params.bindings = &frame.viewport->bindings_for(
        environment, environment ? environment->values.data() : nullptr,
        request.resource_generators->generation());
    params.shader_manager = frame.shaders;
    request.resource_generators->run_layer_config(params);
    for (RenderContext* context : params.contexts)
        push_or_die(frame.contexts, context);
}

void RenderWorld::collect_visible_objects(ViewportFrame& frame) {
    // Once the scene is culled: its visible objects, LOD objects replaced by their meshes, then
    // the visible effects and the unculled objects.
    if (jobs_) {
        jobs_->release(frame.scene_job);
        jobs_->wait(frame.scene_job);
    }
    // Compacting moves the visible results to the front and the resize drops the rest. If 6 of 10
    // results are visible and one of them is an LOD object that picks 2 meshes, 7 remain; 3
    // effects and 1 unculled object then make 11.
    CullResult* visible_end =
        compact_visible(scene_results_.begin(), scene_results_.begin() + scene_results_.size());
    u32 visible = u32(visible_end - scene_results_.begin());
    grow_or_die(scene_results_, visible);
    select_lod_meshes(visible, frame.view_projection);
    // Appended only now, so that the LOD step above deals with scene results alone.
    for (u32 i = 0; i < frame.visible_effects; ++i)
        push_or_die(scene_results_, particle_results_[i]);
    for (const CullResult& result : unculled_render_)
        push_or_die(scene_results_, result);
}

void RenderWorld::record_visible_objects(ViewportFrame& frame) {
    // A local that the batches read in place, so they must all be finished before this function
    // returns.
    ViewportRenderJob job{this,
                          frame.camera,
                          frame.viewport,
                          &frame.device,
                          &frame.resources,
                          frame.constants,
                          objects_.data(),
                          &frame.occluders,
                          jobs_,
                          frame.layer_config,
                          particle_world_,
                          frame.pass_slot,
                          scene_results_.data(),
                          scene_results_.size()};
    if (job.visible_count == 0)
        return;
    // Each batch of objects records into a render and a resource context of its own.
    const BatchPolicy policy{0, objects_per_render_batch, 1};
    u32 batches = batch_count(job.visible_count, policy);
    // The list already holds the opening context and those of the generators. With two generator
    // contexts the base is 3, so batch 0 records into entry 3 and batch 1 into entry 4.
    u32 base = frame.contexts.size();
    for (u32 b = 0; b < batches; ++b) {
        RenderContext* context = frame.device.new_context();
        context->set_pass_slot(frame.pass_slot);
        context->set_layer_config(frame.layer_config, &frame.resources);
        push_or_die(frame.contexts, context);
        push_or_die(frame.resource_contexts, frame.device.new_resource_context());
    }
    JobDecl kernel;
    kernel.init("render_kernel");
    kernel.set_function(render_kernel);
    // The first argument advances with the objects, so a slice sees its own results from index 0.
    // The second has no stride and is shared by all. The last two step once for each batch, and
    // their addresses are taken after the loop because pushing may move the arrays.
    kernel.set_argument(0, const_cast<CullResult*>(job.visible), sizeof(CullResult), 0);
    kernel.set_argument(1, &job, 0, 0);
    kernel.set_argument(2, frame.contexts.data() + base, sizeof(RenderContext*),
                        job_argument_per_batch);
    kernel.set_argument(3, frame.resource_contexts.data(), sizeof(RenderResourceContext*),
                        job_argument_per_batch);
    kernel.set_count(job.visible_count);
    if (jobs_) {
        jobs_->run(kernel, policy);
        return;
    }
    // Without a dispatcher the same slices run one after another on this thread. With a size of
    // 32, 70 objects give slices starting at 0, 32 and 64, the last holding 6.
    u32 size = batch_size(job.visible_count, policy);
    for (u32 first_item = 0, b = 0; first_item < job.visible_count; first_item += size, ++b) {
        JobDecl part =
            JobDecl::slice(kernel, b, first_item, std::min(size, job.visible_count - first_item));
        render_kernel(&part);
    }
}

// Comes after the batches are done, because it records into the last context, which may be the one
// the last batch used. The opening context guarantees that there is one.
void RenderWorld::draw_debug_lines(ViewportFrame& frame) {
    // The world's own debug lines, over what the objects drew.
    if (!debug_lines_)
        return;
    for (LineObject* line_object : debug_line_objects_)
        debug_lines_->copy_line_object(*line_object);
    debug_lines_->render(*frame.contexts.back(), *frame.camera);
}

void RenderWorld::submit_contexts(ViewportFrame& frame) {
    // The resource contexts first, so that what the draws read is in place. A device that gives
    // out none (no rendering) gets none back.
    RenderDevice& device = frame.device;
    PodArray<RenderResourceContext*>& resource_contexts = frame.resource_contexts;
    // Closes the gaps in place. The write index never passes the read position, so nothing unread
    // is lost: A, null, B becomes A, B with a count of 2.
    u32 resource_count = 0;
    for (RenderResourceContext* context : resource_contexts) {
        if (context)
            resource_contexts[resource_count++] = context;
    }
    if (resource_count > 0)
        device.dispatch_resource_contexts(resource_count, resource_contexts.data());
    // Contexts go back only after their dispatch, and the loop stops at the compacted count so
    // that leftovers behind it are not released twice.
    for (u32 i = 0; i < resource_count; ++i)
        device.release_resource_context(resource_contexts[i]);
    device.dispatch(frame.contexts.size(), frame.contexts.data());
    for (RenderContext* context : frame.contexts)
        device.release_context(context);
}

// Works in two passes over one list: results that are not LOD objects are packed to the front
// while each LOD object adds its chosen mesh slots to lod_meshes_, and those meshes are then
// appended. The multiplier stays 1 when the setting is absent or is not a number.
u32 RenderWorld::select_lod_meshes(u32 count, const Matrix4x4& view_projection) {
    f32 multiplier = 1.0f;
    RenderSettings* settings = render_settings();
    static const u32 multiplier_name = IdHash32("lod_object_multiplier").id;
    if (const RenderVariant* setting = settings ? settings->find(multiplier_name) : nullptr;
        setting && setting->kind == render_variant_number)
        multiplier = setting->number;
    u32 kept = 0;
    lod_meshes_.clear();
    for (u32 i = 0; i < count; ++i) {
        // Copied because the list is being rewritten as it is read. The kept count never exceeds
        // i, so a write reaches only entries already visited.
        const CullResult result = scene_results_[i];
        if (result.type_id != render_type_lod_object) {
            scene_results_[kept++] = result;
            continue;
        }
        // The result's own type is not enough: the slot must still be in range, occupied and of
        // that type before the cast. An LOD object failing this is dropped from the list.
        if (result.id < objects_.size() && objects_[result.id] &&
            type_ids_[result.id] == render_type_lod_object)
            static_cast<const RenderLODObject*>(objects_[result.id])
                ->select_meshes(view_projection, lod_meshes_, multiplier);
    }
    grow_or_die(scene_results_, kept);
    for (u32 slot : lod_meshes_) {
        // Slots that are empty or no longer hold a mesh are left out, as the kernel casts by the
        // result's type alone.
        if (slot < objects_.size() && objects_[slot] && type_ids_[slot] == render_type_mesh)
            push_or_die(scene_results_, CullResult{render_type_mesh, slot, u8(7)});
    }
    return scene_results_.size();
}

// Turns the light results into visible_lights_, sorted by reach. The pointers lead to world
// objects and to the particle world's lights of this frame, so the list is rebuilt for each
// viewport.
void RenderWorld::select_visible_lights(const RenderCamera& camera) {
    visible_lights_.clear();
    u32 particle_type = render_object_type_ids[render_type_particle_world];
    ParticleCullables particle_records =
        particle_world_ ? particle_world_->light_cullables() : ParticleCullables{nullptr, 0};
    for (const CullResult& result : light_results_) {
        // The light results are not compacted like the scene's, so the culled ones are still among
        // them.
        if (!is_visible(result))
            continue;
        const RenderLight* light = nullptr;
        if (result.type_id == particle_type && particle_world_) {
            // A particle light: its id indexes the particle world's lights of this frame.
            if (result.id < particle_records.count)
                light = particle_world_->lights() + result.id;
        } else if (result.id < objects_.size() && objects_[result.id] &&
                   type_ids_[result.id] == render_type_light) {
            light = static_cast<RenderLight*>(objects_[result.id]);
        }
        if (!light)
            continue;
        // A second, finer test: the light passed culling by its cull record, and here its settings
        // and pose are held against the camera's frustum.
        if (light_lights_frustum(light->settings, light->world(), camera.frustum))
            push_or_die(visible_lights_, light);
    }
    // Farthest reach first, lights of equal reach in the order culling found them. The order
    // breaks ties, so an in-place sort keeps it without the buffer a stable sort takes from the
    // heap.
    struct Ranked {
        f32 reach;
        u32 order;
        const RenderLight* light;
    };
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<Ranked> ranked(temp);
    grow_or_die(ranked, visible_lights_.size());
    for (u32 i = 0; i < visible_lights_.size(); ++i) {
        // Only a NaN differs from itself, which is how the next statement recognises one.
        f32 reach = visible_lights_[i]->settings.falloff_end;
        // A NaN reach (a script can set one) would leave the sort without an order: it goes last.
        ranked[i] = {reach == reach ? reach : -3.4e38f, i, visible_lights_[i]};
    }
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        // Reaches of 10, 25 and 10 come out as 25, then the first 10, then the second, since the
        // smaller order wins between equals.
        return a.reach != b.reach ? a.reach > b.reach : a.order < b.order;
    });
    for (u32 i = 0; i < ranked.size(); ++i)
        visible_lights_[i] = ranked[i].light;
}

// Builds one box around all visible lights that cast shadows and keeps the casters whose bounding
// sphere may touch it. Casters lying between two distant lights are kept as well, so the list can
// hold more than the lights strictly need.
void RenderWorld::collect_shadow_casters_near_lights() {
    constexpr u32 casts_shadows = 1;
    shadow_casters_near_lights_.clear();
    // The box starts inside out, so the first light's bounds replace both ends.
    f32 min[3] = {3.4e38f, 3.4e38f, 3.4e38f}, max[3] = {-3.4e38f, -3.4e38f, -3.4e38f};
    bool any = false;
    for (const RenderLight* light : visible_lights_) {
        if (!(light->settings.flags & casts_shadows))
            continue;
        Vector3 light_min, light_max;
        light_world_bounds(*light, light_min, light_max);
        any = true;
        // The three components are read as an array, which relies on x, y and z lying next to each
        // other in Vector3.
        const f32* low = &light_min.x;
        const f32* high = &light_max.x;
        for (u32 i = 0; i < 3; ++i) {
            min[i] = std::min(min[i], low[i]);
            max[i] = std::max(max[i], high[i]);
        }
    }
    // With no such light the list stays empty.
    if (!any)
        return;
    for (const CullEntry& entry : shadow_caster_set_.active()) {
        bool overlaps = true;
        for (u32 i = 0; i < 3; ++i) {
            // Tests the sphere's extent on each axis. Where the box runs from 0 to 10, a sphere at
            // 12 with radius 3 reaches down to 9 and overlaps, while one at 14 stops at 11 and
            // does not.
            overlaps = overlaps && entry.sphere_centre[i] + entry.sphere_radius >= min[i] &&
                       entry.sphere_centre[i] - entry.sphere_radius <= max[i];
        }
        if (overlaps)
            push_or_die(shadow_casters_near_lights_, entry.id);
    }
}

// Records one slice of the visible list and may run beside other slices. The job record is shared
// and only read; what is written goes to the contexts of this batch.
void RenderWorld::render_kernel(const JobDecl* slice) {
    const CullResult* results = slice->argument<CullResult>(0);
    const ViewportRenderJob& job = *slice->argument<ViewportRenderJob>(1);
    RenderContext& context = **slice->argument<RenderContext*>(2);
    for (u32 i = 0; i < slice->count; ++i) {
        const CullResult& result = results[i];
        // An effect's id is its index among the particle world's instances, not an object slot.
        if (result.type_id == render_type_particle_effect) {
            if (job.particles) {
                ParticleDrawArguments arguments{job.device, job.resources, job.constants};
                job.particles->render(*job.particles->instances()[result.id], context, *job.camera,
                                      *job.camera, arguments, 0, false);
            }
            continue;
        }
        // Effects have been dealt with by now, so the id is an object slot. It may have been
        // emptied, in which case the result is skipped.
        RenderObject* object = job.objects[result.id];
        if (!object)
            continue;
        // The casts below rest on the type in the result, so whoever adds a result must make it
        // match the object in the slot.
        switch (result.type_id) {
        case render_type_mesh:
            static_cast<const RenderMeshObject*>(object)->render(context, *job.camera, job.device,
                                                                 job.resources, 0, job.constants);
            break;
        case render_type_line_object_set:
            static_cast<RenderLineObjectSet*>(object)->render(context, *job.camera);
            break;
        case render_type_custom: {
            auto* record = static_cast<CustomRenderRecord*>(object);
            // A custom object without a render function is accepted and draws nothing.
            if (!record->description.render)
                break;
            ObjectRenderParams params{&context,  job.camera,    job.camera,    job.viewport,
                                      job.world, job.device,    job.resources, job.occluders,
                                      nullptr,   job.constants, job.jobs};
            record->description.render(record->data, params);
            break;
        }
        case render_type_gui:
            // Of the types drawn here only the gui is given the batch's resource context; custom
            // objects and terrain get null in the parameters they receive.
            static_cast<RenderGui*>(object)->render(
                context, *slice->argument<RenderResourceContext*>(3), *job.camera, job.device,
                job.resources, job.constants);
            break;
        case render_type_terrain: {
            // Terrain takes the full parameter block, including the occluders and the dispatcher,
            // where meshes and lines take only what they draw with.
            ObjectRenderParams params{&context,  job.camera,    job.camera,    job.viewport,
                                      job.world, job.device,    job.resources, job.occluders,
                                      nullptr,   job.constants, job.jobs};
            static_cast<const RenderTerrain*>(object)->render(params);
            break;
        }
        default:
            // LOD objects are replaced by their meshes before recording.
            break;
        }
    }
}

} // namespace korvalin
