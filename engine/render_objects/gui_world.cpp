#include "render_objects/gui_world.h"

#include "foundation/seam_trace.h"

namespace korvalin {

GuiWorld::GuiWorld(Allocator& allocator, StateReflectionWriter*, ResourceManager*, JobDispatcher&)
    : allocator_(&allocator), guis_(allocator) {
    seam_trace("GuiWorld::GuiWorld");
}

GuiWorld::~GuiWorld() {
    seam_trace("GuiWorld::~GuiWorld");
    for (Gui* gui : guis_)
        delete_object(*allocator_, gui);
}

void GuiWorld::update(f32, f32) {
    seam_trace("GuiWorld::update");
}

Gui* GuiWorld::create_gui(const u32* debug_name, const GuiSettings& settings) {
    seam_trace("GuiWorld::create_gui");
    Gui* gui = make_object<Gui>(*allocator_, settings);
    if (!gui)
        return nullptr;
    if (debug_name)
        gui->settings.debug_name = *debug_name;
    u32 count = guis_.size();
    guis_.push_back(gui);
    if (guis_.size() == count) {
        delete_object(*allocator_, gui);
        return nullptr;
    }
    return gui;
}

void GuiWorld::destroy_gui(Gui* gui) {
    seam_trace("GuiWorld::destroy_gui");
    for (Gui*& listed : guis_) {
        if (listed == gui) {
            listed = guis_[guis_.size() - 1];
            guis_.pop_back();
            delete_object(*allocator_, gui);
            return;
        }
    }
}

} // namespace korvalin
