// World: one game-side scene. It owns the units spawned into it, the levels loaded into it and one
// instance of every per-world service: physics scene, particle, sound and gui worlds, story
// player, debug lines and drawer, decals, baked lighting, scatter, terrain decoration, vector
// fields, viewports and shading environments.
//
// Ownership: made by the application for a script (Application.new_world) after it has created
// the world's render side and writer, and destroyed by Application.release_world, which takes the
// world off the render interface first. Everything the world makes comes from its "world"
// allocator over the default allocator; every unit and its parts from "units" beneath it. The
// resource manager, job dispatcher, physics SDK, sound system, Lua environment and writer are
// the caller's and outlive the world.
//
// Threads: main thread only, except wake_unit and add_physics_active_unit, which may be called
// from update jobs (the list lock guards the two lists they add to). The update runs the scene
// graph and reflection jobs on the pool while the main thread waits in it; they read the unit
// lists, which nothing may change meanwhile.
//
// Failure: a member whose memory cannot be had stays null and every step that uses it tests for
// that; the world then works without that service. Spawning a unit that cannot be built gives
// null with a log line.
#pragma once

#include <span>

#include "animation/animation_player.h"
#include "foundation/containers/array.h"
#include "foundation/containers/hash_map.h"
#include "foundation/containers/hash_set.h"
#include "foundation/containers/queue.h"
#include "foundation/math/matrix.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/running_clock.h"
#include "foundation/script_data_store.h"
#include "foundation/threads/job_decl.h"
#include "foundation/threads/mutex.h"
#include "renderer/render_world_id.h"
#include "script/flow/flow_instance.h"
#include "world/scene_graph_jobs.h"
#include "world/unit_component_stores.h"
#include "world/world_services.h"

namespace korvalin {

class AnimationBlender;
class AnimationBlenderSet;
class AnimationStateMachine;
class AnimationStateMachineSet;
class BakedLighting;
class DebugDrawer;
class GuiWorld;
class JobDispatcher;
class Level;
class LevelResource;
class LineObject;
class LineObjectSet;
class LuaEnvironment;
class MeshGeometry;
class OrvellaWorld;
class ParticleWorld;
class PhysicsSdk;
class PhysicsWorld;
class ResourceManager;
class ScatterSystem;
class ShadingEnvironment;
class SimpleAnimationPlayer;
class SoundSystem;
class WorldOwners;
struct UnitListPositions;
class SoundWorld;
class StateReflectionWriter;
class StateMachineResource;
class Storyteller;
class TerrainDecoration;
class Unit;
class UnitPools;
class VectorFieldWorld;
class Viewport;
class WorldDecals;
struct BonesResource;
struct OrientationOverride;
struct ViewportTemplate;

// An input queued for a flow node: in the timer heap due at a world time, or in the ring of
// inputs delivered as soon as the running flow event has finished (which ignores the time).
struct FlowTimer {
    f64 due_time; // on the world's clock, which outgrows an f32 within hours
    u32 unit;     // UnitReference of the context's unit; 0xFFFF for a level's flow
    u32 node;     // the node that receives the input, pin in the high bits
    FlowInstance context;
};

// The creation settings, copied into the world.
struct WorldConfig {
    u8 disable_physics = 0;
    u8 disable_sound = 0;
    u8 disable_rendering = 0;
    u8 enable_replay = 0;
    // The physics settings from here on are the application's, read from the "physx" block.
    u8 apex_cloth = 1;
    f32 apex_lod_resource_budget = 1.0f;
    i32 step_frequency = 60;
    i32 max_substeps = 4;
    u8 async_timestep = 0;
    u8 swept_integration = 1;
    u64 surface_properties = 0; // IdHash64 of the settings' "surface_properties"; 0 for none
    u32 debug_name = 0;         // IdHash32
};

class World {
public:
    // sound_output is the application's sound device text; sound_system may be null.
    World(ResourceManager* resources, JobDispatcher& jobs, StateReflectionWriter* writer,
          PhysicsSdk* physics, const char* sound_output, SoundSystem* sound_system,
          LuaEnvironment* environment, const WorldConfig* config);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // False when the world was made with rendering disabled or the program draws nothing.
    bool is_rendering_enabled() const;
    // The render time catches up with the world's time: render_delta is the time that passed;
    // returns the render time as shaders get it (shader_time).
    f32 update_render_time();
    // Shaders take the render time as an f32 constant, which keeps a frame's step only for a
    // few hours: they see it as every program given an f32 time does (program_time), exact to an
    // eighth of a millisecond however long the world runs.
    f32 shader_time() const;
    // A registry reference of the script object that receives flow callbacks; -2 for none. The
    // previous reference is released.
    void set_flow_callback_object(i32 reference);

