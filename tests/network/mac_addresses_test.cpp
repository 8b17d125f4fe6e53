/*
 * Checks the text Lua gets from Network.mac_addresses for adapter lists the tests make up.
 * InjectedAdapters swaps a list in through the net fault settings and restores the former ones
 * when it goes, so it must be alive while the expression runs. The fixture registers the function
 * in its own Lua environment.
 */
#include "network/mac_addresses.h"

#include "foundation/memory/memory_globals.h"
#include "platform/net/sockets.h"
#include "tests/support/lua_run.h"

#include <gtest/gtest.h>
#include <vector>

namespace korvalin {
namespace {

// The adapters the platform layer reports instead of the host's, for one test.
struct InjectedAdapters {
    explicit InjectedAdapters(std::vector<net::Adapter> list) : adapters(std::move(list)) {
        before = net::set_net_faults(
            net::NetFaults{false, false, true, adapters.data(), u32(adapters.size())});
    }
    // Runs before the members are destroyed, so the settings stop pointing at the vector before it
    // is freed.
    ~InjectedAdapters() { net::set_net_faults(before); }
    std::vector<net::Adapter> adapters;
    net::NetFaults before;
};

net::Adapter adapter(std::vector<u8> address) {
    net::Adapter made;
    for (size_t i = 0; i < address.size(); ++i)
        made.physical_address[i] = address[i];
    made.physical_address_length = u32(address.size());
    return made;
}

class MacAddressesTest : public ::testing::Test {
protected:
    MacAddressesTest() { register_network_mac_addresses_script_api(environment); }
    std::string listed() {
        return test::eval_lua(environment, "table.concat(Network.mac_addresses(), ' ')",
                              "tostring");
    }
    LuaEnvironment environment{default_allocator(), nullptr, LuaEnvironmentSettings{}};
};

TEST_F(MacAddressesTest, AdaptersWithAPhysicalAddressAreListedAsEightHexPairs) {
    InjectedAdapters injected({adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), adapter({}),
                               adapter({0xF0, 1, 2, 3, 4, 5, 6, 0xAB})});
    // Six bytes are padded to eight with 00 pairs; the adapter of length 0 gets no entry.
    EXPECT_EQ(listed(), "00:1a:2b:3c:4d:5e:00:00 f0:01:02:03:04:05:06:ab");
}

TEST_F(MacAddressesTest, EmptyOrOverlongListsStayBounded) {
    {
        // The inner scope restores the settings before the second list goes in.
        InjectedAdapters none({});
        EXPECT_EQ(test::eval_lua(environment, "#Network.mac_addresses()", "tostring"), "0");
    }
    std::vector<net::Adapter> many;
    for (u32 i = 0; i < max_listed_adapters + 5; ++i)
        many.push_back(adapter({u8(i), u8(i >> 8)}));
    InjectedAdapters injected(many);
    EXPECT_EQ(test::eval_lua(environment, "#Network.mac_addresses()", "tostring"), "256");
    // Lua counts from 1, so entry 256 is i = 255: low byte ff, high byte 00.
    EXPECT_EQ(test::eval_lua(environment, "Network.mac_addresses()[256]", "tostring"),
              "ff:00:00:00:00:00:00:00");
}

} // namespace
} // namespace korvalin
