/*
 * Builds the services of one game world, takes them down again, and keeps the objects it makes for
 * callers: viewports, shading environments, line objects and merged navigation meshes. The
 * constructor works in dependency order, because later services receive pointers to earlier ones,
 * and the destructor hands things back before freeing what they came from. Objects with a
 * render-side twin are registered through the state writer and have that twin's destroy posted
 * before they are freed. Most creators return null when a service or memory is lacking, and an
 * object that cannot be recorded is freed at once. Script calls are counted, so that destruction
 * asked for inside them runs when the outermost one ends.
 */
#include "world/world.h"

#include "animation/animation_blender.h"
#include "animation/animation_state_machine.h"
#include "animation/bones_resource.h"
#include "animation/simple_animation_player.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "particles/particle_world.h"
#include "particles/vector_field_world.h"
#include "physics/physics_sdk.h"
#include "physics/physics_world.h"
#include "render_objects/baked_lighting.h"
#include "render_objects/gui_world.h"
#include "render_objects/scatter_system.h"
#include "render_objects/shading_environment.h"
#include "render_objects/shading_environment_resource.h"
#include "render_objects/terrain_decoration.h"
#include "render_objects/world_decals.h"
#include "render_objects/world_render_side.h"
#include "renderer/render_interface.h"
#include "renderer/twins/line_object_set.h"
#include "renderer/twins/render_line_object_set.h"
#include "renderer/twins/render_particle_world.h"
#include "renderer/world/render_world.h"
#include "renderer/world/viewport.h"
#include "resource/resource_manager.h"
#include "script/lua_environment.h"
#include "script/script_data.h"
#include "sound/orvella_world.h"
#include "sound/sound_world.h"
#include "world/debug_drawer.h"
#include "world/level.h"
#include "world/particle_queries.h"
#include "world/storyteller.h"
#include "world/unit.h"
#include "world/unit_pool.h"
#include "world/world_owners.h"

#include <cmath>

