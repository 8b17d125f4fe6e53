// ConnectionSettings: the timing of a connection's endpoints, in seconds. The connection holds
// the defaults that new endpoints copy; each endpoint has its own copy. Plain value; nothing fails.
#pragma once

#include "foundation/types.h"

namespace korvalin {

struct ConnectionSettings {
    // The longest wait before a timed resend of unacknowledged reliable data (the wait follows the
    // measured round trip below it, and is this before a round trip is measured), and the interval
    // of the connect request.
    f32 resend_time = 0.2f;
    // Least time between two transmit passes of an endpoint.
    f32 transmit_interval = 0.03f;
    // An endpoint without a pong for longer becomes broken; before its handshake completes it
    // waits at least 20 seconds.
    f32 pong_timeout = 60.0f;
    // Time without a pong after which pings are sent, and the least time between two pings.
    f32 ping_send_time = 1.0f;
    f32 ping_resend_time = 0.5f;
    // How long an endpoint out of use may keep flushing its reliable data before it goes.
    f32 linger_time = 1.0f;
};

} // namespace korvalin
