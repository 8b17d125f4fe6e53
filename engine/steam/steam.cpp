/*
 * Starts and ends the Steam session and passes queries on to its interfaces, fetching the
 * interface for each call and falling back to a plain value when it is null. create hands the
 * object out only after init succeeds. From then on update runs the client callbacks, through
 * which an installed DLC reaches push_install and waits in a byte ring until install_event takes
 * it. The ring's offsets and its used_ count move in steps of 4 bytes, one app id each.
 */
#include "steam/steam.h"

#include "foundation/fatal_error.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/memory/thread_temp_pool.h"
#include "foundation/text/string_helpers.h"
#include "input/steam_controller.h"
#include "platform/steamworks/steam_controller.h"
#include "steam/engine_running_lowered.h"
#include "steam/steam_id.h"

#include <cstring>

namespace korvalin {

namespace {

void ignore_warning(int, const char*) {}

} // namespace

int steam_notification_position(BinaryConfigValue settings) {
    const char* text = settings.get("steam").get("notification_position").to_string(nullptr);
    if (!text)
        return 3;
    if (std::strcmp(text, "top-left") == 0)
        return 0;
    if (std::strcmp(text, "top-right") == 0)
        return 1;
    if (std::strcmp(text, "bottom-left") == 0)
        return 2;
    return 3;
}

Steam* Steam::create(BinaryConfigValue settings, const char* data_directory) {
    EngineRunningLowered lowered;
    Steam* steam = make_object<Steam>(static_allocator());
    if (!steam)
        return nullptr;
    // The destructor also serves a failed init: started_ is still false when api_init refused, so
    // the shutdown calls are skipped.
    if (!steam->init(settings, data_directory)) {
        delete_object(static_allocator(), steam);
        return nullptr;
    }
    return steam;
}

void Steam::destroy(Steam* steam) {
    if (!steam)
        return;
    EngineRunningLowered lowered;
    delete_object(static_allocator(), steam);
}

Steam::Steam()
    : dlc_installed_(this, &Steam::on_dlc_installed, dlc_installed_callback, false),
      allocator_("steam", default_allocator()), ring_allocator_(&allocator_) {
    ring_ = static_cast<u8*>(ring_allocator_->allocate(ring_capacity, 4).pointer);
    // A capacity of 0 makes push_install return at once, so used_ stays 0 and install_event
    // answers false without touching the null ring.
    if (!ring_)
        capacity_ = 0;
}

Steam::~Steam() {
    if (started_) {
        // The reverse of init, which starts the controller after the services.
        steam_controller_shutdown();
        steamworks::api_shutdown();
    }
    ring_allocator_->deallocate(ring_);
}

bool Steam::init(BinaryConfigValue settings, const char* data_directory) {
    if (!steamworks::api_init())
        return false;
    started_ = true;
    // The callback registered before the services were up: register it again now they are.
    if (!(dlc_installed_.flags & steamworks::SteamCallbackBase::registered_flag))
        steamworks::register_callback(&dlc_installed_, dlc_installed_callback);
    if (steamworks::SteamUtilsApi* utils = steamworks::steam_utils()) {
        // Keeps the low 24 bits: 0x01000005 would give 5, while app_id() returns the number whole.
        game_id_ = utils->app_id() & 0xFFFFFF;
        utils->set_overlay_notification_position(steam_notification_position(settings));
    }
    if (steamworks::SteamClientApi* client = steamworks::steam_client())
        client->set_warning_message_hook(ignore_warning);
    ScopedTempAllocator temp(thread_temp_pool());
    String path = path_join(data_directory ? data_directory : "", "steam_controller.vdf", temp);
    steam_controller_init(path.c_str());
    return true;
}

void Steam::update() {
    steamworks::run_callbacks();
}

u64 Steam::user_id() {
    steamworks::SteamUserApi* user = steamworks::steam_user();
    return user ? user->steam_id() : 0;
}

const char* Steam::user_data_folder() {
    steamworks::SteamUserApi* user = steamworks::steam_user();
    return user ? user->user_data_folder() : "";
}

const char* Steam::user_name(u64 id) {
    steamworks::SteamFriendsApi* friends = steamworks::steam_friends();
    if (!friends)
        return "";
    // Tested after the interface, so without one a server's id gives "" as well.
    if (steam_id_is_game_server(id))
        return "<server>";
    return friends->persona_name(id);
}

bool Steam::connected() {
    steamworks::SteamUserApi* user = steamworks::steam_user();
    return user && user->logged_on();
}

bool Steam::is_steam_running() {
    return steamworks::is_steam_running();
}

const char* Steam::language() {
    steamworks::SteamAppsApi* apps = steamworks::steam_apps();
    return apps ? apps->current_game_language() : "";
}

const char* Steam::country() {
    steamworks::SteamUtilsApi* utils = steamworks::steam_utils();
    return utils ? utils->ip_country() : "";
}

bool Steam::is_low_violence() {
    steamworks::SteamAppsApi* apps = steamworks::steam_apps();
    return apps && apps->is_low_violence();
}

u32 Steam::app_id() {
    steamworks::SteamUtilsApi* utils = steamworks::steam_utils();
    return utils ? utils->app_id() : 0;
}

void Steam::open_url(const char* url) {
    if (steamworks::SteamFriendsApi* friends = steamworks::steam_friends())
        friends->activate_overlay_web_page(url);
}

void Steam::on_dlc_installed(const SteamDlcInstalled& param) {
    push_install(param.app_id);
}

void Steam::push_install(u32 app_id) {
    if (capacity_ == 0)
        return;
    for (;;) {
        // A wrapped write_ must not land on read_, because equal offsets are taken for an
        // unwrapped ring. With read_ at 8 and write_ at 0 one id fits; at write_ 4 the next has to
        // drop one.
        if (write_ < read_) {
            if (read_ - write_ > 4)
                break;
        } else if (capacity_ - write_ >= 4) {
            break;
        } else if (read_ > 4) {
            // wrap_end_ marks where the ids before the wrap stop. In a new ring eleven ids put
            // write_ at 44; the twelfth drops two, bringing read_ to 8, and is then stored at 0.
            wrap_end_ = write_;
            write_ = 0;
            break;
        }
        // No room: the oldest id goes.
        read_ += 4;
        used_ -= 4;
        if (read_ == wrap_end_ && write_ < read_)
            read_ = 0;
    }
    std::memcpy(ring_ + write_, &app_id, 4);
    write_ += 4;
    used_ += 4;
}

bool Steam::install_event(u32& app_id) {
    if (used_ < 4)
        return false;
    // The jump to the start waits until the next id is wanted. write_ < read_ tells a wrapped ring
    // from one merely emptied at that offset.
    if (read_ == wrap_end_ && write_ < read_)
        read_ = 0;
    std::memcpy(&app_id, ring_ + read_, 4);
    read_ += 4;
    used_ -= 4;
    return true;
}

} // namespace korvalin