    // Line objects made for scripts, in the depth-tested or the no-depth-test set. Destroy and
    // dispatch expect a line object made here.
    LineObject* create_line_object(bool disable_depth_test);
    void destroy_line_object(LineObject* line_object);
    void dispatch_line_object(LineObject* line_object);

    // A viewport registered with the world's render side and kept in its list; null without a
    // template.
    Viewport* create_viewport(ViewportTemplate* viewport_template);
    // Releases its script data, posts its destroy and frees a viewport of this world.
    void destroy_viewport(Viewport* viewport);

    // An environment given the "shading_environment" resource of that name.
    ShadingEnvironment* create_shading_environment(u64 name);
    // A zero name changes nothing.
    void set_shading_environment(ShadingEnvironment* environment, u64 name);
    void destroy_shading_environment(ShadingEnvironment* environment);

    // Spawning. The unit resource comes from the resource manager (its default stands in for a
    // name that is not loaded); a name with neither gives null and a log line. A zero material
    // name means the resource's default material resource when that is loaded, else none.
    Unit* spawn_unit(const u64* unit_name, const u64* material_name, const Matrix4x4* pose,
                     u32 override_count, const OrientationOverride* overrides, bool fire_spawned);
    Unit* spawn_unit_simple(const u64* unit_name, const Matrix4x4* pose);
    Unit* spawn_unit_from_resource(MeshGeometry* resource, const u64* material_name,
                                   const Matrix4x4* pose, u32 override_count,
                                   const OrientationOverride* overrides, bool fire_spawned);
    // Revives a unit that remove_unit_from_lists left dead, at pose, with a new reference.
    void add_unit(Unit* unit, const Matrix4x4* pose);
    // Keeps the unit awake until frame_counter + frames and lists it; returns that frame.
    u32 wake_unit(Unit* unit, u32 frames);
    void add_physics_active_unit(Unit* unit);
    // Places a level resource at pose with the name (null: 0) and spawns its content, admitted by
    // the object sets when an included filter is given (level.h). Null without a resource or
    // memory. The level is listed in levels and owned by the world.
    Level* load_level(const LevelResource* resource, const Matrix4x4* pose, const u64* name);
    Level* load_level_with_object_sets(const LevelResource* resource, const Matrix4x4* pose,
                                       const u64* name, const HashSet<u32>* included,
                                       const HashSet<u32>* second);
    // Takes a level of this world out of the list, drops its pending flow events and destroys it
    // with everything it spawned that is still there. A level not in the list is ignored.
    void destroy_level(Level* level);

    // A navigation mesh at the identity pose over a new block merged from count source blocks
    // placed by their poses (tolerance: how near open edges of different sources must lie to
    // weld). The block and the mesh come from the world allocator and are listed in
    // navigation_meshes, owned by the world. Null when the merge is refused (too many polygons
    // or vertices for 16-bit indices, no memory) or nothing installed a merge.
    void* create_merged_navigation_mesh(u32 count, const u8* const* blocks, const Matrix4x4* poses,
                                        f32 tolerance);
    // Frees a listed mesh, its block first, and closes the gap in the list, keeping the order;
    // false, and nothing done, for a mesh the list does not hold.
    bool destroy_navigation_mesh(void* mesh);

