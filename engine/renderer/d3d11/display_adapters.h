// The machine's display adapters and their outputs' display modes, as the window set-up needs
// them.
//
// The adapters, outputs and modes are the window layer's desktop (a fake one under tests).
//
// Main thread only. max_display_resolution gives the largest width and the largest height among
// the output's modes, each on its own; it answers false, leaving both as they were, when the
// adapter or the output does not exist or the output lists no modes.
#pragma once

#include "foundation/types.h"

namespace korvalin {

bool max_display_resolution(u32& width, u32& height, u32 adapter, u32 output);

// Receives one display mode; output counts from 0 within its adapter.
using DisplayModeVisitor = void (*)(void* user, u32 output, u32 width, u32 height);
// Every display mode of the renderer's adapter list: adapter by adapter, output by output, mode
// by mode, each as a width and a height; a mode of the same size as the one listed just before
// it on its output is left out.
void for_each_display_mode(DisplayModeVisitor visit, void* user);

} // namespace korvalin
