// The World table's particle, gui, video and sound functions: thin bindings that read their
// arguments, build poses and settings and call the world's particle, gui and sound worlds, which
// own the effects, guis, players and sounds. A world without one of those members answers as if
// nothing could be made (nil or 0) and ignores the rest.
#include "foundation/containers/array.h"
#include "foundation/math/matrix_translation.h"
#include "foundation/text/id_hash.h"
#include "particles/particle_world.h"
#include "platform/xaudio2/reverb.h"
#include "render_objects/gui_world.h"
#include "render_objects/video_player.h"
#include "resource/resource_manager.h"
#include "script/script_handle.h"
#include "script/script_objects.h"
#include "script/script_type_tag.h"
#include "sound/orvella_bank.h"
#include "sound/sound_world.h"
#include "world/unit.h"
#include "world/world.h"
#include "world/world_owners.h"
#include "world/world_script_arguments.h"

#include <cstring>
#include <type_traits>

namespace korvalin {

namespace {

// The type half of a resource key, hashed once here; resource_argument pairs it with the hashed
// name that the script passes.
const u64 material_type = IdHash64("material").id;
const u64 wav_type = IdHash64("wav").id;
const u64 sound_environment_type = IdHash64("sound_environment").id;

// The resource of that type named at index; a Lua error when neither it nor the type's default
// is there.
void* resource_argument(lua_State* L, World& world, u64 type, i32 index, const char* kind,
                        const char* function) {
    // The name is read before the manager is asked, so a bad name argument is dealt with apart
    // from a missing resource.
    u64 name = name_argument(L, index, function);
    // A world with no resource manager gives null here, which then goes through the same presence
    // test as a failed lookup.
    void* found =
        world.services().resources ? world.services().resources->get(type, name) : nullptr;
    // luaL_error jumps out to Lua and does not come back, so callers use the result without a null
    // test.
    if (!resource_present(found))
        luaL_error(L, "World.%s: %s %s is not loaded.", function, kind, lua_tostring(L, index));
    // The pointer is untyped. Each caller must cast it to the record that belongs to the type it
    // asked for: SoundRecord for wav_type, ReverbI3DL2Parameters for sound_environment_type.
    return found;
}

// A sound's pose: no rotation, at the position.
Matrix4x4 sound_pose(const Vector3& position) {
    Matrix4x4 pose = Matrix4x4::identity();
    set_translation(pose, position);
    return pose;
}

// The setters that take a sound id and a number.
template <void (SoundWorld::*set)(u32, f32)>
int set_sound_number(lua_State* L, const char* function) {
    // The arguments are read before the sound world is looked for, so a script goes through the
    // same argument reading in a world without sound. The other bindings keep this order too.
    World& world = world_argument(L, function);
    u32 id = id_argument(L, 2, function);
    f32 value = number_argument(L, 3, function);
    if (world.services().sound_world)
        (world.services().sound_world->*set)(id, value);
    return 0;
}

// The particle calls that return nothing: with an effect id when the call takes one.
template <auto call> int call_particles(lua_State* L, const char* function) {
    World& world = world_argument(L, function);
    // The branch is picked at compile time from the member's signature: destroy takes a u32, so
    // argument 2 is read, while destroy_all takes nothing and no id is expected. It has to be if
    // constexpr, because the call in the branch not taken would not compile for that member.
    if constexpr (std::is_invocable_v<decltype(call), ParticleWorld&, u32>) {
        u32 id = id_argument(L, 2, function);
        if (world.services().particle_world)
            (world.services().particle_world->*call)(id);
    } else if (world.services().particle_world) {
        (world.services().particle_world->*call)();
    }
    return 0;
}

} // namespace

// Takes the effect's name and, from argument 3 on, its placement. The number returned is the
// effect id that the other particle calls take as argument 2.
int world_create_particles(lua_State* L) {
    const char* function = "create_particles";
    World& world = world_argument(L, function);
    u64 name = name_argument(L, 2, function);
    Matrix4x4 pose;
    placement_argument(L, 3, pose, function);
    if (world.services().particle_world)
        lua_pushnumber(L, world.services().particle_world->create(name, pose));
    else
        lua_pushnil(L);
    return 1;
}

int world_destroy_particles(lua_State* L) {
    return call_particles<&ParticleWorld::destroy>(L, "destroy_particles");
}

// No id is read here: destroy_all has no parameter, so call_particles takes its second branch and
// looks at nothing beyond the world.
int world_destroy_all_particles(lua_State* L) {
    return call_particles<&ParticleWorld::destroy_all>(L, "destroy_all_particles");
}

int world_stop_spawning_particles(lua_State* L) {
    return call_particles<&ParticleWorld::stop_spawning>(L, "stop_spawning_particles");
}

int world_stop_spawning_all_particles(lua_State* L) {
    return call_particles<&ParticleWorld::stop_spawning_all>(L, "stop_spawning_all_particles");
}

int world_are_particles_playing(lua_State* L) {
    World& world = world_argument(L, "are_particles_playing");
    u32 id = id_argument(L, 2, "are_particles_playing");
    // The && stops at a missing particle world, so the script gets false then, not nil.
    lua_pushboolean(L, world.services().particle_world &&
                           world.services().particle_world->are_playing(id));
    return 1;
}

// Arguments are laid out as in create_particles, with the effect id in place of the name, so a
// script can pass the same placement to both.
int world_move_particles(lua_State* L) {
    const char* function = "move_particles";
    World& world = world_argument(L, function);
    u32 id = id_argument(L, 2, function);
    Matrix4x4 pose;
    placement_argument(L, 3, pose, function);
    if (world.services().particle_world)
        world.services().particle_world->move(id, pose);
    return 0;
}

int world_link_particles(lua_State* L) {
    const char* function = "link_particles";
    World& world = world_argument(L, function);
    u32 id = id_argument(L, 2, function);
    // The unit comes first because node_argument reads the node in relation to it.
    Unit& unit = unit_argument(L, 3, world, function);
    u32 node = node_argument(L, 4, unit, function);
    Matrix4x4 local_pose = matrix_argument(L, 5, function);
    // What becomes of the effect when the unit goes; any other word destroys it.
    u32 policy = particle_link_destroy;
    // The type is tested first because lua_tostring would also turn a number into a string. A
    // missing, nil or numeric argument leaves the policy at destroy, and so does "Stop", as the
    // comparison is case sensitive.
    if (const char* word = lua_type(L, 6) == LUA_TSTRING ? lua_tostring(L, 6) : nullptr) {
        if (std::strcmp(word, "stop") == 0)
            policy = particle_link_stop;
        else if (std::strcmp(word, "unlink") == 0)
            policy = particle_link_unlink;
    }
    if (world.services().particle_world)
        world.services().particle_world->link(id, {unit_owner(unit), node}, local_pose, policy);
    return 0;
}

// Looks the variable up by the effect's name, not by the id of a playing effect, so a script can
// fetch the index once and pass it to set_particles_variable for its effects of that name.
int world_find_particles_variable(lua_State* L) {
    const char* function = "find_particles_variable";
    World& world = world_argument(L, function);
    u64 effect = name_argument(L, 2, function);
    u32 variable = name32_argument(L, 3, function);
    // Without a particle world the answer is 4294967295, all 32 bits set, and not nil or 0. A
    // script must not take every number it gets for a usable index.
    u32 index = world.services().particle_world
                    ? world.services().particle_world->find_variable(effect, variable)
                    : 0xFFFFFFFFu;
    lua_pushnumber(L, index);
    return 1;
}

int world_set_particles_variable(lua_State* L) {
    const char* function = "set_particles_variable";
    World& world = world_argument(L, function);
    u32 id = id_argument(L, 2, function);
    // The index from find_particles_variable, read as a plain u32 in the same way as the effect
    // id.
    u32 index = id_argument(L, 3, function);
    Vector3 value = vector3_argument(L, 4, function);
    if (world.services().particle_world)
        world.services().particle_world->set_variable(id, index, value);
    return 0;
}

namespace {

// Decides which option words read_gui_options accepts. It does not set settings.screen, so each
// caller has to keep the two in step.
enum GuiKind { screen_gui, world_gui };

// Walks the option words from index on into settings; words that are no option of this kind of
// gui, and anything that is no word, are passed over one at a time.
void read_gui_options(lua_State* L, World& world, i32 index, GuiKind kind, GuiSettings& settings,
                      Array<void*>& materials, const char* function) {
    // Options that take values move index on themselves and the loop then steps past the last
    // value. With "scale", 2, 3, "immediate" at 2 to 5, "scale" reads 3 and 4, leaves index at 4,
    // and the loop goes on to 5.
    for (i32 last = lua_gettop(L); index <= last; ++index) {
        // A number is not taken for a word, so values left behind by an ignored option are skipped
        // too: for a world gui, "scale", 2, 3 has no effect.
        const char* word = lua_type(L, index) == LUA_TSTRING ? lua_tostring(L, index) : nullptr;
        if (!word)
            continue;
        if (std::strcmp(word, "immediate") == 0) {
            settings.immediate = 1;
        } else if (std::strcmp(word, "shadow_caster") == 0) {
            settings.shadow_caster = 1;
        } else if (std::strcmp(word, "material") == 0) {
            // The word may be repeated; each use adds one material, in argument order. One that
            // can't be found ends the whole call with an error before a gui is made.
            materials.push_back(
                resource_argument(L, world, material_type, ++index, "material", function));
        } else if (std::strcmp(word, "debug_name") == 0) {
            settings.debug_name = name32_argument(L, ++index, function);
        } else if (kind == screen_gui && std::strcmp(word, "scale") == 0) {
            // Two statements, so that x is surely read before y; the increments could not share
            // one call's argument list.
            settings.scale_x = number_argument(L, ++index, function);
            settings.scale_y = number_argument(L, ++index, function);
        } else if (kind == screen_gui && std::strcmp(word, "dock_right") == 0) {
            settings.dock_right = 1;
        } else if (kind == screen_gui && std::strcmp(word, "dock_top") == 0) {
            settings.dock_top = 1;
        }
    }
}

int create_gui(lua_State* L, World& world, i32 options, GuiKind kind, GuiSettings& settings,
               const char* function) {
    // Holds the materials for the length of this call, with memory from the world's allocator.
    Array<void*> materials(world.allocator());
    // The options are laid over what the caller has already put in settings, so the caller must
    // fill in its size, position and screen flag first.
    read_gui_options(L, world, options, kind, settings, materials, function);
    push_script_record(L, world.services().gui_world
                              ? world.services().gui_world->create_gui(settings, materials)
                              : nullptr);
    return 1;
}

// A gui of world's gui world.
Gui& gui_argument(lua_State* L, i32 index, World& world, const char* function) {
    void* pointer = script_handle_record(L, index, script_type_tag::gui);
    if (pointer && world.services().gui_world) {
        for (Gui* gui : world.services().gui_world->guis()) {
            // The handle's pointer is compared by address with the guis in the list and not read
            // through, so a handle to a gui of another world ends in the error below.
            if (gui == pointer)
                return *gui;
        }
    }
    luaL_error(L, "World.%s: argument %d must be a gui of the world.", function, index);
    // luaL_error does not return, but its declaration doesn't tell the compiler so; this stands in
    // for a return value that a reference can't supply.
    __builtin_unreachable();
}

} // namespace

int world_create_screen_gui(lua_State* L) {
    const char* function = "create_screen_gui";
    World& world = world_argument(L, function);
    GuiSettings settings;
    settings.screen = 1;
    u32 width = 0, height = 0;
    world_script_host(L).back_buffer_size(width, height);
    // If either side is zero both are replaced, so that the fallback keeps its own proportions:
    // 1920 by 0 becomes 1280 by 720.
    if (width == 0 || height == 0)
        width = 1280, height = 720;
    settings.output_width = f32(width);
    settings.output_height = f32(height);
    i32 options = 2;
    // The position is optional and counts only as a pair. (world, 10, 20, "immediate") starts its
    // options at 4 and (world, "immediate") at 2. With (world, 10) the options also start at 2,
    // where the lone number is passed over.
    if (lua_gettop(L) >= 3 && lua_type(L, 2) == LUA_TNUMBER) {
        settings.x = number_argument(L, 2, function);
        settings.y = number_argument(L, 3, function);
        options = 4;
    }
    return create_gui(L, world, options, screen_gui, settings, function);
}

int world_create_world_gui(lua_State* L) {
    const char* function = "create_world_gui";
    World& world = world_argument(L, function);
    GuiSettings settings;
    settings.screen = 0;
    // Pose, width and height are required and sit at fixed places, which is why the options start
    // at 5.
    settings.transform = matrix_argument(L, 2, function);
    settings.width = number_argument(L, 3, function);
    settings.height = number_argument(L, 4, function);
    return create_gui(L, world, 5, world_gui, settings, function);
}

int world_destroy_gui(lua_State* L) {
    World& world = world_argument(L, "destroy_gui");
    // gui_world needs no test of its own: gui_argument raises an error unless there is a gui world
    // that lists this gui.
    world.services().gui_world->destroy_gui(&gui_argument(L, 2, world, "destroy_gui"));
    return 0;
}

int world_create_video_player(lua_State* L) {
    const char* function = "create_video_player";
    World& world = world_argument(L, function);
    u64 name = name_argument(L, 2, function);
    VideoPlayer* player = world.services().gui_world
                              ? world.services().gui_world->create_video_player(name)
                              : nullptr;
    // Without a third argument the player keeps its own loop setting. A nil that is passed
    // explicitly still counts as an argument and turns looping off.
    if (player && lua_gettop(L) >= 3)
        player->set_loop(lua_toboolean(L, 3));
    push_script_object(L, script_object_kind::video_player, player);
    return 1;
}

int world_destroy_video_player(lua_State* L) {
    World& world = world_argument(L, "destroy_video_player");
    auto* player = static_cast<VideoPlayer*>(script_object(L, 2, script_object_kind::video_player));
    bool of_world = false;
    // The player must be in this world's list before it is used. The flag also stays false without
    // a gui world, so past the error below gui_world is known to be there.
    if (player && world.services().gui_world) {
        for (VideoPlayer* listed : world.services().gui_world->video_players())
            of_world = of_world || listed == player;
    }
    if (!of_world)
        luaL_error(L,
                   "World.destroy_video_player: argument 2 must be a video player of the world.");
    // The script's object is cleared while the player still exists, since the pointer that
    // identifies it is no longer valid after the next line.
    clear_script_object(L, script_object_kind::video_player, player);
    world.services().gui_world->destroy_video_player(player);
    return 0;
}

int world_play_sound(lua_State* L) {
    const char* function = "play_sound";
    World& world = world_argument(L, function);
    u64 name = name_argument(L, 2, function);
    // The sound must be loaded even when the world has no sound world; the missing resource raises
    // its error before that case is reached.
    const auto* record = static_cast<const SoundRecord*>(
        resource_argument(L, world, wav_type, 2, "sound", function));
    SoundPlayRequest request;
    // By Lua's rules everything but nil and false is true, so passing 0 here also loops the sound.
    request.loop = lua_toboolean(L, 3) ? 1 : 0;
    // Kept apart from the value so that a range of 0 given by the script is still applied, while
    // nil leaves the range that play sets up.
    bool ranged = !lua_isnoneornil(L, 4);
    f32 range = ranged ? number_argument(L, 4, function) : 0.0f;
    const f32* position = temporary_argument(L, 5, TempKind::vector3);
    // A null position can mean either nil or a value of the wrong type; the second is an error and
    // the first makes a sound without a position.
    if (!position && !lua_isnoneornil(L, 5))
        luaL_error(L, "World.%s: argument 5 must be a Vector3 or nil.", function);
    request.positional = position ? 1 : 0;
    request.reverb_send = 1;
    // Group 0 stands for no group named. Otherwise it is the 32-bit hash of the name, the same key
    // that set_mixer_volume uses.
    request.mixer_group = lua_isnoneornil(L, 6) ? 0 : name32_argument(L, 6, function);
    if (!world.services().sound_world) {
        lua_pushinteger(L, 0);
        return 1;
    }
    SoundWorld& sounds = *world.services().sound_world;
    // The sound is started first because range and position are set through the id that play
    // returns.
    u32 id = sounds.play(*record, request, name);
    if (ranged)
        sounds.set_range(id, range);
    if (position)
        sounds.set_position(id, sound_pose({position[0], position[1], position[2]}));
    lua_pushnumber(L, id);
    return 1;
}

int world_stop_sound(lua_State* L) {
    World& world = world_argument(L, "stop_sound");
    u32 id = id_argument(L, 2, "stop_sound");
    if (world.services().sound_world)
        world.services().sound_world->stop(id);
    return 0;
}

int world_set_listener(lua_State* L) {
    World& world = world_argument(L, "set_listener");
    Matrix4x4 pose = matrix_argument(L, 2, "set_listener");
    // Writes straight into the sound world's single listener, so each call replaces the pose set
    // before.
    if (world.services().sound_world)
        make_listener_pose(world.services().sound_world->listener, pose);
    return 0;
}

// Takes a Vector3 and no rotation, building the pose in the same way as play_sound does for its
// starting position.
int world_set_sound_position(lua_State* L) {
    const char* function = "set_sound_position";
    World& world = world_argument(L, function);
    u32 id = id_argument(L, 2, function);
    Matrix4x4 pose = sound_pose(vector3_argument(L, 3, function));
    if (world.services().sound_world)
        world.services().sound_world->set_position(id, pose);
    return 0;
}

// Goes to the same setter as play_sound's range argument, so a range given there can be changed
// later.
int world_set_sound_range(lua_State* L) {
    return set_sound_number<&SoundWorld::set_range>(L, "set_sound_range");
}

int world_set_sound_volume(lua_State* L) {
    return set_sound_number<&SoundWorld::set_volume>(L, "set_sound_volume");
}

// Not built on set_sound_number, because argument 2 is a group's name to be hashed and not a sound
// id.
int world_set_mixer_volume(lua_State* L) {
    World& world = world_argument(L, "set_mixer_volume");
    u32 group = name32_argument(L, 2, "set_mixer_volume");
    f32 volume = number_argument(L, 3, "set_mixer_volume");
    if (world.services().sound_world)
        world.services().sound_world->set_mixer_volume(group, volume);
    return 0;
}

int world_set_sound_environment(lua_State* L) {
    const char* function = "set_sound_environment";
    World& world = world_argument(L, function);
    const auto* setting = static_cast<const xaudio2::ReverbI3DL2Parameters*>(
        resource_argument(L, world, sound_environment_type, 2, "sound environment", function));
    // The setting can be dereferenced without a test, as resource_argument has already raised an
    // error for a missing one.
    if (world.services().sound_world)
        world.services().sound_world->set_environment(*setting);
    return 0;
}

int world_link_sound(lua_State* L) {
    World& world = world_argument(L, "link_sound");
    u32 id = id_argument(L, 2, "link_sound");
    Unit& unit = unit_argument(L, 3, world, "link_sound");
    u32 node = node_argument(L, 4, unit, "link_sound");
    // Hands over the unit as owner together with a reference to the node's pose in the unit's
    // scene graph, where link_particles passes the node's index and an offset.
    if (world.services().sound_world)
        world.services().sound_world->link_sound(id, unit_owner(unit),
                                                 unit.graph().pose_ref(i32(node)));
    return 0;
}

} // namespace korvalin
