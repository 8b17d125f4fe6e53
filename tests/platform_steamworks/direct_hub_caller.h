// A process's side of the hub program's link without the socket: each call goes straight to a
// HubServer in this process as one client, so a test drives the link-side area objects and the
// server's serving functions together. Header-only; one thread.
#pragma once

#include "platform/steamworks/steam_hub_server.h"
#include "platform/steamworks/steam_hub_wire.h"

#include <cstdint>
#include <vector>

namespace korvalin::test {

class DirectHubCaller final : public steamworks::HubCaller {
public:
    // Says hello as the user; hello() tells whether the server knew them.
    DirectHubCaller(steamworks::HubServer& server, uint64_t client, const char* user)
        : server_(server), client_(client) {
        steamworks::FrameWriter frame(0, uint8_t(steamworks::HubRequest::hello));
        frame.text(user);
        std::vector<uint8_t> reply;
        known_ = call(frame, reply).u8() != 0;
    }
    bool hello() const { return known_; }

    steamworks::FrameReader call(steamworks::FrameWriter& frame,
                                 std::vector<uint8_t>& storage) override {
        std::vector<uint8_t>& bytes = frame.bytes();
        ++sequence_;
        for (int i = 0; i < 4; ++i)
            bytes[4 + size_t(i)] = uint8_t(sequence_ >> (8 * i));
        storage.clear();
        if (!server_.handle(client_, bytes.data(), bytes.size(), 0, storage))
            return steamworks::FrameReader(nullptr, 0);
        steamworks::FrameReader in(storage.data(), storage.size());
        in.u32();
        in.u32();
        in.u8();
        return in;
    }

private:
    steamworks::HubServer& server_;
    uint64_t client_;
    uint32_t sequence_ = 0;
    bool known_ = false;
};

} // namespace korvalin::test
