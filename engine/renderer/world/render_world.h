// RenderWorld: the render thread's copy of one game world: every render object of the world by
// handle, the culling sets the viewport renderer reads, the pool of state-reflection streams and
// the job that applies a frame's update buffers. It is itself render object type 0, the receiver
// of every create and destroy message.
//
// Game side: the registration operations (create_scene_graph, create_custom_object, register)
// give an object its handle, build its twin in the current stream's object allocator and write
// the create message; destroy_object writes the destroy message. The handle comes back to the
// writer only when the render side has applied that destroy (the handle protocol).
//
// Render side: a frame's stream is applied in order: the create buffer, the update buffers in
// parallel ("update_state_job", one item per buffer, each with its own resource and render
// context), the destroy buffer; then every skinned mesh whose scene graph moved builds its bone
// palettes ("palette_job", on the job system when there are many), so that each view of the frame
// copies them instead of multiplying the bones again. Objects live in dense slots reused last in,
// first out, independently of their handles.
//
// Ownership: the render interface makes it with the world's writer and has the render thread
// destroy it; its destructor deletes the objects still present and frees every stream. Threads:
// registration on the main thread; the stream pool is locked (the main thread takes streams
// while the render thread gives them back); everything else on the render thread and its update
// job. Failure: messages are not validated; tables that cannot grow end the process.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/job_decl.h"
#include "foundation/threads/mutex.h"
#include "renderer/core/render_object.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/core/state_reflection_writer.h"
#include "renderer/twins/cullable_objects.h"

namespace korvalin {

class CommandBuffer;
class JobDispatcher;
class Material;
class RenderCamera;
class LineObject;
class RenderLight;
class RenderLineObjectSet;
class RenderMeshObject;
class RenderViewport;
class RenderContext;
class RenderParticleWorld;
class RenderResourceContext;
class ResourceManager;
class ShaderManager;
class RenderGui;
class RenderSceneGraph;
struct CullingPlacement;
struct CustomRenderObject;
struct GuiSettings;
struct Matrix4x4;
struct ViewportRenderRequest;

class RenderWorld final : public RenderObject {
public:
    RenderWorld(Allocator& parent, ShaderManager* shader_manager, JobDispatcher* jobs,
                ResourceManager* resources, u32 world_name);
    ~RenderWorld() override;

    // Game side. Each registration does nothing for an object that has a handle already; a
    // disabled writer still gives the handle but builds and writes nothing.
    static void create_scene_graph(StateReflectionWriter& writer, ReflectionLink& link,
                                   u32 node_count, const Matrix4x4* worlds);
    static void create_custom_object(StateReflectionWriter& writer, CustomRenderObject& description,
                                     void* user);
    // Any other render object: make builds it in the allocator it is given.
    template <class Make>
    static void register_object(StateReflectionWriter& writer, ReflectionLink& link, Make make) {
        if (begin_registration(writer, link.handle, link.stream))
            post_create(writer, link.handle, make(writer.stream()->object_allocator()));
    }
    // A material's twin, a RenderMaterial bound with shaders (the writer's, which are the render
    // interface's, when not given); the material gets its handle and the writer's stream as its owner.
    static void create_object(StateReflectionWriter& writer, Material& material);
    static void create_object(StateReflectionWriter& writer, Material& material,
                              ShaderManager* shaders);
    // A gui's twin (a RenderGui with a copy of the settings); the link gets the handle.
    static void create_gui(StateReflectionWriter& writer, ReflectionLink& link,
                           const GuiSettings& settings);
    // Writes the destroy message; the link keeps its handle.
    static void destroy_object(StateReflectionWriter& writer, u32 handle);

    // The stream pool.
    StateReflectionStream* take_stream();
    void give_back_stream(StateReflectionStream* stream);

    void set_writer(StateReflectionWriter* writer) { writer_ = writer; }
    StateReflectionWriter* writer() const { return writer_; }
    u32 world_name() const { return world_name_; }

    // Stores the times, applies the stream and updates the particle world, if any. The contexts:
    // one per update buffer in use, plus one.
    void update(f32 render_time, f32 render_delta, StateReflectionStream* stream,
                RenderResourceContext** resource_contexts, RenderContext** render_contexts);
    void apply_stream(StateReflectionStream* stream, RenderResourceContext** resource_contexts,
                      RenderContext** render_contexts);
    void apply_messages(CommandBuffer& buffer, RenderResourceContext* resource_context,
                        RenderContext* render_context);
    // Bone palettes built since the world was made (one per skinned mesh and update of its
    // scene graph), for tests and benchmarks.
    u64 palette_builds() const { return palette_builds_; }
    // Wall time of render's steps since the world was made, for benchmarks that split a frame:
    // culling (up to the list of visible objects, with what overlaps it) and recording (the
    // visible objects and debug lines drawn into contexts). The device's dispatch is in neither.
    u64 culling_nanoseconds() const { return culling_nanoseconds_; }
    u64 recording_nanoseconds() const { return recording_nanoseconds_; }

