/*
 * Answers game-server, lobby and server-query requests that arrive as frames, by calling the
 * matching SteamHubContext methods and writing their results into the answer frame.
 * hub_serve_game_server_request picks one of three serve functions by request kind; these read the
 * arguments in a fixed order and test in.failed() before acting on them. A false return means that
 * the request could not be read or is unknown, while a call that merely failed returns true and
 * says so in the answer. write_server_details and read_server_details must keep the same field
 * order, as the frame carries no field names.
 */
#include "platform/steamworks/steam_hub_game_server_wire.h"

#include "platform/steamworks/steam_hub_context.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace korvalin::steamworks {

namespace {

// Limits the text to N - 1 characters, the most that read_text can store in a field of the same
// size.
template <size_t N> void write_text(FrameWriter& out, const char (&text)[N]) {
    char bounded[N];
    std::snprintf(bounded, N, "%s", text);
    out.text(bounded);
}

// A text longer than the field is cut to N - 1 characters and terminated; that does not count as a
// read failure.
template <size_t N> void read_text(FrameReader& in, char (&text)[N]) {
    std::snprintf(text, N, "%s", in.text().c_str());
}

// The context methods called here take the hub's lock themselves, so it must not be held on entry.
// Setters, logon, logoff and shutdown write nothing to the answer.
bool serve_game_server(SteamHubContext& context, FrameReader& in, FrameWriter& out) {
    GameServerCall call = GameServerCall(in.u8());
    switch (call) {
    case GameServerCall::init: {
        uint32_t ip = in.u32();
        // The values are read into variables first because C++ does not fix the order in which
        // function arguments are evaluated, while declarators run from left to right. Ports travel
        // as 32 bits and are narrowed for the call.
        uint32_t steam_port = in.u32(), game_port = in.u32(), query_port = in.u32();
        uint32_t mode = in.u32();
        std::string version = in.text();
        if (in.failed())
            return false;
        // A refused start, for example on a taken query port, is an answer of 0 in a request that
        // was served, so the function still returns true.
        out.u8(context.start_game_server(ip, uint16_t(steam_port), uint16_t(game_port),
                                         uint16_t(query_port), int(mode), version.c_str()));
        return true;
    }
    // These calls share one shape, a single text, so they are read in one place. The final else
    // stands for game_data: a new text call needs its own test before it as well as a label here.
    case GameServerCall::product:
    case GameServerCall::game_description:
    case GameServerCall::mod_dir:
    case GameServerCall::server_name:
    case GameServerCall::map_name:
    case GameServerCall::game_tags:
    case GameServerCall::game_data: {
        std::string text = in.text();
        if (in.failed())
            return false;
        const char* value = text.c_str();
        if (call == GameServerCall::product)
            context.set_product(value);
        else if (call == GameServerCall::game_description)
            context.set_game_description(value);
        else if (call == GameServerCall::mod_dir)
            context.set_mod_dir(value);
        else if (call == GameServerCall::server_name)
            context.set_server_name(value);
        else if (call == GameServerCall::map_name)
            context.set_map_name(value);
        else if (call == GameServerCall::game_tags)
            context.set_game_tags(value);
        else
            context.set_game_data(value);
        return true;
    }
    // One number serves for flags, ports and counts; flags treat any nonzero value as true. The
    // final else stands for heartbeats, so a new call needs its own test before it.
    case GameServerCall::dedicated:
    case GameServerCall::spectator_port:
    case GameServerCall::max_players:
    case GameServerCall::bot_players:
    case GameServerCall::password:
    case GameServerCall::heartbeats: {
        uint32_t value = in.u32();
        if (in.failed())
            return false;
        if (call == GameServerCall::dedicated)
            context.set_dedicated_server(value != 0);
        else if (call == GameServerCall::spectator_port)
            context.set_spectator_port(uint16_t(value));
        else if (call == GameServerCall::max_players)
            context.set_max_player_count(int(value));
        else if (call == GameServerCall::bot_players)
            context.set_bot_player_count(int(value));
        else if (call == GameServerCall::password)
            context.set_password_protected(value != 0);
        else
            context.enable_heartbeats(value != 0);
        return true;
    }
    case GameServerCall::key_value: {
        std::string key = in.text();
        std::string value = in.text();
        if (in.failed())
            return false;
        context.set_key_value(key.c_str(), value.c_str());
        return true;
    }
    // The answer is 0 when the context runs no game server.
    case GameServerCall::user_data: {
        uint64_t id = in.u64();
        std::string name = in.text();
        uint32_t score = in.u32();
        if (in.failed())
            return false;
        out.u8(context.update_user_data(id, name.c_str(), score));
        return true;
    }
    // The answer is logged on, secure, then id, and the receiver must read it in that order.
    // Without a running server it is 0, 0, 0.
    case GameServerCall::status:
        out.u8(context.server_logged_on());
        out.u8(context.server_secure());
        out.u64(context.server_steam_id());
        return true;
    case GameServerCall::shutdown:
        context.stop_game_server();
        return true;
    case GameServerCall::clear_key_values:
        context.clear_all_key_values();
        return true;
    case GameServerCall::log_on:
        context.log_on_anonymous();
        return true;
    case GameServerCall::log_off:
        context.log_off();
        return true;
    default:
        return false;
    }
}

bool serve_matchmaking(SteamHubContext& context, FrameReader& in, FrameWriter& out) {
    MatchmakingCall call = MatchmakingCall(in.u8());
    // Refuses 0 and everything from end upwards before more is read, so the code below deals with
    // values inside the enum's range.
    if (in.failed() || call == MatchmakingCall(0) || call >= MatchmakingCall::end)
        return false;
    // create and add_favorite are handled ahead of the switch because they carry no lobby id;
    // further down, their first argument would be read as one.
    if (call == MatchmakingCall::create) {
        uint32_t type = in.u32(), max_members = in.u32();
        if (in.failed())
            return false;
        out.u64(context.create_lobby(int(type), int(max_members)));
        return true;
    }
    if (call == MatchmakingCall::add_favorite) {
        uint32_t app = in.u32(), ip = in.u32(), connection_port = in.u32();
        uint32_t query_port = in.u32(), flags = in.u32(), last_played = in.u32();
        if (in.failed())
            return false;
        out.u32(uint32_t(context.add_favorite_game(app, ip, uint16_t(connection_port),
                                                   uint16_t(query_port), flags, last_played)));
        return true;
    }
    // Every other call names a lobby first.
    uint64_t lobby = in.u64();
    // The lobby id has not been checked yet: each case tests in.failed() after its own last read,
    // so one test covers the id and the arguments together. A new case must do the same before it
    // calls the context.
    switch (call) {
    case MatchmakingCall::join:
        if (in.failed())
            return false;
        out.u64(context.join_lobby(lobby));
        return true;
    case MatchmakingCall::leave:
        if (in.failed())
            return false;
        context.leave_lobby(lobby);
        return true;
    case MatchmakingCall::set_data:
    case MatchmakingCall::set_member_data: {
        std::string key = in.text(), value = in.text();
        if (in.failed())
            return false;
        // Setting lobby data answers with a result byte, setting member data with nothing, so the
        // receiver must know which call it made.
        if (call == MatchmakingCall::set_data)
            out.u8(context.set_lobby_data(lobby, key.c_str(), value.c_str()));
        else
            context.set_lobby_member_data(lobby, key.c_str(), value.c_str());
        return true;
    }
    case MatchmakingCall::data: {
        std::string key = in.text();
        if (in.failed())
            return false;
        out.text(context.lobby_data(lobby, key.c_str()));
        return true;
    }
    case MatchmakingCall::member_data: {
        uint64_t member = in.u64();
        std::string key = in.text();
        if (in.failed())
            return false;
        out.text(context.lobby_member_data(lobby, member, key.c_str()));
        return true;
    }
    case MatchmakingCall::owner:
        if (in.failed())
            return false;
        out.u64(context.lobby_owner(lobby));
        return true;
    case MatchmakingCall::set_game_server: {
        uint32_t ip = in.u32(), port = in.u32();
        uint64_t server = in.u64();
        if (in.failed())
            return false;
        context.set_lobby_game_server(lobby, ip, uint16_t(port), server);
        return true;
    }
    // The locals start at zero, and all four fields are written whatever the result, so the answer
    // has the same shape with or without a game server.
    case MatchmakingCall::game_server: {
        if (in.failed())
            return false;
        uint32_t ip = 0;
        uint16_t port = 0;
        uint64_t server = 0;
        out.u8(context.lobby_game_server(lobby, ip, port, server));
        out.u32(ip);
        out.u32(port);
        out.u64(server);
        return true;
    }
    case MatchmakingCall::member_count:
        if (in.failed())
            return false;
        out.u32(uint32_t(context.lobby_member_count(lobby)));
        return true;
    // The index crosses as unsigned and is cast back, so a caller's -1 travels as 0xFFFFFFFF and
    // reaches the context as -1 again.
    case MatchmakingCall::member_by_index: {
        uint32_t index = in.u32();
        if (in.failed())
            return false;
        out.u64(context.lobby_member_by_index(lobby, int(index)));
        return true;
    }
    default:
        return false;
    }
}

// Resolves the query at once instead of queueing it: no handle, responder or run delay is
// involved, and PendingServerQuery merely carries the address in and the result out. The context
// supplies the app to search and the latency for the ping.
bool serve_server_query(SteamHubContext& context, FrameReader& in, FrameWriter& out) {
    PendingServerQuery query;
    ServerQueryKind kind = ServerQueryKind(in.u8());
    query.rules = kind == ServerQueryKind::rules;
    query.ip = in.u32();
    query.query_port = uint16_t(in.u32());
    // players must remain the last kind: the final else below takes whatever is neither ping nor
    // rules as a players query.
    if (in.failed() || kind > ServerQueryKind::players)
        return false;
    {
        // hub_resolve_server_query expects the lock. It copies its results into query, so the
        // frame can be written after the lock is released.
        std::lock_guard<std::mutex> guard(hub_lock());
        hub_resolve_server_query(context, query);
    }
    // For a server that was not found, this single 0 is the whole answer.
    out.u8(query.found);
    if (!query.found)
        return true;
    if (kind == ServerQueryKind::ping) {
        write_server_details(out, query.details);
    } else if (kind == ServerQueryKind::rules) {
        // The count goes first so that the receiver knows how many pairs follow; a server without
        // rules sends just 0.
        out.u32(uint32_t(query.rule_list.size()));
        for (const auto& [rule, value] : query.rule_list) {
            out.text(rule.c_str());
            out.text(value.c_str());
        }
    } else {
        // Again the count first, then name and score for each player; the player's id is not sent.
        out.u32(uint32_t(query.player_list.size()));
        for (const HubGameServerPlayer& player : query.player_list) {
            out.text(player.name.c_str());
            out.u32(player.score);
        }
    }
    return true;
}

} // namespace

