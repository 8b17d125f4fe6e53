// GuiWorld: the guis of one world, screen and world guis with their videos; Gui is one of them.
//
// Owned by its World, which makes it with the world's writer; main thread only. A gui that
// cannot be had is null.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "script/script_handle.h"
#include "script/script_type_tag.h"

namespace korvalin {

class JobDispatcher;
class RenderInterface;
class ResourceManager;
class StateReflectionWriter;
class VideoPlayer;

// How a gui is made. materials is an Array of material resources; null for none.
struct GuiSettings {
    u32 name = 0; // IdHash32
    u8 screen = 0;
    u8 shadow_caster = 0;
    f32 resolution[2] = {};
    f32 size[2] = {100.0f, 100.0f};
    f32 position[2] = {};
    f32 scale[2] = {1.0f, 1.0f};
    u8 dock_right = 0;
    u8 dock_top = 0;
    u8 immediate = 0;
    Matrix4x4 world_pose = Matrix4x4::identity();
    const void* materials = nullptr;
    u32 debug_name = 0; // IdHash32
};

// Stands in until guis are built: a gui keeps its settings and draws nothing.
class Gui {
public:
    explicit Gui(const GuiSettings& settings) : settings(settings) {}
    ~Gui() { retire_script_handle(script_handle); }
    Gui(const Gui&) = delete;
    Gui& operator=(const Gui&) = delete;

    // Scripts hold a gui by its handle.
    u32 tag = script_type_tag::gui;
    u32 script_handle = no_script_handle; // script_handle.h: right after the tag
    GuiSettings settings;
};

// Stands in until guis are built: guis are made and freed, nothing is drawn. Video players play
// (video_player.h) through the writer's render interface, and update advances each of them with
// the real time step. Guis and players still there when the gui world goes are freed with it.
class GuiWorld {
public:
    GuiWorld(Allocator& allocator, StateReflectionWriter* writer, ResourceManager* resources,
             JobDispatcher& jobs);
    ~GuiWorld();
    GuiWorld(const GuiWorld&) = delete;
    GuiWorld& operator=(const GuiWorld&) = delete;

    // The per-frame step of every gui, with the game and the real time step.
    void update(f32 dt, f32 real_dt);
    Gui* create_gui(const u32* debug_name, const GuiSettings& settings);
    void destroy_gui(Gui* gui);
    // A player of the "bik" movie with that IdHash64 name, listed in creation order; null when
    // the movie cannot be opened (logged), without a resource manager and without memory.
    VideoPlayer* create_video_player(u64 name);
    void destroy_video_player(VideoPlayer* player);

    const PodArray<Gui*>& guis() const { return guis_; }
    const PodArray<VideoPlayer*>& video_players() const { return video_players_; }

private:
    Allocator* allocator_;
    RenderInterface* render_;
    ResourceManager* resources_;
    JobDispatcher* jobs_;
    PodArray<Gui*> guis_;
    PodArray<VideoPlayer*> video_players_;
};

} // namespace korvalin