    // The world's own debug lines: a set drawn after every viewport with two line objects that
    // renderer code fills; the first is emptied at the start of each viewport, the second keeps
    // its lines until its owner resets it. Made when the world is registered, released and
    // freed when it is unregistered (or with the world).
    void create_debug_lines(RenderResourceContext* context);
    void destroy_debug_lines(RenderResourceContext* context);
    RenderLineObjectSet* debug_lines() const { return debug_lines_; }
    // Index 0 or 1; null before create_debug_lines.
    LineObject* debug_line_object(u32 index) const {
        return index < 2 ? debug_line_objects_[index] : nullptr;
    }
    // After the shader libraries were registered again (the render thread idle): every material
    // binds its shader again by name, keeping its values.
    void rebind_materials(ShaderManager& shaders);
    // Before the world goes: every object still present releases its GPU resources into context.
    void release_objects(RenderResourceContext* context);
    // Frees the objects that destroy messages removed. The contexts of the update that removed
    // them may still read them (a create or an update of the same stream records pointers into
    // an object that its destroy then removes), so the render interface calls this once it has
    // dispatched those contexts; the destructor frees what is left.
    void free_retired();
    // Removed objects not freed yet, for tests.
    u32 retired_count() const { return retired_.size(); }
    // The frame is over for every gui: batches uploaded in it are clean again.
    void end_frame();
    // Draws one viewport through one camera: culls the objects and lights in jobs, fills the
    // shading environment's frustum lights, writes the layer states, records the visible objects
    // in render jobs of 32 and hands every context to the device. A viewport whose handle, layer
    // configuration or output target is not found is not rendered (logged).
    void render(const ViewportRenderRequest& request);
    // Of the last render: the lights that light it, the largest falloff end first, and the slots
    // of the shadow casters that the shadow-casting ones among them may reach.
    const PodArray<const RenderLight*>& visible_lights() const { return visible_lights_; }
    const PodArray<u32>& shadow_casters_near_lights() const { return shadow_casters_near_lights_; }
    JobDispatcher* jobs() const { return jobs_; }

    f32 render_time() const { return render_time_; }
    f32 render_delta() const { return render_delta_; }

    RenderObjectResolver& resolver() { return resolver_; }
    // Null for a free slot or an unknown handle.
    RenderObject* object_for_handle(u32 handle) const;
    u32 slot_for_handle(u32 handle) const;
    // Null for a free or unknown slot.
    RenderObject* object_at(u32 slot) const {
        return slot < objects_.size() ? objects_[slot] : nullptr;
    }
    u32 type_at(u32 slot) const {
        return slot < type_ids_.size() ? type_ids_[slot] : no_render_type;
    }
    RenderParticleWorld* particle_world() const { return particle_world_; }
    ShaderManager* shader_manager() const { return shader_manager_; }

    CullableObjects& scene_set() { return scene_set_; }
    CullableObjects& shadow_caster_set() { return shadow_caster_set_; }
    CullableObjects& occluder_set() { return occluder_set_; }
    CullableObjects& light_set() { return light_set_; }
    const PodArray<CullResult>& unculled_render() const { return unculled_render_; }
    const PodArray<CullResult>& unculled_shadow() const { return unculled_shadow_; }
    const PodArray<RenderGui*>& guis() const { return guis_; }

private:
    class Resolver final : public RenderObjectResolver {
    public:
        explicit Resolver(RenderWorld& world) : world_(&world) {}
        RenderObject* object_for_handle(u32 handle) override {
            return world_->object_for_handle(handle);
        }
        u32 slot_for_handle(u32 handle) override { return world_->slot_for_handle(handle); }

    private:
        RenderWorld* world_;
    };

    // Gives the link a handle; true when the twin is to be built and announced.
    static bool begin_registration(StateReflectionWriter& writer, u32& handle,
                                   StateReflectionStream**& stream);
    static void post_create(StateReflectionWriter& writer, u32 handle, RenderObject* object);
    static void apply_update_buffer(const JobDecl* slice);
    // The last step of apply_stream.
    void build_palettes();
    static void build_palette_slice(const JobDecl* slice);

