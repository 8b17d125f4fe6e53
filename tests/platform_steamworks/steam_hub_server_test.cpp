// The hub program's request handling, frame by frame: who is served, how a request sent twice
// acts once, and that malformed frames change nothing.
#include "platform/steamworks/steam_api.h"
#include "platform/steamworks/steam_hub.h"
#include "platform/steamworks/steam_hub_context.h"
#include "platform/steamworks/steam_hub_game_server.h"
#include "platform/steamworks/steam_hub_game_server_wire.h"
#include "platform/steamworks/steam_hub_list_wire.h"
#include "platform/steamworks/steam_hub_server.h"
#include "platform/steamworks/steam_hub_wire.h"
#include "tests/platform_steamworks/hub_user_ids.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvalin::steamworks {
namespace {

using test::ada, test::bo;
constexpr uint64_t ada_process = 1, bo_process = 2;

class HubServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub_reset();
        hub_add_user({ada, "Ada", "english", "GB", true, false, "/data/1"});
        hub_add_user({bo, "Bo", "german", "DE"});
    }
    void TearDown() override {
        server.reset();
        hub_reset();
    }

    // The reply's reader after its header, and whether there was a reply at all.
    bool ask(uint64_t client, const FrameWriter& frame, uint8_t& answer, FrameReader& out) {
        reply.clear();
        if (!server->handle(client, frame.bytes().data(), frame.bytes().size(), now, reply))
            return false;
        out = FrameReader(reply.data(), reply.size());
        out.u32();
        out.u32();
        answer = out.u8();
        return true;
    }
    uint8_t hello(uint64_t client, const char* user, uint32_t sequence = 1) {
        FrameWriter frame(sequence, uint8_t(HubRequest::hello));
        frame.text(user);
        uint8_t answer;
        FrameReader out(nullptr, 0);
        EXPECT_TRUE(ask(client, frame, answer, out));
        return out.u8();
    }
    // A request of a kind whose first field is a call byte.
    static FrameWriter call(uint32_t sequence, HubRequest kind, uint8_t which) {
        FrameWriter frame(sequence, uint8_t(kind));
        frame.u8(which);
        return frame;
    }
    FrameWriter send_to_bo(uint32_t sequence, const char* text) {
        FrameWriter frame(sequence, uint8_t(HubRequest::send_p2p));
        frame.u64(bo);
        frame.u8(p2p_reliable);
        frame.u8(0);
        frame.blob(text, uint32_t(std::strlen(text)));
        return frame;
    }

    std::unique_ptr<HubServer> server = std::make_unique<HubServer>(480);
    std::vector<uint8_t> reply;
    double now = 0;
};

TEST_F(HubServerTest, HelloTellsTheUserAndUnknownProcessesAreRefused) {
    FrameWriter frame(1, uint8_t(HubRequest::hello));
    frame.text("Ada");
    uint8_t answer;
    FrameReader out(nullptr, 0);
    ASSERT_TRUE(ask(ada_process, frame, answer, out));
    EXPECT_EQ(answer, uint8_t(HubRequest::hello) | hub_reply_bit);
    EXPECT_EQ(out.u8(), 1);
    EXPECT_EQ(out.u64(), ada);
    EXPECT_EQ(out.u32(), 480u);
    EXPECT_EQ(out.text(), "Ada");
    EXPECT_EQ(out.text(), "english");
    EXPECT_EQ(out.text(), "GB");
    EXPECT_EQ(out.text(), "/data/1");
    EXPECT_FALSE(out.failed());
    EXPECT_EQ(hello(bo_process, "110000100000002"), 1); // by id
    EXPECT_EQ(hello(3, "Nobody"), 0);
    EXPECT_EQ(server->client_count(), 2u);

    // A process that did not say hello is refused.
    ASSERT_TRUE(ask(3, FrameWriter(2, uint8_t(HubRequest::logged_on)), answer, out));
    EXPECT_EQ(answer, hub_refused);
}

