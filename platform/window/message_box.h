// Stands in for the Win32 message box, as the fatal-error path uses it: a caption, a text and
// one OK button; the call returns when the user has closed the box.
//
// Any thread: the box stands on its own, the owner window is not touched. With a real display
// SDL shows the box; under the dummy driver or without a display nothing can be shown and the
// call says so, so a headless run never blocks. A hook, when installed, receives the box
// instead (tests record it with it).
#pragma once

#include "platform/window/messages.h"

namespace korvalin::window {

enum class MessageBoxKind { error, warning, information };

// False when no box could be shown; the caller keeps the text elsewhere (standard error).
bool message_box(WindowHandle owner, const char* caption, const char* text, MessageBoxKind kind);

using MessageBoxHook = void (*)(void* user, const char* caption, const char* text);
// Null puts the normal box back.
void set_message_box_hook(MessageBoxHook hook, void* user);

} // namespace korvalin::window
