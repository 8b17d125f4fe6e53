// The hub's peer-to-peer sessions between contexts: requests, acceptance, failures, closing, and
// how packets travel under the seeded conditions.
#include "platform/steamworks/steam_api.h"
#include "platform/steamworks/steam_hub.h"
#include "tests/platform_steamworks/hub_user_ids.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin::steamworks {
namespace {

using test::ada, test::bo, test::cy;

// Records the remote ids (and error bytes) of the P2P callbacks it hears.
struct P2PListener final : SteamCallbackBase {
    void run(void* param, bool, uint64_t) override { run(param); }
    void run(void* param) override {
        P2PSessionConnectFail event;
        std::memcpy(&event, param, sizeof event);
        events.push_back(event);
    }
    int parameter_size() const override { return int(sizeof(P2PSessionConnectFail)); }
    std::vector<P2PSessionConnectFail> events;
};

struct Packet {
    std::string text;
    uint64_t remote;
};

class SteamP2PTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub_reset();
        for (uint64_t id : {ada, bo, cy})
            hub_add_user({id, "user", "english", "US"});
        a = start(ada, 480);
        b = start(bo, 480);
        c = start(cy, 570);
    }
    void TearDown() override { hub_reset(); }

    SteamHubContext* start(uint64_t user, uint32_t app) {
        SteamHubContext* context = hub_create_context(user, app);
        hub_set_current_context(context);
        EXPECT_TRUE(api_init());
        return context;
    }
    SteamNetworkingApi* net(SteamHubContext* context) {
        hub_set_current_context(context);
        return steam_networking();
    }
    bool send(SteamHubContext* from, uint64_t to, const std::string& text, int type,
              int channel = 0) {
        return net(from)->send_p2p_packet(to, text.data(), uint32_t(text.size()), type, channel);
    }
    std::vector<Packet> read_all(SteamHubContext* context, int channel = 0) {
        std::vector<Packet> out;
        char buffer[2048];
        uint32_t size;
        uint64_t remote;
        while (net(context)->read_p2p_packet(buffer, sizeof buffer, size, remote, channel))
            out.push_back({std::string(buffer, size), remote});
        return out;
    }
    std::vector<std::string> texts(const std::vector<Packet>& packets) {
        std::vector<std::string> out;
        for (const Packet& packet : packets)
            out.push_back(packet.text);
        return out;
    }
    // The events of that callback id the context's client run delivers.
    std::vector<P2PSessionConnectFail> events(SteamHubContext* context, int32_t id) {
        hub_set_current_context(context);
        P2PListener listener;
        register_callback(&listener, id);
        run_callbacks();
        unregister_callback(&listener);
        return listener.events;
    }

    SteamHubContext* a = nullptr;
    SteamHubContext* b = nullptr;
    SteamHubContext* c = nullptr;
};

TEST_F(SteamP2PTest, ANewPeersPacketsWaitForAcceptanceAndReliableOnesArriveInOrder) {
    for (const char* text : {"one", "two", "three"})
        ASSERT_TRUE(send(a, bo, text, p2p_reliable, 1));
    EXPECT_TRUE(read_all(b, 1).empty()); // not accepted yet
    uint32_t size = 0;
    EXPECT_FALSE(net(b)->is_p2p_packet_available(size, 1));
    P2PSessionState state;
    ASSERT_TRUE(net(b)->p2p_session_state(ada, state));
    EXPECT_TRUE(state.connecting);

    auto requests = events(b, p2p_session_request_callback);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].remote, ada);
    EXPECT_TRUE(net(b)->accept_p2p_session(ada));
    ASSERT_TRUE(net(b)->is_p2p_packet_available(size, 1));
    EXPECT_EQ(size, 3u);
    EXPECT_TRUE(read_all(b, 0).empty()); // channels are apart
    auto packets = read_all(b, 1);
    EXPECT_EQ(texts(packets), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(packets[0].remote, ada);

    // The sender opened the session itself: the answer is readable without a request.
    ASSERT_TRUE(send(b, ada, "back", p2p_unreliable));
    EXPECT_EQ(texts(read_all(a)), std::vector<std::string>{"back"});
    EXPECT_TRUE(events(a, p2p_session_request_callback).empty());
    ASSERT_TRUE(net(a)->p2p_session_state(bo, state));
    EXPECT_TRUE(state.connection_active);
    EXPECT_EQ(state.remote_ip, 0x7F000001u);
}

