// The callback records through which received traffic goes up: the connection hands every
// received section to a ReceiveCallback, and the session hands every remote call to an
// RpcReceiver. Each is a function and 24 bytes of the installer's own context, passed back to the
// function as a pointer.
//
// Plain records that the caller keeps; the function runs on the thread that receives (the main
// thread). Nothing fails here: what a function does with bad bytes is its own.
#pragma once

#include "network/peer_id.h"

namespace korvalin {

struct ReceiveCallback {
    // sequence: the packet's sequence number; delay: seconds the section waited on its way.
    using Function = void (*)(void* context, PeerId sender, u32 sequence, const u8* bytes,
                              u32 size, float delay);
    Function function = nullptr;
    alignas(8) u8 context[24] = {};
};

struct RpcReceiver {
    // bytes: the byte after the message's type byte; left: bytes left in the section. Returns the
    // position after the message, or null when reading of the section must stop.
    using Function = const u8* (*)(void* context, PeerId sender, const u8* bytes, u32 left);
    Function function = nullptr;
    alignas(8) u8 context[24] = {};
};

} // namespace korvalin
