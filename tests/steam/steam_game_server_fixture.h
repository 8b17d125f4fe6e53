// A game server in a hub context of its own ("Host"), attached to a Network, and the clients that
// talk to it: raw clients that send join-protocol packets by hand and read what the server sends,
// and join clients with a Network, a Steam client and the join object. Frames run the server's
// Network and every join client's on a fixed time step.
//
// Main thread; the users of the hub fixture plus "Cy" and "Host", all started. The server's own
// calls of the services (its id, its listing) must run with the host context current (on_host).
#pragma once

#include "network/network.h"
#include "platform/steamworks/steam_game_server_api.h"
#include "steam/steam_client.h"
#include "steam/steam_game_server.h"
#include "steam/steam_game_server_lobby.h"
#include "tests/network/game_session_fixture.h"
#include "tests/network/network_config_fixture.h"
#include "tests/steam/steam_fixture.h"
#include "tests/support/job_pool.h"

#include <cstring>
#include <memory>
#include <vector>

namespace korvalin::test {

inline constexpr u64 third_user = 0x0110000100000003;
inline constexpr u64 host_user = 0x0110000100000009;

// A client that speaks the join protocol by hand.
struct RawClient {
    steamworks::SteamHubContext* context;
    u64 id;
    PeerId server;
    // The last member list received.
    std::vector<PeerId> last_list;

    void send(const std::vector<u8>& bytes) {
        steamworks::hub_set_current_context(context);
        steamworks::steam_networking()->send_p2p_packet(server, bytes.data(), u32(bytes.size()),
                                                        steamworks::p2p_reliable, 0);
    }
    void join(const char* name) {
        u8 packet[join_protocol::request_size_max];
        u32 size = join_protocol::write_join_request(packet, name);
        send({packet, packet + size});
    }
    void send_kind(join_protocol::Kind kind) {
        u8 packet[join_protocol::header_size];
        send({packet, packet + join_protocol::write_header(packet, kind)});
    }
    void send_proof(const u8* proof) {
        u8 packet[join_protocol::proof_packet_size];
        send({packet, packet + join_protocol::write_proof(packet, proof)});
    }
    // The join-protocol packets the server sent since the last take, in order.
    std::vector<std::vector<u8>> take() {
        steamworks::hub_set_current_context(context);
        steamworks::run_callbacks();
        steamworks::SteamNetworkingApi* net = steamworks::steam_networking();
        net->accept_p2p_session(server);
        std::vector<std::vector<u8>> packets;
        u8 buffer[4096];
        u32 size;
        u64 remote;
        while (net->read_p2p_packet(buffer, sizeof buffer, size, remote, 0)) {
            if (remote != server || !join_protocol::is_join_packet(buffer, size))
                continue;
            packets.emplace_back(buffer, buffer + size);
            if (join_protocol::packet_kind(buffer, size) == join_protocol::server_list) {
                last_list.clear();
                join_protocol::read_server_list(buffer, size,
                                                [&](PeerId peer) { last_list.push_back(peer); });
            }
        }
        return packets;
    }
    std::vector<i32> kinds() {
        std::vector<i32> out;
        for (const std::vector<u8>& packet : take())
            out.push_back(join_protocol::packet_kind(packet.data(), u32(packet.size())));
        return out;
    }
};

// A client with its own Network and Steam client, and the join object once it joins.
struct JoinClient {
    JoinClient(steamworks::SteamHubContext* context, JobDispatcher& jobs,
               const NetworkConfig& config)
        : context(context) {
        steamworks::hub_set_current_context(context);
        EXPECT_TRUE(net.init_backend(&client, jobs, &config, {}, false));
    }
    ~JoinClient() {
        steamworks::hub_set_current_context(context);
        net.shutdown_backend();
    }
    SteamGameServerLobby* join(u16 query_port, const char* password = nullptr,
                               u32 ip = 0x7F000001) {
        steamworks::hub_set_current_context(context);
        lobby = SteamGameServerLobby::create(net.allocator(), *net.connection(),
                                             client.steam_transport(), ip, query_port, password);
        if (lobby)
            net.add_lobby(lobby);
        return lobby;
    }
    void leave() {
        steamworks::hub_set_current_context(context);
        net.remove_lobby(lobby);
        delete_object(net.allocator(), lobby);
        lobby = nullptr;
    }
    void frame(f32 dt) {
        steamworks::hub_set_current_context(context);
        net.update(dt, RpcReceiver{}, EventReceiver{});
    }

