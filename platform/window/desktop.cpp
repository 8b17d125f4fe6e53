/*
 * Describes the adapters, outputs and display modes, read from SDL or replaced by a fixed or
 * caller-supplied desktop. desktop() fills the copy in the layer state on first use and the
 * lookups go through it, so SDL is asked again only after forget_native_desktop or set_desktop
 * clears desktop_read.
 */
#include "platform/window/desktop.h"

#include "platform/window/layer_state.h"

#include <SDL.h>

#include <algorithm>

namespace korvalin::window {

using namespace detail;

namespace {

Desktop headless_desktop() {
    DisplayOutput output;
    output.name = "default";
    output.desktop = {0, 0, 1920, 1080};
    output.modes.push_back({1920, 1080, 60, 1});
    DisplayAdapter adapter;
    adapter.description = "headless display adapter";
    adapter.outputs.push_back(output);
    Desktop result;
    result.adapters.push_back(adapter);
    return result;
}

// One adapter with an output per SDL display; SDL does not tell which adapter drives which
// display.
Desktop native_desktop() {
    Desktop result;
    DisplayAdapter adapter;
    adapter.description = "display adapter";
    // SDL returns a negative number on failure; the loop then does not run and the empty adapter
    // leads to the headless desktop below.
    int displays = SDL_GetNumVideoDisplays();
    for (int i = 0; i < displays; ++i) {
        DisplayOutput output;
        const char* name = SDL_GetDisplayName(i);
        output.name = name ? name : "display";
        SDL_Rect bounds;
        // SDL gives a position and size, the layer keeps edges: a 1920 wide display at x = 1920
        // gets left 1920 and right 3840.
        if (SDL_GetDisplayBounds(i, &bounds) == 0)
            output.desktop = {bounds.x, bounds.y, bounds.x + bounds.w, bounds.y + bounds.h};
        int modes = SDL_GetNumDisplayModes(i);
        for (int m = 0; m < modes; ++m) {
            SDL_DisplayMode mode;
            if (SDL_GetDisplayMode(i, m, &mode) != 0)
                continue;
            DisplayMode entry{uint32_t(mode.w), uint32_t(mode.h), uint32_t(mode.refresh_rate), 1};
            // SDL lists a size and rate once per pixel format. The format is not kept here, so
            // such modes become equal and only the first is added.
            if (std::find(output.modes.begin(), output.modes.end(), entry) == output.modes.end())
                output.modes.push_back(entry);
        }
        adapter.outputs.push_back(output);
    }
    if (adapter.outputs.empty())
        return headless_desktop();
    result.adapters.push_back(adapter);
    return result;
}

} // namespace

namespace detail {

void forget_native_desktop() {
    LayerState& layer = state();
    // A fake desktop stays in force, as there is nothing to read again for it.
    if (!layer.fake_desktop)
        layer.desktop_read = false;
}

} // namespace detail

const Desktop& desktop() {
    LayerState& layer = state();
    if (!layer.fake_desktop && !layer.desktop_read) {
        // SDL's dummy driver reports one 1024 x 768 display, smaller than a game's usual
        // window: headless runs get the same desktop with it as without video at all.
        layer.desktop = video() && !layer.dummy_video ? native_desktop() : headless_desktop();
        layer.desktop_read = true;
    }
    return layer.desktop;
}

void set_desktop(const Desktop* fake) {
    LayerState& layer = state();
    // Null ends the fake, and the next desktop() call reads the real or headless desktop.
    layer.fake_desktop = fake != nullptr;
    layer.desktop_read = false;
    if (fake)
        layer.desktop = *fake;
}

const DisplayOutput* display_output(uint32_t adapter, uint32_t output) {
    const Desktop& current = desktop();
    if (adapter >= current.adapters.size() || output >= current.adapters[adapter].outputs.size())
        return nullptr;
    // Points into the layer's copy, so it must not be kept across set_desktop or a fresh read by
    // desktop().
    return &current.adapters[adapter].outputs[output];
}

bool largest_display_mode(uint32_t adapter, uint32_t output, uint32_t& width, uint32_t& height) {
    const DisplayOutput* target = display_output(adapter, output);
    if (!target || target->modes.empty())
        return false;
    const DisplayMode* largest = &target->modes[0];
    // Compares areas in 64 bits so the product cannot overflow. The strict comparison keeps the
    // first of equals: 1920 x 1080 listed at two rates yields the earlier entry.
    for (const DisplayMode& mode : target->modes)
        if (uint64_t(mode.width) * mode.height > uint64_t(largest->width) * largest->height)
            largest = &mode;
    width = largest->width;
    height = largest->height;
    return true;
}

} // namespace korvalin::window
