// The Network object: backends attached and shut down, the receive step without a session, the
// endpoints kept in use, and two Networks playing a session over the in-memory hub.
#include "network/network.h"
#include "network/network_backend.h"
#include "network/network_lobby.h"
#include "tests/network/game_session_fixture.h"
#include "tests/network/session_peer_ids.h"

namespace korvalin::test {
namespace {

class HubBackend final : public NetworkBackend {
public:
    HubBackend(MemoryHub& hub, PeerId id) : transport_(hub.add(id)), id_(id) {}
    NetworkTransport* transport() override { return &transport_; }
    PeerId peer_id() override { return id_; }
    PeerId invalid_peer_id() override { return 0; }
    void update(float) override { ++updates; }
    bool fatal_error() override { return fatal; }
    void add_peers_in_use(PeerIdSet& peers) override {
        for (PeerId peer : needed)
            peers.get_or_insert(peer);
    }
    bool configure(BinaryConfigValue, bool server) override {
        configured_as_server = server;
        return true;
    }

    u32 updates = 0;
    bool fatal = false;
    bool configured_as_server = false;
    std::vector<PeerId> needed;

private:
    NetworkTransport& transport_;
    PeerId id_;
};

class CountedLobby final : public NetworkLobby {
public:
    explicit CountedLobby(u32& destroyed) : destroyed_(destroyed) {}
    ~CountedLobby() override { ++destroyed_; }
    void update(float) override { ++updates; }
    void add_peers_in_use(PeerIdSet& peers) override { peers.get_or_insert(C); }
    u32 updates = 0;

private:
    u32& destroyed_;
};

// The calls the receiver saw, in order; a call whose argument is 0 makes it return null.
struct CallLog {
    Network* network = nullptr;
    std::vector<u32> arguments;
    std::vector<bool> ping_seen_before; // whether 0x4242 had been read when the call came

    static const u8* receive(void* context, PeerId sender, const u8* bytes, u32 left) {
        CallLog* self;
        std::memcpy(&self, context, sizeof self);
        if (left < 2)
            return nullptr;
        self->arguments.push_back(bytes[1]);
        self->ping_seen_before.push_back(self->ping_read(sender));
        return bytes[1] == 0 ? nullptr : bytes + 2;
    }
    bool ping_read(PeerId sender) {
        Endpoint* endpoint = network->connection()->find(sender);
        if (!endpoint)
            return false;
        for (const Endpoint::PingRecord& ping : endpoint->received_pings) {
            if (ping.number == 0x4242)
                return true;
        }
        return false;
    }
    RpcReceiver receiver() {
        RpcReceiver rpc;
        rpc.function = &CallLog::receive;
        CallLog* self = this;
        std::memcpy(rpc.context, &self, sizeof self);
        return rpc;
    }
};

struct NetworkRig {
    NetworkRig()
        : stranger(hub.add(C)), config(session_config_text), backend(hub, A),
          peer(hub.add(B), pool.jobs, 65536, 65536, false) {
        log.network = &network;
    }
    bool attach() { return network.init_backend(&backend, pool.jobs, &*config, {}, false); }
    // Frames of both sides: the network's whole step, the plain peer's receive and transmit.
    void pump(u32 frames = 6) {
        for (u32 i = 0; i < frames; ++i) {
            ticks.advance(0.05);
            network.update(0.05f, log.receiver(), EventReceiver{});
            ReceiveCallback ignore;
            ignore.function = [](void*, PeerId, u32, const u8*, u32, float) {};
            peer.update(0.05f);
            peer.receive(ignore);
            peer.transmit();
        }
    }
    // One reliable message from the plain peer: a section of its own at the network.
    void send(const Bytes& section) {
        peer.send_reliable(A, section.data(), u32(section.size()));
        pump(6);
    }