    void add_object(const ReflectionCreatePayload& create, RenderResourceContext* context);
    void remove_object(u32 handle, RenderResourceContext* context);
    RenderSceneGraph* scene_graph_of(u32 handle) const;
    // The entry of a LOD object or terrain, in the sets its flags name among allowed_sets.
    void add_placed(const CullingPlacement& placement, const RenderSceneGraph* graph, u32 type_id,
                    u32 slot, u32 allowed_sets);
    void add_light(RenderObject* object, u32 slot);
    void add_mesh(RenderObject* object, u32 slot, RenderResourceContext* context);
    void remove_mesh(RenderObject* object, u32 slot, RenderResourceContext* context);
    void add_custom(RenderObject* object, u32 slot, RenderResourceContext* context);
    void remove_custom(RenderObject* object, u32 slot, RenderResourceContext* context);
    // Adds, removes or switches an object's entries in the sets its culling flags name.
    void add_to_sets(const CullEntry& entry, CullKey key, u32 flags);
    void remove_from_sets(u32 slot, u32 flags);
    void switch_sets(u32 slot, u32 flags, u8 activity);
    void delete_render_object(RenderObject* object);
    // Out of the tables at once, freed by free_retired.
    void retire(RenderObject* object);
    void apply_message(u32 kind, const u8* payload, RenderResourceContext* resource_context,
                       RenderContext* render_context);
    // Steps of render.
    void select_visible_lights(const RenderCamera& camera);
    void collect_shadow_casters_near_lights();
    // Replaces each visible LOD object among the first count scene results by the meshes its
    // steps select; returns the new count.
    u32 select_lod_meshes(u32 count, const Matrix4x4& view_projection);
    // render's steps, in the order render runs them; the frame carries what they share.
    struct ViewportFrame;
    // False, logged, when the viewport, its layer configuration or its output target is missing.
    bool find_viewport_target(const ViewportRenderRequest& request, ViewportFrame& frame);
    void merge_viewport_resources(const ViewportRenderRequest& request, ViewportFrame& frame);
    void choose_camera_and_environment(const ViewportRenderRequest& request, ViewportFrame& frame);
    void start_culling(ViewportFrame& frame);
    void open_frame_context(ViewportFrame& frame);
    void finish_light_culling(ViewportFrame& frame);
    void start_scene_culling(ViewportFrame& frame);
    void write_environment_constants(ViewportFrame& frame);
    void run_layer_generators(const ViewportRenderRequest& request, ViewportFrame& frame);
    void collect_visible_objects(ViewportFrame& frame);
    void record_visible_objects(ViewportFrame& frame);
    void draw_debug_lines(ViewportFrame& frame);
    void submit_contexts(ViewportFrame& frame);
    static void render_kernel(const JobDecl* slice);

    ProxyAllocator allocator_;
    Resolver resolver_;
    f32 render_delta_ = 0.0f;
    f32 render_time_ = 0.0f;
    u32 world_name_;
    StateReflectionWriter* writer_ = nullptr;
    JobDispatcher* jobs_;
    ShaderManager* shader_manager_;
    PodArray<RenderObject*> objects_;
    PodArray<u32> type_ids_;
    PodArray<u32> slot_of_handle_;
    PodArray<u32> free_slots_;
    PodArray<RenderObject*> retired_;
    CullableObjects scene_set_;
    CullableObjects shadow_caster_set_;
    CullableObjects occluder_set_;
    PodArray<CullResult> unculled_render_;
    PodArray<CullResult> unculled_shadow_;
    CullableObjects light_set_;
    PodArray<StateReflectionStream*> streams_;
    PodArray<StateReflectionStream*> free_streams_;
    Mutex pool_lock_;
    ProxyAllocator reflection_allocator_;
    JobDecl update_job_;
    PodArray<RenderMeshObject*> skinned_meshes_;
    PodArray<RenderMeshObject*> stale_palettes_; // kept for its capacity
    JobDecl palette_job_;
    u64 palette_builds_ = 0;
    u64 culling_nanoseconds_ = 0;
    u64 recording_nanoseconds_ = 0;
    RenderParticleWorld* particle_world_ = nullptr;
    PodArray<RenderGui*> guis_;
    // Kept between renders so that their capacity is.
    PodArray<CullResult> scene_results_;
    PodArray<CullResult> light_results_;
    PodArray<CullResult> particle_results_; // the particle world's effects, visible ones first
    PodArray<const RenderLight*> visible_lights_;
    PodArray<u32> shadow_casters_near_lights_;
    PodArray<u32> lod_meshes_;
    RenderCamera* default_camera_ = nullptr;
    RenderLineObjectSet* debug_lines_ = nullptr;
    LineObject* debug_line_objects_[2] = {};
};

} // namespace korvalin
