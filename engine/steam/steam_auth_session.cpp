/*
 * Runs two exchanges side by side: this end's hello asks for the peer's ticket, which
 * begin_auth_session and then on_ticket_response judge, while the peer's hello is answered with
 * this end's ticket by send_ticket. update repeats failed sends and keeps the time, receive takes
 * the peer's messages, and phase_ leads to done, with status_ holding the verdict. Sending the own
 * ticket does not depend on phase_, so it goes on after the verdict on the peer.
 */
#include "steam/steam_auth_session.h"

#include "foundation/log.h"
#include "steam/steam_id.h"

#include <cinttypes>

namespace korvalin {

namespace {

constexpr u8 hello_message = 0;
constexpr u8 ticket_message = 1;
const char* const tag = "SteamAuthenticator";

} // namespace

SteamAuthSession::SteamAuthSession(NetworkTransport& transport, PeerId peer)
    : client_response_(this, &SteamAuthSession::on_ticket_response,
                       steamworks::ticket_response_callback, false),
      server_response_(this, &SteamAuthSession::on_ticket_response,
                       steamworks::ticket_response_callback, true),
      transport_(&transport), peer_(peer) {
    steamworks::SteamUserApi* user = steamworks::steam_user();
    u64 own_id = user ? user->steam_id() : 0;
    if (peer == own_id || steam_id_is_game_server(peer)) {
        log_info(tag, "No authentication of %" PRIx64 " is required %s", peer,
                 peer == own_id ? "(self)" : "(game server)");
        phase_ = done;
        status_ = auth_authenticated;
    }
}

SteamAuthSession::~SteamAuthSession() {
    steamworks::SteamUserApi* user = steamworks::steam_user();
    if (!user)
        return;
    if (ticket_handle_ != 0)
        user->cancel_auth_ticket(ticket_handle_);
    // session_begun_ stays set after the verdict, so a begun session is ended whether the peer
    // validated, failed or never got an answer.
    if (session_begun_)
        user->end_auth_session(peer_);
}

void SteamAuthSession::update(float dt) {
    if (phase_ == nothing_sent) {
        u8 hello = hello_message;
        // phase_ advances only once the transport takes the hello, so a failed send is tried again
        // on the next update.
        if (transport_->send_auth_message(peer_, &hello, 1))
            phase_ = hello_sent;
    }
    if (phase_ != done) {
        // A gated endpoint's own timeouts do not run: a silent peer ends here.
        pending_time_ += dt;
        // With a dt of 0.5 the fortieth update reaches exactly 20 and passes; the forty-first, at
        // 20.5, fails the session.
        if (pending_time_ > pending_limit)
            fail("no ticket validated in time");
    }
    if (ticket_retry_ && send_ticket())
        ticket_retry_ = false;
}

void SteamAuthSession::receive(const u8* bytes, u32 size) {
    if (size == 0) {
        ++ignored_;
        return;
    }
    if (bytes[0] == hello_message) {
        // Answered in every phase: the peer may be proving itself only now.
        if (!send_ticket())
            ticket_retry_ = true;
        return;
    }
    if (bytes[0] != ticket_message) {
        ++ignored_;
        return;
    }
    // Drops a ticket that comes before the own hello, during a validation or after the verdict,
    // without counting it as ignored.
    if (phase_ != hello_sent)
        return;
    steamworks::SteamUserApi* user = steamworks::steam_user();
    int result = user ? user->begin_auth_session(bytes + 1, size - 1, peer_)
                      : steamworks::begin_auth_invalid_ticket;
    if (result != steamworks::begin_auth_ok) {
        fail("its ticket was refused");
        return;
    }
    phase_ = validating;
    session_begun_ = true;
}

void SteamAuthSession::on_ticket_response(const steamworks::SteamTicketResponse& response) {
    // Every session listens to the same callback, so responses about other peers arrive here too;
    // a verdict once reached is final.
    if (response.steam_id != peer_ || phase_ == done)
        return;
    if (response.response != steamworks::auth_response_ok) {
        fail("its ticket did not validate");
        return;
    }
    phase_ = done;
    status_ = auth_authenticated;
}

bool SteamAuthSession::send_ticket() {
    steamworks::SteamUserApi* user = steamworks::steam_user();
    if (!user)
        return false;
    // One byte for the kind, then the ticket: a ticket of 240 bytes goes out as 241.
    u8 buffer[1 + max_ticket];
    buffer[0] = ticket_message;
    u32 length = 0;
    u32 handle = user->get_auth_session_ticket(buffer + 1, max_ticket, length);
    if (handle == 0)
        return false;
    // The earlier ticket is cancelled only after this send succeeds, so a failed attempt leaves it
    // in force.
    if (!transport_->send_auth_message(peer_, buffer, length + 1)) {
        user->cancel_auth_ticket(handle);
        return false;
    }
    // A ticket sent again replaces the one before, which no longer needs to validate.
    if (ticket_handle_ != 0)
        user->cancel_auth_ticket(ticket_handle_);
    ticket_handle_ = handle;
    return true;
}

void SteamAuthSession::fail(const char* reason) {
    log_info(tag, "Authentication of %" PRIx64 " failed: %s", peer_, reason);
    phase_ = done;
    status_ = auth_failed;
}

} // namespace korvalin
