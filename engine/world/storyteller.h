// Storyteller: the stories (animated curves over units and levels) playing in one world.
//
// Owned by its World, which makes it with its allocator and destroys it through the virtual
// destructor; main thread only.
#pragma once

#include "foundation/memory/allocator.h"

namespace korvalin {

// Stands in until stories are built: a storyteller with no story to play.
class Storyteller {
public:
    explicit Storyteller(Allocator& allocator);
    virtual ~Storyteller();
    Storyteller(const Storyteller&) = delete;
    Storyteller& operator=(const Storyteller&) = delete;

    // Moves the stories' times on by dt; update then applies their curves and events to their
    // units.
    void advance(f32 dt);
    void update();
};

} // namespace korvalin
