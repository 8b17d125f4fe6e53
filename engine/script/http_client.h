// The HTTP client behind the Http and HttpRequest script tables.
//
// A request is a script-owned object (a full userdata with the HttpRequest metatable): filled on
// the main thread, sent with libcurl on the thread "http_requests", completed inside Http.update
// on the main thread, where its callback gets (request, status, body) or, when the transfer
// failed, (request, curl code - 2^31, nil, error name). Any HTTP status is a success.
//
// Transfers: up to 8 run at once (libcurl's multi interface); the others wait their turn. send
// never waits: with 32 requests busy (sent and not yet completed) it raises a Lua error. A server
// that does not take the connection within the settings' "http_connect_timeout" (seconds,
// default 10), or sends less than "http_low_speed_limit" bytes per second (default 1) for
// "http_low_speed_time" seconds (default 30), fails the transfer as OPERATION_TIMEDOUT.
//
// Safety: TLS peers are verified against the system's certificates and the host name is checked
// unless the request turned that off (verify_host(false)); only http and https are spoken,
// redirects included; a response larger than the settings' "http_max_response_size" (bytes,
// default 64 MB) fails as a transport error. Bodies go out and come back byte for byte. A busy
// request refuses to be sent again or changed (a Lua error); header names and values holding a
// line break or NUL are refused so that no header line can be split in two.
//
// Ownership: every request, copy and libcurl allocation comes from the allocator handed to
// register_http_script_api, which must be thread safe and outlive every environment that
// registered the tables. The userdata owns its request; while busy the request keeps its
// userdata alive through a registry reference. A request whose environment closes while it is
// busy is freed by the client when it comes back.
//
// Threads: everything here is main-thread only; the transfers run on "http_requests", which
// alone touches libcurl's easy, multi and share handles. Requests change hands through two
// lists under one lock. One client per process: each registration adds a user and http_shutdown
// removes one; the last stops the thread at once (transfers in flight or waiting are aborted,
// and every request comes back without its callback) and ends libcurl. Script calls that need
// the client raise a Lua error once it has ended.
#pragma once

#include "foundation/config/binary_config.h"
#include "foundation/types.h"

namespace korvalin {

class Allocator;
class LuaEnvironment;
class ThreadRegistry;

void register_http_script_api(LuaEnvironment& environment, ThreadRegistry& registry,
                              BinaryConfigValue settings, Allocator& allocator);
void http_shutdown();

// Tests point host names at loopback responders: while a resolver is set, the host of each
// request's URL is resolved by it alone (false: the host does not resolve), so that no test
// reaches another machine. address receives a numeric IP address. Set it while no request is in
// flight; null restores the system's resolver.
using HttpNameResolver = bool (*)(const char* host, char* address, u32 capacity);
void set_http_name_resolver(HttpNameResolver resolver);

} // namespace korvalin
