// Packet building and parsing: 10,000 mixed values (fields of 1 to 32 bits, varints of up to 32
// bits, aligned u16s) written into one buffer and read back, through the engine's BitStream
// against a plain byte packer that stores each value in whole bytes (a field in as many bytes as
// its width needs, a varint in as many as its width needs, a u16 in two), as a packet format
// without bit packing would. One item is one value; the "bytes" counter is the buffer used.
//
// Then object updates: 10,000 updates of a unit's fields (a 16-bit VECTOR3, a 32-bit QUATERNION,
// an 8-bit INT, a BOOL), each aligned to a byte as an object's message is, through the field
// encoding against the same values byte-packed (12 + 16 + 4 + 1 bytes). One item is one update;
// "bytes_per_update" is the buffer used over the updates. The field encoding goes object by
// object (BM_field_encoding_), as one run of the type (BM_field_run_, the same bytes), which reads
// into each object's own storage as a session's objects have, and as a session sends (
// BM_field_session_write: the run quantised once, then each update packed from its joined bits,
// as for each member it goes to).
#include "foundation/io/input_archive.h"
#include "foundation/io/memory_input_stream.h"
#include "foundation/memory/memory_globals.h"
#include "network/bit_stream.h"
#include "network/field_encoding.h"
#include "network/field_run.h"
#include "tools/data_writer/network_config_writer.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <cmath>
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
        case Value::bits:
            stream.write_bits(v.value, v.width);
            break;
        case Value::varint:
            stream.write_varint(v.value, v.width);
            break;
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
            case Value::bits:
                sum += stream.read_bits(v.width);
                break;
            case Value::varint:
                sum += stream.read_varint(v.width);
                break;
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

constexpr u32 update_count = 10000;
constexpr u32 packed_update_bytes = 12 + 16 + 4 + 1;

struct UpdateFixture {
    UpdateFixture() {
        std::string bytes = data_writer::write_network_config(
            "type position vector3 bits=16 min=-1000 max=1000\n"
            "type rotation quaternion bits=32\ntype health int bits=8 min=0\ntype alive bool\n"
            "object unit\nfield position position\nfield rotation rotation\n"
            "field health health\nfield alive alive\n");
        Allocator& allocator = default_allocator();
        SharedHandle<InputStream> memory = SharedHandle<InputStream>::adopt(
            allocator, make_object<MemoryInputStream>(
                           allocator, reinterpret_cast<const u8*>(bytes.data()), bytes.size()));
        InputArchive archive(memory, 0, bytes.size());
        u64 name = 1;
        config = static_cast<NetworkConfig*>(
            load_network_config(nullptr, &name, archive, allocator, nullptr, nullptr));
        object = &config->object_types[0];
        std::mt19937 random(85);
        std::uniform_real_distribution<f32> coordinate(-1000.0f, 1000.0f), unit(-1.0f, 1.0f);
        storage.resize(size_t(update_count) * object->storage_size);
        for (u32 i = 0; i < update_count; ++i) {
            u8* fields = &storage[size_t(i) * object->storage_size];
            f32 position[3] = {coordinate(random), coordinate(random), coordinate(random)};
            f32 q[4] = {unit(random), unit(random), unit(random), unit(random)};
            f32 length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
            for (f32& c : q)
                c /= length;
            i32 health = i32(random() % 256);
            u32 alive = random() % 2;
            std::memcpy(fields, position, 12);
            std::memcpy(fields + 12, q, 16);
            std::memcpy(fields + 28, &health, 4);
            std::memcpy(fields + 32, &alive, 4);
        }
        joined.resize(size_t(update_count) * object->field_count());
        for (u32 i = 0; i < update_count; ++i) {
            storages.push_back(update(i));
            joined_at.push_back(&joined[size_t(i) * object->field_count()]);
        }
    }
    const u8* update(u32 i) const { return &storage[size_t(i) * object->storage_size]; }

    NetworkConfig* config;
    const GameObjectType* object;
    std::vector<u8> storage;
    std::vector<const u8*> storages;
    // Where a session keeps each object's joined bits between its quantisation and its sends.
    mutable std::vector<u64> joined;
    std::vector<u64*> joined_at;
};

const UpdateFixture& updates() {
    static const UpdateFixture made;
    return made;
}

u32 field_encoding_write(u8* buffer, u32 size) {
    const UpdateFixture& f = updates();
    BitStream stream;
    stream.init(buffer, size);
    for (u32 i = 0; i < update_count; ++i)
        write_object_fields(*f.config, *f.object, f.update(i), stream);
    return stream.overflowed() ? 0 : stream.bytes_used();
}

u32 field_run_write(u8* buffer, u32 size) {
    const UpdateFixture& f = updates();
    BitStream stream;
    stream.init(buffer, size);
    write_object_run(*f.config, *f.object, f.storages.data(), update_count, stream);
    return stream.overflowed() ? 0 : stream.bytes_used();
}

u32 field_session_write(u8* buffer, u32 size) {
    const UpdateFixture& f = updates();
    if (!quantize_object_run(*f.object, f.storages.data(), update_count, f.joined_at.data()))
        return 0;
    BitStream stream;
    stream.init(buffer, size);
    for (u32 i = 0; i < update_count; ++i)
        write_joined_fields(*f.object, f.joined_at[i], stream);
    return stream.overflowed() ? 0 : stream.bytes_used();
}

