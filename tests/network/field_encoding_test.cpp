#include "network/field_encoding.h"

#include "foundation/math/matrix.h"
#include "network/bit_stream.h"
#include "network/field_interpolator.h"
#include "tests/network/edge_floats.h"
#include "tests/network/network_config_fixture.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace korvalin::test {
namespace {

const char* const kinds_text = R"(
type flag bool
type steady bool tolerance=3.4028235e38
type level int bits=5 min=-10
type unit float bits=8 min=0 max=1 tolerance=0.1
type position vector3 bits=16 min=-100 max=100 tolerance=0.5
type rotation quaternion bits=32 tolerance=0.01
type text string
type asset resource_id
type big uint64 tolerance=10
type path array element=position max_size=5
type flags array element=flag max_size=8
object everything
field flag flag true
field level level 7
field unit unit 0.25
field position position 1 -2 3
field rotation rotation 0 0.6 0 0.8
field asset asset crate
field big big 123456789abcdef0
field path path 1 2 3 4 5 6
field flags flags true false true
message hello session_only flag text
message move path
)";

struct Written {
    u8 bytes[64] = {};
    u32 size = 0;
};

// Writes storage values of a type, one after the other, and returns the bytes.
template <class T>
Written write_values(const NetworkConfig& c, const NetworkFieldType& type,
                     std::initializer_list<T> values) {
    Written out;
    BitStream stream;
    stream.init(out.bytes, sizeof out.bytes);
    for (const T& value : values)
        write_field_value(&value, c, type, stream);
    stream.flush();
    out.size = stream.bytes_used();
    return out;
}

template <class T>
T read_value(const NetworkConfig& c, const NetworkFieldType& type, BitStream& stream) {
    T value{};
    read_field_value(&value, c, type, stream);
    return value;
}

TEST(FieldEncodingTest, IntegersTravelAsTheirDistanceFromMinAndAreClamped) {
    LoadedConfig c(kinds_text);
    const NetworkFieldType& level = c.type("level");
    // -10 .. 21 fit 5 bits; the ends of the range and beyond it, and the lowest i32.
    Written w = write_values<i32>(*c, level, {-10, 21, 22, -11, INT32_MIN, INT32_MAX});
    EXPECT_EQ(w.size, 4u) << "6 x 5 bits";
    BitStream raw;
    raw.init(w.bytes, w.size);
    for (u32 expected : {0u, 31u, 31u, 0u, 0u, 31u})
        EXPECT_EQ(raw.read_bits(5), expected);
    BitStream in;
    in.init(w.bytes, w.size);
    for (i32 expected : {-10, 21, 21, -10, -10, 21})
        EXPECT_EQ(read_value<i32>(*c, level, in), expected);
    EXPECT_FALSE(in.overflowed());
}

TEST(FieldEncodingTest, FloatsAreQuantisedOverTheirRangeAndClamped) {
    LoadedConfig c(kinds_text);
    const NetworkFieldType& unit = c.type("unit");
    struct Case {
        f32 value;
        u32 raw;
        f32 read;
    };
    const Case cases[] = {
        {0.5f, 128, 128.0f / 255.0f}, {0.0f, 0, 0.0f},  {1.0f, 255, 1.0f},
        {1.01f, 255, 1.0f},           {-5.0f, 0, 0.0f}, {NAN, 0, 0.0f},
        {1e30f, 255, 1.0f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value);
        Written w = write_values<f32>(*c, unit, {k.value});
        EXPECT_EQ(w.bytes[0], k.raw);
        BitStream in;
        in.init(w.bytes, w.size);
        EXPECT_FLOAT_EQ(read_value<f32>(*c, unit, in), k.read);
    }
    Written w = write_values<f32>(*c, unit, {0.5f});
    BitStream in;
    in.init(w.bytes, w.size);
    EXPECT_NEAR(read_value<f32>(*c, unit, in), 0.50196f, 1e-5f);
}

