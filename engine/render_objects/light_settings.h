// The bits of LightSettings::flags. The settings themselves (13 words copied from a unit
// resource's light template into each spawned light) are posted whole to the render side.
#pragma once

#include "renderer/twins/render_light.h"

namespace korvalin {

// LightType and LightSettings are the render side's own (renderer/twins/light_messages.h), so the
// settings travel to the twin unchanged.
enum LightFlag : u32 {
    light_casts_shadows = 1,
    light_disabled = 2,
};

} // namespace korvalin
