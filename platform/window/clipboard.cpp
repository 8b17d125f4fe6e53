#include "platform/window/clipboard.h"

#include "platform/window/layer_state.h"

#include <SDL.h>

namespace korvalin::window {

using namespace detail;

// The dummy driver has no clipboard of its own: SDL keeps the text in the process, as the layer
// does without SDL.
bool set_clipboard_text(const char* text_utf8) {
    if (!text_utf8)
        return false;
    if (video())
        return SDL_SetClipboardText(text_utf8) == 0;
    state().clipboard = text_utf8;
    return true;
}

bool clipboard_text(std::string& out) {
    out.clear();
    if (!video()) {
        out = state().clipboard;
        return true;
    }
    char* text = SDL_GetClipboardText();
    if (!text)
        return false;
    out = text;
    SDL_free(text);
    return true;
}

} // namespace korvalin::window