TEST(FieldEncodingTest, QuaternionsTravelAsTheirSmallestThree) {
    LoadedConfig c(kinds_text);
    const NetworkFieldType& rotation = c.type("rotation");
    struct Case {
        const char* what;
        Quaternion value;
        u32 index;
        u32 raw[3];
    };
    const Case cases[] = {
        {"identity", {0, 0, 0, 1}, 3, {512, 512, 512}},
        {"negative largest", {0, 0, 0, -1}, 3, {512, 512, 512}},
        {"ties pick x", {0.5f, 0.5f, 0.5f, 0.5f}, 0, {867, 867, 867}},
        {"clamped to 0.72", {0, 0.8f, 0, 0.9f}, 3, {512, 1023, 512}},
        {"clamped to -0.72", {0, 0, -0.8f, -0.9f}, 3, {512, 512, 1023}},
        {"NaN as 0", {0, 0, 1, NAN}, 2, {512, 512, 512}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Written w = write_values<Quaternion>(*c, rotation, {k.value});
        EXPECT_EQ(w.size, 4u);
        BitStream raw;
        raw.init(w.bytes, w.size);
        EXPECT_EQ(raw.read_bits(2), k.index);
        for (u32 expected : k.raw)
            EXPECT_EQ(raw.read_bits(10), expected);
    }
    Written w = write_values<Quaternion>(*c, rotation, {{0, 0, 0, -1}});
    BitStream in;
    in.init(w.bytes, w.size);
    Quaternion q = read_value<Quaternion>(*c, rotation, in);
    EXPECT_NEAR(q.x, 0.0007038f, 2e-7f);
    EXPECT_EQ(q.y, q.x);
    EXPECT_EQ(q.z, q.x);
    EXPECT_NEAR(q.w, 0.9999992f, 2e-7f) << "the positive twin of (0, 0, 0, -1)";
}

TEST(FieldEncodingTest, SixtyFourBitValuesAlignAndGoMostSignificantFirst) {
    LoadedConfig c(kinds_text);
    u8 bytes[16] = {};
    BitStream out;
    out.init(bytes, sizeof bytes);
    u32 yes = 1;
    u64 value = 0x0102030405060708ull;
    write_field_value(&yes, *c, c.type("flag"), out);
    write_field_value(&value, *c, c.type("big"), out);
    out.flush();
    ASSERT_EQ(out.bytes_used(), 9u);
    const u8 expected[9] = {1, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(bytes, expected, 9), 0);

    BitStream in;
    in.init(bytes, 9);
    EXPECT_EQ(read_value<u32>(*c, c.type("flag"), in), 1u);
    EXPECT_EQ(read_value<u64>(*c, c.type("asset"), in), value);
    EXPECT_FALSE(in.overflowed());
    BitStream short_stream;
    short_stream.init(bytes, 8);
    read_value<u32>(*c, c.type("flag"), short_stream);
    EXPECT_EQ(read_value<u64>(*c, c.type("big"), short_stream), 0u);
    EXPECT_TRUE(short_stream.overflowed());
}

TEST(FieldEncodingTest, ArraysCountInTheBitsOfMaxSizeAndRefuseLargerCounts) {
    EXPECT_EQ(array_count_bits(0), 0u);
    EXPECT_EQ(array_count_bits(1), 1u);
    EXPECT_EQ(array_count_bits(5), 3u);
    EXPECT_EQ(array_count_bits(8), 4u);
    EXPECT_EQ(array_count_bits(0xFFFFFFFFu), 32u);

    LoadedConfig c(kinds_text);
    const NetworkFieldType& flags = c.type("flags");
    u32 stored[1 + 8] = {3, 1, 0, 1};
    u8 bytes[4] = {};
    BitStream out;
    out.init(bytes, sizeof bytes);
    write_field_value(stored, *c, flags, out);
    out.flush();
    EXPECT_EQ(out.bytes_used(), 1u) << "4 bits of count, 3 of flags";
    EXPECT_EQ(bytes[0], 3 | 0b101 << 4);

    // A count that storage says is past max_size is written as max_size.
    u32 overfull[1 + 8] = {200, 1, 1, 1, 1, 1, 1, 1, 1};
    out.init(bytes, sizeof bytes);
    write_field_value(overfull, *c, flags, out);
    out.flush();
    EXPECT_EQ(out.bytes_used(), 2u);
    EXPECT_EQ(bytes[0] & 15, 8);

    // A received count past max_size: overflow, and the storage is left alone.
    const NetworkFieldType& path = c.type("path");
    u8 seven = 7;
    u8 storage[64];
    std::memset(storage, 0xAB, sizeof storage);
    BitStream in;
    in.init(&seven, 1);
    read_field_value(storage, *c, path, in);
    EXPECT_TRUE(in.overflowed());
    EXPECT_EQ(storage[0], 0xAB);
    in.init(&seven, 1);
    skip_field_value(*c, path, in);
    EXPECT_TRUE(in.overflowed());
}

// Every field of the object written from its defaults, then read back, skipped and skipped as an
// update: each walk ends where the writer did.
TEST(FieldEncodingTest, ObjectFieldsReadBackAndSkipToTheSameEnd) {
    LoadedConfig c(kinds_text);
    const GameObjectType& object = c.object("everything");
    const u8* defaults = c->default_fields(object);
    u8 bytes[256] = {};
    BitStream out;
    out.init(bytes, sizeof bytes);
    for (u32 i = 0; i < object.field_count(); ++i)
        write_field_value(defaults + object.field_offset(i), *c, c->field_type(object, i), out);
    out.flush();
    u32 used = out.bytes_used();

    std::vector<u8> storage(object.storage_size);
    BitStream in;
    in.init(bytes, used);
    read_object_fields(*c, object, storage.data(), in);
    EXPECT_FALSE(in.overflowed());
    EXPECT_EQ(in.bytes_used(), used);
    for (u32 i = 0; i < object.field_count(); ++i) {
        SCOPED_TRACE(i);
        const NetworkFieldType& type = c->field_type(object, i);
        // Quantised kinds come back within a step; the rest exactly.
        EXPECT_FALSE(field_value_differs(*c, type, defaults + object.field_offset(i),
                                         storage.data() + object.field_offset(i)));
    }
    i32 level;
    std::memcpy(&level, storage.data() + object.field_offset(1), 4);
    EXPECT_EQ(level, 7);

    in.init(bytes, used);
    skip_object_fields(*c, object, in);
    EXPECT_EQ(in.bytes_used(), used);

    // An update naming fields 1 and 7 (level, path).
    u8 update[64] = {};
    out.init(update, sizeof update);
    out.write_bits(1 << 1 | 1 << 7, object.field_count());
    write_field_value(defaults + object.field_offset(1), *c, c->field_type(object, 1), out);
    write_field_value(defaults + object.field_offset(7), *c, c->field_type(object, 7), out);
    out.flush();
    in.init(update, out.bytes_used());
    skip_field_update(*c, object, in);
    EXPECT_EQ(in.bytes_used(), out.bytes_used());
    EXPECT_FALSE(in.overflowed());
}

// Every kind an object message packs, at widths on both sides of the joined and the narrow
// paths; and a type the plan cannot pack.
const char* const mixed_text = R"(
type flag bool
type small int bits=3 min=-2
type wide int bits=32 min=-2147483648
type unit float bits=1 min=0 max=1
type ratio float bits=32 min=-1 max=1
type fine vector3 bits=18 min=-100 max=100
type broad vector3 bits=19 min=-100 max=100
type coarse quaternion bits=5
type rotation quaternion bits=32
type precise quaternion bits=59
type text string
type big uint64
object mixed
field flag flag
field small small
field wide wide
field unit unit
field ratio ratio
field fine fine
field broad broad
field coarse coarse
field text text
field rotation rotation
field precise precise
object unpacked
field flag flag
field big big
field fine fine
)";