    steamworks::SteamHubContext* context;
    SteamClient client;
    Network net{BinaryConfigValue{}};
    SteamGameServerLobby* lobby = nullptr;
};

class GameServerFixture : public SteamHubFixture {
protected:
    void SetUp() override {
        SteamHubFixture::SetUp();
        steamworks::hub_add_user({third_user, "Cy", "English", "GB"});
        steamworks::hub_add_user({host_user, "Host", "English", "GB"});
        third = steamworks::hub_create_context(third_user, 480);
        host = steamworks::hub_create_context(host_user, 480);
        for (steamworks::SteamHubContext* context : {third, host}) {
            steamworks::hub_set_current_context(context);
            ASSERT_TRUE(steamworks::api_init());
        }
        start_both();
    }
    void TearDown() override {
        joiners.clear();
        if (server) {
            steamworks::hub_set_current_context(host);
            net.shutdown_backend();
            delete_object(default_allocator(), server);
        }
        SteamHubFixture::TearDown();
    }

    // The server, started in the host context; named "Yard server" unless the settings name it.
    SteamGameServer& start(SteamGameServerSettings settings) {
        if (!settings.server_name[0])
            std::strcpy(settings.server_name, "Yard server");
        steamworks::hub_set_current_context(host);
        server = make_object<SteamGameServer>(default_allocator(), default_allocator(), settings);
        EXPECT_TRUE(net.init_backend(server, pool.jobs, &*config, {}, true));
        server->start(*net.connection());
        return *server;
    }
    SteamGameServer& start_connected(SteamGameServerSettings settings) {
        start(settings);
        for (u32 i = 0; i < 5 && server->state() != SteamGameServer::connected; ++i)
            frames(1);
        EXPECT_EQ(server->state(), SteamGameServer::connected);
        return *server;
    }
    RawClient& client(steamworks::SteamHubContext* context) {
        u64 id = context == english ? english_user : context == arabic ? arabic_user : third_user;
        raw.push_back(std::make_unique<RawClient>(RawClient{context, id, server_id(), {}}));
        return *raw.back();
    }
    JoinClient& joiner(steamworks::SteamHubContext* context) {
        joiners.push_back(std::make_unique<JoinClient>(context, pool.jobs, *config));
        return *joiners.back();
    }
    // The server's calls of the services answer in its own context: it is made current.
    SteamGameServer& on_host() {
        steamworks::hub_set_current_context(host);
        return *server;
    }
    PeerId server_id() { return on_host().peer_id(); }
    // Frames of the server's Network, then of every join client's.
    void frames(u32 count, f32 dt = 0.05f) {
        for (u32 i = 0; i < count; ++i) {
            steamworks::hub_set_current_context(host);
            net.update(dt, RpcReceiver{}, EventReceiver{});
            for (auto& joining : joiners)
                joining->frame(dt);
        }
    }
    static std::vector<PeerId> members(const SteamGameServer& server) {
        Array<PeerId> list(default_allocator());
        server.members(list);
        return {list.begin(), list.end()};
    }

    steamworks::SteamHubContext* third = nullptr;
    steamworks::SteamHubContext* host = nullptr;
    JobPool pool{0};
    LoadedConfig config{session_config_text};
    Network net{BinaryConfigValue{}};
    SteamGameServer* server = nullptr;
    std::vector<std::unique_ptr<RawClient>> raw;
    std::vector<std::unique_ptr<JoinClient>> joiners;
};

} // namespace korvalin::test
