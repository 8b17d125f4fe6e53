// RenderWorldId: the name a world goes by once the render interface's world list holds it. Ids are
// handed out in turn and never reused while the interface lives, so a stale id finds nothing;
// none names no world. A plain value: any thread may copy it.
#pragma once

#include "foundation/types.h"

namespace korvalin {

enum class RenderWorldId : u32 { none = 0 };

} // namespace korvalin
