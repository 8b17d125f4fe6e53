// Digests and base64 against OpenSSL's: MD5 and HMAC-SHA1 to lowercase hex, base64 encode and
// decode, on 64 B to 64 KB of text without NUL bytes (the script tables read C text). Both sides
// do the same work per iteration, hex formatting included, from plain C++; the BM_script_
// variants add what a script pays for the call (Lua string in, Lua string out) and have no
// reference of their own.
#include "bench/bench_ratios.h"
#include "bench/lua_call_loop.h"
#include "foundation/memory/memory_globals.h"
#include "script/utility/base64.h"
#include "script/utility/hash_tables.h"
#include "script/utility/md5.h"
#include "script/utility/sha1.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>

namespace korvalin {
namespace {

// The array holds 23 characters and a closing NUL, so the native cases pass sizeof hmac_key - 1 to
// keep the NUL out of the key.
constexpr char hmac_key[] = "a key of the game's own";

// The size is also the seed, so a given size yields the same bytes for both libraries and in every
// run.
std::string text_of(i64 size) {
    std::mt19937 random(size);
    std::string text(size_t(size), ' ');
    // The remainder is 0 to 254, so adding 1 gives 1 to 255 and a zero byte cannot occur.
    for (char& c : text)
        c = char(1 + random() % 255);
    return text;
}

// N is deduced from the digest array, and hex must be exactly twice as long: there is no room for
// a terminator and none is written. The byte 0xA7 becomes 'a' then '7'.
template <u32 N> void to_hex(const u8 (&digest)[N], char (&hex)[2 * N]) {
    constexpr char digits[] = "0123456789abcdef";
    for (u32 i = 0; i < N; ++i) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 15];
    }
}

// Both libraries run the same four sizes, so each OpenSSL result has a counterpart that differs
// only in the name's prefix.
void sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(64)->Arg(1024)->Arg(16 << 10)->Arg(64 << 10);
}

