#include "input/pad_library.h"

#include "foundation/seam_trace.h"

namespace korvalin {

i32 start_pad_library() {
    seam_trace("start_pad_library");
    return 0;
}

void stop_pad_library() {
    seam_trace("stop_pad_library");
}

} // namespace korvalin
