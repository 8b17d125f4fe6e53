/*
 * Turns text into packed IPv4 addresses and ports, and back. The parsers and the validity tests
 * share read_fields: the parsers ignore how many fields it read and mask the values, while the
 * tests want the full count and values in range. Bad text therefore still parses to some address,
 * and a caller that must tell the difference tests the text first.
 */
#include "network/lan/socket_address.h"

#include <cstdio>
#include <cstdlib>

namespace korvalin {

namespace {

// Reads up to count "%i" fields, each after the separator before it, into values; returns how
// many were read. Values beyond 64 bits saturate rather than overflow.
u32 read_fields(const char* text, const char* separators, u32 count, i64* values) {
    if (!text)
        return 0;
    const char* at = text;
    for (u32 i = 0; i < count; ++i) {
        // The first field has no separator before it; the fifth, the port, follows separators[3],
        // the colon.
        if (i > 0) {
            if (*at != separators[i - 1])
                return i;
            ++at;
        }
        char* end = nullptr;
        long long value = std::strtoll(at, &end, 0);
        // No digits were found: "1..2" stops here at its second field and returns 1.
        if (end == at)
            return i;
        values[i] = value;
        at = end;
    }
    return count;
}

bool fields_in_range(const i64* values, u32 count, const i64* limits) {
    for (u32 i = 0; i < count; ++i) {
        if (values[i] < 0 || values[i] > limits[i])
            return false;
    }
    return true;
}

constexpr const char* address_separators = "...:";
constexpr i64 field_limits[5] = {255, 255, 255, 255, 65535};

u32 pack(const i64* values) {
    // The masks keep a field out of its neighbours' bytes: 256 becomes 0 and -1 becomes 255.
    return u32(values[0] & 0xFF) << 24 | u32(values[1] & 0xFF) << 16 | u32(values[2] & 0xFF) << 8 |
           u32(values[3] & 0xFF);
}

void format_fields(u32 address, const u32* port, char* out, u32 capacity) {
    if (capacity == 0)
        return;
    u32 a = address >> 24, b = (address >> 16) & 0xFF, c = (address >> 8) & 0xFF, d = address & 0xFF;
    if (port)
        std::snprintf(out, capacity, "%u.%u.%u.%u:%u", a, b, c, d, *port);
    else
        std::snprintf(out, capacity, "%u.%u.%u.%u", a, b, c, d);
}

} // namespace

SocketAddress SocketAddress::parse(const char* text) {
    // Starting from zeros is what makes unread fields 0.
    i64 values[5] = {};
    read_fields(text, address_separators, 5, values);
    return {pack(values), u32(values[4] & 0xFFFF)};
}

bool SocketAddress::is_valid_text(const char* text) {
    i64 values[5] = {};
    return read_fields(text, address_separators, 5, values) == 5 &&
           fields_in_range(values, 5, field_limits);
}

void SocketAddress::format(char* out, u32 capacity) const {
    format_fields(address, &port, out, capacity);
}

u32 parse_ipv4(const char* text) {
    i64 values[4] = {};
    read_fields(text, address_separators, 4, values);
    return pack(values);
}

bool is_valid_ipv4(const char* text) {
    i64 values[4] = {};
    return read_fields(text, address_separators, 4, values) == 4 &&
           fields_in_range(values, 4, field_limits);
}

void format_ipv4(u32 address, char* out, u32 capacity) {
    format_fields(address, nullptr, out, capacity);
}

} // namespace korvalin
