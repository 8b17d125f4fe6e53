// Steam: the session with the platform services for one run. It starts them, answers the user
// and application queries, keeps the apps installed while the game runs (DLC) for the script to
// poll, and dispatches the client callbacks of the process each frame (update).
//
// Ownership: made by create from the application static allocator, ended by destroy; it owns a
// "steam" proxy over the default allocator for its install ring. Threads: main thread only; its
// handlers run inside update. Failure: create answers null when the services do not start (no
// hub named); a missing interface gives the fallback each query names.
#pragma once

#include "foundation/config/binary_config.h"
#include "foundation/memory/proxy_allocator.h"
#include "steam/steam_callback.h"

namespace korvalin {

// The app id of a DLC installed while the game runs (callback 1005).
struct __attribute__((packed)) SteamDlcInstalled {
    u32 app_id;
};

class Steam {
public:
    static constexpr i32 dlc_installed_callback = 1005;
    // The install ring: 11 ids of 4 bytes, and never full after a wrap.
    static constexpr u32 ring_capacity = 44;

    // data_directory: where "steam_controller.vdf" is looked for.
    static Steam* create(BinaryConfigValue settings, const char* data_directory);
    static void destroy(Steam* steam);

    Steam();
    ~Steam();
    Steam(const Steam&) = delete;
    Steam& operator=(const Steam&) = delete;

    // Runs the client callbacks and call results of the process.
    void update();
    u64 game_id() const { return game_id_; }
    u64 user_id();
    // The folder of the user's own files; "" without a user interface or when the services keep
    // none.
    const char* user_data_folder();
    // "" without a friends interface; "<server>" for a game server's id.
    const char* user_name(u64 id);
    bool connected();
    bool is_steam_running();
    const char* language();
    const char* country();
    bool is_low_violence();
    // The oldest DLC installation not yet taken; false when there is none.
    bool install_event(u32& app_id);
    u32 app_id();
    void open_url(const char* url);

private:
    bool init(BinaryConfigValue settings, const char* data_directory);
    void on_dlc_installed(const SteamDlcInstalled& param);
    void push_install(u32 app_id);

    SteamCallback<Steam, SteamDlcInstalled> dlc_installed_;
    u64 game_id_ = 0;
    ProxyAllocator allocator_;
    Allocator* ring_allocator_;
    u8* ring_ = nullptr;
    u32 capacity_ = ring_capacity;
    u32 read_ = 0;
    u32 write_ = 0;
    u32 used_ = 0;
    u32 wrap_end_ = 0;
    bool started_ = false;
};

// 0 top left, 1 top right, 2 bottom left, 3 bottom right: the settings' steam.
// notification_position, bottom right when absent or unknown.
int steam_notification_position(BinaryConfigValue settings);

} // namespace korvalin
