#include "platform/d3d11/unknown.h"

namespace korvalin::d3d11 {

uint32_t Unknown::add_ref() {
    // A new reference is made from an existing one, which orders everything before it.
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t Unknown::release() {
    // Release so that every use before the drop happens before the destruction; the last one
    // acquires them all.
    uint32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        delete this;
    return left;
}

} // namespace korvalin::d3d11
