// korvalin_steam_hub: the hub program several engine processes share on loopback (each names it
// with KORVALIN_STEAM_HUB and plays the user KORVALIN_STEAM_USER names).
//
//   korvalin_steam_hub [--port N] [--app ID] [--data DIR] [--user ID:NAME[:LANGUAGE[:COUNTRY]]]...
//                      [--friend ID:ID]... [--stat NAME:int|float[:DEFAULT]]...
//                      [--achievement NAME]...
//
// It listens on 127.0.0.1 (port 0: the system chooses) and prints "korvalin_steam_hub: port N"
// once it listens. Without --user it knows two users, "Player One" (110000100000001) and "Player
// Two" (110000100000002). Each user's files live in DIR/<account number> (DIR defaults to the
// per-user data folder's korvalin/steam_hub). --friend makes two users (ids in hexadecimal) each
// other's friends; --stat and --achievement are the app's stat definitions, which every user
// starts from (a stat's default is 0 unless given). It runs until a signal ends it.
#include "platform/net/sockets.h"
#include "platform/os/file.h"
#include "platform/steamworks/steam_hub.h"
#include "platform/steamworks/steam_hub_friends.h"
#include "platform/steamworks/steam_hub_stats.h"
#include "platform/steamworks/steam_hub_server.h"
#include "platform/steamworks/steam_hub_wire.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <vector>

using namespace korvalin;

namespace {

std::vector<std::string> split_fields(const char* text) {
    std::vector<std::string> fields;
    std::string field;
    for (const char* at = text;; ++at) {
        if (*at == ':' || *at == '\0') {
            fields.push_back(field);
            field.clear();
            if (*at == '\0')
                break;
        } else
            field += *at;
    }
    return fields;
}

bool parse_id(const std::string& text, uint64_t& id) {
    char* end = nullptr;
    id = std::strtoull(text.c_str(), &end, 16);
    return !text.empty() && *end == '\0' && id != 0;
}

bool parse_friends(const char* text, uint64_t& one, uint64_t& other) {
    std::vector<std::string> fields = split_fields(text);
    return fields.size() == 2 && parse_id(fields[0], one) && parse_id(fields[1], other) &&
           one != other;
}

bool parse_stat(const char* text, steamworks::HubStatDefinition& stat) {
    std::vector<std::string> fields = split_fields(text);
    if (fields.size() < 2 || fields.size() > 3 || fields[0].empty() ||
        (fields[1] != "int" && fields[1] != "float"))
        return false;
    stat.name = fields[0];
    stat.is_float = fields[1] == "float";
    if (fields.size() == 2)
        return true;
    const char* value = fields[2].c_str();
    char* end = nullptr;
    if (stat.is_float)
        stat.float_default = std::strtof(value, &end);
    else {
        long whole = std::strtol(value, &end, 10);
        if (whole < INT32_MIN || whole > INT32_MAX)
            return false;
        stat.int_default = int32_t(whole);
    }
    return !fields[2].empty() && *end == '\0';
}

bool parse_user(const char* text, steamworks::SteamHubUser& user) {
    std::vector<std::string> fields = split_fields(text);
    if (fields.size() < 2 || fields.size() > 4 || fields[1].empty() ||
        !parse_id(fields[0], user.id))
        return false;
    user.persona_name = fields[1];
    if (fields.size() > 2)
        user.language = fields[2];
    if (fields.size() > 3)
        user.country = fields[3];
    return true;
}

// Makes every missing folder of the path.
void make_folders(const std::string& path) {
    for (size_t at = 1; at <= path.size(); ++at)
        if (at == path.size() || path[at] == '/')
            os::create_directory(path.substr(0, at).c_str());
}

int usage() {
    std::fprintf(stderr, "usage: korvalin_steam_hub [--port N] [--app ID] [--data DIR] "
                         "[--user ID:NAME[:LANGUAGE[:COUNTRY]]]... [--friend ID:ID]... "
                         "[--stat NAME:int|float[:DEFAULT]]... [--achievement NAME]...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    unsigned port = 0, app = 480;
    std::string data;
    std::vector<steamworks::SteamHubUser> users;
    std::vector<std::pair<uint64_t, uint64_t>> friendships;
    steamworks::HubStatDefinitions definitions;
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value)
            return usage();
        ++i;
        steamworks::SteamHubUser user;
        steamworks::HubStatDefinition stat;
        uint64_t one, other;
        if (std::strcmp(option, "--port") == 0 && std::sscanf(value, "%u", &port) == 1 &&
            port <= 65535)
            continue;
        if (std::strcmp(option, "--app") == 0 && std::sscanf(value, "%u", &app) == 1)
            continue;
        if (std::strcmp(option, "--data") == 0) {
            data = value;
            continue;
        }
        if (std::strcmp(option, "--user") == 0 && parse_user(value, user)) {
            users.push_back(user);
            continue;
        }
        if (std::strcmp(option, "--friend") == 0 && parse_friends(value, one, other)) {
            friendships.emplace_back(one, other);
            continue;
        }
        if (std::strcmp(option, "--stat") == 0 && parse_stat(value, stat)) {
            definitions.stats.push_back(stat);
            continue;
        }
        if (std::strcmp(option, "--achievement") == 0 && *value) {
            definitions.achievements.push_back(value);
            continue;
        }
        return usage();
    }
    if (users.empty()) {
        users.push_back({0x0110000100000001, "Player One"});
        users.push_back({0x0110000100000002, "Player Two"});
    }
    if (data.empty() && os::user_data_directory(data))
        data += "/korvalin/steam_hub";
    for (steamworks::SteamHubUser& user : users) {
        if (!data.empty()) {
            user.data_folder = data + "/" + std::to_string(uint32_t(user.id));
            make_folders(user.data_folder);
        }
        steamworks::hub_add_user(user);
    }
    // Friends in both lists, as immediate friends.
    for (auto [one, other] : friendships) {
        steamworks::hub_add_friend(one, other, 3, 4);
        steamworks::hub_add_friend(other, one, 3, 4);
    }
    steamworks::hub_set_stat_definitions(app, definitions);

    net::SocketHandle socket = net::open_socket(net::SocketKind::datagram);
    net::Ipv4Endpoint local{0x7F000001, uint16_t(port)};
    if (socket == net::invalid_socket || !net::bind_socket(socket, local) ||
        !net::local_endpoint(socket, local)) {
        std::fprintf(stderr, "korvalin_steam_hub: cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    std::printf("korvalin_steam_hub: port %u\n", unsigned(local.port));
    std::fflush(stdout);

    steamworks::HubServer server(app);
    std::vector<uint8_t> frame(steamworks::hub_max_frame + 1);
    std::vector<uint8_t> reply;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        pollfd wait{socket, POLLIN, 0};
        poll(&wait, 1, 1000);
        double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        server.expire(now);
        if (!(wait.revents & POLLIN))
            continue;
        net::Ipv4Endpoint from;
        int got = net::receive_from(socket, frame.data(), uint32_t(frame.size()), from);
        if (got < 0)
            continue;
        uint64_t client = uint64_t(from.address) << 16 | from.port;
        if (server.handle(client, frame.data(), size_t(got), now, reply))
            net::send_to(socket, reply.data(), uint32_t(reply.size()), from);
    }
}
