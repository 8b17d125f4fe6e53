/*
 * Runs one table of address texts through both the parsers and the validators, then checks
 * formatting on its own. Each row states parsing and validity separately, because a text that
 * fails validation still parses to a definite value. The rows also pin that port and address are
 * judged apart, so a bad or absent port can leave the IPv4 part valid.
 */
#include "network/lan/socket_address.h"

#include <gtest/gtest.h>
#include <string>

namespace korvalin {
namespace {

// The first number lands in the top byte, so ip(127, 0, 0, 1) is 0x7F000001. Arguments must stay
// within 0 to 255, as a larger one would spill into its neighbour; hence the 300 & 0xFF, which is
// 44, in the table.
constexpr u32 ip(u32 a, u32 b, u32 c, u32 d) {
    return a << 24 | b << 16 | c << 8 | d;
}

TEST(SocketAddress, TextsParseValidateAndFormat) {
    struct Case {
        const char* text;
        u32 address;
        u32 port;
        bool valid_text; // SocketAddress::is_valid_text
        bool valid_ipv4; // is_valid_ipv4
    };
    const Case cases[] = {
        {"192.168.1.20:27015", ip(192, 168, 1, 20), 27015, true, true},
        {"10.0.0.1", ip(10, 0, 0, 1), 0, false, true},
        {"010.0.0.1", ip(8, 0, 0, 1), 0, false, true},          // octal
        {"0x7f.0.0.1:0x10", ip(127, 0, 0, 1), 16, true, true},  // hexadecimal
        {" 1.2.3.4:5", ip(1, 2, 3, 4), 5, true, true},           // leading space, as %i takes it
        {"255.255.255.255:65535", ip(255, 255, 255, 255), 65535, true, true},
        // Fields out of range are invalid and stay in their own byte when parsed anyway.
        {"256.1.2.3:80", ip(0, 1, 2, 3), 80, false, false},
        {"1.2.3.300:80", ip(1, 2, 3, 300 & 0xFF), 80, false, false},
        {"1.2.3.4:65536", ip(1, 2, 3, 4), 0, false, true},
        {"1.2.3.4:-1", ip(1, 2, 3, 4), 0xFFFF, false, true},
        {"-1.2.3.4", ip(255, 2, 3, 4), 0, false, false},
        {"99999999999999999999999.0.0.1", ip(255, 0, 0, 1), 0, false, false},
        {"1.2", ip(1, 2, 0, 0), 0, false, false},
        {"1.2.3.4;80", ip(1, 2, 3, 4), 0, false, true},
        {"", 0, 0, false, false},
        {"host:80", 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SocketAddress parsed = SocketAddress::parse(c.text);
        EXPECT_EQ(parsed.address, c.address) << c.text;
        EXPECT_EQ(parsed.port, c.port) << c.text;
        EXPECT_EQ(parse_ipv4(c.text), c.address) << c.text;
        EXPECT_EQ(SocketAddress::is_valid_text(c.text), c.valid_text) << c.text;
        EXPECT_EQ(is_valid_ipv4(c.text), c.valid_ipv4) << c.text;
    }
    EXPECT_EQ(SocketAddress::parse(nullptr), SocketAddress{});
    EXPECT_FALSE(is_valid_ipv4(nullptr));

    char text[socket_address_text_size];
    SocketAddress{ip(192, 168, 1, 20), 27015}.format(text, sizeof text);
    EXPECT_STREQ(text, "192.168.1.20:27015");
    // The port field is 32 bits wide and printed in full, which gives 26 characters that the
    // buffer must hold along with the terminator.
    SocketAddress{0xFFFFFFFF, 0xFFFFFFFF}.format(text, sizeof text);
    EXPECT_STREQ(text, "255.255.255.255:4294967295");
    format_ipv4(ip(127, 0, 0, 1), text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1");
    format_ipv4(ip(127, 0, 0, 1), text, 4);
    EXPECT_STREQ(text, "127"); // cut, but always ended
}

} // namespace
} // namespace korvalin