    // Takes a live unit of this world out (despawn event first) and frees it. A unit asked to go
    // again while its despawn event runs is left to the destroy already under way.
    void destroy_unit(Unit* unit);

    // Destruction a script asks for while a script's call into this world is under way (its
    // update, a spawn, a level load: the engine may be using what would go) waits for the
    // outermost such call to end. The unit's reference stops resolving at once; the level leaves
    // the list and its handle stops resolving at once. Each is destroyed as destroy_unit and
    // destroy_level do when the call ends (destroy_deferred).
    void defer_destroy_unit(Unit* unit);
    void defer_destroy_level(Level* level);
    // Destroys what waits, in the order asked, what those destroys ask for included.
    void destroy_deferred();
    // Whether this world's destroy_unit is under way for the unit (its despawn event is running).
    bool is_being_destroyed(const Unit* unit) const;
    // Takes a live unit of this world out of every list and kills it without freeing it.
    bool remove_unit_from_lists(Unit* unit);
    // Frees a unit that remove_unit_from_lists took out; null is ignored.
    void free_unit(Unit* unit);
    // Hangs child node c under parent node p. A parent that is the child or hangs below it is
    // refused with a log line, and nothing changes.
    void link_unit(Unit* child, u32 child_node, Unit* parent, u32 parent_node);
    void unlink_unit(Unit* unit);

    // A unit's animation through the world's sets; null when a set is missing or has no memory.
    // The state machine takes the "bones" resource named like the unit's resource.
    AnimationBlender* create_animation_blender(const BonesResource* bones, u64 bones_name,
                                               Unit* unit);
    void destroy_animation_blender(AnimationBlender* blender);
    AnimationStateMachine* create_animation_state_machine(const StateMachineResource* resource,
                                                          Unit* unit);
    void destroy_animation_state_machine(AnimationStateMachine* machine);

    // One frame: update_animations (no callback), then update_scene. real_dt is the measured
    // frame time, which the gui and the sound world follow; the sound scape, like the story,
    // follows dt.
    void update(f32 dt, f32 real_dt);
    // The clocks move on by dt, then the animation sets run and their events reach the units'
    // flow. The callback, when given, runs on this thread while the animation jobs run.
    void update_animations(f32 dt, const AnimationTask* callback);
    // The scene graphs of moving units in jobs, the physics step and its read-back, the reflection
    // of changed nodes, the pruning of the update lists, the gui, sound and story steps, the
    // debug lines, and the delivery of physics events, particle queries and due flow events.
    void update_scene(f32 dt, f32 real_dt);
    // Brings one unit's graph up to date at once and reflects its changed nodes.
    void update_unit(Unit* unit);
    // Steps of the update, in the order it runs them.
    void dispatch_animation_events();
    void prune_update_lists();
    void process_physics_events();
    void process_particle_queries();

    // Flow inputs for later. A positive delay waits in the timer heap until the world's time has
    // passed time + delay; any other delay runs when the running flow event has finished. An
    // entry whose unit has gone (or whose reference names another unit) is dropped unseen.
    void queue_flow_event(f32 delay, const FlowInstance* context, u32 node);
    // Delivers the timers that have come due (time strictly past their due time), then the ring.
    void run_due_flow_events();
    // Runs the ring until it is empty, entries queued meanwhile included, in order.
    void run_queued_flow_events();
    // Drops the pending flow events of the unit; the number dropped from the immediate ring.
    u32 cancel_flow_events(Unit* unit);
    // Drops the pending flow events of the level's flow, of the units it spawned and of its nested
    // levels; whether a timer was dropped.
    bool cancel_level_flow_events(Level* level);