TEST_F(SteamP2PTest, UnreliablePacketsTravelAsTheSeededConditionsSay) {
    net(b)->accept_p2p_session(ada);
    struct Case {
        const char* name;
        SteamP2PConditions conditions;
        std::vector<std::string> unreliable; // read from "1", "2", "3", "4"
    } cases[] = {
        {"none", {}, {"1", "2", "3", "4"}},
        {"loss", {1, 0, 0, 0, 7}, {}},
        {"duplication", {0, 1, 0, 0, 7}, {"1", "1", "2", "2", "3", "3", "4", "4"}},
        {"reorder", {0, 0, 1, 0, 7}, {"2", "3", "4", "1"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        hub_set_p2p_conditions(a, test.conditions);
        for (const char* text : {"1", "2", "3", "4"})
            send(a, bo, text, p2p_unreliable);
        EXPECT_EQ(texts(read_all(b)), test.unreliable);
        // Reliable packets are untouched by every condition.
        for (const char* text : {"r1", "r2"})
            send(a, bo, text, p2p_reliable);
        EXPECT_EQ(texts(read_all(b)), (std::vector<std::string>{"r1", "r2"}));
    }

    // Half the packets are lost, and the same seed loses the same ones.
    std::vector<std::string> runs[2];
    for (auto& run : runs) {
        hub_set_p2p_conditions(a, {0.5, 0, 0, 0, 42});
        for (int i = 0; i < 200; ++i)
            send(a, bo, std::to_string(i), p2p_unreliable_no_delay);
        run = texts(read_all(b));
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_GT(runs[0].size(), 60u);
    EXPECT_LT(runs[0].size(), 140u);

    // Latency holds every packet until the hub clock has moved on by it.
    hub_set_p2p_conditions(a, {0, 0, 0, 0.25, 1});
    send(a, bo, "late", p2p_reliable);
    P2PSessionState state;
    ASSERT_TRUE(net(a)->p2p_session_state(bo, state));
    EXPECT_EQ(state.packets_queued, 1u);
    hub_advance_clock(0.2);
    EXPECT_TRUE(read_all(b).empty());
    hub_advance_clock(0.1);
    EXPECT_EQ(texts(read_all(b)), std::vector<std::string>{"late"});
}

TEST_F(SteamP2PTest, AnUnreachablePeerFailsOncePerFailureWithItsReason) {
    constexpr uint64_t stranger = 0x0110000100000099;
    EXPECT_TRUE(send(a, stranger, "x", p2p_unreliable)); // on its way; the failure comes later
    send(a, stranger, "y", p2p_unreliable);
    send(a, cy, "z", p2p_unreliable); // runs another app
    auto failures = events(a, p2p_session_connect_fail_callback);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].remote, stranger);
    EXPECT_EQ(failures[0].error, p2p_error_destination_not_logged_in);
    EXPECT_EQ(failures[1].remote, cy);
    EXPECT_EQ(failures[1].error, p2p_error_not_running_app);
    P2PSessionState state;
    ASSERT_TRUE(net(a)->p2p_session_state(stranger, state));
    EXPECT_FALSE(state.connection_active);
    EXPECT_EQ(state.session_error, p2p_error_destination_not_logged_in);
    EXPECT_EQ(hub_queued_packet_count(c), 0u);

    // A user who logs off is unreachable too.
    hub_add_user({bo, "user", "english", "US", false});
    send(a, bo, "x", p2p_unreliable);
    failures = events(a, p2p_session_connect_fail_callback);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].remote, bo);
}

TEST_F(SteamP2PTest, ClosingASessionDropsWhatWaitsFromThePeer) {
    net(b)->accept_p2p_session(ada);
    send(a, bo, "lost", p2p_reliable);
    EXPECT_TRUE(net(b)->close_p2p_session(ada));
    EXPECT_FALSE(net(b)->close_p2p_session(ada));
    P2PSessionState state;
    EXPECT_FALSE(net(b)->p2p_session_state(ada, state));
    EXPECT_EQ(hub_queued_packet_count(b), 0u);
    // The next packet asks for a session again.
    events(b, p2p_session_request_callback);
    send(a, bo, "again", p2p_reliable);
    EXPECT_EQ(events(b, p2p_session_request_callback).size(), 1u);
}