// The signed fields are cast to unsigned for the frame and cast back in read_server_details, which
// keeps negative values intact. A field added here must be added there at the same place.
void write_server_details(FrameWriter& out, const GameServerDetails& details) {
    out.u32(details.ip);
    out.u32(details.query_port);
    out.u32(details.connection_port);
    out.u32(uint32_t(details.ping_ms));
    write_text(out, details.name);
    write_text(out, details.map);
    write_text(out, details.game_description);
    write_text(out, details.game_dir);
    write_text(out, details.tags);
    write_text(out, details.version);
    out.u32(uint32_t(details.players));
    out.u32(uint32_t(details.max_players));
    out.u32(uint32_t(details.bot_players));
    // Packs three flags into one byte: password is 1, secure 2, dedicated 4. A dedicated server
    // with a password but not secure gives 1 | 4 = 5.
    out.u8(uint8_t((details.password ? 1 : 0) | (details.secure ? 2 : 0) |
                   (details.dedicated ? 4 : 0)));
    out.u32(details.app_id);
    out.u64(details.steam_id);
}

// Fills details even when the frame runs short, so the caller must not use them when this returns
// false.
bool read_server_details(FrameReader& in, GameServerDetails& details) {
    details.ip = in.u32();
    details.query_port = uint16_t(in.u32());
    details.connection_port = uint16_t(in.u32());
    details.ping_ms = int32_t(in.u32());
    read_text(in, details.name);
    read_text(in, details.map);
    read_text(in, details.game_description);
    read_text(in, details.game_dir);
    read_text(in, details.tags);
    read_text(in, details.version);
    details.players = int32_t(in.u32());
    details.max_players = int32_t(in.u32());
    details.bot_players = int32_t(in.u32());
    uint8_t flags = in.u8();
    // Each bit converts to bool, so any nonzero result is true: for 5, the tests give 1, 0 and 4,
    // meaning password, not secure, dedicated.
    details.password = flags & 1;
    details.secure = flags & 2;
    details.dedicated = flags & 4;
    details.app_id = in.u32();
    details.steam_id = in.u64();
    // One test at the end covers all the reads above.
    return !in.failed();
}

// Returns false for a kind it does not handle, without having read anything from the frame.
bool hub_serve_game_server_request(SteamHubContext& context, HubRequest kind, FrameReader& in,
                                   FrameWriter& out) {
    switch (kind) {
    case HubRequest::game_server:
        return serve_game_server(context, in, out);
    case HubRequest::matchmaking:
        return serve_matchmaking(context, in, out);
    case HubRequest::server_query:
        return serve_server_query(context, in, out);
    default:
        return false;
    }
}

} // namespace korvalin::steamworks
