// Feeds frames from other processes to the hub program's server: two processes have said hello,
// then the input is cut into frames ({u8 sender, u16 length, bytes}) that the server reads in
// turn. Whatever they hold, the server reads none past them, its replies fit a datagram, and the
// hub's queues stay bounded. The users' files go to a folder of the fuzzer's own.
#include "fuzz/fuzz_check.h"
#include "platform/steamworks/steam_hub.h"
#include "platform/steamworks/steam_hub_friends.h"
#include "platform/steamworks/steam_hub_stats.h"
#include "platform/steamworks/steam_hub_server.h"
#include "platform/steamworks/steam_hub_wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace korvalin::steamworks;

namespace {

// Lives to the end of the process: the folder is removed at exit.
const char* data_folder() {
    static char path[] = "/tmp/korvalin_hub_fuzz_XXXXXX";
    static const bool made = [] {
        check(mkdtemp(path) != nullptr);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        });
        return true;
    }();
    (void)made;
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hub_reset();
    hub_add_user({0x0110000100000001, "Ada", "english", "US", true, false,
                  std::string(data_folder()) + "/1"});
    hub_add_user({0x0110000100000002, "Bo", "english", "US", true, false,
                  std::string(data_folder()) + "/2"});
    // Something for the friends and stats requests to read: a friendship, an avatar larger than
    // a frame, and definitions.
    hub_add_friend(0x0110000100000001, 0x0110000100000002, 3, 4);
    hub_set_avatar(0x0110000100000002, 2, 184, 184, {}, 0);
    hub_set_stat_definitions(480, {{{"wins", false, 0, 0.0f}}, {"first_win"}});
    {
        HubServer server(480);
        std::vector<uint8_t> reply;
        const char* names[] = {"Ada", "Bo"};
        for (uint64_t client = 0; client < 2; ++client) {
            FrameWriter hello(1, uint8_t(HubRequest::hello));
            hello.text(names[client]);
            check(server.handle(client, hello.bytes().data(), hello.bytes().size(), 0, reply));
        }
        size_t at = 0;
        double now = 0;
        while (at + 3 <= size) {
            uint64_t client = data[at] % 3; // the third never said hello
            size_t length = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
            at += 3;
            if (length > size - at)
                length = size - at;
            // Exactly the frame: a read past it is caught by the address sanitizer.
            std::vector<uint8_t> frame(data + at, data + at + length);
            at += length;
            now += 0.5;
            reply.clear();
            if (server.handle(client, frame.data(), frame.size(), now, reply))
                check(reply.size() >= 9 && reply.size() <= hub_max_frame);
        }
    }
    hub_reset();
    return 0;
}
