/*
 * Runs the ticket handshake between two users inside one process. Two sessions, each checking the
 * other's user, send their messages through one shared mailbox, and frame() gives first the
 * English and then the Arabic side its callbacks, its messages and its update. The services act
 * for whichever hub context is current, so that context is set before a session is made, run or
 * destroyed. Other tests drive a single session by hand to reach the timeout, dropped messages and
 * refused sends.
 */
#include "steam/steam_auth_session.h"
#include "tests/steam/steam_fixture.h"
#include "tests/support/log_capture.h"

#include <deque>
#include <memory>
#include <vector>

namespace korvalin {
namespace {

struct AuthMessage {
    PeerId from;
    PeerId to;
    std::vector<u8> bytes;
};

// Carries channel-1 messages between the two sides through one mailbox; datagrams are not used.
class MailboxTransport final : public NetworkTransport {
public:
    // The mailbox is kept by reference and must outlive the transport.
    MailboxTransport(PeerId own, std::deque<AuthMessage>& mailbox) : own_(own), mailbox_(mailbox) {}
    bool has_peer(PeerId) override { return true; }
    bool send(PeerId, const u8*, u32) override { return false; }
    bool receive(const u8*&, u32&, PeerId&) override { return false; }
    bool send_auth_message(PeerId peer, const u8* bytes, u32 size) override {
        // A refused message is neither queued nor counted, so the counter gives the messages that
        // really went out.
        if (refuse)
            return false;
        // The bytes are copied, as the caller's buffer need not last until the other side reads
        // them.
        mailbox_.push_back({own_, peer, std::vector<u8>(bytes, bytes + size)});
        ++sent;
        return true;
    }

    bool refuse = false;
    u32 sent = 0;

private:
    PeerId own_;
    std::deque<AuthMessage>& mailbox_;
};

class SteamAuthSessionTest : public test::SteamHubFixture {
protected:
    void SetUp() override {
        SteamHubFixture::SetUp();
        start_both();
    }

    // One frame of both sides: callbacks, the messages addressed to the side, its update.
    void frame(f32 dt = 0.1f) {
        // The English side goes first: what it sends is read by the Arabic side in the same frame,
        // while a reply waits for the next one.
        side(english, test::english_user, english_session.get(), dt);
        side(arabic, test::arabic_user, arabic_session.get(), dt);
    }
    void side(steamworks::SteamHubContext* context, PeerId own, SteamAuthSession* session,
              f32 dt) {
        steamworks::hub_set_current_context(context);
        steamworks::run_callbacks();
        // Taken out first: the session answers into the mailbox while it reads.
        std::deque<AuthMessage> arrived;
        arrived.swap(mailbox);
        for (AuthMessage& message : arrived) {
            // Messages for the other side go back into the mailbox. Those for this side are
            // dropped when it has no session.
            if (message.to != own)
                mailbox.push_back(std::move(message));
            else if (session)
                session->receive(message.bytes.data(), u32(message.bytes.size()));
        }
        if (session)
            session->update(dt);
    }
    // The English side's session for the Arabic user and the other way round.
    void make_sessions() {
        steamworks::hub_set_current_context(english);
        // Made under the context of the side that owns it; the second argument is the peer to be
        // checked, not the own user.
        english_session = std::make_unique<SteamAuthSession>(english_transport, test::arabic_user);
        steamworks::hub_set_current_context(arabic);
        arabic_session = std::make_unique<SteamAuthSession>(arabic_transport, test::english_user);
    }
    void destroy(steamworks::SteamHubContext* context, std::unique_ptr<SteamAuthSession>& session) {
        // Ending a session cancels its ticket and its validation with the services, so its own
        // side's context has to be current first. An empty pointer stays as it is, which lets
        // TearDown follow a test that has already destroyed its sessions.
        steamworks::hub_set_current_context(context);
        session.reset();
    }
    void TearDown() override {
        destroy(english, english_session);
        destroy(arabic, arabic_session);
        SteamHubFixture::TearDown();
    }

