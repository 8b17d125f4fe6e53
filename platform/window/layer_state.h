// The window layer's process-wide state, shared by its sources. Not part of the layer's API.
#pragma once

#include "platform/window/cursor.h"
#include "platform/window/desktop.h"
#include "platform/window/window_layer.h"

#include <array>
#include <deque>
#include <map>
#include <string>
#include <vector>

struct SDL_Cursor;
struct SDL_Window;
union SDL_Event;

namespace korvalin::window::detail {

struct ClassRecord {
    std::string name;
    WindowProcedure procedure = nullptr;
    uint32_t style = 0;
    CursorHandle cursor = no_cursor;
};

struct WindowRecord {
    WindowHandle handle = no_window;
    size_t class_index = 0;
    WindowHandle parent = no_window;
    uint32_t style = 0;
    // Top-level: the client area in screen pixels. Child: in the parent's client pixels.
    Rect client;
    Rect windowed; // the client area to go back to after fullscreen
    std::string title;
    void* user_data = nullptr;
    bool visible = false;
    bool minimized = false;
    bool fullscreen = false;
    bool raw_mouse = false;
    bool input_context = true;
    SDL_Window* native = nullptr;
    uint32_t native_id = 0;
    bool vulkan = false; // the SDL window was made for Vulkan drawing
};

// A queued message; a key or mouse-button message carries the change of the key-state entry that
// becomes visible to key_state when the message is taken.
struct QueuedMessage {
    Message message;
    uint16_t key = 0; // 0: no change
    bool down = false;
};

struct LayerState {
    std::vector<ClassRecord> classes;
    std::map<WindowHandle, WindowRecord> windows;
    WindowHandle next_handle = 0x10;
    std::deque<QueuedMessage> queue;
    // Key states by virtual key: as SDL reported them (async_key_state), and as of the messages
    // taken from the queue (key_state), so that a handler reads the state its own message left.
    std::array<bool, 256> async_keys{};
    std::array<bool, 256> keys{};
    WindowHandle focus = no_window;
    WindowHandle foreground = no_window;

    int32_t cursor_counter = 0;
    CursorHandle cursor = no_cursor;
    // SDL's arrow, made on first use; it goes with SDL video, so shutdown frees and forgets it.
    SDL_Cursor* arrow = nullptr;
    bool clipped = false;
    Rect clip;
    Point cursor_position;

    bool video_tried = false;
    bool video = false;
    bool dummy_video = false;

    bool fake_desktop = false;
    Desktop desktop;
    bool desktop_read = false;

    std::string clipboard;
};

LayerState& state();
WindowRecord* find(WindowHandle window);
// Starts SDL video once; false when it cannot run.
bool video();
// The client area in screen pixels (children included).
Rect screen_client(const WindowRecord& record);
// Top-level window of a window (itself when it has no parent).
WindowHandle top_level(WindowHandle window);
// Queues a key or mouse-button message with its change of the key state; without the window the
// change applies at once.
void post_input_message(WindowHandle window, uint32_t id, uint64_t first, int64_t second,
                        uint32_t key, bool down);
// Sets a key in both key-state tables.
void set_key_state(uint32_t key, bool down);
// Makes a message's key change visible to key_state; called as the message leaves the queue.
void take_key_change(const QueuedMessage& queued);
// Turns every pending SDL event into messages.
void read_native_events();
// Frame insets of a style: how far the frame reaches beyond the client area on each side.
Rect frame_insets(uint32_t window_style);
// Sends move and size messages for a record whose client area changed.
void notify_geometry(WindowHandle window, const Rect& before);
// Publishes a top-level window's surface state to other threads (after any change of its size,
// visibility or minimised state); unpublish when it goes.
void publish_surface(const WindowRecord& record);
void unpublish_surface(WindowHandle window);
// Mirrors the layer's clipping to SDL.
void apply_native_clip();
// Frees SDL's cursors of the colour cursors, which go with SDL video; the records stay and get
// new ones when shown again.
void free_native_cursors();
// Drops what the desktop module read from SDL, so it is read again.
void forget_native_desktop();
// The layer's own input-method framework.
class SdlInputMethod;
SdlInputMethod& sdl_input_method();
bool sdl_input_method_in_use();
// Text events for the focus window; true when the input method took them.
bool route_text_editing(WindowHandle window, const char* text_utf8);
bool route_text_input(WindowHandle window, const char* text_utf8);
// Called after each batch of events: a composition that the input method emptied and did not
// commit in the same batch ends now.
void finish_text_batch();
void input_method_window_destroyed(WindowHandle window);
// UTF-8 to UTF-16 as the desktop delivers text: code points above 0xFFFF become surrogate
// pairs, bytes that start no valid sequence become U+FFFD.
void decode_utf8(const char* text, std::vector<uint16_t>& out);

} // namespace korvalin::window::detail
