/*
 * Every override goes through report(), which runs the observer synchronously, so whatever the
 * observer does has finished before the override returns.
 */
#include "tests/support/doubles/recording_game.h"

#include "foundation/memory/allocator.h"

namespace korvalin::test {

RecordingGame::RecordingGame(Application& application) : application_(application) {
    report("Game::Game");
}

RecordingGame::~RecordingGame() {
    report("Game::~Game");
}

void RecordingGame::setup() {
    report("Game::setup");
}

void RecordingGame::init() {
    report("Game::init");
}

void RecordingGame::update(f32 dt) {
    // Stored before reporting, so the observer already finds this step at the back of steps.
    steps.push_back(dt);
    report("Game::update");
}

void RecordingGame::render() {
    report("Game::render");
}

void RecordingGame::report(const char* call) {
    // Calling an empty std::function throws, so without an observer the call is dropped.
    if (observer)
        observer(application_, call);
}

Game* make_recording_game(Allocator& allocator, Application& application) {
    return make_object<RecordingGame>(allocator, application);
}

} // namespace korvalin::test