namespace korvalin {

namespace {

// Shared by all worlds. A mesh is freed by whichever function is installed at that moment, so the
// pair has to stay installed for as long as a world still lists a mesh.
WorldNavigationMerge merge_navigation = nullptr;
WorldNavigationFree free_navigation = nullptr;

// The sort depths and passes of the three line sets: the depth-tested world lines sort just
// before what has no depth test; screen lines first.
constexpr f32 world_lines_depth = 0.95f;
constexpr f32 no_depth_test_depth = 1.0f;
constexpr f32 screen_lines_depth = 0.0f;

// The name is hashed on the first call only; later calls return the stored id.
u32 no_depth_test_pass() {
    static const u32 pass = IdHash32("line_object:DEPTH_TEST_DISABLED").id;
    return pass;
}

// The render objects library's scripts find a world's own objects through this.
WorldRenderSide render_side_of(const void* world) {
    const World& of = *static_cast<const World*>(world);
    return {of.lighting(), of.decoration()};
}

// Removes the first match by moving the last entry into its place, so order is not kept: [A, B, C,
// D] without B becomes [A, D, C]. A value that is not listed changes nothing. The return straight
// after pop_back matters, since the loop must not go on over a list that has just shrunk.
template <class T> void remove_value(PodArray<T*>& list, T* value) {
    for (T*& listed : list) {
        if (listed == value) {
            listed = list[list.size() - 1];
            list.pop_back();
            return;
        }
    }
}

} // namespace

// What is made here comes from world_allocator and has to go back through free, which uses the
// same allocator.
template <class T, class... Args> T* World::make(Args&&... args) {
    return make_object<T>(world_allocator, static_cast<Args&&>(args)...);
}

// Takes over the object, so a caller can pass the result of make directly: a null passes through,
// and an object the list has no room for does not leak.
template <class T> T* World::listed(PodArray<T*>& list, T* object) {
    if (!object)
        return nullptr;
    u32 count = list.size();
    list.push_back(object);
    // A push_back without memory shows only as an unchanged size. free also nulls the local
    // pointer, so the return below then gives null.
    if (list.size() == count)
        free(object);
    return object;
}

// Takes the pointer by reference and nulls it, so freeing a service member twice does nothing the
// second time. Called on a loop variable, it nulls only that copy and the list entry keeps the old
// address.
template <class T> void World::free(T*& member) {
    if (member)
        delete_object(world_allocator, member);
    member = nullptr;
}

World::World(ResourceManager* resource_manager, JobDispatcher& job_dispatcher,
             StateReflectionWriter* reflection_writer, PhysicsSdk* physics,
             const char* sound_output, SoundSystem* sound_system, LuaEnvironment* lua,
             const WorldConfig* world_config)
    : world_allocator("world", default_allocator()), units_allocator("units", world_allocator),
      component_stores_(units_allocator), services_{.resources = resource_manager,
                                                    .jobs = &job_dispatcher,
                                                    .writer = reflection_writer,
                                                    .physics_sdk = physics,
                                                    .environment = lua},
      scene_graph_jobs(job_dispatcher), awake_units(world_allocator),
      physics_active_units(world_allocator), linked_units(world_allocator), levels(world_allocator),
      units(world_allocator), line_object_sets(world_allocator), animation_player(job_dispatcher),
      navigation_meshes(world_allocator), viewports(world_allocator),
      shading_environments(world_allocator), data(world_allocator), flow_timers(world_allocator),
      immediate_flow_events(world_allocator), units_to_destroy(world_allocator),
      levels_to_destroy(world_allocator) {
    (void)sound_output;
    // Has to come before the services, several of which are made or left out according to config.
    // Without a world_config the defaults of WorldConfig stand.
    if (world_config)
        config = *world_config;
    // Made first because the physics, particle and sound worlds, the state machine set and the
    // baked lighting are all handed this pointer below.
    services_.owners = make<WorldOwners>(*this);
    reflection_job.init("world_reflection_job");
    reflection_job.set_function(world_reflection_job);
    scene_graph_job.init("world_scene_graph_job");
    scene_graph_job.set_function(world_scene_graph_job);
    // An empty store: its root chain head holds -1.
    if (data.allocate(8) != BlockBuffer::no_block)
        data.write_word(0, -1);

    services_.world_lines = make<LineObjectSet>(world_allocator, false, world_lines_depth, 0u);
    if (services_.world_lines) {
        // Both line objects belong to this set, and destroy_line_sets hands them back before the
        // set goes.
        services_.frame_lines = services_.world_lines->create_line_object();
        services_.permanent_lines = services_.world_lines->create_line_object();
        register_line_set(*services_.world_lines);
    }
    services_.no_depth_test_lines =
        make<LineObjectSet>(world_allocator, false, no_depth_test_depth, no_depth_test_pass());
    if (services_.no_depth_test_lines)
        register_line_set(*services_.no_depth_test_lines);
    services_.screen_line_set =
        make<LineObjectSet>(world_allocator, true, screen_lines_depth, no_depth_test_pass());
    if (services_.screen_line_set) {
        services_.screen_lines = services_.screen_line_set->create_line_object();
        register_line_set(*services_.screen_line_set);
    }

    // The physics world takes the line set by reference, so a world that got no memory for
    // world_lines has no physics either.
    if (!config.disable_physics && services_.physics_sdk && services_.world_lines) {
        PhysicsSettings settings{config.apex_cloth,     config.apex_lod_resource_budget,
                                 config.step_frequency, config.max_substeps,
                                 config.async_timestep, config.swept_integration};
        services_.physics_world =
            services_.physics_sdk->create_world(*services_.world_lines, settings);
        if (services_.physics_world)
            services_.physics_world->set_owner_sink(services_.owners);
    }
    services_.simple_animation_player = make<SimpleAnimationPlayer>(&animation_player);
    services_.blender_set = make<AnimationBlenderSet>(*services_.jobs, &animation_player);
    services_.state_machine_set = make<AnimationStateMachineSet>(
        AnimationStateMachineContext{services_.resources, services_.owners});

    services_.particle_world = make_particle_world(world_allocator, services_.resources,
                                                   *services_.jobs, services_.writer);
    if (services_.particle_world)
        services_.particle_world->set_unit_access(services_.owners);
    // Only a world with a writer gives its particles a render twin. The destructor uses the handle
    // in reflection to tell whether there is one to destroy.
    if (services_.particle_world && services_.writer) {
        ParticleWorld& particles = *services_.particle_world;
        RenderWorld::register_object(
            *services_.writer, particles.reflection,
            [&](Allocator& twins) { return make_render_particle_world(twins, particles); });
    }
    services_.sound_world = make<SoundWorld>(*services_.jobs);
    if (services_.sound_world)
        services_.sound_world->set_owner_sink(services_.owners);
    services_.gui_world =
        make<GuiWorld>(world_allocator, services_.writer, services_.resources, *services_.jobs);
    services_.debug_drawer = make<DebugDrawer>(world_allocator, *this, services_.world_lines);
    services_.orvella_world = make<OrvellaWorld>(sound_system, config.disable_sound != 0);
    if (services_.orvella_world)
        services_.orvella_world->set_owner_sink(services_.owners);
    services_.storyteller = make<Storyteller>(world_allocator);
    // With surface_properties at 0 there is no decal service, and surface_decals() answers null.
    if (config.surface_properties != 0)
        services_.decals = make<WorldDecals>(world_allocator, services_.writer,
                                             config.surface_properties, services_.resources);
    services_.baked_lighting = make<BakedLighting>(
        world_allocator, services_.writer ? services_.writer->render_interface() : nullptr,
        services_.owners);
    // The brush system is given the pools, so they are made before it and freed after it.
    services_.unit_pools = make<UnitPools>(*this);
    services_.brush_system = create_brush_system(world_allocator, services_.unit_pools);
    services_.vector_field_world = make_vector_field_world(world_allocator);
    services_.terrain_decoration = create_terrain_decoration(world_allocator, services_.writer);
    // Every world installs the same function, which is told the world in question by its argument
    // and keeps no state of its own.
    install_world_render_side_lookup(render_side_of);
}

// The order is the point here: users go before what they use. Levels and units go while the
// services still stand, since the animation sets hold the units' blenders and state machines. The
// debug drawer and the physics world go before the line set both were given, and the owners record
// goes after the services that point to it.
World::~World() {
    // Merged navigation meshes go first, last made first: nothing else of the world reads them.
    while (!navigation_meshes.empty())
        destroy_navigation_mesh(navigation_meshes[navigation_meshes.size() - 1]);
    // A deferred level has already left levels, so the two loops do not free the same level twice.
    for (Level* level : levels)
        free(level);
    for (Level* level : levels_to_destroy)
        free(level);
    // The scatter pools give their units back through the world's lists, so they go first.
    free(services_.brush_system);
    free(services_.unit_pools);
    // Units waiting to go are still listed: they go with the others.
    units_to_destroy.clear();
    // No despawn events and no list upkeep: everything goes.
    for (Unit* unit : units)
        delete_object(units_allocator, unit);
    units.clear();
    // Each call shortens the list by one, which ends the loop. Taking the last entry means
    // remove_value has nothing to move.
    while (!viewports.empty())
        destroy_viewport(viewports[viewports.size() - 1]);
    while (!shading_environments.empty())
        destroy_shading_environment(shading_environments[shading_environments.size() - 1]);

    free(services_.decals);
    free(services_.baked_lighting);
    free(services_.gui_world);
    free(services_.orvella_world);
    free(services_.storyteller);
    free(services_.sound_world);
    free(services_.vector_field_world);
    free(services_.terrain_decoration);
    // The twin's destroy is posted while the particle world still exists. A handle of 0xFFFFFFFF
    // means it was not registered.
    if (services_.particle_world && services_.writer &&
        services_.particle_world->reflection.handle != 0xFFFFFFFFu)
        RenderWorld::destroy_object(*services_.writer, services_.particle_world->reflection.handle);
    free(services_.particle_world);
    // The SDK made this world, so the SDK takes it back; free would return it to an allocator it
    // did not come from. That is also why the member is nulled by hand.
    if (services_.physics_sdk)
        services_.physics_sdk->destroy_world(services_.physics_world);
    services_.physics_world = nullptr;
    free(services_.debug_drawer);
    destroy_line_sets();
    free(services_.simple_animation_player);
    free(services_.blender_set);
    free(services_.state_machine_set);
    free(services_.owners);

    // -2 means no callback object is held, so there is no registry slot to release.
    if (flow_callback_object != -2 && services_.environment)
        luaL_unref(services_.environment->state(), LUA_REGISTRYINDEX, flow_callback_object);
    script_data_release(data);
}

// Without a writer the set stays on the game side only and its link gets no handle, which
// destroy_line_set tests for.
void World::register_line_set(LineObjectSet& set) {
    if (!services_.writer)
        return;
    RenderInterface* render = services_.writer->render_interface();
    ShaderManager* shaders = render ? render->shader_manager() : nullptr;
    RenderWorld::register_object(*services_.writer, set.link, [&](Allocator& twins) {
        // The allocator appears twice: the first makes the twin, the second is an argument of the
        // twin's constructor.
        return make_object<RenderLineObjectSet>(twins, twins, set, shaders);
    });
}

// Takes the service member itself by reference, so that free leaves it null. The link is read for
// the twin's destroy before the set is freed.
void World::destroy_line_set(LineObjectSet*& set) {
    if (!set)
        return;
    if (services_.writer && set->link.handle != 0xFFFFFFFFu)
        RenderWorld::destroy_object(*services_.writer, set->link.handle);
    free(set);
}

// Line objects go back to their set before it is freed. The set without depth test has none of the
// world's own to hand back, as the constructor makes none in it.
void World::destroy_line_sets() {
    if (services_.world_lines) {
        services_.world_lines->destroy_line_object(services_.frame_lines);
        services_.world_lines->destroy_line_object(services_.permanent_lines);
    }
    destroy_line_set(services_.world_lines);
    destroy_line_set(services_.no_depth_test_lines);
    if (services_.screen_line_set)
        services_.screen_line_set->destroy_line_object(services_.screen_lines);
    destroy_line_set(services_.screen_line_set);
    services_.frame_lines = services_.permanent_lines = services_.screen_lines = nullptr;
}

// With no writer or no render interface nothing speaks against rendering, so the answer is true
// unless the configuration disables it.
bool World::is_rendering_enabled() const {
    if (config.disable_rendering)
        return false;
    RenderInterface* render = services_.writer ? services_.writer->render_interface() : nullptr;
    return !render || render->rendering_enabled();
}

f32 World::update_render_time() {
    // Taken before render_time is overwritten, and subtracted in f64 before narrowing. At 100000
    // seconds neighbouring f32 values lie about 0.008 apart, so a 0.016 second step between two
    // narrowed times would be badly rounded. A second call without the clock moving gives 0.
    render_delta = f32(clock.now - render_time);
    render_time = clock.now;
    return shader_time();
}

f32 World::shader_time() const {
    return program_time(render_time);
}

// The world takes over the reference and releases it when it is replaced or the world goes. The
// old one is released first, so the new one must be a registry reference of its own.
void World::set_flow_callback_object(i32 reference) {
    if (flow_callback_object != -2 && services_.environment)
        luaL_unref(services_.environment->state(), LUA_REGISTRYINDEX, flow_callback_object);
    flow_callback_object = reference;
}

LineObject* World::create_line_object(bool disable_depth_test) {
    LineObjectSet* set = disable_depth_test ? services_.no_depth_test_lines : services_.world_lines;
    LineObject* line_object = set ? set->create_line_object() : nullptr;
    // The map from address to set is how destroy and dispatch find the owning set, so a line
    // object that cannot be entered is given back at once and the caller gets null.
    if (line_object && !line_object_sets.set(u64(uintptr_t(line_object)), set)) {
        set->destroy_line_object(line_object);
        return nullptr;
    }
    // LineObject.dispatch finds its way back to this world through it.
    if (line_object)
        line_object->placed_by = static_cast<RenderObjectsWorld*>(services_.owners);
    return line_object;
}

// The address is looked up before anything is read through it, so a line object the map does not
// hold, null included, is ignored.
void World::destroy_line_object(LineObject* line_object) {
    u64 key = u64(uintptr_t(line_object));
    LineObjectSet** set = line_object_sets.get(key);
    if (!set)
        return;
    (*set)->destroy_line_object(line_object);
    // Erased only after the set was used, because set points at the map's own entry.
    line_object_sets.erase(key);
}

// Compares the address only and reads nothing through it, so it can be asked about a pointer that
// may already be gone.
bool World::holds_line_object(const LineObject* line_object) const {
    return line_object_sets.get(u64(uintptr_t(line_object))) != nullptr;
}

void World::dispatch_line_object(LineObject* line_object) {
    LineObjectSet** set = line_object_sets.get(u64(uintptr_t(line_object)));
    if (set && services_.writer)
        (*set)->dispatch(services_.writer->stream(), line_object);
}

Viewport* World::create_viewport(ViewportTemplate* viewport_template) {
    if (!viewport_template)
        return nullptr;
    // Listed before it is registered: a viewport that does not fit the list is freed before the
    // render side has heard of it.
    Viewport* viewport = listed(viewports, make<Viewport>(*viewport_template, world_allocator));
    if (viewport && services_.writer)
        viewport->register_with(*services_.writer);
    return viewport;
}

// The list is searched before the viewport is touched, so a pointer this world does not list is
// ignored. Its script data and render handle are then read from the viewport, which is why it is
// freed last.
void World::destroy_viewport(Viewport* viewport) {
    bool listed = false;
    for (Viewport* entry : viewports)
        listed = listed || entry == viewport;
    if (!listed)
        return;
    script_data_release(viewport->script_data);
    if (services_.writer && viewport->link.handle != 0xFFFFFFFFu)
        RenderWorld::destroy_object(*services_.writer, viewport->link.handle);
    remove_value(viewports, viewport);
    free(viewport);
}

ShadingEnvironment* World::create_shading_environment(u64 name) {
    ShadingEnvironment* environment_object =
        listed(shading_environments, make<ShadingEnvironment>(world_allocator));
    // The environment is returned even when the name is zero or finds no resource; it then simply
    // has none set.
    if (environment_object)
        set_shading_environment(environment_object, name);
    return environment_object;
}

void World::set_shading_environment(ShadingEnvironment* environment_object, u64 name) {
    if (name == 0 || !services_.resources)
        return;
    const auto* found = services_.resources->get<ShadingEnvironmentResource>(name);
    // The manager serves the type's default for a missing or refused resource; without one the
    // environment keeps what it had.
    if (!resource_present(found))
        return;
    environment_object->set_resource(found, services_.writer, services_.resources);
}

// Expects an environment of this world that is still alive: unlike destroy_viewport, it uses the
// object without searching the list first.
void World::destroy_shading_environment(ShadingEnvironment* environment_object) {
    environment_object->unregister();
    remove_value(shading_environments, environment_object);
    free(environment_object);
}

// The unit must not be null, since its graph and owner are passed on. The bones are handed to the
// set as given, without a check.
AnimationBlender* World::create_animation_blender(const BonesResource* bones, u64 bones_name,
                                                  Unit* unit) {
    return services_.blender_set
               ? services_.blender_set->create(&unit->graph(), bones, bones_name, unit_owner(*unit))
               : nullptr;
}

void World::destroy_animation_blender(AnimationBlender* blender) {
    if (services_.blender_set && blender)
        services_.blender_set->destroy(blender);
}

AnimationStateMachine* World::create_animation_state_machine(const StateMachineResource* resource,
                                                             Unit* unit) {
    const auto* bones = services_.resources
                            ? services_.resources->get<BonesResource>(Unit::resource_name(unit))
                            : nullptr;
    // A missing bones resource gives null just as a missing set does, so callers have to expect
    // null for units without bones.
    if (!services_.state_machine_set || !resource_present(bones))
        return nullptr;
    // The blender handed over is the one the unit has at this moment, so it should be created
    // before the state machine.
    return services_.state_machine_set->create(resource, unit->animation_blender(),
                                               unit_owner(*unit), &unit->graph(), bones);
}

void World::destroy_animation_state_machine(AnimationStateMachine* machine) {
    if (services_.state_machine_set && machine)
        services_.state_machine_set->destroy(machine);
}

void set_world_navigation(WorldNavigationMerge merge, WorldNavigationFree free) {
    merge_navigation = merge;
    free_navigation = free;
}

void* World::create_merged_navigation_mesh(u32 count, const u8* const* blocks,
                                           const Matrix4x4* poses, f32 tolerance) {
    // The free function is demanded up front because it is needed below when the list cannot grow,
    // and later for every listed mesh.
    if (!merge_navigation || !free_navigation)
        return nullptr;
    void* mesh = merge_navigation(world_allocator, count, blocks, poses, tolerance);
    if (!mesh)
        return nullptr;
    u32 before = navigation_meshes.size();
    navigation_meshes.push_back(mesh);
    // An unchanged size means the list had no memory. A mesh that is not listed would not be freed
    // with the world, so it goes now.
    if (navigation_meshes.size() == before) {
        free_navigation(world_allocator, mesh);
        return nullptr;
    }
    return mesh;
}

bool World::destroy_navigation_mesh(void* mesh) {
    // Iterates by reference so that &listed is the slot to erase. Erasing closes the gap in order,
    // unlike remove_value, and the return keeps the loop from going on over the changed list.
    for (void*& listed : navigation_meshes) {
        if (listed == mesh) {
            free_navigation(world_allocator, mesh);
            navigation_meshes.erase(&listed);
            return true;
        }
    }
    return false;
}

void World::note_rendered(f64 total_time, f32 width, f32 height) {
    last_render_time = total_time;
    render_size[0] = width;
    render_size[1] = height;
}

void World::mute_sound() {
    if (services_.orvella_world)
        services_.orvella_world->mute();
}

// Pairs with begin_script_call. With two calls open, the inner end takes the count from 2 to 1 and
// returns false; the outer end finds 1, destroys what waits, and drops to 0. Called without a
// begin, the unsigned count would wrap from 0 to 4294967295.
bool World::end_script_call() {
    if (script_calls != 1) {
        --script_calls;
        return false;
    }
    // Still counted while what waits is destroyed, so that what its despawn events destroy waits
    // too, and is taken by the same loop.
    destroy_deferred();
    --script_calls;
    // Read after the destroys, so a release that a despawn event asks for is reported to the
    // caller too.
    return release_requested;
}

} // namespace korvalin
