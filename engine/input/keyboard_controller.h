// KeyboardController: what both keyboards share beyond the controller model: the keystrokes
// (typed characters and editing keys) collected between two updates and published by the update
// for the scripts to read during the frame.
//
// Owned by the input manager like every controller; main thread only. A frame holds at most ten
// keystrokes: later ones are dropped, as is the code 0, which marks a free slot.
#pragma once

#include "input/input_controller.h"

namespace korvalin {

class KeyboardController : public InputController {
public:
    static constexpr u32 max_keystrokes = 10;
    static constexpr const char* device_name = "Win32 Keyboard";

    explicit KeyboardController(Allocator& allocator);

    // The controller's update, then the keystrokes collected since the previous one become the
    // frame's.
    void update(f32 dt) override;

    void add_keystroke(u32 code);
    // The frame's keystrokes: the published codes and how many lead before the first 0.
    const u32* keystrokes(u32& count) const;

    u32 pending_keystrokes[max_keystrokes];
    u32 published_keystrokes[max_keystrokes];

protected:
    // What both keyboards are: count keys by virtual key, named from the key-name table (the
    // message keyboard's names or the polled one's), each with its display name in the layout
    // active now.
    void build_keys(u32 count, bool message_names);
    // Adds the keystroke code of the virtual key when it is one of the editing keys.
    void add_special_keystroke(u32 virtual_key);
};

} // namespace korvalin