TEST_F(HubServerTest, ARequestSentTwiceActsOnceAndLateCopiesGetNoReply) {
    hello(ada_process, "Ada");
    hello(bo_process, "Bo");
    uint8_t answer;
    FrameReader out(nullptr, 0);
    ASSERT_TRUE(ask(ada_process, send_to_bo(2, "one"), answer, out));
    std::vector<uint8_t> first = reply;
    ASSERT_TRUE(ask(ada_process, send_to_bo(2, "one"), answer, out));
    EXPECT_EQ(reply, first);
    ASSERT_TRUE(ask(ada_process, send_to_bo(3, "two"), answer, out));
    EXPECT_FALSE(ask(ada_process, send_to_bo(2, "one"), answer, out));

    // Bo accepts and reads exactly two packets.
    FrameWriter accept(2, uint8_t(HubRequest::accept_p2p));
    accept.u64(ada);
    ASSERT_TRUE(ask(bo_process, accept, answer, out));
    std::vector<std::string> read;
    for (uint32_t sequence = 3; sequence < 6; ++sequence) {
        FrameWriter frame(sequence, uint8_t(HubRequest::read_p2p));
        frame.u32(1200);
        frame.u8(0);
        ASSERT_TRUE(ask(bo_process, frame, answer, out));
        if (!out.u8())
            break;
        out.u32();
        EXPECT_EQ(out.u64(), ada);
        uint32_t size;
        const uint8_t* bytes = out.blob(size);
        read.emplace_back(reinterpret_cast<const char*>(bytes), size);
    }
    EXPECT_EQ(read, (std::vector<std::string>{"one", "two"}));

    // The session request reached Bo's events.
    FrameWriter take(6, uint8_t(HubRequest::take_events));
    take.u8(0);
    ASSERT_TRUE(ask(bo_process, take, answer, out));
    ASSERT_EQ(out.u32(), 1u);
    EXPECT_EQ(out.u32(), uint32_t(p2p_session_request_callback));
}

// A process's request numbers wrap after 2^32 calls: the numbers after the wrap are newer and
// answered, and a late copy from before it is still a late copy.
TEST_F(HubServerTest, RequestNumbersAreComparedOverTheirWrap) {
    struct Step {
        uint32_t sequence;
        bool answered;
    };
    const struct {
        uint32_t hello;
        std::vector<Step> steps;
    } cases[] = {
        {0xFFFFFFFE, {{0xFFFFFFFF, true}, {0, true}, {0xFFFFFFFF, false}, {1, true}, {2, true}}},
        {0xFFFFFFFF, {{0, true}, {0, true}, {0xFFFFFFFE, false}, {1, true}}},
        {7, {{8, true}, {6, false}, {0x80000006, true}}},
    };
    uint64_t process = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "hello " << c.hello);
        ASSERT_EQ(hello(++process, "Ada", c.hello), 1);
        for (const Step& step : c.steps) {
            uint8_t answer = 0;
            FrameReader out(nullptr, 0);
            bool replied = ask(process, FrameWriter(step.sequence, uint8_t(HubRequest::logged_on)),
                               answer, out);
            EXPECT_EQ(replied, step.answered) << step.sequence;
            if (replied) {
                EXPECT_EQ(answer, uint8_t(HubRequest::logged_on) | hub_reply_bit) << step.sequence;
            }
        }
    }
}

// A read of capacity 0 (a process asking only for the size) takes the packet and tells its whole
// size, an empty packet's too, with no bytes.
TEST_F(HubServerTest, AReadOfCapacityZeroTakesThePacketAndTellsItsSize) {
    hello(ada_process, "Ada");
    hello(bo_process, "Bo");
    uint8_t answer;
    FrameReader out(nullptr, 0);
    ASSERT_TRUE(ask(ada_process, send_to_bo(2, "hi"), answer, out));
    ASSERT_TRUE(ask(ada_process, send_to_bo(3, ""), answer, out));
    FrameWriter accept(2, uint8_t(HubRequest::accept_p2p));
    accept.u64(ada);
    ASSERT_TRUE(ask(bo_process, accept, answer, out));
    uint32_t sequence = 3;
    for (uint32_t expected : {2u, 0u}) {
        FrameWriter frame(sequence++, uint8_t(HubRequest::read_p2p));
        frame.u32(0);
        frame.u8(0);
        ASSERT_TRUE(ask(bo_process, frame, answer, out));
        EXPECT_EQ(out.u8(), 1);
        EXPECT_EQ(out.u32(), expected);
        EXPECT_EQ(out.u64(), ada);
        uint32_t size = 1;
        out.blob(size);
        EXPECT_FALSE(out.failed());
        EXPECT_EQ(size, 0u);
    }
}

