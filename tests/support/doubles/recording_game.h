// RecordingGame: a Game that hands each of its calls ("Game::Game", "Game::setup", "Game::init",
// "Game::update", "Game::render", "Game::~Game") to the test's observer, which may look at the
// application and the other stand-ins or act on them right then.
//
// Main thread, as every Game. The observer is process-wide: a test sets it and clears it.
#pragma once

#include "application/game.h"

#include <functional>
#include <string>
#include <vector>

namespace korvalin::test {

class RecordingGame final : public Game {
public:
    using Observer = std::function<void(Application& application, const std::string& call)>;
    static inline Observer observer;

    explicit RecordingGame(Application& application);
    ~RecordingGame() override;

    void setup() override;
    void init() override;
    void update(f32 dt) override;
    void render() override;

    // The time step of every update, in order.
    std::vector<f32> steps;

private:
    void report(const char* call);

    Application& application_;
};

// The game factory of tests: a RecordingGame from the allocator.
Game* make_recording_game(Allocator& allocator, Application& application);

} // namespace korvalin::test