    // ---- The world as code above the world library sees it ----
    // Read-only views and named operations; the world's state and services are its own (below).
    // Lists are views that stay valid until the world next changes them.
    ResourceManager* resource_manager() const { return services_.resources; }
    StateReflectionWriter* reflection_writer() const { return services_.writer; }
    const WorldConfig& settings() const { return config; }
    // The services a world may lack: null when it was made without them.
    PhysicsWorld* physics() const { return services_.physics_world; }
    GuiWorld* gui() const { return services_.gui_world; }
    WorldDecals* surface_decals() const { return services_.decals; }
    BakedLighting* lighting() const { return services_.baked_lighting; }
    ScatterSystem* scatter() const { return services_.brush_system; }
    TerrainDecoration* decoration() const { return services_.terrain_decoration; }
    Storyteller* story() const { return services_.storyteller; }
    WorldOwners* record_owners() const { return services_.owners; }
    // Every unit, in spawn order; the units linked under another unit's node.
    std::span<Unit* const> unit_list() const { return {units.data(), units.size()}; }
    u32 unit_count() const { return units.size(); }
    u32 linked_unit_count() const { return linked_units.size(); }
    // The units the scene update and the physics list still visit, and the linked units, each
    // in the world's own order (a unit's list_positions() say where).
    std::span<Unit* const> awake_unit_list() const {
        return {awake_units.data(), awake_units.size()};
    }
    std::span<Unit* const> physics_active_unit_list() const {
        return {physics_active_units.data(), physics_active_units.size()};
    }
    std::span<Unit* const> linked_unit_list() const {
        return {linked_units.data(), linked_units.size()};
    }
    std::span<Level* const> level_list() const { return {levels.data(), levels.size()}; }
    std::span<Viewport* const> viewport_list() const {
        return {viewports.data(), viewports.size()};
    }
    std::span<ShadingEnvironment* const> shading_environment_list() const {
        return {shading_environments.data(), shading_environments.size()};
    }
    std::span<void* const> navigation_mesh_list() const {
        return {navigation_meshes.data(), navigation_meshes.size()};
    }
    // Clocks: the world's time and the step that last moved it (the animation and the scene
    // update's), the render time and its last step, the frame counter units stay awake by.
    // Times are seconds from the world's start in f64, so that the clock never drifts or stops;
    // steps are the f32 frame steps, and differences are taken before any narrowing.
    f64 elapsed_time() const { return clock.now; }
    // Puts the clock at time without running anything (for timers and renders scheduled against
    // a known time, or a world that has run for days).
    void set_elapsed_time(f64 at) { clock.now = at; }
    f32 step_delta() const { return delta_time; }
    f32 scene_step_delta() const { return scene_delta_time; }
    f64 render_elapsed_time() const { return render_time; }
    f32 render_step_delta() const { return render_delta; }
    u32 current_frame() const { return frame_counter; }
    // Puts the frame counter at frame without running anything (for units kept awake until a
    // known frame).
    void set_current_frame(u32 frame) { frame_counter = frame; }
    // The render interface's name for the world, given once by whoever registers it there.
    RenderWorldId render_world_id() const { return render_id; }
    void set_render_world_id(RenderWorldId id) { render_id = id; }
    // A render of the world: the application's total time then and swap chain 0's back buffer
    // size. A world never rendered answers 0.
    void note_rendered(f64 total_time, f32 width, f32 height);
    f64 last_rendered_at() const { return last_render_time; }
    f32 rendered_width() const { return render_size[0]; }
    f32 rendered_height() const { return render_size[1]; }
    // The pose of the camera the world was last rendered with (identity until one is), kept for
    // World.debug_camera_pose.
    void set_camera_pose(const Matrix4x4& pose) { debug_camera_pose = pose; }
    const Matrix4x4& camera_pose() const { return debug_camera_pose; }
    // The world's sound scene goes quiet (before the sound system under it goes).
    void mute_sound();
    // A script's call into the world (world_script.h) opens and ends here. Ending the outermost
    // call destroys what waited for it; true when a release was asked meanwhile, which the
    // caller then carries out.
    void begin_script_call() { ++script_calls; }
    bool end_script_call();
    bool in_script_call() const { return script_calls > 0; }
    // A release asked for inside a script call waits for the call to end; the world is gone to
    // scripts from here on.
    void request_release() { release_requested = true; }
    bool release_pending() const { return release_requested; }
    // ---- end of the outside view ----