    FakeTickSource ticks;
    JobPool pool{0};
    MemoryHub hub;
    NetworkTransport& stranger; // C, whose endpoints the tests keep or drop
    LoadedConfig config;
    HubBackend backend;
    Connection peer;
    Network network{BinaryConfigValue{}};
    CallLog log;
};

const Bytes ping = {251, 0x42, 0x42};

TEST(Network, WithoutABackendNothingHappens) {
    NetworkRig rig;
    rig.network.update(0.1f, RpcReceiver{}, EventReceiver{});
    rig.network.shutdown_game_session();
    rig.network.shutdown_backend();
    EXPECT_EQ(rig.network.create_game_session(), nullptr);
    EXPECT_EQ(rig.network.connection(), nullptr);
    EXPECT_FALSE(rig.network.fatal_error());
    EXPECT_EQ(rig.network.peer_id(), 0u);
}

TEST(Network, ABackendIsAttachedOnceAndShutDownWithItsLobbies) {
    NetworkRig rig;
    ASSERT_TRUE(rig.attach());
    EXPECT_EQ(rig.network.peer_id(), A);
    EXPECT_NE(rig.network.connection(), nullptr);
    EXPECT_FALSE(rig.backend.configured_as_server);
    // A second backend is refused and changes nothing.
    HubBackend other(rig.hub, D);
    Connection* connection = rig.network.connection();
    EXPECT_FALSE(rig.network.init_backend(&other, rig.pool.jobs, &*rig.config, {}, true));
    EXPECT_EQ(rig.network.backend(), &rig.backend);
    EXPECT_EQ(rig.network.connection(), connection);

    u32 destroyed = 0;
    auto* first = make_object<CountedLobby>(rig.network.allocator(), destroyed);
    auto* second = make_object<CountedLobby>(rig.network.allocator(), destroyed);
    rig.network.add_lobby(first);
    rig.network.add_lobby(second);
    rig.network.remove_lobby(reinterpret_cast<NetworkLobby*>(&rig)); // not registered
    rig.network.connection()->ensure_endpoint(C);
    rig.pump(1);
    EXPECT_EQ(first->updates, 1u);
    EXPECT_EQ(rig.backend.updates, 1u);
    // The lobbies' peer is kept in use.
    ASSERT_TRUE(rig.network.connection()->has_endpoint(C));
    EXPECT_TRUE(rig.network.connection()->find(C)->used);
    rig.backend.fatal = true;
    EXPECT_TRUE(rig.network.fatal_error());
    rig.network.shutdown_backend();
    EXPECT_EQ(destroyed, 2u);
    EXPECT_TRUE(rig.network.lobbies().empty());
    EXPECT_EQ(rig.network.backend(), nullptr);
    EXPECT_FALSE(rig.network.fatal_error());
    // Attaching again works after a shutdown.
    EXPECT_TRUE(rig.attach());
    rig.network.shutdown_backend();
}

TEST(Network, ExplicitConnectionsReachOnlyALaterConnection) {
    NetworkRig rig;
    ASSERT_TRUE(rig.attach());
    rig.network.set_explicit_connections();
    // The Connection made before keeps dropping endpoints out of use.
    rig.network.connection()->ensure_endpoint(C);
    rig.pump(1);
    EXPECT_FALSE(rig.network.connection()->has_endpoint(C));
    rig.network.shutdown_backend();
    ASSERT_TRUE(rig.attach());
    rig.network.connection()->ensure_endpoint(C);
    rig.pump(1);
    EXPECT_TRUE(rig.network.connection()->has_endpoint(C));
    // What the backend needs is in use either way.
    rig.backend.needed = {C};
    rig.pump(1);
    EXPECT_TRUE(rig.network.connection()->find(C)->used);
    rig.network.shutdown_backend();
}

TEST(Network, SectionsWithoutASession) {
    NetworkRig rig;
    ASSERT_TRUE(rig.attach());
    rig.backend.needed = {B};
    rig.pump();
    // A session message: the whole section is skipped, the ping after it too.
    rig.send(Bytes{session_object_fields, 1, 2} + ping);
    EXPECT_TRUE(rig.log.arguments.empty());
    EXPECT_FALSE(rig.log.ping_read(B));
    // A call, then a ping: the ping is read after the receiver returned.
    rig.send(Bytes{session_remote_call, 0, 7} + ping);
    EXPECT_EQ(rig.log.arguments, (std::vector<u32>{7}));
    EXPECT_EQ(rig.log.ping_seen_before, (std::vector<bool>{false}));
    EXPECT_TRUE(rig.log.ping_read(B));
}

TEST(Network, AReceiverThatGivesUpEndsItsSectionOnly) {
    NetworkRig rig;
    ASSERT_TRUE(rig.attach());
    rig.backend.needed = {B};
    rig.pump();
    rig.send(Bytes{session_remote_call, 0, 0} + Bytes{session_remote_call, 0, 5});
    rig.send(Bytes{session_remote_call, 0, 6});
    EXPECT_EQ(rig.log.arguments, (std::vector<u32>{0, 6}));
}

TEST(Network, TwoNetworksPlayASession) {
    FakeTickSource ticks;
    JobPool pool(0);
    MemoryHub hub;
    LoadedConfig config("reliable_buffer_size 65536\nreceive_buffer_size 65536\n" +
                        std::string(session_config_text));
    HubBackend host_backend(hub, A), member_backend(hub, B);
    // The member's lobby would keep the host in use; the host's session keeps its members.
    member_backend.needed = {A};
    Network host{BinaryConfigValue{}}, member{BinaryConfigValue{}};
    ASSERT_TRUE(host.init_backend(&host_backend, pool.jobs, &*config, {}, false));
    ASSERT_TRUE(member.init_backend(&member_backend, pool.jobs, &*config, {}, false));
    GameSession* hosted = host.create_game_session();
    GameSession* joined = member.create_game_session();
    ASSERT_NE(hosted, nullptr);
    EXPECT_EQ(host.create_game_session(), hosted);
    ASSERT_TRUE(hosted->make_game_session_host());
    hosted->add_peer(B);
    u32 crate = crate_type();
    const GameObjectType& type = config->object_types[crate];
    std::vector<u8> values(config->default_fields(type),
                           config->default_fields(type) + type.storage_size);
    u32 id = hosted->create_game_object(crate, values.data());
    ASSERT_EQ(id, 0u);
    for (i32 frame = 0; frame < 20; ++frame) {
        i32 count = frame;
        hosted->set_game_object_field(id, 0, &count);
        ticks.advance(0.05);
        host.update(0.05f, RpcReceiver{}, EventReceiver{});
        member.update(0.05f, RpcReceiver{}, EventReceiver{});
    }
    for (i32 frame = 0; frame < 6; ++frame) {
        ticks.advance(0.05);
        host.update(0.05f, RpcReceiver{}, EventReceiver{});
        member.update(0.05f, RpcReceiver{}, EventReceiver{});
    }
    EXPECT_TRUE(joined->in_session());
    u32 held_type;
    const u8* storage = joined->game_object_storage(id, &held_type);
    ASSERT_NE(storage, nullptr);
    i32 count;
    std::memcpy(&count, storage + type.field_offset(0), 4);
    EXPECT_EQ(count, 19);
    host.shutdown_backend();
    member.shutdown_backend();
    EXPECT_EQ(host.game_session(), nullptr);
}

// A peer on the hub whose datagrams to one other peer are lost while the link is cut; the other
// peers' endpoints are kept in use as the backend lists them.
class CuttableBackend final : public NetworkBackend {
public:
    CuttableBackend(MemoryHub& hub, PeerId id, PeerId cut_to)
        : link_(hub.add(id), cut_to), id_(id) {}
    NetworkTransport* transport() override { return &link_; }
    PeerId peer_id() override { return id_; }
    PeerId invalid_peer_id() override { return 0; }
    void update(float) override {}
    bool fatal_error() override { return false; }
    void add_peers_in_use(PeerIdSet& peers) override {
        for (PeerId peer : needed)
            peers.get_or_insert(peer);
    }
    bool configure(BinaryConfigValue, bool) override { return true; }

