/*
 * Runs the script functions for MD5, HMAC-SHA1 and base64 inside a Lua environment and compares
 * what they return with known results. Most tests share a fixture that registers the functions
 * with a fixed key, and hand it tables of expressions with the expected text or error. The last
 * test builds an environment per case instead, because there the key comes from the settings.
 * Inputs to the hashes and the encoder are read as C text and stop at the first NUL, which shapes
 * much of the test data.
 */
#include "script/game_script_extensions.h"
#include "script/utility/hash_tables.h"
#include "script/utility/sha1.h"
#include "tests/script/math_tables_fixture.h"
#include "tests/support/compiled_config.h"

namespace korvalin::test {
namespace {

class HashTablesTest : public MathTablesFixture {
protected:
    // This key is what Hash.hmacsha1 signs with when it is given a message alone.
    HashTablesTest() { register_hash_script_api(*environment, "secret"); }
};

TEST_F(HashTablesTest, Md5MatchesThePublishedVectors) {
    const ExpressionCase cases[] = {
        {"Hash.md5('')", "d41d8cd98f00b204e9800998ecf8427e"},
        {"Hash.md5('a')", "0cc175b9c0f1b6a831c399e269772661"},
        {"Hash.md5('abc')", "900150983cd24fb0d6963f7d28e17f72"},
        {"Hash.md5('message digest')", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"Hash.md5('abcdefghijklmnopqrstuvwxyz')", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"Hash.md5('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789')",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"Hash.md5(string.rep('1234567890', 8))", "57edf4a22be3c955ac49da2e2107b67a"},
        // The input is C text: it ends at the first NUL.
        {"Hash.md5('abc\\0def')", "900150983cd24fb0d6963f7d28e17f72"},
    };
    expect_shown(cases);
}

TEST_F(HashTablesTest, HmacSha1MatchesThePublishedVectors) {
    // Lua escapes are decimal, so '\11' is byte 0x0b and '\170' is 0xaa. Keys of 80 bytes exceed
    // SHA-1's 64-byte block and take the path that hashes the key first. The last two entries
    // share a digest, which shows both that the registered key is used and that a message ends at
    // its NUL.
    const ExpressionCase cases[] = {
        {"Hash.hmacsha1(string.rep('\\11', 20), 'Hi There')",
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Hash.hmacsha1('Jefe', 'what do ya want for nothing?')",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"Hash.hmacsha1(string.rep('\\170', 20), string.rep('\\221', 50))",
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"Hash.hmacsha1(string.char(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, "
         "18, 19, 20, 21, 22, 23, 24, 25), string.rep('\\205', 50))",
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {"Hash.hmacsha1(string.rep('\\12', 20), 'Test With Truncation')",
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {"Hash.hmacsha1(string.rep('\\170', 80), "
         "'Test Using Larger Than Block-Size Key - Hash Key First')",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"Hash.hmacsha1(string.rep('\\170', 80), "
         "'Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data')",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        {"Hash.hmacsha1('', '')", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
        // One argument: keyed with the settings' key.
        {"Hash.hmacsha1('msg')", "ca07fe6007b1fcffb7372f7c9cad377a34cbce59"},
        {"Hash.hmacsha1('secret', 'msg\\0tail')", "ca07fe6007b1fcffb7372f7c9cad377a34cbce59"},
    };
    expect_shown(cases);
}

TEST_F(HashTablesTest, HmacSha1StreamsLongMessagesAndHashesLongKeys) {
    // Far past what a fixed 16 KB inner buffer could hold.
    ASSERT_EQ(run("local t = {} for i = 0, 19999 do t[#t + 1] = string.char((i * 7 + 1) % 255 + 1) "
                  "end long = table.concat(t)"),
              "");
    EXPECT_EQ(shown("Hash.hmacsha1('key', long)"), "28a8b00bddded56ab4973f6bfe9155d2ed07d87f");

    // A key longer than a block stands for its digest.
    u8 digest[Sha1::digest_size];
    sha1(std::string(100, 'k').data(), 100, digest);
    // With a zero byte in it, the digest would be cut short as a key, and the comparison below
    // would fail although the hashing was right.
    for (u8 byte : digest)
        ASSERT_NE(byte, 0) << "the digest must pass as C text";
    // The digest has no terminating NUL, so its length is passed along.
    lua_pushlstring(L, reinterpret_cast<const char*>(digest), sizeof digest);
    lua_setglobal(L, "digest");
    // The 100-byte key is over the 64-byte block and is replaced by its 20-byte digest, so both
    // calls go on with the same key.
    EXPECT_EQ(shown("Hash.hmacsha1(string.rep('k', 100), 'm') == Hash.hmacsha1(digest, 'm')"),
              "true");
}

TEST_F(HashTablesTest, Base64EncodesPadsAndRoundTrips) {
    // Encoding an empty string gives an empty string, but decoding one gives nil, so empty input
    // does not survive a round trip. The other refused inputs have 3 and 5 characters, not a
    // multiple of 4. 'AAEA' holds the 6-bit values 0, 0, 4, 0, which join into the bytes 0, 1, 0.
    const ExpressionCase cases[] = {
        {"base64.encode('a')", "YQ=="},
        {"base64.encode('ab')", "YWI="},
        {"base64.encode('abc')", "YWJj"},
        {"base64.encode('')", ""},
        {"base64.encode('ab\\0cd')", "YWI="},
        {"base64.decode('YWJj')", "abc"},
        {"base64.decode(base64.encode('any carnal pleasure.'))", "any carnal pleasure."},
        // Decoded bytes are kept whole, NULs included.
        {"#base64.decode('AAEA')", "3"},
        {"base64.decode('AAEA') == '\\0\\1\\0'", "true"},
        // What the codec refuses is nil.
        {"base64.decode('')", "nil"},
        {"base64.decode('YQ=')", "nil"},
        {"base64.decode('YWJjZ')", "nil"},
    };
    expect_shown(cases);
}

TEST_F(HashTablesTest, WrongArgumentsRaiseErrors) {
    // Hash.md5(12) is refused although Lua would readily turn a number into a string, so scripts
    // have to convert it themselves.
    const RefusalCase cases[] = {
        {"Hash.md5(nil)", "Hash.md5: argument 1 must be a string"},
        {"Hash.md5(12)", "Hash.md5: argument 1 must be a string"},
        {"Hash.hmacsha1({}, 'm')", "Hash.hmacsha1: argument 1 must be a string"},
        {"base64.encode()", "base64.encode: argument 1"},
        {"base64.decode(Vector3Box())", "base64.decode: argument 1"},
    };
    expect_refused(cases);
}

TEST(HashTablesKey, TheOneArgumentFormNeedsTheHmacKeySetting) {
    const struct {
        const char* settings;
        const char* error; // null: signed with "secret"
    } cases[] = {
        {"hmac_key = \"secret\"", nullptr},
        {"", "\"hmac_key\""},
        {"hmac_key = \"\"", "\"hmac_key\""},
        {"hmac_key = 7", "\"hmac_key\""},
    };
    for (const auto& c : cases) {
        // The environment is declared last so that it is destroyed first, while the allocator and
        // the settings it was set up with still exist.
        TestAllocator allocator;
        CompiledConfig settings(c.settings);
        LuaEnvironment environment(allocator, nullptr, LuaEnvironmentSettings{});
        GameExtensionServices services;
        services.settings = settings.root();
        register_game_script_extensions(environment, allocator, {}, services);
        // A missing, empty or non-string key lets registration go through, and the error appears
        // only when a script calls the one-argument form. The expected digest is the one for
        // "secret" and 'msg' above.
        std::string error = run_lua(environment, "assert(Hash.hmacsha1('msg') == "
                                                 "'ca07fe6007b1fcffb7372f7c9cad377a34cbce59')");
        if (c.error)
            EXPECT_NE(error.find(c.error), std::string::npos) << c.settings << ": " << error;
        else
            EXPECT_EQ(error, "") << c.settings;
        // No thread registry: no HTTP client either.
        EXPECT_EQ(run_lua(environment, "assert(Http == nil)"), "") << c.settings;
    }
}

} // namespace
} // namespace korvalin::test
