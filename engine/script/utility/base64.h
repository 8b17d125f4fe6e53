// base64 (RFC 4648, "A"-"Z", "a"-"z", "0"-"9", "+", "/", with "=" padding and no line breaks),
// for the base64 script table and network code.
//
// Pure functions on the caller's buffers; safe on any thread.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// 4 * ceil(n / 3) characters; padding gets the number of "=" among them (0, 2 or 1 for n modulo 3
// equal to 0, 1 or 2).
u32 base64_encoded_length(u32 n, u32* padding = nullptr);
// Writes base64_encoded_length(n) characters (no NUL) and returns their count.
u32 base64_encode(const void* source, u32 n, char* destination);

// 3n / 4 minus the "=" among the last two characters; 0 for a text base64_decode refuses.
u32 base64_decoded_length(const char* text, u32 n);
// Decodes a padded text whose length is a multiple of 4 and at least 4 into destination, which
// holds base64_decoded_length(text, n) bytes, and returns that count. A text of another length
// is refused: 0 and nothing written. Characters outside the alphabet decode as 0.
u32 base64_decode(const char* source, u32 n, void* destination);

} // namespace korvalin
