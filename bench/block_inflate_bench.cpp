// Inflating a bundle's 64 KB blocks: the compressed block stream (which inflates each block with
// zlib into its slot and copies the bytes out through its 32 KB buffer) against zlib's uncompress
// and libdeflate's zlib decompressor on the very same stored blocks, each into a 64 KB buffer.
//
// The data is bundle-like: script text, vertex-like float records, and a share of incompressible
// bytes (already compressed textures), so some blocks are stored raw and only copied. Every
// variant reports its throughput in uncompressed bytes per second and "ratio", stored bytes over
// uncompressed bytes; the summary line "Ratios" gives each reference's time over the engine's.
#include "bench/bench_ratios.h"
#include "foundation/io/memory_input_stream.h"
#include "foundation/memory/memory_globals.h"
#include "resource/compressed_input_stream.h"
#include "tools/data_writer/data_writer.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <libdeflate.h>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

namespace korvalin {
namespace {

constexpr u32 block_size = 0x10000;

struct Blocks {
    std::string uncompressed;
    std::string stored; // the whole stream
    std::vector<std::pair<const u8*, u32>> blocks;
};

std::string bundle_like(size_t n) {
    std::mt19937 random(7);
    static const char* words[] = {"local ", "function ", "end\n", "self.", "unit",
                                  "world",  "return ",   "if ",   "then ", "(",
                                  ")",      " = ",       "nil",   ", "};
    std::string out;
    while (out.size() < n) {
        u32 kind = random() % 8;
        if (kind < 4) {
            for (int i = 0; i < 2000; ++i)
                out += words[random() % (sizeof words / sizeof *words)];
        } else if (kind < 7) {
            for (int i = 0; i < 3000; ++i) {
                float vertex[3] = {float(i % 97) * 0.25f, float(random() % 16), 1.0f};
                out.append(reinterpret_cast<const char*>(vertex), sizeof vertex);
            }
        } else {
            for (int i = 0; i < 8192; ++i)
                out.push_back(char(random()));
        }
    }
    out.resize(n);
    return out;
}

const Blocks& blocks() {
    static Blocks data = [] {
        Blocks made;
        made.uncompressed = bundle_like(16 << 20);
        made.stored = data_writer::block_stream(made.uncompressed);
        for (size_t at = 8; at < made.stored.size();) {
            u32 size;
            std::memcpy(&size, made.stored.data() + at, 4);
            made.blocks.push_back({reinterpret_cast<const u8*>(made.stored.data() + at + 4), size});
            at += 4 + size;
        }
        return made;
    }();
    return data;
}

void finish(benchmark::State& state) {
    const Blocks& data = blocks();
    u64 bytes = u64(state.iterations()) * data.uncompressed.size();
    state.counters["ratio"] = double(data.stored.size()) / double(data.uncompressed.size());
    state.SetBytesProcessed(i64(bytes));
}

void BM_CompressedInputStream(benchmark::State& state) {
    const Blocks& data = blocks();
    Allocator& allocator = default_allocator();
    u64 sum = 0;
    for (auto _ : state) {
        SharedHandle<InputStream> memory = SharedHandle<InputStream>::adopt(
            allocator,
            make_object<MemoryInputStream>(allocator, data.stored.data(), data.stored.size()));
        CompressedInputStream stream(InputArchive(memory, 0, data.stored.size()), allocator,
                                     "bench");
        while (u32 n = stream.fill(1)) {
            sum += stream.cursor[n - 1];
            stream.cursor += n;
        }
    }
    benchmark::DoNotOptimize(sum);
    finish(state);
}

void BM_ZlibUncompress(benchmark::State& state) {
    const Blocks& data = blocks();
    std::vector<u8> out(block_size);
    u64 sum = 0;
    for (auto _ : state) {
        for (auto [bytes, size] : data.blocks) {
            uLongf produced = block_size;
            if (size == block_size)
                std::memcpy(out.data(), bytes, block_size);
            else if (uncompress(out.data(), &produced, bytes, size) != Z_OK)
                state.SkipWithError("zlib could not inflate a block");
            sum += out[produced - 1];
        }
    }
    benchmark::DoNotOptimize(sum);
    finish(state);
}

void BM_Libdeflate(benchmark::State& state) {
    const Blocks& data = blocks();
    std::vector<u8> out(block_size);
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    u64 sum = 0;
    for (auto _ : state) {
        for (auto [bytes, size] : data.blocks) {
            size_t produced = block_size;
            if (size == block_size)
                std::memcpy(out.data(), bytes, block_size);
            else if (libdeflate_zlib_decompress(decompressor, bytes, size, out.data(), block_size,
                                                &produced) != LIBDEFLATE_SUCCESS)
                state.SkipWithError("libdeflate could not inflate a block");
            sum += out[produced - 1];
        }
    }
    libdeflate_free_decompressor(decompressor);
    benchmark::DoNotOptimize(sum);
    finish(state);
}

BENCHMARK(BM_CompressedInputStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libdeflate)->Unit(benchmark::kMillisecond);

const bool ratios = bench::add_ratio_rules({
    {"BM_ZlibUncompress", "BM_CompressedInputStream"},
    {"BM_Libdeflate", "BM_CompressedInputStream"},
});

} // namespace
} // namespace korvalin
