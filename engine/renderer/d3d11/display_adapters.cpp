/*
 * Walks the graphics factory's adapters with a visitor callback and builds the script list on top
 * of that walk, adding one entry per adapter and one mode array per output. The largest resolution
 * takes a separate path: it reads the window layer's desktop and needs neither the factory nor the
 * list.
 */
#include "renderer/d3d11/display_adapters.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "platform/d3d11/factory.h"
#include "platform/window/desktop.h"

#include <cstring>

namespace korvalin {

namespace {

using namespace d3d11;

// The output's modes as sizes, a size equal to the one kept just before it left out.
void list_modes(Output& output, PodArray<DisplayMode>& out) {
    u32 count = 0;
    if (failed(output.get_display_mode_list(Format::r8g8b8a8_unorm, enum_modes::interlaced, &count,
                                            nullptr)) ||
        count == 0)
        return;
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<ModeDesc> modes(temp);
    if (!modes.resize(count))
        return;
    // Fewer may come back than were counted; more cannot.
    HResult result = output.get_display_mode_list(Format::r8g8b8a8_unorm, enum_modes::interlaced,
                                                  &count, modes.data());
    // dxgi_error_more_data means the list outgrew the buffer between the two calls. The modes that
    // fitted are still used, and count now limits the loop to what came back.
    if (failed(result) && result != dxgi_error_more_data)
        return;
    for (u32 i = 0; i < count; ++i) {
        const DisplayMode mode{modes[i].Width, modes[i].Height};
        // Only the neighbour is compared: 1920x1080, 1920x1080, 1280x720, 1920x1080 leaves three
        // entries.
        if (!out.empty() && out.back().width == mode.width && out.back().height == mode.height)
            continue;
        out.push_back(mode);
    }
}

} // namespace

void for_each_graphics_adapter(GraphicsAdapterVisitor visit, void* user) {
    Ref<Factory> factory;
    if (failed(create_factory(factory.put())))
        return;
    for (u32 a = 0;; ++a) {
        Ref<Adapter> adapter;
        // The loop has no bound of its own, so the null test is what ends it when enum_adapters
        // fails with some other error.
        if (factory->enum_adapters(a, adapter.put()) == dxgi_error_not_found || !adapter)
            return;
        AdapterDesc desc;
        if (failed(adapter->get_desc(&desc)))
            desc.Description[0] = 0;
        // strnlen stops at the array's end, so a description that fills it without a terminator is
        // not read past.
        if (!visit(user, *adapter, desc.Description,
                   u32(strnlen(desc.Description, sizeof desc.Description))))
            return;
    }
}

void enumerate_display_adapters(Array<DisplayAdapterInfo>& adapters) {
    auto add = [](void* user, Adapter& adapter, const char* name, u32 length) {
        auto& list = *static_cast<Array<DisplayAdapterInfo>*>(user);
        if (!list.resize(list.size() + 1))
            return false;
        DisplayAdapterInfo& info = list.back();
        info.name.assign(name, length);
        for (u32 o = 0;; ++o) {
            Ref<Output> output;
            if (adapter.enum_outputs(o, output.put()) == dxgi_error_not_found || !output)
                break;
            // The entry is added before its modes are read, so an output without modes keeps its
            // place and later output indices still match.
            if (!info.outputs.resize(info.outputs.size() + 1))
                break;
            list_modes(*output, info.outputs.back());
        }
        return true;
    };
    for_each_graphics_adapter(add, &adapters);
}

bool max_display_resolution(u32& width, u32& height, u32 adapter, u32 output) {
    const window::DisplayOutput* target = window::display_output(adapter, output);
    if (!target || target->modes.empty())
        return false;
    u32 largest_width = 0, largest_height = 0;
    for (const window::DisplayMode& mode : target->modes) {
        // Each side is maximised alone: 1920x1200 and 2560x1080 give 2560x1200, which need not be
        // a mode of the output.
        largest_width = mode.width > largest_width ? mode.width : largest_width;
        largest_height = mode.height > largest_height ? mode.height : largest_height;
    }
    width = largest_width;
    height = largest_height;
    return true;
}

} // namespace korvalin
