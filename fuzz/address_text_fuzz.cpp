// Feeds arbitrary text to the address-text readers, which launch arguments, settings and scripts
// supply. Whatever the text, reading never runs past it, and a text the validity tests accept
// formats back into a text that reads as the same address.
#include "fuzz/fuzz_check.h"
#include "network/lan/socket_address.h"

#include <cstring>
#include <string>

using namespace korvalin;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > 4096)
        return 0;
    // Exactly the input, ended: anything read past it is caught by the address sanitizer.
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* chars = text.c_str();

    SocketAddress address = SocketAddress::parse(chars);
    check(address.port <= 0xFFFF);
    u32 packed = parse_ipv4(chars);
    check(packed == address.address);
    char formatted[socket_address_text_size];
    if (SocketAddress::is_valid_text(chars)) {
        check(is_valid_ipv4(chars));
        address.format(formatted, sizeof formatted);
        check(SocketAddress::is_valid_text(formatted));
        check(SocketAddress::parse(formatted) == address);
    }
    if (is_valid_ipv4(chars)) {
        format_ipv4(packed, formatted, sizeof formatted);
        check(is_valid_ipv4(formatted) && parse_ipv4(formatted) == packed);
    }
    // Every capacity ends the text inside it.
    for (u32 capacity = 0; capacity < 8; ++capacity) {
        char small[8];
        std::memset(small, 'x', sizeof small);
        address.format(small, capacity);
        check(capacity == 0 ? small[0] == 'x' : std::memchr(small, 0, capacity) != nullptr);
    }
    return 0;
}
