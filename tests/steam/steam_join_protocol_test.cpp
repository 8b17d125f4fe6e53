// The join protocol's packets read back as written, packets cut short read only what they hold,
// and the password proof holds only for the same password, nonce and pair of ids.
#include "steam/steam_join_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace korvalin {
namespace {

namespace jp = join_protocol;

// Builds a join request by hand: four marker bytes, the kind, a length byte, then the text. The
// length is passed apart from the text so that the two can disagree; field 8 with "abc" gives a
// 9-byte packet that promises 14.
std::vector<u8> request_with_field(u8 field, const std::string& bytes) {
    std::vector<u8> packet(6 + bytes.size());
    const u8 head[] = {0x7F, 0xFF, 0xFF, 0xFF, jp::request_join_server, field};
    std::copy(head, head + 6, packet.begin());
    std::copy(bytes.begin(), bytes.end(), packet.begin() + 6);
    return packet;
}

TEST(SteamJoinProtocolTest, JoinRequestsAreReadOnlyWhenWholeAndTheirFieldFits) {
    // The length byte may be at most 32, so 33 is refused even when all its bytes are there. A
    // field of 32 letters without a NUL gives 31 of them, since the last place in the name is kept
    // for the terminator. The "ab\0d" case passes its length explicitly, as the string would
    // otherwise end at the NUL.
    struct Case {
        const char* what;
        std::vector<u8> packet;
        bool read;
        std::string name;
    } cases[] = {
        {"32-byte field", request_with_field(32, std::string(31, 'a') + '\0'), true,
         std::string(31, 'a')},
        {"33-byte field", request_with_field(33, std::string(32, 'a') + '\0'), false, ""},
        {"field without NUL", request_with_field(32, std::string(32, 'b')), true,
         std::string(31, 'b')},
        {"NUL inside", request_with_field(4, std::string("ab\0d", 4)), true, "ab"},
        {"empty field", request_with_field(0, ""), true, ""},
        {"cut short", request_with_field(8, "abc"), false, ""},
        {"no length byte", {0x7F, 0xFF, 0xFF, 0xFF, 0}, false, ""},
    };
    for (const Case& c : cases) {
        // Filled with other text for each case, so the empty-field case passes only if the reader
        // really writes an empty name.
        char name[jp::name_size] = "unchanged";
        EXPECT_EQ(jp::read_join_request(c.packet.data(), u32(c.packet.size()), name), c.read)
            << c.what;
        // After a refusal the content of name is not checked, so callers can't rely on it from
        // this test.
        if (c.read) {
            EXPECT_EQ(name, c.name) << c.what;
        }
    }

    u8 out[jp::request_size_max];
    // The writer shortens a long name itself: 40 letters go in and 31 come back, the same limit
    // the reader keeps.
    u32 size = jp::write_join_request(out, std::string(40, 'z').c_str());
    EXPECT_EQ(size, jp::request_size_max) << "the name is cut to 31 characters";
    char name[jp::name_size];
    ASSERT_TRUE(jp::read_join_request(out, size, name));
    EXPECT_EQ(std::string(name), std::string(31, 'z'));
}

TEST(SteamJoinProtocolTest, AnswersCutShortYieldOnlyTheirWholeParts) {
    u8 accepted[jp::accepted_size];
    // The 300-letter description is cut to 255 letters and a NUL, which fills a field of 256
    // bytes.
    jp::write_accepted(accepted, std::string(300, 'd').c_str(), "Yard", "1.2");
    // A text is given only when its whole field lies within the size. At header_size + 256 the
    // description is complete; one byte less and it is empty, not shortened. Losing the last byte
    // of the packet costs the version alone.
    struct Case {
        u32 size;
        std::string description, server_name, version;
    } cases[] = {
        {jp::accepted_size, std::string(255, 'd'), "Yard", "1.2"},
        {jp::accepted_size - 1, std::string(255, 'd'), "Yard", ""},
        {jp::header_size + 256, std::string(255, 'd'), "", ""},
        {jp::header_size + 255, "", "", ""},
        {2, "", "", ""},
    };
    // The same full buffer is read with smaller sizes, so the missing bytes are still in memory
    // and only the size can keep the reader from using them.
    for (const Case& c : cases) {
        jp::AcceptedTexts texts;
        jp::read_accepted(accepted, c.size, texts);
        EXPECT_EQ(texts.description, c.description) << c.size;
        EXPECT_EQ(texts.server_name, c.server_name) << c.size;
        EXPECT_EQ(texts.version, c.version) << c.size;
    }

    const PeerId ids[] = {0x0110000100000001, 0x0110000100000002, 0x0110000100000003};
    u8 list[jp::list_size(3)];
    // Three ids of 8 bytes after 7 bytes of head make 31.
    ASSERT_EQ(jp::write_server_list(list, ids, 3), 31u);
    // The reader gives (size - 7) / 8 whole ids: 30 leaves 23 bytes and so 2 ids, 15 leaves
    // exactly one, 7 leaves none. A size of 6 is shorter than the head and must also give none.
    for (auto [size, expected] : {std::pair<u32, u32>{31, 3}, {30, 2}, {15, 1}, {7, 0}, {6, 0}}) {
        std::vector<PeerId> read;
        jp::read_server_list(list, size, [&](PeerId id) { read.push_back(id); });
        EXPECT_EQ(read, std::vector<PeerId>(ids, ids + expected)) << size;
    }

    EXPECT_STREQ(jp::kind_name(1), "REQUEST_JOIN_ACCEPTED");
    EXPECT_STREQ(jp::kind_name(7), "unknown");
    const u8 bare[] = {0x7F, 0xFF, 0xFF, 0xFF};
    EXPECT_TRUE(jp::is_join_packet(bare, 4));
    // Four marker bytes are enough to be a join packet, but the kind is the fifth byte, so it
    // reads as -1. With three bytes even the marker is incomplete.
    EXPECT_EQ(jp::packet_kind(bare, 4), -1);
    EXPECT_FALSE(jp::is_join_packet(bare, 3));
}

TEST(SteamJoinProtocolTest, AProofHoldsOnlyForTheSamePasswordNonceAndIds) {
    // The bytes not listed in these arrays are zero, so the salts differ in their first three
    // bytes and the nonces in the first one.
    u8 salt[jp::salt_size] = {1, 2, 3};
    u8 other_salt[jp::salt_size] = {9};
    u8 nonce[jp::nonce_size] = {7};
    u8 other_nonce[jp::nonce_size] = {8};
    u8 key[jp::key_size], same[jp::key_size], wrong[jp::key_size], salted[jp::key_size];
    ASSERT_TRUE(jp::derive_key("swordfish", salt, key));
    ASSERT_TRUE(jp::derive_key("swordfish", salt, same));
    // Differs from the password in the case of its last letter alone, so a derivation that ignored
    // case would fail the test.
    ASSERT_TRUE(jp::derive_key("swordfisH", salt, wrong));
    ASSERT_TRUE(jp::derive_key("swordfish", other_salt, salted));
    // The same password and salt must give the same key each time, or two ends deriving it
    // separately could never agree on a proof.
    EXPECT_EQ(std::memcmp(key, same, jp::key_size), 0);

    const PeerId client = 0x0110000100000002, server = 0x0190000100000001;
    u8 proof[jp::proof_size];
    ASSERT_TRUE(jp::compute_proof(key, nonce, client, server, proof));
    // Past the first row, each case changes one input and keeps the others, so a proof that
    // ignored that input would compare equal and fail. The first row uses the separately derived
    // key instead of the original.
    struct Case {
        const char* what;
        const u8* key;
        const u8* nonce;
        PeerId client, server;
        bool equal;
    } cases[] = {
        {"same", same, nonce, client, server, true},
        {"other password", wrong, nonce, client, server, false},
        {"other salt", salted, nonce, client, server, false},
        {"other nonce", key, other_nonce, client, server, false},
        {"other client", key, nonce, client + 1, server, false},
        {"other server", key, nonce, client, server + 1, false},
    };
    for (const Case& c : cases) {
        u8 candidate[jp::proof_size];
        ASSERT_TRUE(jp::compute_proof(c.key, c.nonce, c.client, c.server, candidate));
        EXPECT_EQ(jp::proofs_equal(proof, candidate), c.equal) << c.what;
    }

    u8 packet[jp::proof_packet_size], read[jp::proof_size];
    ASSERT_EQ(jp::write_proof(packet, proof), jp::proof_packet_size);
    // One byte short is refused outright; a proof is never read in part.
    EXPECT_FALSE(jp::read_proof(packet, jp::proof_packet_size - 1, read));
    ASSERT_TRUE(jp::read_proof(packet, jp::proof_packet_size, read));
    EXPECT_TRUE(jp::proofs_equal(read, proof));
}

} // namespace
} // namespace korvalin
