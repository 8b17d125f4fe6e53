// PeerAuthSession: proves a peer's identity before the connection trusts its endpoint. A
// transport makes one per endpoint (NetworkTransport::create_auth_session); the endpoint owns it
// and frees it through the allocator it was made from.
//
// Main thread only. Failure is a state: state() reports auth_failed and the connection breaks the
// endpoint.
#pragma once

#include "foundation/types.h"

namespace korvalin {

constexpr int auth_authenticated = 1;
constexpr int auth_failed = 2;

class PeerAuthSession {
public:
    virtual ~PeerAuthSession() = default;
    // auth_authenticated, auth_failed, or any other value while pending.
    virtual int state() = 0;
    virtual void update(float dt) = 0;
    // A message of the authentication channel from the session's peer.
    virtual void receive(const u8* bytes, u32 size) = 0;
};

} // namespace korvalin
