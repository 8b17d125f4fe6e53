#include "render_objects/bink_allocator.h"

#include "foundation/seam_trace.h"

namespace korvalin {

void init_bink_allocator() {
    seam_trace("init_bink_allocator");
}

void shutdown_bink_allocator() {
    seam_trace("shutdown_bink_allocator");
}

} // namespace korvalin
