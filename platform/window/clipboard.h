// Stands in for the Win32 clipboard's text format: UTF-8 text in and out.
//
// Main thread only. With SDL video the desktop's clipboard is used; without it the text is kept
// in the layer. A failed read leaves out empty and returns false.
#pragma once

#include <string>

namespace korvalin::window {

bool set_clipboard_text(const char* text_utf8);
bool clipboard_text(std::string& out);

} // namespace korvalin::window