TEST_F(SteamP2PTest, PacketsOverTheirLimitsAreRefusedAndLongOnesReadWhole) {
    std::string datagram(p2p_max_unreliable, 'd');
    EXPECT_TRUE(send(a, bo, datagram, p2p_unreliable));
    EXPECT_FALSE(send(a, bo, datagram + "d", p2p_unreliable));
    EXPECT_TRUE(send(a, bo, datagram + "d", p2p_reliable));
    EXPECT_FALSE(send(a, bo, "x", p2p_reliable, SteamNetworkingApi::channel_count));
    EXPECT_FALSE(send(a, bo, "x", 4));

    net(b)->accept_p2p_session(ada);
    char small[8];
    uint32_t size;
    uint64_t remote;
    ASSERT_TRUE(net(b)->read_p2p_packet(small, sizeof small, size, remote, 0));
    EXPECT_EQ(size, p2p_max_unreliable); // the whole size; only the buffer's worth was copied
    ASSERT_TRUE(net(b)->read_p2p_packet(small, sizeof small, size, remote, 0));
    EXPECT_EQ(size, p2p_max_unreliable + 1);
}

// A full queue refuses a send instead of dropping the packet behind the sender's back, reliable
// or not; a read makes room again.
TEST_F(SteamP2PTest, AContextHoldsABoundedQueueAndAFullOneRefusesASend) {
    // Eight large packets leave room for 1000 bytes.
    std::string big((hub_max_queued_bytes - 1000) / 8, 'b');
    ASSERT_LE(big.size(), size_t(p2p_max_reliable));
    size_t fit = hub_max_queued_bytes / big.size();
    for (size_t i = 0; i < fit; ++i)
        ASSERT_TRUE(send(a, bo, big, p2p_reliable));
    EXPECT_FALSE(send(a, bo, big, p2p_reliable));
    std::string rest(hub_max_queued_bytes - fit * big.size() + 1, 'u');
    ASSERT_LE(rest.size(), size_t(p2p_max_unreliable));
    EXPECT_FALSE(send(a, bo, rest, p2p_unreliable));
    EXPECT_TRUE(send(a, bo, rest.substr(1), p2p_unreliable)) << "what still fits goes";
    EXPECT_EQ(hub_queued_packet_count(b), fit + 1);

    net(b)->accept_p2p_session(ada);
    std::vector<char> buffer(big.size());
    uint32_t size;
    uint64_t remote;
    ASSERT_TRUE(net(b)->read_p2p_packet(buffer.data(), uint32_t(buffer.size()), size, remote, 0));
    EXPECT_TRUE(send(a, bo, big, p2p_reliable));
}

// An empty packet travels like any other and is read, its size 0, into a buffer or into none.
TEST_F(SteamP2PTest, AnEmptyPacketIsReadIntoABufferOrNone) {
    EXPECT_TRUE(net(a)->send_p2p_packet(bo, nullptr, 0, p2p_reliable, 0));
    EXPECT_TRUE(send(a, bo, "", p2p_unreliable));
    EXPECT_FALSE(net(a)->send_p2p_packet(bo, nullptr, 1, p2p_reliable, 0));
    net(b)->accept_p2p_session(ada);
    uint32_t size = 1;
    uint64_t remote = 0;
    ASSERT_TRUE(net(b)->is_p2p_packet_available(size, 0));
    EXPECT_EQ(size, 0u);
    size = 1;
    ASSERT_TRUE(net(b)->read_p2p_packet(nullptr, 0, size, remote, 0));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(remote, ada);
    char buffer[4];
    size = 1;
    ASSERT_TRUE(net(b)->read_p2p_packet(buffer, sizeof buffer, size, remote, 0));
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(net(b)->read_p2p_packet(buffer, sizeof buffer, size, remote, 0));
}

} // namespace
} // namespace korvalin::steamworks