// The same fields in whole bytes: the floats as they are, the INT in 4 bytes, the BOOL in one.
u32 field_bytes_write(u8* buffer, u32 size) {
    const UpdateFixture& f = updates();
    u8* cursor = buffer;
    u8* end = buffer + size;
    for (u32 i = 0; i < update_count; ++i) {
        if (u32(end - cursor) < packed_update_bytes)
            return 0;
        std::memcpy(cursor, f.update(i), packed_update_bytes);
        cursor += packed_update_bytes;
    }
    return u32(cursor - buffer);
}

std::vector<u8>& update_buffer() {
    static std::vector<u8> made(size_t(update_count) * 64);
    return made;
}

void run_update_write(benchmark::State& state, u32 (*write)(u8*, u32)) {
    u32 used = 0;
    for (auto _ : state) {
        used = write(update_buffer().data(), u32(update_buffer().size()));
        benchmark::DoNotOptimize(update_buffer().data());
    }
    if (used == 0)
        state.SkipWithError("the updates did not fit");
    state.SetItemsProcessed(state.iterations() * update_count);
    state.counters["bytes_per_update"] = f64(used) / update_count;
}

void BM_field_bytes_write(benchmark::State& state) {
    run_update_write(state, field_bytes_write);
}

void BM_field_encoding_write(benchmark::State& state) {
    run_update_write(state, field_encoding_write);
}

// The byte copy of the reads: each update into one object (objects = 1), as the per-object read
// goes, or into an object of its own, as the run read fills them.
void run_bytes_read(benchmark::State& state, u32 objects) {
    std::vector<u8> packet(size_t(update_count) * 64);
    u32 used = field_bytes_write(packet.data(), u32(packet.size()));
    const UpdateFixture& f = updates();
    u32 size = f.object->storage_size;
    std::vector<u8> storage(size_t(objects) * size);
    size_t stride = objects > 1 ? size : 0;
    for (auto _ : state) {
        const u8* cursor = packet.data();
        u8* target = storage.data();
        for (u32 i = 0; i < update_count; ++i) {
            if (u32(packet.data() + used - cursor) < packed_update_bytes) {
                state.SkipWithError("the packed updates did not read back");
                break;
            }
            std::memcpy(target, cursor, packed_update_bytes);
            cursor += packed_update_bytes;
            target += stride;
            benchmark::DoNotOptimize(storage.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * update_count);
    state.counters["bytes_per_update"] = f64(used) / update_count;
}

void BM_field_bytes_read(benchmark::State& state) {
    run_bytes_read(state, 1);
}

void BM_field_bytes_read_run(benchmark::State& state) {
    run_bytes_read(state, update_count);
}

void BM_field_encoding_read(benchmark::State& state) {
    std::vector<u8> packet(size_t(update_count) * 64);
    u32 used = field_encoding_write(packet.data(), u32(packet.size()));
    const UpdateFixture& f = updates();
    std::vector<u8> storage(f.object->storage_size);
    for (auto _ : state) {
        BitStream stream;
        stream.init(packet.data(), used);
        for (u32 i = 0; i < update_count; ++i) {
            read_object_fields(*f.config, *f.object, storage.data(), stream);
            benchmark::DoNotOptimize(storage.data());
        }
        if (stream.overflowed())
            state.SkipWithError("the encoded updates did not read back");
    }
    state.SetItemsProcessed(state.iterations() * update_count);
    state.counters["bytes_per_update"] = f64(used) / update_count;
}

void BM_field_run_write(benchmark::State& state) {
    run_update_write(state, field_run_write);
}

void BM_field_session_write(benchmark::State& state) {
    run_update_write(state, field_session_write);
}

void BM_field_run_read(benchmark::State& state) {
    std::vector<u8> packet(size_t(update_count) * 64);
    u32 used = field_run_write(packet.data(), u32(packet.size()));
    const UpdateFixture& f = updates();
    std::vector<u8> storage(size_t(update_count) * f.object->storage_size);
    std::vector<u8*> storages;
    for (u32 i = 0; i < update_count; ++i)
        storages.push_back(&storage[size_t(i) * f.object->storage_size]);
    for (auto _ : state) {
        BitStream stream;
        stream.init(packet.data(), used);
        read_object_run(*f.config, *f.object, storages.data(), update_count, stream);
        benchmark::DoNotOptimize(storage.data());
        if (stream.overflowed())
            state.SkipWithError("the encoded updates did not read back");
    }
    state.SetItemsProcessed(state.iterations() * update_count);
    state.counters["bytes_per_update"] = f64(used) / update_count;
}

BENCHMARK(BM_field_bytes_write);
BENCHMARK(BM_field_encoding_write);
BENCHMARK(BM_field_run_write);
BENCHMARK(BM_field_session_write);
BENCHMARK(BM_field_bytes_read);
BENCHMARK(BM_field_bytes_read_run);
BENCHMARK(BM_field_encoding_read);
BENCHMARK(BM_field_run_read);

// The run's read pairs with the copy into as many objects as it fills, and with the copy into one
// object that the per-object read pairs with.
const bool ratios = bench::add_ratio_rules({
    {"BM_byte_packer_", "BM_bit_stream_"},
    {"BM_field_bytes_write", "BM_field_run_write"},
    {"BM_field_bytes_write", "BM_field_session_write"},
    {"BM_field_bytes_read_run", "BM_field_run_read"},
    {"BM_field_bytes_read", "BM_field_run_read"},
    {"BM_field_bytes_", "BM_field_encoding_"},
});

} // namespace
} // namespace korvalin