TEST_F(HubServerTest, MalformedFramesChangeNothing) {
    hello(ada_process, "Ada");
    hello(bo_process, "Bo");
    FrameWriter short_blob = send_to_bo(2, "abc");
    short_blob.bytes().pop_back(); // the blob claims one byte more than there is
    FrameWriter bad_magic = send_to_bo(3, "abc");
    bad_magic.bytes()[0] ^= 1;
    FrameWriter unknown(4, 0x70);
    FrameWriter zero(5, 0);
    FrameWriter no_fields(6, uint8_t(HubRequest::send_p2p));
    FrameWriter header_only(7, uint8_t(HubRequest::hello));
    header_only.bytes().resize(5);
    FrameWriter too_long = send_to_bo(8, "x");
    too_long.bytes().resize(hub_max_frame + 1);
    uint8_t answer;
    FrameReader out(nullptr, 0);
    for (const FrameWriter* frame :
         {&short_blob, &bad_magic, &unknown, &zero, &no_fields, &header_only, &too_long})
        EXPECT_FALSE(ask(ada_process, *frame, answer, out));
    FrameWriter state(9, uint8_t(HubRequest::p2p_state));
    state.u64(ada);
    ASSERT_TRUE(ask(bo_process, state, answer, out));
    EXPECT_EQ(out.u8(), 0); // nothing ever reached Bo
}

TEST_F(HubServerTest, GameServerFramesAreCheckedAndTheServerGoesWithItsProcess) {
    hello(ada_process, "Ada");
    uint8_t answer;
    FrameReader out(nullptr, 0);
    // Before any server runs, its peer-to-peer side answers as no session would.
    FrameWriter state = call(2, HubRequest::game_server_p2p, uint8_t(HubRequest::p2p_state));
    state.u64(bo);
    ASSERT_TRUE(ask(ada_process, state, answer, out));
    EXPECT_EQ(out.u8(), 0);

    FrameWriter short_init = call(3, HubRequest::game_server, uint8_t(GameServerCall::init));
    short_init.u32(0);
    FrameWriter malformed[] = {
        call(4, HubRequest::game_server, 0),
        call(5, HubRequest::game_server, uint8_t(GameServerCall::end)),
        call(6, HubRequest::game_server_p2p, uint8_t(HubRequest::take_events)),
        call(7, HubRequest::game_server_p2p, uint8_t(HubRequest::game_server_p2p)),
        call(8, HubRequest::matchmaking, uint8_t(MatchmakingCall::end)),
        call(9, HubRequest::matchmaking, uint8_t(MatchmakingCall::join)), // no lobby id
        call(10, HubRequest::server_query, 0),                            // no address
        short_init};
    for (const FrameWriter& frame : malformed)
        EXPECT_FALSE(ask(ada_process, frame, answer, out));
    EXPECT_TRUE(hub_game_servers(480).empty());

    FrameWriter init = call(11, HubRequest::game_server, uint8_t(GameServerCall::init));
    for (uint32_t value : {0u, 8766u, 27015u, 27016u, 3u})
        init.u32(value);
    init.text("1.0");
    ASSERT_TRUE(ask(ada_process, init, answer, out));
    EXPECT_EQ(out.u8(), 1);
    ASSERT_EQ(hub_game_servers(480).size(), 1u);
    ASSERT_TRUE(ask(ada_process, FrameWriter(12, uint8_t(HubRequest::goodbye)), answer, out));
    EXPECT_TRUE(hub_game_servers(480).empty());
}

