// Packet building and parsing: 10,000 mixed values (fields of 1 to 32 bits, varints of up to 32
// bits, aligned u16s) written into one buffer and read back, through the engine's BitStream
// against a plain byte packer that stores each value in whole bytes (a field in as many bytes as
// its width needs, a varint in as many as its width needs, a u16 in two), as a packet format
// without bit packing would. One item is one value; the "bytes" counter is the buffer used.
#include "network/bit_stream.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <random>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 value_count = 10000;

struct Value {
    enum Kind : u8 { bits, varint, u16_value } kind;
    u32 width;
    u32 value;
};

// Mostly small fields, as headers and quantised fields are, with a share of varints (mostly small
// values) and u16s.
const std::vector<Value>& values() {
    static const std::vector<Value> made = [] {
        std::mt19937 random(83);
        std::vector<Value> out;
        for (u32 i = 0; i < value_count; ++i) {
            u32 pick = random() % 10;
            Value v;
            v.kind = pick < 6 ? Value::bits : pick < 9 ? Value::varint : Value::u16_value;
            v.width = v.kind == Value::u16_value ? 16 : 1 + random() % 32;
            u32 mask = v.width == 32 ? 0xFFFFFFFFu : (1u << v.width) - 1;
            u32 value = u32(random());
            if (v.kind == Value::varint)
                value >>= random() % 32; // small values are common
            v.value = value & mask;
            out.push_back(v);
        }
        return out;
    }();
    return made;
}

u32 whole_bytes(u32 width) {
    return (width + 7) / 8;
}

// The byte packer: little-endian whole bytes per value, with one bounds test per value.
struct BytePacker {
    u8* cursor;
    u8* end;
    bool overflow = false;

    void write(u32 value, u32 bytes) {
        if (u32(end - cursor) < bytes) {
            overflow = true;
            return;
        }
        for (u32 i = 0; i < bytes; ++i)
            cursor[i] = u8(value >> (8 * i));
        cursor += bytes;
    }
    u32 read(u32 bytes) {
        if (u32(end - cursor) < bytes) {
            overflow = true;
            return 0;
        }
        u32 value = 0;
        for (u32 i = 0; i < bytes; ++i)
            value |= u32(cursor[i]) << (8 * i);
        cursor += bytes;
        return value;
    }
};

u32 bit_stream_write(u8* buffer, u32 size) {
    BitStream stream;
    stream.init(buffer, size);
    for (const Value& v : values()) {
        switch (v.kind) {
        case Value::bits: stream.write_bits(v.value, v.width); break;
        case Value::varint: stream.write_varint(v.value, v.width); break;
        case Value::u16_value:
            stream.flush();
            stream.write_u16(u16(v.value));
            break;
        }
    }
    stream.flush();
    return stream.overflowed() ? 0 : stream.bytes_used();
}

u32 byte_packer_write(u8* buffer, u32 size) {
    BytePacker packer{buffer, buffer + size};
    for (const Value& v : values())
        packer.write(v.value, v.kind == Value::u16_value ? 2 : whole_bytes(v.width));
    return packer.overflow ? 0 : u32(packer.cursor - buffer);
}

std::vector<u8>& buffer() {
    static std::vector<u8> made(value_count * 8);
    return made;
}

void run_write(benchmark::State& state, u32 (*write)(u8*, u32)) {
    u32 used = 0;
    for (auto _ : state) {
        used = write(buffer().data(), u32(buffer().size()));
        benchmark::DoNotOptimize(buffer().data());
    }
    state.SetItemsProcessed(state.iterations() * value_count);
    state.counters["bytes"] = used;
}

void BM_byte_packer_write(benchmark::State& state) {
    run_write(state, byte_packer_write);
}

void BM_bit_stream_write(benchmark::State& state) {
    run_write(state, bit_stream_write);
}

void BM_byte_packer_read(benchmark::State& state) {
    std::vector<u8> packet(value_count * 8);
    u32 used = byte_packer_write(packet.data(), u32(packet.size()));
    for (auto _ : state) {
        BytePacker packer{packet.data(), packet.data() + used};
        u32 sum = 0;
        for (const Value& v : values())
            sum += packer.read(v.kind == Value::u16_value ? 2 : whole_bytes(v.width));
        if (packer.overflow)
            state.SkipWithError("the packed values did not read back");
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * value_count);
    state.counters["bytes"] = used;
}

void BM_bit_stream_read(benchmark::State& state) {
    std::vector<u8> packet(value_count * 8);
    u32 used = bit_stream_write(packet.data(), u32(packet.size()));
    for (auto _ : state) {
        BitStream stream;
        stream.init(packet.data(), used);
        u32 sum = 0;
        for (const Value& v : values()) {
            switch (v.kind) {
            case Value::bits: sum += stream.read_bits(v.width); break;
            case Value::varint: sum += stream.read_varint(v.width); break;
            case Value::u16_value:
                stream.align();
                sum += stream.read_u16();
                break;
            }
        }
        if (stream.overflowed())
            state.SkipWithError("the packed values did not read back");
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * value_count);
    state.counters["bytes"] = used;
}

BENCHMARK(BM_byte_packer_write);
BENCHMARK(BM_bit_stream_write);
BENCHMARK(BM_byte_packer_read);
BENCHMARK(BM_bit_stream_read);

const bool ratios = bench::add_ratio_rules({
    {"BM_byte_packer_", "BM_bit_stream_"},
});

} // namespace
} // namespace korvalin
