// Game: what the Application drives every frame, without knowing what the game is.
//
// Created by the Application through its game factory after the main window and before the
// renderer, destroyed first at shutdown. Main thread only. Each operation does nothing here; the
// script game is the one implementation.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Allocator;
class Application;

class Game {
public:
    virtual ~Game() = default;
    // Platform services, before the renderer exists; only when they are enabled.
    virtual void setup() {}
    // The boot: every engine service exists from here on.
    virtual void init() {}
    virtual void update(f32 dt) { (void)dt; }
    virtual void render() {}
    virtual void request_exit() {}
};

// Allocates the game from allocator (alignment 8) and constructs it for the application.
using GameFactory = Game* (*)(Allocator& allocator, Application& application);

} // namespace korvalin