// Values in range, clamped, NaN, negative zero and at the ends of the ranges.
struct Row {
    u32 flag;
    i32 small, wide;
    f32 unit, ratio, fine[3], broad[3], coarse[4], rotation[4], precise[4];
};
const Row rows[] = {
    {1,
     0,
     0,
     0.5f,
     0.25f,
     {1, -2, 3},
     {99.9f, -99.9f, 0},
     {0, 0, 0, 1},
     {0, 0.6f, 0, 0.8f},
     {0.5f, 0.5f, 0.5f, -0.5f}},
    {0,
     -3,
     INT32_MIN,
     -1,
     2,
     {-100, 100, 1e9f},
     {-1e9f, 100, -100},
     {1, 0, 0, 0},
     {0.1f, -0.7f, 0.7f, 0.1f},
     {-0.9f, 0.1f, 0.3f, 0.3f}},
    {7,
     5,
     INT32_MAX,
     NAN,
     NAN,
     {NAN, -0.0f, 0.0f},
     {NAN, NAN, NAN},
     {NAN, 0, 0, 0},
     {NAN, NAN, NAN, NAN},
     {-0.0f, -1, 0, 0}},
    {1,
     4,
     -1,
     1,
     -1,
     {33.3f, 66.6f, -12.5f},
     {0.001f, -0.001f, 50},
     {0.5f, 0.5f, 0.5f, 0.5f},
     {-0.5f, -0.5f, -0.5f, -0.5f},
     {0.2f, 0.4f, -0.6f, 0.66f}},
};