    // The world's services, for the world library's own code (its units, levels, script tables
    // and flow nodes), which reaches the world's state through the operations above.
    const WorldServices& services() const { return services_; }
    // The same record, writable, for a test that puts a stand-in in a service's place (a
    // recording physics or particle world). The world frees the services it made when it goes,
    // so the caller puts the original back first.
    WorldServices& stand_in_services() { return services_; }
    // The world's own allocator (its records, levels and lists) and its units'.
    Allocator& allocator() { return world_allocator; }
    Allocator& unit_allocator() { return units_allocator; }
    // The stores the units' component runs come from.
    UnitComponentStores& component_stores() { return component_stores_; }
    ScriptDataStore& script_data() { return data; }
    // The script object that hears of flow callbacks (set_flow_callback_object); -2 for none.
    i32 flow_callback_reference() const { return flow_callback_object; }
    // Whether the line object is one create_line_object made and destroy has not taken.
    bool holds_line_object(const LineObject* line_object) const;
    // Units destroyed inside a script call that wait for it to end: still listed, gone to
    // scripts.
    u32 deferred_unit_count() const { return units_to_destroy.size(); }
    // Flow inputs waiting in the timer heap and in the ring (queue_flow_event).
    u32 pending_flow_timer_count() const { return flow_timers.size(); }
    u32 queued_flow_event_count() const { return immediate_flow_events.size(); }
    // Line objects create_line_object made that are not destroyed yet.
    u32 line_object_count() const { return line_object_sets.size(); }
    // A script call that stops on a Lua error of its own ends without destroying what waits,
    // which the next call's end takes.
    void abandon_script_call() { --script_calls; }

private:
    ProxyAllocator world_allocator;
    ProxyAllocator units_allocator;
    // The records of the units' meshes, cameras, lights, LOD objects and terrains; after the
    // allocator they come from, and emptied by the units' teardown before the world goes.
    UnitComponentStores component_stores_;
    WorldServices services_;
    i32 flow_callback_object = -2;
    // The name the render interface's world list knows this world by; the application sets it
    // when it registers the world.
    RenderWorldId render_id = RenderWorldId::none;
    WorldConfig config;
    SceneGraphJobs scene_graph_jobs;
    // Guards additions to awake_units and physics_active_units.
    Mutex list_lock;
    Array<Unit*> awake_units;
    u32 awake_cursor = 0;
    Array<Unit*> physics_active_units;
    u32 physics_cursor = 0;
    // Units whose root hangs under a node of another unit.
    Array<Unit*> linked_units;
    Array<Level*> levels;
    // Every unit of the world, in spawn order.
    Array<Unit*> units;
    JobDecl reflection_job;
    JobDecl scene_graph_job;
    // Script-made line objects by address, with the set that owns each.
    HashMap<u64, LineObjectSet*, MurmurMix64> line_object_sets;
    AnimationPlayer animation_player;
    f32 delta_time = 0.0f;
    RunningClock clock;
    f32 render_delta = 0.0f;
    f64 render_time = 0.0;
    // Units stay awake until a frame of this counter.
    u32 frame_counter = 1;
    // Merged navigation meshes in creation order (create_merged_navigation_mesh).
    PodArray<void*> navigation_meshes;
    // In creation order.
    PodArray<Viewport*> viewports;
    PodArray<ShadingEnvironment*> shading_environments;
    // The pose of the camera the world was last rendered with.
    Matrix4x4 debug_camera_pose = Matrix4x4::identity();
    // The application's total time at the last render; 0 for a world never rendered.
    f64 last_render_time = 0.0;
    // Width and height of swap chain 0's back buffer at the last render.
    f32 render_size[2] = {};
    ScriptDataStore data;
    f32 scene_delta_time = 0.0f;
    // A min-heap on the due time.
    Array<FlowTimer> flow_timers;
    Queue<FlowTimer> immediate_flow_events;
    // Script calls into this world under way (world_script.h). While there are any, the units
    // and levels scripts destroy wait here, and a release of the world waits (the owner's).
    u32 script_calls = 0;
    PodArray<Unit*> units_to_destroy;
    PodArray<Level*> levels_to_destroy;
    bool release_requested = false;