TEST_F(HubServerTest, ListFramesAreCheckedAndGatherOnTheProcessContext) {
    hello(ada_process, "Ada");
    uint8_t answer;
    FrameReader out(nullptr, 0);
    auto servers = [&](uint32_t sequence, uint32_t kind, uint32_t count) {
        FrameWriter frame =
            call(sequence, HubRequest::server_list, uint8_t(ServerListCall::request));
        frame.u32(kind);
        frame.u32(480);
        frame.u32(count);
        return frame;
    };
    FrameWriter short_filter = call(2, HubRequest::lobby_list, uint8_t(LobbyListCall::text_filter));
    short_filter.text("mode");
    FrameWriter half_pair = servers(3, 0, 1);
    half_pair.text("map");
    FrameWriter malformed[] = {
        call(4, HubRequest::lobby_list, 0),
        call(5, HubRequest::lobby_list, uint8_t(LobbyListCall::end)),
        call(6, HubRequest::server_list, uint8_t(ServerListCall::end)),
        call(7, HubRequest::server_list, uint8_t(ServerListCall::favorite)), // no index
        servers(8, 5, 0),                                                    // no such kind
        servers(9, 0, max_wire_server_filters + 1),
        call(10, HubRequest::server_query, 3), // no such query
        short_filter,
        half_pair};
    for (const FrameWriter& frame : malformed)
        EXPECT_FALSE(ask(ada_process, frame, answer, out));

    FrameWriter filter = call(11, HubRequest::lobby_list, uint8_t(LobbyListCall::text_filter));
    filter.text("mode");
    filter.text("ctf");
    filter.u32(0);
    ASSERT_TRUE(ask(ada_process, filter, answer, out));
    ASSERT_TRUE(ask(ada_process, call(12, HubRequest::lobby_list, uint8_t(LobbyListCall::request)),
                    answer, out));
    EXPECT_NE(out.u64(), 0u); // the call's handle; its answer is an event
    FrameWriter lan = servers(13, 1, 1);
    lan.text("map");
    lan.text("ignored on a LAN list");
    ASSERT_TRUE(ask(ada_process, lan, answer, out));
    EXPECT_EQ(out.u32(), 0u);
    SteamHubContext* ada_context;
    {
        std::lock_guard<std::mutex> guard(hub_lock());
        ada_context = hub_running_context_locked(ada);
    }
    ASSERT_NE(ada_context, nullptr);
    EXPECT_EQ(hub_lobby_list_calls(ada_context),
              (std::vector<std::string>{"text mode ctf 0", "request"}));
    EXPECT_EQ(hub_server_list_requests(ada_context),
              std::vector<std::string>{"lan app 480 filters map=ignored on a LAN list"});
}

TEST_F(HubServerTest, GoodbyeAndSilenceForgetAProcess) {
    hello(ada_process, "Ada");
    hello(bo_process, "Bo");
    uint8_t answer;
    FrameReader out(nullptr, 0);
    ASSERT_TRUE(ask(ada_process, FrameWriter(2, uint8_t(HubRequest::goodbye)), answer, out));
    EXPECT_EQ(server->client_count(), 1u);
    now = HubServer::idle_limit + 1;
    server->expire(now);
    EXPECT_EQ(server->client_count(), 0u);
    ASSERT_TRUE(ask(bo_process, FrameWriter(3, uint8_t(HubRequest::logged_on)), answer, out));
    EXPECT_EQ(answer, hub_refused);
}

// A hello sent again because its reply was slow keeps the process: what another process sent it
// in between is still there. Another hello, or one after later requests, starts it afresh.
TEST_F(HubServerTest, TheSameHelloAgainKeepsTheProcessAndWhatWasSentToIt) {
    hello(ada_process, "Ada");
    hello(bo_process, "Bo");
    uint8_t answer;
    FrameReader out(nullptr, 0);
    ASSERT_TRUE(ask(ada_process, send_to_bo(2, "before"), answer, out));
    EXPECT_EQ(hello(bo_process, "Bo"), 1);
    EXPECT_EQ(server->client_count(), 2u);
    FrameWriter available(2, uint8_t(HubRequest::p2p_state));
    available.u64(ada);
    ASSERT_TRUE(ask(bo_process, available, answer, out));
    EXPECT_EQ(out.u8(), 1) << "Bo's context still knows Ada's session";

    EXPECT_EQ(hello(bo_process, "Bo"), 1) << "a hello after other requests";
    FrameWriter again(2, uint8_t(HubRequest::p2p_state));
    again.u64(ada);
    ASSERT_TRUE(ask(bo_process, again, answer, out));
    EXPECT_EQ(out.u8(), 0) << "started afresh";
}

