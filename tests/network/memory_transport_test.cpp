/*
 * Checks the in-memory transport pair that stands in for a network between two peers. A datagram
 * sent on one end is read from the other, at once on a clean link, or once advance has moved the
 * fake clock past its delay. Impairments and counts are kept per direction, under the peer id of
 * the sending end. Authentication messages travel apart from the datagrams.
 */
#include "tests/support/doubles/memory_transport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin::test {
namespace {

constexpr PeerId host = 1, member = 2;

void send_text(NetworkTransport& transport, PeerId to, const std::string& text) {
    EXPECT_TRUE(transport.send(to, reinterpret_cast<const u8*>(text.data()), u32(text.size())));
}

std::vector<std::string> drain(NetworkTransport& transport) {
    // Copies each datagram before the next receive call, so the result doesn't depend on how long
    // the transport keeps its bytes.
    std::vector<std::string> received;
    const u8* bytes;
    u32 size;
    PeerId sender;
    while (transport.receive(bytes, size, sender))
        received.emplace_back(reinterpret_cast<const char*>(bytes), size);
    return received;
}

TEST(MemoryTransportPair, CleanLinksDeliverInOrderAndOnlyBetweenTheTwoEnds) {
    MemoryTransportPair pair(host, member, 1, 2);
    EXPECT_TRUE(pair.a().has_peer(member));
    EXPECT_FALSE(pair.a().has_peer(host));
    // Peer 3 is neither end, so the send is refused, as is a datagram one byte over the limit
    // below; neither shows up in the drains.
    EXPECT_FALSE(pair.a().send(3, reinterpret_cast<const u8*>("x"), 1));
    std::vector<u8> big(max_datagram_size + 1);
    EXPECT_FALSE(pair.a().send(member, big.data(), u32(big.size())));
    send_text(pair.a(), member, "one");
    send_text(pair.a(), member, "two");
    send_text(pair.b(), host, "back");
    EXPECT_EQ(drain(pair.b()), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(drain(pair.a()), (std::vector<std::string>{"back"}));

    // The authentication channel runs beside the datagrams, in order.
    const u8 ticket[] = {1, 2, 3};
    EXPECT_TRUE(pair.b().send_auth_message(host, ticket, 3));
    EXPECT_FALSE(pair.b().send_auth_message(3, ticket, 3));
    const u8* bytes;
    u32 size;
    PeerId sender;
    EXPECT_FALSE(pair.b().receive_auth_message(bytes, size, sender));
    ASSERT_TRUE(pair.a().receive_auth_message(bytes, size, sender));
    EXPECT_EQ(std::vector<u8>(bytes, bytes + size), std::vector<u8>(ticket, ticket + 3));
    EXPECT_EQ(sender, member);
    // The authentication message was not queued as a datagram as well.
    EXPECT_TRUE(drain(pair.a()).empty());
}

TEST(MemoryTransportPair, ImpairmentsFollowTheSeedAndTheFakeClock) {
    // Each run builds a new pair, so the seed is the only thing that differs between runs.
    auto run = [](uint32_t seed) {
        MemoryTransportPair pair(host, member, seed, 99);
        pair.set_impairment(host, {0.2, 0.2, 0.2, 0.05, 0.01, 0.03});
        std::vector<std::string> received;
        for (int i = 0; i < 200; ++i) {
            send_text(pair.a(), member, std::to_string(i));
            pair.advance(0.01);
            for (const std::string& text : drain(pair.b()))
                received.push_back(text);
        }
        // Lets the datagrams still delayed after the last send arrive; without it, received could
        // fall short of the delivered count.
        pair.advance(1.0);
        for (const std::string& text : drain(pair.b()))
            received.push_back(text);
        const LinkCounts& counts = pair.counts(host);
        EXPECT_EQ(counts.sent, 200u);
        // With 40 dropped and 30 duplicated, for example, 200 sent would give 190 delivered.
        EXPECT_EQ(counts.delivered, counts.sent - counts.dropped + counts.duplicated);
        EXPECT_EQ(received.size(), counts.delivered);
        EXPECT_GT(counts.dropped, 0u);
        EXPECT_GT(counts.duplicated, 0u);
        EXPECT_GT(counts.reordered, 0u);
        EXPECT_EQ(pair.counts(member).sent, 0u);
        return received;
    };
    std::vector<std::string> first = run(7);
    EXPECT_EQ(run(7), first);
    EXPECT_NE(run(8), first);
    bool out_of_order = false;
    // The strict comparison ignores a duplicate right behind its original: 5, 5 is in order, 6, 5
    // is not.
    for (size_t i = 1; i < first.size(); ++i)
        out_of_order = out_of_order || std::stoi(first[i]) < std::stoi(first[i - 1]);
    EXPECT_TRUE(out_of_order);

    // A delayed datagram waits for the clock.
    MemoryTransportPair pair(host, member, 1, 2);
    // Equal bounds fix the delay at 0.5 s: nothing at 0.49, delivered by 0.51.
    pair.set_impairment(member, {0, 0, 0, 0.05, 0.5, 0.5});
    send_text(pair.b(), host, "late");
    EXPECT_TRUE(drain(pair.a()).empty());
    pair.advance(0.49);
    EXPECT_TRUE(drain(pair.a()).empty());
    pair.advance(0.02);
    EXPECT_EQ(drain(pair.a()), (std::vector<std::string>{"late"}));
}

} // namespace
} // namespace korvalin::test
