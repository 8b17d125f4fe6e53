// ViewportTemplate: a named way of rendering a viewport (its layer configuration and resources),
// loaded from the render configuration; worlds make their viewports from one.
//
// The render interface keeps the list; templates live from the render configuration's load to its
// unload. Main thread.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// Stands in until viewport templates are built: a name.
struct ViewportTemplate {
    u32 name = 0;
};

} // namespace korvalin