TEST_F(HubServerTest, HellosBeyondTheProcessCapAreRefused) {
    for (uint64_t client = 0; client < HubServer::max_clients; ++client)
        ASSERT_EQ(hello(100 + client, "Ada"), 1);
    EXPECT_EQ(hello(ada_process, "Ada"), 0);
    EXPECT_EQ(server->client_count(), HubServer::max_clients);
    uint8_t answer;
    FrameReader out(nullptr, 0);
    ASSERT_TRUE(ask(100, FrameWriter(2, uint8_t(HubRequest::goodbye)), answer, out));
    EXPECT_EQ(hello(ada_process, "Ada"), 1) << "a goodbye makes room";
}

// A process's goodbye takes its tickets and lobby memberships: a server then refuses the ticket,
// and the lobby no longer lists it.
TEST_F(HubServerTest, GoodbyeDropsTheProcessTicketsAndMemberships) {
    hello(ada_process, "Ada");
    hello(bo_process, "Bo");
    uint8_t answer;
    FrameReader out(nullptr, 0);
    FrameWriter ticket_request(2, uint8_t(HubRequest::ticket));
    ticket_request.u32(64);
    ASSERT_TRUE(ask(ada_process, ticket_request, answer, out));
    uint32_t handle = out.u32();
    uint32_t size;
    const uint8_t* bytes = out.blob(size);
    ASSERT_NE(handle, 0u);
    std::vector<uint8_t> ticket(bytes, bytes + size);
    // Bo cancels Ada's handle: nothing happens to it.
    FrameWriter cancel(2, uint8_t(HubRequest::cancel_ticket));
    cancel.u32(handle);
    ASSERT_TRUE(ask(bo_process, cancel, answer, out));
    EXPECT_EQ(hub_live_ticket_count(ada), 1u);

    SteamHubContext* ada_context;
    SteamHubContext* bo_context;
    {
        std::lock_guard<std::mutex> guard(hub_lock());
        ada_context = hub_running_context_locked(ada);
        bo_context = hub_running_context_locked(bo);
    }
    ASSERT_NE(ada_context, nullptr);
    bo_context->create_lobby(2, 4);
    std::vector<QueuedEvent> created = hub_take_events(bo_context, false);
    ASSERT_EQ(created.size(), 1u);
    LobbyCreated lobby;
    std::memcpy(&lobby, created[0].param.data(), sizeof lobby);
    uint64_t lobby_id = lobby.lobby;
    ada_context->join_lobby(lobby_id);
    ASSERT_EQ(hub_lobby_members(lobby_id), (std::vector<uint64_t>{bo, ada}));

    ASSERT_TRUE(ask(ada_process, FrameWriter(3, uint8_t(HubRequest::goodbye)), answer, out));
    EXPECT_EQ(hub_live_ticket_count(ada), 0u);
    EXPECT_EQ(hub_lobby_members(lobby_id), std::vector<uint64_t>{bo});
    FrameWriter validate(3, uint8_t(HubRequest::begin_auth));
    validate.blob(ticket.data(), uint32_t(ticket.size()));
    validate.u64(ada);
    ASSERT_TRUE(ask(bo_process, validate, answer, out));
    EXPECT_EQ(out.u32(), uint32_t(begin_auth_ok));
    std::vector<QueuedEvent> verdicts = hub_take_events(bo_context, false);
    ASSERT_EQ(verdicts.size(), 1u);
    SteamTicketResponse response;
    std::memcpy(&response, verdicts[0].param.data(), sizeof response);
    int verdict = response.response;
    EXPECT_EQ(verdict, auth_response_invalid_ticket);
}

} // namespace
} // namespace korvalin::steamworks