std::vector<u8> mixed_storage(const NetworkConfig& c, const GameObjectType& mixed, const Row& row) {
    std::vector<u8> storage(mixed.storage_size);
    const void* values[] = {&row.flag, &row.small, &row.wide, &row.unit,    &row.ratio, row.fine,
                            row.broad, row.coarse, nullptr,   row.rotation, row.precise};
    for (u32 i = 0; i < mixed.field_count(); ++i)
        if (values[i])
            std::memcpy(storage.data() + mixed.field_offset(i), values[i],
                        c.value_size(c.field_type(mixed, i)));
    return storage;
}

// The object writer and reader walk a plan made at load, in one run of bits where they can: for a
// table of field types, with values in range, clamped, NaN and at the ends, after a prefix that
// leaves the stream off a byte boundary, and in buffers too short for a run, they must give the
// bytes and values of the field-by-field path.
TEST(FieldEncodingTest, ObjectPlansWriteAndReadWhatTheFieldByFieldPathDoes) {
    LoadedConfig c(mixed_text);
    const GameObjectType& mixed = c.object("mixed");
    ASSERT_TRUE(mixed.packed);
    EXPECT_FALSE(c.object("unpacked").packed);
    for (const Row& row : rows) {
        std::vector<u8> storage = mixed_storage(*c, mixed, row);
        for (u32 prefix : {0u, 3u, 13u}) {
            for (u32 size : {64u, 40u, 20u}) {
                SCOPED_TRACE(testing::Message() << "prefix " << prefix << ", size " << size);
                u8 planned[64] = {}, by_field[64] = {};
                BitStream a, b;
                a.init(planned, size);
                b.init(by_field, size);
                if (prefix) {
                    a.write_bits(0x1555, prefix);
                    b.write_bits(0x1555, prefix);
                }
                write_object_fields(*c, mixed, storage.data(), a);
                for (u32 i = 0; i < mixed.field_count(); ++i)
                    write_field_value(storage.data() + mixed.field_offset(i), *c,
                                      c->field_type(mixed, i), b);
                b.flush();
                ASSERT_EQ(a.overflowed(), b.overflowed());
                ASSERT_EQ(a.bytes_used(), b.bytes_used());
                ASSERT_EQ(std::memcmp(planned, by_field, size), 0);
                if (a.overflowed())
                    continue;

                std::vector<u8> read_planned(mixed.storage_size, 0xEE);
                std::vector<u8> read_by_field(mixed.storage_size, 0xEE);
                a.init(planned, size);
                b.init(planned, size);
                if (prefix) {
                    a.read_bits(prefix);
                    b.read_bits(prefix);
                }
                read_object_fields(*c, mixed, read_planned.data(), a);
                for (u32 i = 0; i < mixed.field_count(); ++i)
                    read_object_field(read_by_field.data(), *c, mixed, i, b);
                b.align();
                EXPECT_EQ(a.bytes_used(), b.bytes_used());
                EXPECT_EQ(a.overflowed(), b.overflowed());
                EXPECT_EQ(read_planned, read_by_field);
            }
        }
    }
}