    struct Link final : NetworkTransport {
        Link(NetworkTransport& end, PeerId to) : end(end), to(to) {}
        bool has_peer(PeerId peer) override { return end.has_peer(peer); }
        bool send(PeerId peer, const u8* bytes, u32 size) override {
            return (cut && peer == to) || end.send(peer, bytes, size);
        }
        bool receive(const u8*& bytes, u32& size, PeerId& sender) override {
            return end.receive(bytes, size, sender);
        }
        NetworkTransport& end;
        PeerId to;
        bool cut = false;
    };
    std::vector<PeerId> needed;
    Link link_;

private:
    PeerId id_;
};

// The host removes a member between two updates; the member's endpoint at the host is then used
// by nothing, yet the notice still goes out, also when the link to the member is lost for longer
// than the Connection lets an unused endpoint linger, and the member's script hears its session
// end.
TEST(Network, ARemovedMemberIsToldThroughTheNetworks) {
    for (f32 outage : {0.0f, 2.0f}) {
        SCOPED_TRACE(outage);
        FakeTickSource ticks;
        JobPool pool(0);
        MemoryHub hub;
        LoadedConfig config("reliable_buffer_size 65536\nreceive_buffer_size 65536\n" +
                            std::string(session_config_text));
        CuttableBackend host_backend(hub, A, B), member_backend(hub, B, A);
        member_backend.needed = {A};
        Network host{BinaryConfigValue{}}, member{BinaryConfigValue{}};
        ASSERT_TRUE(host.init_backend(&host_backend, pool.jobs, &*config, {}, false));
        ASSERT_TRUE(member.init_backend(&member_backend, pool.jobs, &*config, {}, false));
        GameSession* hosted = host.create_game_session();
        GameSession* joined = member.create_game_session();
        std::vector<Event> heard;
        EventReceiver events;
        events.function = [](void* context, u32 object, GameSessionEvent event, PeerId peer) {
            std::vector<Event>* log;
            std::memcpy(&log, context, sizeof log);
            log->push_back({object, event, peer});
        };
        std::vector<Event>* log = &heard;
        std::memcpy(events.context, &log, sizeof log);
        auto frames = [&](f32 seconds) {
            for (f32 t = 0; t < seconds; t += 0.05f) {
                ticks.advance(0.05);
                host.update(0.05f, RpcReceiver{}, EventReceiver{});
                member.update(0.05f, RpcReceiver{}, events);
            }
        };
        ASSERT_TRUE(hosted->make_game_session_host());
        hosted->add_peer(B);
        frames(0.5f);
        ASSERT_TRUE(joined->in_session());
        heard.clear();

        hosted->remove_peer(B, EventReceiver{});
        host_backend.link_.cut = true;
        frames(outage);
        host_backend.link_.cut = false;
        frames(1.0f);
        EXPECT_FALSE(joined->in_session());
        EXPECT_EQ(heard, (std::vector<Event>{{0, game_session_disconnect, A}}));
        frames(5.0f);
        EXPECT_EQ(host.connection()->find(B), nullptr); // gone once its notice was out
        host.shutdown_backend();
        member.shutdown_backend();
    }
}

} // namespace
} // namespace korvalin::test
