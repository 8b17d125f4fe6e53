// SocketAddress: an IPv4 address with a port, and the text forms the engine reads and writes
// ("a.b.c.d:port" and the bare "a.b.c.d"), which launch arguments, settings and scripts supply.
//
// Fields are read as C's "%i" reads them: leading white space and a sign are taken, a leading 0
// reads octal and a leading 0x hexadecimal ("010.0.0.1" is 8.0.0.1). Parsing is lenient (a field
// that cannot be read counts as 0, each field keeps to its own byte or to the port's 16 bits);
// the validity tests are strict about which fields were read and their range (address fields 0 to
// 255, the port 0 to 65535). Text after the last field is not looked at.
//
// Plain values and pure functions: any thread. Nothing allocates; formatting always ends its
// text with a NUL within the capacity given (nothing when the capacity is 0).
#pragma once

#include "foundation/types.h"

namespace korvalin {

// Room for the longest text format writes, NUL included.
constexpr u32 socket_address_text_size = 32;

struct SocketAddress {
    u32 address = 0; // host order, a.b.c.d as a << 24 | b << 16 | c << 8 | d; 0 is every interface
    u32 port = 0;    // host order; only the low 16 bits reach the wire

    static SocketAddress parse(const char* text);
    // True when all five fields are read and in range.
    static bool is_valid_text(const char* text);
    void format(char* out, u32 capacity) const;

    bool operator==(const SocketAddress&) const = default;
};

// "a.b.c.d" packed as above; fields not read are 0.
u32 parse_ipv4(const char* text);
// True when all four fields are read and in range.
bool is_valid_ipv4(const char* text);
void format_ipv4(u32 address, char* out, u32 capacity);

} // namespace korvalin