    // Declared before the transports and sessions: members are destroyed in reverse order, so the
    // mailbox outlasts the transports that refer to it.
    std::deque<AuthMessage> mailbox;
    MailboxTransport english_transport{test::english_user, mailbox};
    MailboxTransport arabic_transport{test::arabic_user, mailbox};
    std::unique_ptr<SteamAuthSession> english_session;
    std::unique_ptr<SteamAuthSession> arabic_session;
};

TEST_F(SteamAuthSessionTest, BothSidesArePendingUntilThePeersTicketValidates) {
    // The delay is set for the Arabic side alone, so the two finish at different times: the
    // English one within three frames, the Arabic one after that and within seven.
    steamworks::hub_set_auth_delay(arabic, 3);
    make_sessions();
    EXPECT_NE(english_session->state(), auth_authenticated);
    EXPECT_NE(english_session->state(), auth_failed);
    for (int i = 0; i < 3; ++i)
        frame();
    EXPECT_EQ(english_session->state(), auth_authenticated);
    // The Arabic side's answer is held by the hub: still pending.
    EXPECT_EQ(arabic_session->phase(), SteamAuthSession::validating);
    EXPECT_NE(arabic_session->state(), auth_authenticated);
    for (int i = 0; i < 4; ++i)
        frame();
    EXPECT_EQ(arabic_session->state(), auth_authenticated);
    EXPECT_EQ(arabic_session->phase(), SteamAuthSession::done);
}

TEST_F(SteamAuthSessionTest, ARefusalAtTheStartOrANegativeResponseFailsAtOnce) {
    struct Case {
        bool refuse_begin;
        int response;
    } cases[] = {{true, -1}, {false, steamworks::auth_response_invalid_ticket}};
    // The first case has validation refused as it begins; the second lets it begin and answers
    // with an invalid ticket. Both are set for the Arabic side, so the English one still
    // authenticates.
    for (const Case& c : cases) {
        steamworks::hub_set_auth_refusal(arabic, c.refuse_begin);
        steamworks::hub_set_auth_response(arabic, c.response);
        make_sessions();
        test::LogCapture log;
        for (int i = 0; i < 4; ++i)
            frame();
        EXPECT_EQ(arabic_session->state(), auth_failed);
        EXPECT_EQ(english_session->state(), auth_authenticated);
        EXPECT_TRUE(log.contains("SteamAuthenticator: Authentication of 110000100000001 failed"));
        // Ended here, each under its own context. Left to make_sessions(), the new session would
        // be constructed before the assignment let the old one go.
        destroy(english, english_session);
        destroy(arabic, arabic_session);
    }
}

TEST_F(SteamAuthSessionTest, ASilentPeerFailsAfterTwentySecondsOfUpdates) {
    steamworks::hub_set_current_context(english);
    SteamAuthSession session(english_transport, test::arabic_user);
    // 199 steps of 0.1 make 19.9 seconds, just short of the limit. The last step of 0.2 leads to
    // 20.1, clear of rounding in the summed floats.
    for (int i = 0; i < 199; ++i)
        session.update(0.1f);
    EXPECT_EQ(session.phase(), SteamAuthSession::hello_sent);
    EXPECT_NE(session.state(), auth_failed);
    session.update(0.2f);
    EXPECT_EQ(session.state(), auth_failed);
    EXPECT_EQ(english_transport.sent, 1u); // the hello, once
}

TEST_F(SteamAuthSessionTest, TheOwnIdAndGameServersAreDoneAtOnceWithoutAMessage) {
    steamworks::hub_set_current_context(english);
    test::LogCapture log;
    SteamAuthSession self(english_transport, test::english_user);
    SteamAuthSession server(english_transport, 0x0140000000000007);
    // Thirty seconds in one step is past the limit for a silent peer, so a session still waiting
    // for one would fail here.
    self.update(30.0f);
    server.update(30.0f);
    EXPECT_EQ(self.state(), auth_authenticated);
    EXPECT_EQ(server.state(), auth_authenticated);
    EXPECT_EQ(english_transport.sent, 0u);
    // The log shows ids in hexadecimal without the leading zero: 0x0140000000000007 appears as
    // 140000000000007.
    EXPECT_TRUE(log.contains("No authentication of 110000100000001 is required (self)"));
    EXPECT_TRUE(log.contains("No authentication of 140000000000007 is required (game server)"));
}

TEST_F(SteamAuthSessionTest, EarlyTicketsEmptyAndUnknownMessagesAreDroppedAndRetriesResend) {
    steamworks::hub_set_current_context(english);
    SteamAuthSession session(english_transport, test::arabic_user);
    // The first byte tells the kind of message: 0 is a hello, 1 a ticket, and 7 is not a known
    // kind.
    const u8 early_ticket[] = {1, 2, 3};
    const u8 unknown[] = {7};
    session.receive(early_ticket, sizeof early_ticket); // before the own hello: dropped
    session.receive(nullptr, 0);
    session.receive(unknown, 1);
    EXPECT_EQ(session.phase(), SteamAuthSession::nothing_sent);
    EXPECT_EQ(session.ignored_messages(), 2u);
    // The early ticket must not have started a validation.
    EXPECT_EQ(steamworks::hub_begun_session_count(english), 0u);

    // A hello answered while the transport refuses is retried each update until it goes.
    english_transport.refuse = true;
    const u8 hello[] = {0};
    session.receive(hello, 1);
    session.update(0.1f);
    EXPECT_EQ(english_transport.sent, 0u);
    // The sends that failed leave no live ticket behind.
    EXPECT_EQ(steamworks::hub_live_ticket_count(test::english_user), 0u);
    english_transport.refuse = false;
    session.update(0.1f);
    EXPECT_EQ(english_transport.sent, 2u); // the hello and the ticket
    ASSERT_EQ(mailbox.size(), 2u);
    // The hello goes out before the ticket, and one update sends both once the transport accepts
    // them.
    EXPECT_EQ(mailbox[1].bytes[0], 1);
    EXPECT_EQ(steamworks::hub_live_ticket_count(test::english_user), 1u);
}

TEST_F(SteamAuthSessionTest, DestructionCancelsTheTicketAndEndsTheBegunValidation) {
    make_sessions();
    for (int i = 0; i < 4; ++i)
        frame();
    // Four frames are enough when no delay is set. The ticket and the validation stay open after
    // success and last until their sessions are destroyed.
    ASSERT_EQ(arabic_session->state(), auth_authenticated);
    EXPECT_EQ(steamworks::hub_live_ticket_count(test::english_user), 1u);
    EXPECT_EQ(steamworks::hub_begun_session_count(arabic), 1u);
    destroy(english, english_session);
    EXPECT_EQ(steamworks::hub_live_ticket_count(test::english_user), 0u);
    destroy(arabic, arabic_session);
    EXPECT_EQ(steamworks::hub_begun_session_count(arabic), 0u);
    EXPECT_EQ(steamworks::hub_registration_count(arabic), 0u);
}

} // namespace
} // namespace korvalin
