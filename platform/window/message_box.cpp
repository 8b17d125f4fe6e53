/*
 * Passes a message box to an installed hook or to SDL and tells the caller whether it was
 * delivered. The hook comes first and the display is checked only without one, so a hook also
 * works in headless runs.
 */
#include "platform/window/message_box.h"

#include <SDL.h>

#include <mutex>

namespace korvalin::window {

namespace {

struct Hook {
    MessageBoxHook function;
    void* user;
};
std::mutex hook_lock;
Hook installed_hook{nullptr, nullptr};

// Only a real display can show a box; the dummy driver and a missing display cannot.
bool display_available() {
    const char* driver = SDL_getenv("SDL_VIDEODRIVER");
    if (driver && SDL_strcmp(driver, "dummy") == 0)
        return false;
    return SDL_getenv("DISPLAY") || SDL_getenv("WAYLAND_DISPLAY");
}

} // namespace

bool message_box(WindowHandle, const char* caption, const char* text, MessageBoxKind kind) {
    caption = caption ? caption : "";
    text = text ? text : "";
    Hook hook;
    {
        // The pair is copied under the lock and called after its release, so a hook may itself
        // call set_message_box_hook without a deadlock.
        std::lock_guard<std::mutex> guard(hook_lock);
        hook = installed_hook;
    }
    if (hook.function) {
        hook.function(hook.user, caption, text);
        return true;
    }
    if (display_available()) {
        uint32_t flags = kind == MessageBoxKind::error     ? SDL_MESSAGEBOX_ERROR
                         : kind == MessageBoxKind::warning ? SDL_MESSAGEBOX_WARNING
                                                           : SDL_MESSAGEBOX_INFORMATION;
        return SDL_ShowSimpleMessageBox(flags, caption, text, nullptr) == 0;
    }
    return false;
}

// A message_box call that has already copied the old pair may still use it after this returns, so
// the old user must stay valid until then.
void set_message_box_hook(MessageBoxHook hook, void* user) {
    std::lock_guard<std::mutex> guard(hook_lock);
    installed_hook = {hook, user};
}

} // namespace korvalin::window
