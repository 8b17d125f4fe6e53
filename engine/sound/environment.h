// Environments: the project's reverb settings (I3DL2 room models) and their blends. The output
// has one reverb for every sound space; setting or blending environments replaces its setting.
//
// Pure functions over validated project data; any thread.
#pragma once

#include "foundation/types.h"
#include "sound/orvella_project.h"

namespace korvalin {

// Every field a (1 - t) + b t; the integer fields are computed in floats and truncated toward
// zero.
Environment lerp_i3dl2(const Environment& a, const Environment& b, f32 t);

// The weighted blend of the named environments, in order: each one is mixed in by its weight
// over the weights so far (the first, or one after weights summing to 0, is copied). Names the
// project lacks add no weight. False, and out unchanged, when no name was known.
bool blend_environments(const ProjectSections& project, u32 count, const u32* names,
                        const f32* weights, Environment& out);

} // namespace korvalin
