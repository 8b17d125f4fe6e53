// The game-server verbs of steam_peer_driver, for the two-process join test over the hub program
// (KORVALIN_STEAM_HUB and KORVALIN_STEAM_USER name the hub program and the user played):
//   steam_peer_driver game_server PASSWORD
//     runs a game server (game port 27015, query port 27016) behind a Network, prints "ready" on
//     its own line on standard output once the services' policy answer has come, admits the first
//     peer that joins with the password, and sends it one reliable message;
//   steam_peer_driver join_server QUERY_PORT PASSWORD
//     joins the server on 127.0.0.1 at that query port through a join object with the password,
//     and sends the server one reliable message.
// Each waits for the other's message and for its own to be acknowledged, checks what it knows of
// the other side (the server: the member's name, its proof of the password and its ticket; the
// client: the member list and the server's texts), keeps serving a moment for the other's
// acknowledgements and exits 0. It exits 1 after 20 seconds, 3 when the services do not start, 4
// when the network cannot be set up, 5 when a check fails or the join fails. Main thread only.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// The verb's exit code, or -1 when argv names neither verb (with its arguments).
int run_join_server_verb(int argc, char** argv);

} // namespace korvalin
