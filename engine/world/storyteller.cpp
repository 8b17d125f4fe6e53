#include "world/storyteller.h"

#include "foundation/seam_trace.h"

namespace korvalin {

Storyteller::Storyteller(Allocator&) {
    seam_trace("Storyteller::Storyteller");
}

Storyteller::~Storyteller() {
    seam_trace("Storyteller::~Storyteller");
}

} // namespace korvalin
