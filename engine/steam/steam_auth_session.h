// SteamAuthSession: proves the peer of one connection endpoint over the services' tickets. Both
// peers say hello on the authentication channel; each answers a hello with its own ticket, and
// each validates the ticket it receives with the services. The endpoint's traffic is held
// (pending) until the peer's ticket validates; a ticket refused at its start or a negative
// validation fails the session at once, and so does a peer that has not validated within
// pending_limit seconds of updates. The own id and game servers need no proof: done at once.
//
// Channel-1 messages: hello is the byte 0 alone; ticket is the byte 1 and the ticket (at most
// 1024 bytes). A ticket is taken only after the own hello went out; empty messages and unknown
// kinds are ignored and counted.
//
// Ownership: made by the transport from the allocator the connection passes, and owned by its
// endpoint; the transport outlives it. Destruction cancels the own ticket handed out and ends a
// begun validation. Threads: main thread only; the validation response arrives inside the
// services' client callback run. Failure is a state (auth_failed), logged under
// "SteamAuthenticator".
#pragma once

#include "network/network_transport.h"
#include "network/peer_auth_session.h"
#include "platform/steamworks/steam_api.h"
#include "steam/steam_callback.h"

namespace korvalin {

class SteamAuthSession final : public PeerAuthSession {
public:
    static constexpr f32 pending_limit = 20.0f;
    static constexpr u32 max_ticket = 1024;

    enum Phase : i32 { nothing_sent = 0, hello_sent = 1, validating = 2, done = 4 };

    SteamAuthSession(NetworkTransport& transport, PeerId peer);
    ~SteamAuthSession() override;

    int state() override { return status_; }
    void update(float dt) override;
    void receive(const u8* bytes, u32 size) override;

    i32 phase() const { return phase_; }
    // Empty messages and messages of unknown kinds.
    u32 ignored_messages() const { return ignored_; }

private:
    void on_ticket_response(const steamworks::SteamTicketResponse& response);
    bool send_ticket();
    void fail(const char* reason);

    SteamCallback<SteamAuthSession, steamworks::SteamTicketResponse> client_response_;
    SteamCallback<SteamAuthSession, steamworks::SteamTicketResponse> server_response_;
    NetworkTransport* transport_;
    PeerId peer_;
    int status_ = 0;
    i32 phase_ = nothing_sent;
    bool session_begun_ = false;
    bool ticket_retry_ = false;
    u32 ticket_handle_ = 0;
    f32 pending_time_ = 0;
    u32 ignored_ = 0;
};

} // namespace korvalin
