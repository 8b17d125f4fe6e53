// UnitSynchronizer: replicates whole units through game objects; each GameSession makes one as its
// first listener. Not built yet: it listens and does nothing.
//
// Owned by the session that made it, from the session's "game_session" allocator; main thread.
// Nothing fails.
#pragma once

#include "network/game_session.h"

namespace korvalin {

class UnitSynchronizer final : public GameSessionListener {
public:
    explicit UnitSynchronizer(GameSession& session) : session_(&session) {}

    void on_game_object_event(u32, u32, PeerId) override {}
    void update(f32) override {}
    void apply_received(f32, const u32*, u32) override {}

    GameSession& session() const { return *session_; }

private:
    GameSession* session_;
};

} // namespace korvalin
