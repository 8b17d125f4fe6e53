#include "render_objects/gui_world.h"

#include "foundation/seam_trace.h"
#include "render_objects/video_player.h"
#include "renderer/state_reflection_writer.h"

namespace korvalin {

GuiWorld::GuiWorld(Allocator& allocator, StateReflectionWriter* writer, ResourceManager* resources,
                   JobDispatcher& jobs)
    : allocator_(&allocator),
      render_(writer ? writer->render_interface() : nullptr),
      resources_(resources),
      jobs_(&jobs),
      guis_(allocator),
      video_players_(allocator) {
    seam_trace("GuiWorld::GuiWorld");
}

GuiWorld::~GuiWorld() {
    seam_trace("GuiWorld::~GuiWorld");
    for (Gui* gui : guis_)
        delete_object(*allocator_, gui);
    for (VideoPlayer* player : video_players_)
        VideoPlayer::destroy(*allocator_, player, render_);
}

void GuiWorld::update(f32, f32 real_dt) {
    seam_trace("GuiWorld::update");
    for (VideoPlayer* player : video_players_)
        player->update(real_dt, render_);
}

namespace {

// Appends object to list; one that does not fit is freed, giving null.
template <class T> T* listed(Allocator& allocator, PodArray<T*>& list, T* object) {
    if (!object)
        return nullptr;
    u32 count = list.size();
    list.push_back(object);
    if (list.size() == count) {
        delete_object(allocator, object);
        return nullptr;
    }
    return object;
}

// Frees object when list holds it, keeping the others in order.
template <class T> void unlisted(Allocator& allocator, PodArray<T*>& list, T* object) {
    for (u32 i = 0; i < list.size(); ++i) {
        if (list[i] == object) {
            for (u32 j = i + 1; j < list.size(); ++j)
                list[j - 1] = list[j];
            list.pop_back();
            delete_object(allocator, object);
            return;
        }
    }
}

} // namespace

Gui* GuiWorld::create_gui(const u32* debug_name, const GuiSettings& settings) {
    seam_trace("GuiWorld::create_gui");
    Gui* gui = listed(*allocator_, guis_, make_object<Gui>(*allocator_, settings));
    if (gui && debug_name)
        gui->settings.debug_name = *debug_name;
    return gui;
}

void GuiWorld::destroy_gui(Gui* gui) {
    seam_trace("GuiWorld::destroy_gui");
    unlisted(*allocator_, guis_, gui);
}

VideoPlayer* GuiWorld::create_video_player(u64 name) {
    seam_trace("GuiWorld::create_video_player");
    if (!resources_)
        return nullptr;
    VideoPlayer* player = VideoPlayer::create(*allocator_, *resources_, name, render_, jobs_);
    if (!player)
        return nullptr;
    u32 count = video_players_.size();
    video_players_.push_back(player);
    if (video_players_.size() == count) {
        VideoPlayer::destroy(*allocator_, player, render_);
        return nullptr;
    }
    return player;
}

void GuiWorld::destroy_video_player(VideoPlayer* player) {
    seam_trace("GuiWorld::destroy_video_player");
    for (u32 i = 0; i < video_players_.size(); ++i) {
        if (video_players_[i] == player) {
            for (u32 j = i + 1; j < video_players_.size(); ++j)
                video_players_[j - 1] = video_players_[j];
            video_players_.pop_back();
            VideoPlayer::destroy(*allocator_, player, render_);
            return;
        }
    }
}

} // namespace korvalin
