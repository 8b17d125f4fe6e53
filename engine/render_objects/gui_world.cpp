/*
 * Makes and frees guis, their cloned materials and video players, and keeps the render side in
 * step through messages in the writer's stream. Creation registers the clones and then the gui;
 * destruction takes the gui off the list, posts the destroy messages and frees the memory last,
 * since the messages need the handles stored in those objects. Without a writer the objects still
 * exist, but no messages are posted.
 */
#include "render_objects/gui_world.h"

#include "render_objects/video_player.h"
#include "renderer/core/state_reflection_writer.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/world/render_world.h"
#include "resource/resource_manager.h"

#include <algorithm>

namespace korvalin {

GuiWorld::GuiWorld(Allocator& allocator, StateReflectionWriter* writer, ResourceManager* resources,
                   JobDispatcher& jobs)
    : allocator_("gui_world", allocator), writer_(writer),
      render_(writer ? writer->render_interface() : nullptr), resources_(resources), jobs_(&jobs),
      guis_(allocator_), video_players_(allocator_) {
    // The hook holds a raw pointer to this object, so it must be removed before the object goes.
    if (writer_)
        writer_->set_handover_hook(flush_guis, this);
}

GuiWorld::~GuiWorld() {
    // Comes first, so that no handover can flush a gui that is being freed.
    if (writer_)
        writer_->set_handover_hook(nullptr, nullptr);
    for (Gui* gui : guis_)
        free_gui(gui);
    for (VideoPlayer* player : video_players_)
        VideoPlayer::destroy(allocator_, player, render_);
}

void GuiWorld::flush_guis(void* world) {
    for (Gui* gui : static_cast<GuiWorld*>(world)->guis_)
        gui->flush();
}

// The game time step is unused: players follow real time.
void GuiWorld::update(f32, f32 real_dt) {
    for (VideoPlayer* player : video_players_)
        player->update(real_dt, render_);
}

GuiMaterialTable* GuiWorld::make_table(const Array<void*>& material_resources) {
    auto* table = make_object<GuiMaterialTable>(allocator_, allocator_);
    if (!table)
        return nullptr;
    for (void* resource : material_resources) {
        if (!resource_present(resource))
            continue;
        auto* manager = static_cast<const MaterialManager*>(resource);
        // Marks where this resource's entries begin, for the alias below.
        u32 first = table->entries.size();
        for (const MaterialRecord& record : manager->materials()) {
            if (!record.default_instance)
                continue;
            void* memory = allocator_.allocate(sizeof(Material), alignof(Material)).pointer;
            Material* clone =
                memory ? Material::clone(memory, allocator_, *record.default_instance) : nullptr;
            if (!clone) {
                allocator_.deallocate(memory);
                continue;
            }
            u32 count = table->entries.size();
            table->entries.push_back({record.name, 0, clone});
            // push_back shows failure only by an unchanged size; the clone then has no owner in
            // the table and is freed here. create_gui and create_video_player use the same test.
            if (table->entries.size() == count) {
                clone->release();
                allocator_.deallocate(clone);
            }
        }
        // The resource's own name finds its first material too, unless a material is so named.
        u32 alias = u32(manager->resource_name >> 32);
        if (manager->resource_name != 0 && table->entries.size() > first) {
            bool taken = false;
            for (const GuiMaterialTable::Entry& entry : table->entries)
                taken = taken || entry.name == alias;
            if (!taken)
                table->entries.push_back({alias, 1, table->entries[first].material});
        }
    }
    // Stable, so entries with equal names keep the order in which the resources were given.
    std::stable_sort(table->entries.begin(), table->entries.end(),
                     [](const GuiMaterialTable::Entry& a, const GuiMaterialTable::Entry& b) {
                         return a.name < b.name;
                     });
    if (writer_) {
        for (GuiMaterialTable::Entry& entry : table->entries) {
            // An alias shares its material with another entry, so registering it too would create
            // a second twin for one clone.
            if (!entry.alias)
                RenderWorld::create_object(*writer_, *entry.material);
        }
    }
    return table;
}

Gui* GuiWorld::create_gui(GuiSettings& settings, const Array<void*>& material_resources) {
    GuiMaterialTable* table = nullptr;
    if (!material_resources.empty()) {
        table = make_table(material_resources);
        if (!table)
            return nullptr;
    }
    settings.materials = table;
    // A screen gui is never placed by a matrix; its transform is cleared.
    if (settings.screen)
        settings.transform = Matrix4x4::identity();
    Gui* gui = make_object<Gui>(allocator_, allocator_, settings, resources_, table);
    u32 count = guis_.size();
    if (gui)
        guis_.push_back(gui);
    // Covers both a gui that could not be made and one that could not be listed.
    if (guis_.size() == count) {
        // Registered clones leave with their destroy messages.
        destroy_twins(nullptr, table);
        // free_gui also frees the table it gets from the gui, so just one of the two calls may
        // run.
        if (gui)
            free_gui(gui);
        else
            free_table(table);
        return nullptr;
    }
    if (writer_)
        RenderWorld::create_gui(*writer_, gui->link, gui->settings);
    return gui;
}

void GuiWorld::free_gui(Gui* gui) {
    // Read before the gui is deleted, as the gui holds the pointer to its table.
    GuiMaterialTable* table = const_cast<GuiMaterialTable*>(gui->materials());
    delete_object(allocator_, gui);
    free_table(table);
}

void GuiWorld::free_table(GuiMaterialTable* table) {
    if (!table)
        return;
    for (GuiMaterialTable::Entry& entry : table->entries) {
        // The entry that owns the material frees it; doing so for the alias as well would free it
        // twice.
        if (entry.alias)
            continue;
        entry.material->release();
        allocator_.deallocate(entry.material);
    }
    delete_object(allocator_, table);
}

void GuiWorld::destroy_gui(Gui* gui) {
    for (u32 i = 0; i < guis_.size(); ++i) {
        if (guis_[i] != gui)
            continue;
        // Closes the gap by shifting, which keeps the others in creation order.
        for (u32 j = i + 1; j < guis_.size(); ++j)
            guis_[j - 1] = guis_[j];
        guis_.pop_back();
        destroy_twins(gui, gui->materials());
        free_gui(gui);
        return;
    }
}

void GuiWorld::destroy_twins(const Gui* gui, const GuiMaterialTable* table) {
    if (!writer_)
        return;
    // The gui's twin first: its batches name the clones' twins.
    if (gui && gui->link.handle != 0xFFFFFFFFu)
        RenderWorld::destroy_object(*writer_, gui->link.handle);
    if (!table)
        return;
    for (const GuiMaterialTable::Entry& entry : table->entries) {
        if (!entry.alias && entry.material->link.handle != 0xFFFFFFFFu)
            RenderWorld::destroy_object(*writer_, entry.material->link.handle);
    }
}

VideoPlayer* GuiWorld::create_video_player(u64 name) {
    if (!resources_)
        return nullptr;
    VideoPlayer* player = VideoPlayer::create(allocator_, *resources_, name, render_, jobs_);
    if (!player)
        return nullptr;
    u32 count = video_players_.size();
    video_players_.push_back(player);
    if (video_players_.size() == count) {
        VideoPlayer::destroy(allocator_, player, render_);
        return nullptr;
    }
    return player;
}

// A player that is not in the list is left alone.
void GuiWorld::destroy_video_player(VideoPlayer* player) {
    for (u32 i = 0; i < video_players_.size(); ++i) {
        if (video_players_[i] == player) {
            for (u32 j = i + 1; j < video_players_.size(); ++j)
                video_players_[j - 1] = video_players_[j];
            video_players_.pop_back();
            VideoPlayer::destroy(allocator_, player, render_);
            return;
        }
    }
}

} // namespace korvalin
