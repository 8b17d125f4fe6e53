// The machine's display adapters, their outputs and each output's display modes: the list the
// render interface makes once at start-up for scripts, and the largest mode the window set-up
// needs.
//
// enumerate_display_adapters asks the graphics layer's factory: its adapters are the back end's,
// and adapter number n has the outputs of the window layer's desktop adapter n (a fake desktop
// under tests). Modes are listed for the 8-bit RGBA format, as sizes only; a mode of the same size
// as the one kept just before it on its output is left out (one size reported at several refresh
// rates in a row is one mode), while equal sizes apart from each other both stay. Every adapter
// is listed, one without outputs too; an adapter whose description cannot be read is listed
// with an empty name. The layer's descriptions are UTF-8 already and are taken as they are.
//
// max_display_resolution gives the largest width and the largest height among the output's
// modes, each on its own, from the window layer's desktop; it answers false, leaving both as they
// were, when the adapter or the output does not exist or the output lists no modes (a maximum of
// 0 would shrink the window to nothing).
//
// Main thread only (the factory reads the desktop there). The list's memory comes from the
// allocator of the array handed in. Nothing fails: without a factory the list stays as it was.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/text/string.h"

namespace korvalin::d3d11 {
class Adapter;
} // namespace korvalin::d3d11

namespace korvalin {

struct DisplayMode {
    u32 width = 0;
    u32 height = 0;
};

struct DisplayAdapterInfo {
    explicit DisplayAdapterInfo(Allocator& allocator) : name(allocator), outputs(allocator) {}

    String name;
    Array<PodArray<DisplayMode>> outputs; // one array of modes per output, in the layer's order
};

// Appends the adapters in the layer's order.
void enumerate_display_adapters(Array<DisplayAdapterInfo>& adapters);

// Receives one adapter of the layer and its name (UTF-8, length bytes, empty when its
// description cannot be read); false stops the walk.
using GraphicsAdapterVisitor = bool (*)(void* user, d3d11::Adapter& adapter, const char* name,
                                        u32 length);
// Walks the adapters of a new factory of the layer in its order; none when no factory can be
// made.
void for_each_graphics_adapter(GraphicsAdapterVisitor visit, void* user);

bool max_display_resolution(u32& width, u32& height, u32 adapter, u32 output);

} // namespace korvalin
