#include "world/storyteller.h"

#include "foundation/seam_trace.h"

namespace korvalin {

Storyteller::Storyteller(Allocator&) {
    seam_trace("Storyteller::Storyteller");
}

Storyteller::~Storyteller() {
    seam_trace("Storyteller::~Storyteller");
}

void Storyteller::advance(f32) {
    seam_trace("Storyteller::advance");
}

void Storyteller::update() {
    seam_trace("Storyteller::update");
}

} // namespace korvalin