    // Destroying a unit runs its despawn event, and the flow inputs drained after it may ask to
    // destroy the same unit again (a deferred unspawn, a script callback). The units being
    // destroyed are chained on destroy_unit's stack so that such a request does nothing instead
    // of freeing the unit twice. Each world keeps its own chain: a unit is only ever destroyed by
    // the world it lives in.
    struct UnitBeingDestroyed {
        const Unit* unit;
        const UnitBeingDestroyed* outer;
    };
    const UnitBeingDestroyed* units_being_destroyed_ = nullptr;

    template <class T, class... Args> T* make(Args&&... args);
    template <class T> void free(T*& member);
    // Appends an object made here to list; one that does not fit is freed, giving null.
    template <class T> T* listed(PodArray<T*>& list, T* object);
    void register_line_set(LineObjectSet& set);
    void destroy_line_set(LineObjectSet*& set);
    void destroy_line_sets();
    void take_out_of_lists(Unit* unit);
    // destroy_level's work once the level is out of the list.
    void destroy_level_now(Level* level);
    void swap_remove(Array<Unit*>& list, i32 UnitListPositions::*index, Unit* unit);
    template <class Drop> bool drop_flow_timers(Drop drop);
    template <class Drop> u32 drop_flow_ring(Drop drop);
    void make_flow_heap();
    void sift_flow_timer_down(u32 at);
    // The scene update's last step over the units not reflected with kernel A, each once, on the
    // job system: the nodes follow the physics bodies (with a physics world), then the changed
    // nodes go to the stream; after_physics then follow their moved ancestors and are written.
    void reflect_units(Unit* const* units, u32 count, const SceneMasks& masks,
                       const Array<Unit*>& after_physics);
    void deliver_physics_event(u32 type, const u8* record, u32 payload_size);
    void deliver_particle_query(u32 type, const u8* payload, u32 payload_size);
};

// Navigation meshes belong to a library above this one, which installs how a world merges blocks
// into a new mesh (block and mesh from the allocator given; null when refused) and how it frees
// such a mesh with its block. Until then (or with null functions) worlds merge nothing. Installed
// once at start-up on the main thread.
using WorldNavigationMerge = void* (*)(Allocator& allocator, u32 count, const u8* const* blocks,
                                       const Matrix4x4* poses, f32 tolerance);
using WorldNavigationFree = void (*)(Allocator& allocator, void* mesh);
void set_world_navigation(WorldNavigationMerge merge, WorldNavigationFree free);

// The bodies of the World's scene jobs. A unit is in one batch only and each batch writes into a
// stream buffer of its own, so no lock. "world_scene_graph_job": kernel A on each unit's graph
// for each of the awake and physics-active lists that holds it, then the changed nodes of the
// leading units that nothing moves later in the step. "world_reflection_job": each unit reads its
// physics bodies back into its graph and masks, then its changed nodes are written.
void world_scene_graph_job(const JobDecl* slice);
void world_reflection_job(const JobDecl* slice);

} // namespace korvalin