void BM_korvalin_md5(benchmark::State& state) {
    // The text is built before the loop, so generating it is not timed.
    std::string text = text_of(state.range(0));
    for (auto _ : state) {
        u8 digest[Md5::digest_size];
        char hex[2 * Md5::digest_size];
        md5(text.data(), text.size(), digest);
        to_hex(digest, hex);
        // Without this the compiler could drop the digest and its formatting as unused results.
        benchmark::DoNotOptimize(hex);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_korvalin_md5)->Apply(sizes);

void BM_openssl_md5(benchmark::State& state) {
    std::string text = text_of(state.range(0));
    for (auto _ : state) {
        u8 digest[16];
        char hex[32];
        // The null length pointer is allowed because an MD5 digest is always 16 bytes; the last
        // null selects the default implementation.
        EVP_Digest(text.data(), text.size(), digest, nullptr, EVP_md5(), nullptr);
        to_hex(digest, hex);
        benchmark::DoNotOptimize(hex);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_openssl_md5)->Apply(sizes);

void BM_korvalin_hmacsha1(benchmark::State& state) {
    std::string text = text_of(state.range(0));
    for (auto _ : state) {
        u8 digest[Sha1::digest_size];
        char hex[2 * Sha1::digest_size];
        // Built anew in each iteration, so the key set-up is timed, as it is in OpenSSL's one-shot
        // HMAC call, which also takes the key every time.
        HmacSha1 hmac(hmac_key, sizeof hmac_key - 1);
        hmac.update(text.data(), text.size());
        hmac.finish(digest);
        to_hex(digest, hex);
        benchmark::DoNotOptimize(hex);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_korvalin_hmacsha1)->Apply(sizes);

void BM_openssl_hmacsha1(benchmark::State& state) {
    std::string text = text_of(state.range(0));
    for (auto _ : state) {
        u8 digest[20];
        char hex[40];
        // Receives the number of bytes written; to_hex works from the array's size instead.
        unsigned length = 0;
        HMAC(EVP_sha1(), hmac_key, int(sizeof hmac_key - 1),
             reinterpret_cast<const u8*>(text.data()), text.size(), digest, &length);
        to_hex(digest, hex);
        benchmark::DoNotOptimize(hex);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_openssl_hmacsha1)->Apply(sizes);

void BM_korvalin_base64_encode(benchmark::State& state) {
    std::string text = text_of(state.range(0));
    // Allocated once outside the loop, so only the encoding is timed.
    std::string out(base64_encoded_length(u32(text.size())) + 1, '\0');
    for (auto _ : state)
        benchmark::DoNotOptimize(base64_encode(text.data(), u32(text.size()), out.data()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_korvalin_base64_encode)->Apply(sizes);

void BM_openssl_base64_encode(benchmark::State& state) {
    std::string text = text_of(state.range(0));
    // EVP_EncodeBlock writes a NUL after the text, hence the extra byte: 64 bytes encode to 88
    // characters, 89 with the NUL.
    std::string out(base64_encoded_length(u32(text.size())) + 1, '\0');
    for (auto _ : state)
        benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<u8*>(out.data()),
                                                 reinterpret_cast<const u8*>(text.data()),
                                                 int(text.size())));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_openssl_base64_encode)->Apply(sizes);

// The encoded text of range(0) bytes; the decoders read it and give those bytes back.
std::string encoded_of(i64 size) {
    std::string text = text_of(size);
    std::string encoded(base64_encoded_length(u32(text.size())), '\0');
    // Both decoders read the output of this one encoder, so their input is identical.
    base64_encode(text.data(), u32(text.size()), encoded.data());
    return encoded;
}

void BM_korvalin_base64_decode(benchmark::State& state) {
    std::string encoded = encoded_of(state.range(0));
    // Four characters decode to at most three bytes, so a buffer as long as the encoded text is
    // large enough.
    std::string out(encoded.size(), '\0');
    for (auto _ : state)
        benchmark::DoNotOptimize(base64_decode(encoded.data(), u32(encoded.size()), out.data()));
    // Counts the decoded bytes, 64 for an 88-character input, so the rate can be set beside the
    // encoder's.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_korvalin_base64_decode)->Apply(sizes);

void BM_openssl_base64_decode(benchmark::State& state) {
    std::string encoded = encoded_of(state.range(0));
    // EVP_DecodeBlock writes three bytes for every four characters, padding included: 88
    // characters give 66 bytes, two more than the original 64, which still fit here.
    std::string out(encoded.size(), '\0');
    for (auto _ : state)
        benchmark::DoNotOptimize(EVP_DecodeBlock(reinterpret_cast<u8*>(out.data()),
                                                 reinterpret_cast<const u8*>(encoded.data()),
                                                 int(encoded.size())));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_openssl_base64_decode)->Apply(sizes);

// The script functions themselves, 16 calls per iteration from a Lua loop.
constexpr int script_calls = 16;

// Runs call in a Lua loop after setup, which must define the locals that call uses.
void script_call(benchmark::State& state, const char* setup, const char* call) {
    LuaEnvironment environment(default_allocator(), nullptr, LuaEnvironmentSettings{});
    register_hash_script_api(environment, hmac_key);
    // Lua copies the bytes, so the temporary string may die at the end of this statement. The
    // global has to exist before the loop runs, because setup reads it.
    lua_pushlstring(environment.state(), text_of(state.range(0)).data(), size_t(state.range(0)));
    lua_setglobal(environment.state(), "text");
    bench::run_lua_call_loop(state, environment, setup, call, script_calls);
    // One iteration makes 16 calls, so the 64-byte case processes 1,024 bytes per iteration.
    state.SetBytesProcessed(state.iterations() * script_calls * state.range(0));
}

void BM_script_md5(benchmark::State& state) {
    // Function and text are fetched into locals once, which keeps the global and table lookups out
    // of the timed call.
    script_call(state, "local md5, s = Hash.md5, text", "local h = md5(s)");
}
BENCHMARK(BM_script_md5)->Apply(sizes);

void BM_script_hmacsha1(benchmark::State& state) {
    script_call(state, "local hmac, s = Hash.hmacsha1, text", "local h = hmac(s)");
}
BENCHMARK(BM_script_hmacsha1)->Apply(sizes);

void BM_script_base64_encode(benchmark::State& state) {
    script_call(state, "local encode, s = base64.encode, text", "local e = encode(s)");
}
BENCHMARK(BM_script_base64_encode)->Apply(sizes);

void BM_script_base64_decode(benchmark::State& state) {
    // The text is encoded once in the setup, leaving only the decode in the repeated call.
    script_call(state, "local decode, s = base64.decode, base64.encode(text)",
                "local d = decode(s)");
}
BENCHMARK(BM_script_base64_decode)->Apply(sizes);

// Initialising this constant is what registers the rule; its value is not read here. The
// BM_script_ names carry neither prefix.
const bool ratios = bench::add_ratio_rules({{"BM_openssl_", "BM_korvalin_"}});

} // namespace
} // namespace korvalin
