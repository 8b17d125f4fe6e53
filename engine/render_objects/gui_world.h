// GuiWorld: the guis and video players of one World. Guis are made with their own clones of the
// materials their "material" resources hold and registered with the render world, which gives
// each a render-side twin (RenderGui); each gui posts its changes into the writer's stream right
// before the stream is handed over (the writer's hook, the gui world's while it lives);
// destroying a gui posts the destroy of its twin and then of its clones' twins. Video players
// play through the writer's render interface, and update advances each of them with the real
// time step.
//
// Ownership: owned by its World, which makes it with the world's writer; the gui world's
// "gui_world" allocator (over the one it is given) holds every gui, material table, clone and
// video player, and both lists. Guis and players still there when the gui world goes are freed
// with it, without destroy messages (the render world goes with the World). Threads: main thread
// only. Failure: a gui or player that cannot be had is null; destroy calls for guis or players
// that are not this world's do nothing.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "render_objects/gui.h"

namespace korvalin {

class JobDispatcher;
class RenderInterface;
class ResourceManager;
class StateReflectionWriter;
class VideoPlayer;

class GuiWorld {
public:
    GuiWorld(Allocator& allocator, StateReflectionWriter* writer, ResourceManager* resources,
             JobDispatcher& jobs);
    ~GuiWorld();
    GuiWorld(const GuiWorld&) = delete;
    GuiWorld& operator=(const GuiWorld&) = delete;

    // The per-frame step, with the game and the real time step: video players advance.
    void update(f32 dt, f32 real_dt);
    // material_resources: loaded "material" resources (MaterialManager), whose materials the
    // gui clones, in order; settings.materials is set to the gui's table (null without one).
    Gui* create_gui(GuiSettings& settings, const Array<void*>& material_resources);
    void destroy_gui(Gui* gui);
    // A player of the "bik" movie with that IdHash64 name, listed in creation order; null when
    // the movie cannot be opened (logged), without a resource manager and without memory.
    VideoPlayer* create_video_player(u64 name);
    void destroy_video_player(VideoPlayer* player);

    const PodArray<Gui*>& guis() const { return guis_; }
    const PodArray<VideoPlayer*>& video_players() const { return video_players_; }
    Allocator& allocator() { return allocator_; }

private:
    // The writer's handover hook: every gui posts its changes into the stream handed over.
    static void flush_guis(void* world);
    GuiMaterialTable* make_table(const Array<void*>& material_resources);
    void free_gui(Gui* gui);
    void free_table(GuiMaterialTable* table);
    // Posts the destroy messages of the gui's twin (when given) and then of the table's clones.
    void destroy_twins(const Gui* gui, const GuiMaterialTable* table);

    ProxyAllocator allocator_;
    StateReflectionWriter* writer_;
    RenderInterface* render_;
    ResourceManager* resources_;
    JobDispatcher* jobs_;
    PodArray<Gui*> guis_;
    PodArray<VideoPlayer*> video_players_;
};

} // namespace korvalin