std::string hex(const u8* bytes, u32 size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (u32 i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The bytes a peer receives for the table's rows, fixed: the object encoders may change their
// form, never their output. Each row alone and after a 5-bit prefix (whose bits are 10101).
TEST(FieldEncodingTest, ObjectFieldsKeepTheirWireBytes) {
    LoadedConfig c(mixed_text);
    const GameObjectType& mixed = c.object("mixed");
    const char* const expected[][2] = {
        {"0500000018000000d4a340e1fab81eccf7bf41000000f807507500e13836c7b1c77102",
         "b500000000030000807a14285c1fd783f9fe3708000000ff00aa0e201cc7e638f6384e00"},
        {"00000000e0ffffff1f0080ffffffff0700c0ffff0100c0c3cd01dc388e5b5595aaaa04",
         "1500000000fcffffff0300f0ffffffff0000f8ff3f000078b839801bc771abaa52559500"},
        {"ffffffff0f0000000000000000010004000000000000c0011040000300200000010008",
         "f5ffffffff01000000000000002000800000000000000038000208600000040020000001"},
        {"fdffffff17000000c04fd57eaa0180130060fffffeffcb197becb18fe3e8388e575501",
         "b5ffffffff02000000f8a9da4f3500700200ecffdfff7f39638f3df6711c1dc7f1aa2a00"},
    };
    static_assert(std::size(expected) == std::size(rows));
    for (u32 r = 0; r < std::size(rows); ++r) {
        std::vector<u8> storage = mixed_storage(*c, mixed, rows[r]);
        for (u32 prefixed = 0; prefixed < 2; ++prefixed) {
            SCOPED_TRACE(testing::Message() << "row " << r << ", prefixed " << prefixed);
            u8 bytes[64] = {};
            BitStream stream;
            stream.init(bytes, sizeof bytes);
            if (prefixed)
                stream.write_bits(0x15, 5);
            write_object_fields(*c, mixed, storage.data(), stream);
            ASSERT_FALSE(stream.overflowed());
            EXPECT_EQ(hex(bytes, stream.bytes_used()), expected[r][prefixed]);
        }
    }
}

// The object encoders quantise a run of fields at once; the field-by-field path is the reference.
// Over thousands of stored values (in range, past the ends, at and beside them, NaN, infinities,
// zeros of both signs, subnormals, raw bit patterns; quaternions of any length, with ties and NaN)
// at every width class, from any bit position, both must write the same bytes; and from random
// wire bytes both must read the same storage.
TEST(FieldEncodingTest, ObjectPlansMatchTheFieldByFieldPathOverManyValues) {
    LoadedConfig c(R"(
type narrow vector3 bits=1 min=-1 max=1
type odd vector3 bits=7 min=-0.3 max=12.5
type joined vector3 bits=18 min=-1000 max=1000
type apart vector3 bits=19 min=0 max=1
type fine vector3 bits=24 min=-5e-3 max=7e-3
type lane vector3 bits=30 min=-1e6 max=2e6
type wide vector3 bits=31 min=-1 max=1
type widest vector3 bits=32 min=-100 max=1e5
type huge vector3 bits=16 min=-3e38 max=3e38
type q1 quaternion bits=5
type q10 quaternion bits=32
type q18 quaternion bits=56
type q19 quaternion bits=59
type q30 quaternion bits=92
type q31 quaternion bits=95
type q32 quaternion bits=98
type unit float bits=9 min=-2 max=3
type level int bits=13 min=-4000
type flag bool
object vectors
field narrow narrow
field odd odd
field joined joined
field apart apart
field fine fine
field lane lane
field wide wide
field widest widest
field huge huge
object rotations
field q1 q1
field flag flag
field q10 q10
field q18 q18
field q19 q19
field q30 q30
field q31 q31
field q32 q32
field unit unit
field level level
)");
    std::mt19937 random(131);
    auto any_bits = [&] { return test::any_float_bits(random); };
    auto pick_float = [&](const NetworkFieldType& type) -> f32 {
        f32 lo = type.kind == field_vector3 ? type.min() : -1.0f;
        f32 hi = type.kind == field_vector3 ? type.max() : 1.0f;
        return test::edge_float(random, lo, hi);
    };
    auto fill = [&](const GameObjectType& object, std::vector<u8>& storage) {
        for (u32 i = 0; i < object.field_count(); ++i) {
            const NetworkFieldType& type = c->field_type(object, i);
            u8* value = storage.data() + object.field_offset(i);
            u32 components = type.kind == field_vector3 ? 3 : type.kind == field_quaternion ? 4 : 1;
            f32 f[4];
            for (u32 k = 0; k < components; ++k)
                f[k] = pick_float(type);
            if (type.kind == field_quaternion && random() % 3 == 0) {
                // Ties between the largest magnitudes, of either sign.
                f[random() % 4] = f[0] = std::fabs(f[0]) * (random() % 2 ? 1.0f : -1.0f);
            }
            if (type.kind == field_int || type.kind == field_bool)
                std::memcpy(value, &(f[0] = any_bits()), 4);
            else
                std::memcpy(value, f, 4 * components);
        }
    };
    for (const char* name : {"vectors", "rotations"}) {
        SCOPED_TRACE(name);
        const GameObjectType& object = c.object(name);
        ASSERT_TRUE(object.packed);
        std::vector<u8> storage(object.storage_size);
        for (u32 round = 0; round < 3000; ++round) {
            fill(object, storage);
            u32 prefix = random() % 8;
            u8 planned[128] = {}, by_field[128] = {};
            BitStream a, b;
            a.init(planned, sizeof planned);
            b.init(by_field, sizeof by_field);
            if (prefix) {
                a.write_bits(0x55, prefix);
                b.write_bits(0x55, prefix);
            }
            write_object_fields(*c, object, storage.data(), a);
            for (u32 i = 0; i < object.field_count(); ++i)
                write_field_value(storage.data() + object.field_offset(i), *c,
                                  c->field_type(object, i), b);
            b.flush();
            ASSERT_EQ(a.bytes_used(), b.bytes_used());
            ASSERT_EQ(hex(planned, a.bytes_used()), hex(by_field, b.bytes_used()))
                << "round " << round << ", prefix " << prefix;

            u8 wire[128];
            for (u8& byte : wire)
                byte = u8(random());
            std::vector<u8> read_planned(object.storage_size, 0xEE);
            std::vector<u8> read_by_field(object.storage_size, 0xEE);
            a.init(wire, sizeof wire);
            b.init(wire, sizeof wire);
            a.read_bits(prefix + 1);
            b.read_bits(prefix + 1);
            read_object_fields(*c, object, read_planned.data(), a);
            for (u32 i = 0; i < object.field_count(); ++i)
                read_object_field(read_by_field.data(), *c, object, i, b);
            b.align();
            ASSERT_EQ(a.bytes_used(), b.bytes_used());
            ASSERT_EQ(read_planned, read_by_field) << "round " << round;
        }
    }
}

// Updates send the fields their mask names, and interpolated fields from their targets; packed
// or not, as the field-by-field path does with the same choices.
TEST(FieldEncodingTest, ObjectWritersSendMaskedFieldsAndInterpolationTargets) {
    LoadedConfig c(R"(
type place vector3 bits=16 min=-100 max=100 interpolated
type turn quaternion bits=32 interpolated
type count int bits=8 min=0 interpolated
type plain float bits=10 min=0 max=1
type big uint64 interpolated
object packed
field place place 1 2 3
field turn turn 0 0 0 1
field count count 7
field plain plain 0.5
object unpacked
field place place 1 2 3
field big big 99
field plain plain 0.5
field turn turn 0 0 0 1
)");
    for (const char* name : {"packed", "unpacked"}) {
        const GameObjectType& object = c.object(name);
        EXPECT_EQ(object.packed, std::string(name) == "packed");
        std::vector<u8> storage(c->default_fields(object),
                                c->default_fields(object) + object.storage_size);
        TestAllocator allocator;
        FieldInterpolator targets(*c, object, allocator);
        ASSERT_TRUE(targets.valid());
        const f32 place[3] = {-50, 60, 70};
        const f32 turn[4] = {0.6f, 0, 0, 0.8f};
        const i32 count = 200;
        for (u32 i = 0; i < object.field_count(); ++i) {
            const NetworkFieldType& type = c->field_type(object, i);
            const void* target = nullptr;
            if (type.kind == field_vector3)
                target = place;
            else if (type.kind == field_quaternion)
                target = turn;
            else if (type.kind == field_int)
                target = &count;
            if (target)
                targets.set_target(i, 1.0f, target);
        }
        for (u64 mask : {~u64(0), u64(0), u64(0b1010), u64(0b0101), u64(0b1000)}) {
            for (const FieldInterpolator* with : {static_cast<const FieldInterpolator*>(&targets),
                                                  static_cast<const FieldInterpolator*>(nullptr)}) {
                SCOPED_TRACE(testing::Message()
                             << name << ", mask " << mask << ", targets " << (with != nullptr));
                u8 planned[64] = {}, by_field[64] = {};
                BitStream a, b;
                a.init(planned, sizeof planned);
                b.init(by_field, sizeof by_field);
                write_object_fields(*c, object, storage.data(), a, mask, with);
                for (u32 i = 0; i < object.field_count(); ++i) {
                    if (!(mask >> i & 1))
                        continue;
                    const void* value = with ? with->target_value(i) : nullptr;
                    write_field_value(value ? value : storage.data() + object.field_offset(i), *c,
                                      c->field_type(object, i), b);
                }
                b.flush();
                EXPECT_EQ(hex(planned, a.bytes_used()), hex(by_field, b.bytes_used()));
            }
        }
    }
}

TEST(FieldEncodingTest, RpcMessagesSkipWholeOrEndTheBlock) {
    LoadedConfig c(kinds_text);
    u32 hello = u32(&c.message("hello") - c->messages.data());
    u8 bytes[16] = {};
    BitStream out;
    out.init(bytes, sizeof bytes);
    out.write_bits(hello, 8);
    out.write_bits(0xBEEF, 16);
    out.write_bits(1, 1);  // flag
    out.write_bits(2, 11); // text length: 36 bits, 5 bytes
    out.flush();
    out.write_bytes("ab", 2); // 7 bytes in all
    out.write_bits(0xFF, 8);  // an index past the messages
    out.flush();

    BitStream in;
    in.init(bytes, out.bytes_used());
    EXPECT_TRUE(skip_rpc_message(*c, in));
    EXPECT_EQ(in.bytes_used(), 7u);
    EXPECT_FALSE(skip_rpc_message(*c, in)) << "no such message";
    EXPECT_FALSE(skip_rpc_message(*c, in)) << "nothing left";

    // A string longer than the bytes left: overflow, nothing read past the data.
    u8 cut[5] = {u8(hello), 0xEF, 0xBE, u8(1 | 100 << 1), 0};
    in.init(cut, sizeof cut);
    EXPECT_TRUE(skip_rpc_message(*c, in));
    EXPECT_TRUE(in.overflowed());
    EXPECT_EQ(in.bytes_left(), 0u);
}

TEST(FieldEncodingTest, ChangesCountOnlyBeyondTheTolerance) {
    LoadedConfig c(kinds_text + std::string("type strict bool tolerance=0\n"));
    struct Case {
        const char* type;
        std::vector<u8> a, b;
        bool differs;
    };
    // Sized once and copied into: growing the vector by inserts makes g++ 12 at -O2 warn of an
    // overflow that cannot happen.
    auto bytes_of = [](auto... values) {
        std::vector<u8> out((sizeof values + ...));
        u8* at = out.data();
        ((std::memcpy(at, &values, sizeof values), at += sizeof values), ...);
        return out;
    };
    const Case cases[] = {
        {"strict", bytes_of(0u), bytes_of(1u), true},
        {"strict", bytes_of(1u), bytes_of(1u), false},
        {"steady", bytes_of(0u), bytes_of(1u), false},
        {"level", bytes_of(INT32_MIN), bytes_of(INT32_MAX), true},
        {"unit", bytes_of(1.0f), bytes_of(1.05f), false},
        {"unit", bytes_of(1.0f), bytes_of(1.2f), true},
        {"position", bytes_of(0.0f, 0.0f, 0.0f), bytes_of(0.3f, 0.3f, 0.3f), true},
        {"position", bytes_of(0.0f, 0.0f, 0.0f), bytes_of(0.2f, 0.2f, 0.2f), false},
        {"rotation", bytes_of(0.0f, 0.6f, 0.0f, 0.8f), bytes_of(-0.0f, -0.6f, -0.0f, -0.8f), false},
        {"rotation", bytes_of(0.0f, 0.0f, 0.0f, 1.0f), bytes_of(0.0f, 0.6f, 0.0f, 0.8f), true},
        {"big", bytes_of(u64(5)), bytes_of(u64(15)), false},
        {"big", bytes_of(~u64(0)), bytes_of(u64(0)), true},
        {"text", {}, {}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.type);
        EXPECT_EQ(field_value_differs(*c, c.type(k.type), k.a.data(), k.b.data()), k.differs);
    }
    Quaternion q{0.0f, 0.6f, 0.0f, 0.8f}, minus_q{-0.0f, -0.6f, -0.0f, -0.8f};
    EXPECT_EQ(quaternion_distance(q, minus_q), 0.0f);
}

TEST(FieldEncodingTest, ArrayUpdatesCopyTheCountAndTheElementsThatDiffer) {
    LoadedConfig c(kinds_text);
    const NetworkFieldType& path = c.type("path");
    f32 stored[1 + 15] = {}, incoming[1 + 15] = {};
    u32 two = 2, three = 3;
    std::memcpy(stored, &two, 4);
    std::memcpy(incoming, &two, 4);
    incoming[1] = 0.1f; // within the position's tolerance of 0.5
    EXPECT_FALSE(update_field_value(*c, path, stored, incoming));
    EXPECT_EQ(stored[1], 0.0f);
    incoming[4] = 9.0f; // element 1's x
    EXPECT_TRUE(update_field_value(*c, path, stored, incoming));
    EXPECT_EQ(stored[4], 9.0f);
    EXPECT_EQ(stored[1], 0.0f) << "element 0 still within its tolerance";
    std::memcpy(incoming, &three, 4);
    EXPECT_TRUE(field_value_differs(*c, path, stored, incoming));
    EXPECT_TRUE(update_field_value(*c, path, stored, incoming));
    u32 count;
    std::memcpy(&count, stored, 4);
    EXPECT_EQ(count, 3u);
}

TEST(FieldEncodingTest, InterpolatedFieldsAreFoundByTheirTypes) {
    LoadedConfig c("type a float bits=8 min=0 max=1\ntype b float bits=8 min=0 max=1 "
                   "interpolated\nobject plain\nfield x a\nobject smooth\nfield x a\nfield y b\n");
    EXPECT_FALSE(has_interpolated_fields(*c, c.object("plain")));
    EXPECT_TRUE(has_interpolated_fields(*c, c.object("smooth")));
}

} // namespace
} // namespace korvalin::test
