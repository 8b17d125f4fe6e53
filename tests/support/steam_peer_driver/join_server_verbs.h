// The game-server verbs of steam_peer_driver, for the two-process join test over the hub program
// (KORVALIN_STEAM_HUB and KORVALIN_STEAM_USER name the hub program and the user played):
//   steam_peer_driver game_server PASSWORD
//     runs a game server (game port 27015, query port 27016) behind a Network, prints "ready" on
//     its own line on standard output once the services' policy answer has come, admits the first
//     peer that joins with the password and sends it a reliable welcome;
//   steam_peer_driver join_server QUERY_PORT PASSWORD
//     joins the server on 127.0.0.1 at that query port through a join object with the password,
//     and sends the server a reliable hello.
// Once the welcome is acknowledged and the hello heard, the server checks what it knows of its
// member (its name, its proof of the password, its ticket), sends a goodbye and waits for the
// member to leave. The client waits for the welcome and the goodbye and for its hello to be
// acknowledged, checks the member list and the server's texts, keeps serving a moment for the
// server's acknowledgements and leaves (its join object tells the server). Each exits 0 when all
// held; 1 out of time (the client after 20 seconds, the server, which waits for the client to
// start, after 30), 3 when the services do not start, 4 when the network cannot be set up, 5 when
// a check or the join fails. Main thread only.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// The verb's exit code, or -1 when argv names neither verb (with its arguments).
int run_join_server_verb(int argc, char** argv);

} // namespace korvalin
