/*
 * Checks that writing and reading objects in runs gives exactly what the object-by-object
 * functions give, which serve as the reference. The tests build a config from text, prepare
 * storages or wire bytes, send the same data through two BitStreams, one for each form, and
 * compare where the streams end and then the bytes or the storages. Where the room is cut short,
 * overflow has to agree too. Writing from bits quantised beforehand is held to the same reference.
 */
#include "network/field_run.h"

#include "network/bit_stream.h"
#include "network/field_encoding.h"
#include "tests/network/edge_floats.h"
#include "tests/network/network_config_fixture.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace korvalin::test {
namespace {

// Objects whose runs go in stages (unit, mixed, flags: a group smaller than 64) and objects that
// go object by object (wide: a VECTOR3 of 72 bits; long: a block past 512 bits; big: a UINT64).
std::string run_config() {
    std::string text = R"(
type position vector3 bits=16 min=-1000 max=1000
type rotation quaternion bits=32
type health int bits=8 min=0
type alive bool
type unit float bits=9 min=-2 max=3
type whole float bits=32 min=-1 max=1
type level int bits=13 min=-4000
type any int bits=32 min=-2147483648
type joined vector3 bits=21 min=-5e-3 max=7e-3
type narrow vector3 bits=1 min=-1 max=1
type fine quaternion bits=62
type coarse quaternion bits=5
type text string
type wide vector3 bits=24 min=0 max=1
type span vector3 bits=20 min=-1e6 max=2e6
type big uint64
object unit
field position position
field rotation rotation
field health health
field alive alive
object mixed
field alive alive
field unit unit
field text text
field level level
field joined joined
field fine fine
field narrow narrow
field coarse coarse
field whole whole
field any any
field rotation rotation
object wide
field wide wide
field alive alive
object big
field big big
field position position
object long
)";
    // Nine fields of 3 * 20 bits make 540 bits, which takes the block past 512.
    for (u32 i = 0; i < 9; ++i)
        text += "field span" + std::to_string(i) + " span\n";
    text += "object flags\n";
    // Twenty booleans of one bit each give a block of 20 bits, so 3 bytes.
    for (u32 i = 0; i < 20; ++i)
        text += "field flag" + std::to_string(i) + " alive\n";
    return text;
}

// The seed is fixed, so a failure repeats on the next run. Tests also draw counts, prefixes and
// masks from this generator, so one more draw anywhere changes all the values after it.
struct Values {
    std::mt19937 random{211};

    f32 any_bits() { return test::any_float_bits(random); }
    f32 pick(f32 lo, f32 hi) { return test::edge_float(random, lo, hi); }
    void fill(const NetworkConfig& c, const GameObjectType& object, u8* storage) {
        // Random bytes go everywhere first: padding and the kinds not set below, strings and
        // UINT64s, keep them, so a writer that picks up padding shows as a difference.
        for (u32 i = 0; i < object.storage_size; ++i)
            storage[i] = u8(random());
        for (u32 i = 0; i < object.field_count(); ++i) {
            const NetworkFieldType& type = c.field_type(object, i);
            u8* value = storage + object.field_offset(i);
            // Only vectors and floats are asked for a range of their own. Quaternion components
            // are drawn with the bounds -1 and 1.
            bool ranged = type.kind == field_vector3 || type.kind == field_float;
            f32 lo = ranged ? type.min() : -1.0f, hi = ranged ? type.max() : 1.0f;
            u32 components = type.kind == field_vector3 ? 3 : type.kind == field_quaternion ? 4 : 1;
            f32 f[4];
            for (u32 k = 0; k < components; ++k)
                f[k] = pick(lo, hi);
            // One quaternion in three gets two components of equal value: with index 2 and f[0] at
            // -0.4, both become 0.4 or both -0.4. Index 0 makes no tie, only a possible change of
            // sign.
            if (type.kind == field_quaternion && random() % 3 == 0) // ties, of either sign
                f[random() % 4] = f[0] = std::fabs(f[0]) * (random() % 2 ? 1.0f : -1.0f);
            // Integers and booleans take four bytes from any_bits and not a value from their
            // range, so a boolean may hold something other than 0 or 1 and has to be written the
            // same way by both forms.
            if (type.kind == field_vector3 || type.kind == field_float ||
                type.kind == field_quaternion)
                std::memcpy(value, f, 4 * components);
            else if (type.kind == field_int || type.kind == field_bool)
                std::memcpy(value, &(f[0] = any_bits()), 4);
        }
    }
};

// Every case runs with the four-lane stages and with the eight-lane ones (the same four-lane ones
// where the processor lacks AVX2).
class FieldRunTest : public ::testing::TestWithParam<bool> {
protected:
    // The lane choice is a setting outside the fixture that outlives the test, so TearDown puts
    // the wide lanes back for whatever runs next.
    void SetUp() override { set_field_run_wide_lanes(GetParam()); }
    void TearDown() override { set_field_run_wide_lanes(true); }
};

INSTANTIATE_TEST_SUITE_P(Lanes, FieldRunTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Eight" : "Four";
                         });

// Comparing as text makes a failed assertion print the bytes themselves. digits has room for two
// digits and the terminating null, and size must not exceed the vector's length.
std::string hex(const std::vector<u8>& bytes, u32 size) {
    std::string out;
    char digits[4];
    for (u32 i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        out += digits;
    }
    return out;
}

// Runs of every length that matters (none, one, odd, a whole group and one past, many), after a
// prefix that leaves the stream inside a byte or not, into room for all, for some and for less
// than a block's words: the bytes, the end and the overflow of object-by-object writes, and the
// values object-by-object reads leave, from written and from random bytes.
TEST_P(FieldRunTest, RunsWriteAndReadWhatObjectByObjectDoes) {
    LoadedConfig c(run_config());
    Values values;
    std::mt19937& random = values.random;
    const struct {
        const char* object;
        bool staged;
    } objects[] = {{"unit", true},  {"mixed", true}, {"flags", true},
                   {"wide", false}, {"big", false},  {"long", false}};
    for (const auto& row : objects) {
        const GameObjectType& object = c.object(row.object);
        // The condition holds for every row but big, so wide and long are expected to be packed
        // although they don't go in stages.
        EXPECT_EQ(object.packed, row.staged || std::string(row.object) != "big") << row.object;
        for (u32 count : {0u, 1u, 3u, 4u, 7u, 63u, 64u, 65u, 131u, 1000u}) {
            for (u32 round = 0; round < 6; ++round) {
                SCOPED_TRACE(std::string(row.object) + " count " + std::to_string(count) +
                             " round " + std::to_string(round));
                u32 size = object.storage_size;
                // The extra byte keeps the vector from being empty at a count of 0. It isn't
                // resized afterwards, so the pointers gathered in sources stay valid.
                std::vector<u8> storage(size_t(count) * size + 1);
                std::vector<const u8*> sources;
                for (u32 j = 0; j < count; ++j) {
                    values.fill(*c, object, &storage[size_t(j) * size]);
                    sources.push_back(&storage[size_t(j) * size]);
                }
                // Room for all, cut inside the run, or cut to the last few bytes.
                u32 block = (object.plan_bits + 7) / 8 + (object.packed ? 0 : 16);
                u32 room = u32(count * block + 24);
                // Three unit objects of 12 bytes need 36: round 4 gives 3 * 12 / 2 + 5 = 23 bytes,
                // which end inside the second object.
                if (round == 4)
                    room = count * block / 2 + 5;
                // For the same three objects this gives 2 * 12 + 1 to 2 * 12 + 9, so 25 to 33
                // bytes, which end inside the last one. The 3 avoids count - 1 wrapping round at a
                // count of 0.
                if (round == 5)
                    room = count ? (count - 1) * block + 1 + random() % 9 : 3;
                // Odd rounds start 1 to 7 bits into a byte, so round 5 joins a prefix with a cut,
                // while round 4 has the cut alone.
                u32 prefix = round % 2 ? 1 + random() % 7 : 0;
                std::vector<u8> run_bytes(room + 64, 0), object_bytes(room + 64, 0);
                BitStream a, b;
                a.init(run_bytes.data(), room);
                b.init(object_bytes.data(), room);
                if (prefix) {
                    a.write_bits(0x55, prefix);
                    b.write_bits(0x55, prefix);
                }
                write_object_run(*c, object, sources.data(), count, a);
                for (const u8* source : sources)
                    write_object_fields(*c, object, source, b);
                a.flush();
                b.flush();
                // Overflow and end are compared before the contents, so that both hex calls cover
                // the same length.
                ASSERT_EQ(a.overflowed(), b.overflowed());
                ASSERT_EQ(a.bytes_used(), b.bytes_used());
                ASSERT_EQ(hex(run_bytes, a.bytes_used()), hex(object_bytes, b.bytes_used()));

                // The first pass reads back what the object writer produced, cut off where it
                // ended, so a write that ran out of room is also a read that does. The second
                // reads random bytes over the whole room, which reaches bit patterns a writer
                // might not produce.
                for (bool written : {true, false}) {
                    std::vector<u8> wire = object_bytes;
                    u32 wire_size = b.bytes_used();
                    if (!written) {
                        for (u8& byte : wire)
                            byte = u8(random());
                        wire_size = room;
                    }
                    // Both sides start as 0xEE and are compared whole, so a byte that just one
                    // reader touches, in padding or in objects after an overflow, shows up.
                    std::vector<u8> run_read(storage.size(), 0xEE),
                        object_read(storage.size(), 0xEE);
                    std::vector<u8*> targets;
                    for (u32 j = 0; j < count; ++j)
                        targets.push_back(&run_read[size_t(j) * size]);
                    a.init(wire.data(), wire_size);
                    b.init(wire.data(), wire_size);
                    if (prefix) {
                        a.read_bits(prefix);
                        b.read_bits(prefix);
                    }
                    read_object_run(*c, object, targets.data(), count, a);
                    for (u32 j = 0; j < count; ++j)
                        read_object_fields(*c, object, &object_read[size_t(j) * size], b);
                    ASSERT_EQ(a.overflowed(), b.overflowed()) << "written " << written;
                    ASSERT_EQ(a.bytes_used(), b.bytes_used()) << "written " << written;
                    ASSERT_EQ(run_read, object_read) << "written " << written;
                }
            }
        }
    }
}

// Joined bits quantised once and packed for many receivers, each with its own mask, after any
// prefix and into any room: the bytes, end and overflow of write_object_fields with that mask.
TEST_P(FieldRunTest, JoinedFieldsWriteWhatTheObjectWriterDoes) {
    LoadedConfig c(run_config());
    Values values;
    std::mt19937& random = values.random;
    for (const char* name : {"unit", "mixed", "flags"}) {
        SCOPED_TRACE(name);
        const GameObjectType& object = c.object(name);
        // 37 is a multiple of neither lane count: it leaves one object over after groups of four
        // and five after groups of eight.
        u32 count = 37;
        std::vector<u8> storage(size_t(count) * object.storage_size);
        std::vector<const u8*> sources;
        // One u64 holds all the bits of one field, so object j's fields start at j *
        // field_count(). The widest vector here, joined in mixed, has 3 * 21 = 63 bits and still
        // fits.
        std::vector<u64> joined(size_t(count) * object.field_count());
        std::vector<u64*> outputs;
        for (u32 j = 0; j < count; ++j) {
            values.fill(*c, object, &storage[size_t(j) * object.storage_size]);
            sources.push_back(&storage[size_t(j) * object.storage_size]);
            outputs.push_back(&joined[size_t(j) * object.field_count()]);
        }
        ASSERT_TRUE(quantize_object_run(object, sources.data(), count, outputs.data()));
        for (u32 j = 0; j < count; ++j) {
            for (u32 receiver = 0; receiver < 4; ++receiver) {
                // Receiver 0 takes every field. The masks have 64 bits whatever the field count,
                // so bits past the last field are set as well and must have no effect on the
                // output.
                u64 mask = receiver == 0 ? ~u64(0) : (u64(random()) << 32 | random());
                u32 prefix = random() % 8;
                // Receiver 3 gets from 0 bytes to one more than a full block, so 0 to 13 for unit,
                // and the writers have to overflow alike at any point.
                u32 room = receiver == 3 ? random() % ((object.plan_bits + 7) / 8 + 2) : 96;
                std::vector<u8> from_joined(room + 16, 0), from_storage(room + 16, 0);
                BitStream a, b;
                a.init(from_joined.data(), room);
                b.init(from_storage.data(), room);
                if (prefix) {
                    a.write_bits(0x2A, prefix);
                    b.write_bits(0x2A, prefix);
                }
                write_joined_fields(object, outputs[j], a, mask);
                write_object_fields(*c, object, sources[j], b, mask);
                ASSERT_EQ(a.overflowed(), b.overflowed()) << "object " << j << ", room " << room;
                ASSERT_EQ(a.bytes_used(), b.bytes_used()) << "object " << j;
                ASSERT_EQ(hex(from_joined, a.bytes_used()), hex(from_storage, b.bytes_used()))
                    << "object " << j << ", mask " << mask << ", room " << room;
            }
        }
    }
    // The 72 bits of the wide field don't fit in one u64, so the object is refused. With a count
    // of 0 the null arrays have no elements to visit.
    EXPECT_FALSE(quantize_object_run(c.object("wide"), nullptr, 0, nullptr));
}

// Rotations are read with a double reciprocal for the division: every step of a 10-bit
// QUATERNION component (and of a 16-bit VECTOR3) reads back as the object reader's division gives
// it, and the floats on either side of every step's rounding edge quantise as the object writer's
// do.
TEST_P(FieldRunTest, EveryStepAndEveryEdgeMatchesTheObjectForms) {
    LoadedConfig c(run_config());
    const GameObjectType& object = c.object("unit");
    // The blocks below are packed by hand for this layout: 48 bits of position, 32 of rotation, 8
    // of health and 1 of alive, which fill 12 bytes with 7 bits to spare.
    ASSERT_EQ(object.plan_bits, 89u);
    constexpr u32 count = 65536;
    u32 size = object.storage_size;
    std::vector<u8> wire(count * 12 + 16);
    for (u32 j = 0; j < count; ++j) {
        // The low word holds three 16-bit position steps, the rotation's 2-bit selector, its first
        // 10-bit component and the low 4 bits of the second. For j = 1 the position steps are 1,
        // 65534 and 7. As 7 is odd, j * 7 modulo 65536 also takes every value once.
        u64 low = u64(j) | u64(65535 - j) << 16 | u64(j * 7 & 0xFFFF) << 32 | u64(j & 3) << 48 |
                  u64(j >> 2 & 1023) << 50 | u64(j * 3 & 1023) << 60;
        // The high word goes on with the upper 6 bits of the second component, then the third
        // component at bit 6, health at 16 and alive at 24: 64 + 25 = 89 bits.
        u32 high = u32((j * 3 & 1023) >> 4) | (j & 1023) << 6 | (j & 0xFF) << 16 | (j & 1) << 24;
        std::memcpy(&wire[size_t(j) * 12], &low, 8);
        std::memcpy(&wire[size_t(j) * 12 + 8], &high, 4);
    }
    std::vector<u8> run_read(size_t(count) * size), object_read(size_t(count) * size);
    std::vector<u8*> targets;
    for (u32 j = 0; j < count; ++j)
        targets.push_back(&run_read[size_t(j) * size]);
    BitStream a, b;
    a.init(wire.data(), u32(wire.size()));
    b.init(wire.data(), u32(wire.size()));
    read_object_run(*c, object, targets.data(), count, a);
    for (u32 j = 0; j < count; ++j)
        read_object_fields(*c, object, &object_read[size_t(j) * size], b);
    ASSERT_EQ(a.bytes_used(), b.bytes_used());
    for (u32 j = 0; j < count; ++j)
        ASSERT_EQ(std::memcmp(&run_read[size_t(j) * size], &object_read[size_t(j) * size], size), 0)
            << "block " << j;

    // Each step's edge min + (s - 0.5) * range / steps, the float below it and the one above.
    std::vector<u8> storage(size_t(count) * size, 0);
    std::vector<const u8*> sources;
    const f32 steps = 65535.0f;
    for (u32 j = 0; j < count; ++j) {
        // A step is 2000 / 65535, about 0.0305, so for j = 1 the edge is near -999.985. For j = 0
        // it is near -1000.015, below the range, which tests the lower bound as well.
        f32 edge = -1000.0f + (f32(j) - 0.5f) * (2000.0f / steps);
        f32 v[3] = {std::nextafter(edge, -INFINITY), edge, std::nextafter(edge, INFINITY)};
        // The first component sweeps -0.36 to 0.36 in 1024 values and the second is the float just
        // below or just above 0.5. The last, 0.8, stays the largest in size throughout.
        f32 q[4] = {0.72f * (f32(j % 1024) / 1023.0f) - 0.36f, std::nextafter(0.5f, f32(j % 2)),
                    -0.1f, 0.8f};
        u8* at = &storage[size_t(j) * size];
        std::memcpy(at + object.field_offset(0), v, 12);
        std::memcpy(at + object.field_offset(1), q, 16);
        sources.push_back(at);
    }
    std::vector<u8> run_bytes(count * 12 + 16), object_bytes(count * 12 + 16);
    a.init(run_bytes.data(), u32(run_bytes.size()));
    b.init(object_bytes.data(), u32(object_bytes.size()));
    write_object_run(*c, object, sources.data(), count, a);
    for (const u8* source : sources)
        write_object_fields(*c, object, source, b);
    ASSERT_EQ(a.bytes_used(), b.bytes_used());
    // Each object fills whole bytes, so object j starts at byte 12 * j and a mismatch names the
    // object.
    for (u32 j = 0; j < count; ++j)
        ASSERT_EQ(std::memcmp(&run_bytes[size_t(j) * 12], &object_bytes[size_t(j) * 12], 12), 0)
            << "object " << j;
}

// Every component width the runs take (VECTOR3 1 to 21 bits, QUATERNION 1 to 20): each step
// reads back as the object reader's division gives it. Every step up to 2^12, past that the
// first, the last and random ones.
TEST_P(FieldRunTest, StepsOfEveryWidthReadAsObjectByObject) {
    std::string text;
    for (u32 w = 1; w <= 21; ++w)
        text += "type v" + std::to_string(w) + " vector3 bits=" + std::to_string(w) +
                " min=-3 max=5\nobject v" + std::to_string(w) + "\nfield f v" + std::to_string(w) +
                "\n";
    // A quaternion has a 2-bit selector and three components of w bits, so w = 10 gives the usual
    // 32 bits and w = 20 gives 62.
    for (u32 w = 1; w <= 20; ++w)
        text += "type q" + std::to_string(w) + " quaternion bits=" + std::to_string(2 + 3 * w) +
                "\nobject q" + std::to_string(w) + "\nfield f q" + std::to_string(w) + "\n";
    LoadedConfig c(text);
    std::mt19937 random(5);
    for (bool rotation : {false, true}) {
        for (u32 w = 1; w <= (rotation ? 20u : 21u); ++w) {
            std::string name = (rotation ? "q" : "v") + std::to_string(w);
            SCOPED_TRACE(name);
            const GameObjectType& object = c.object(name.c_str());
            u32 top = (1u << w) - 1;
            std::vector<u32> steps;
            for (u32 s = 0; s <= top && s < 4096; ++s)
                steps.push_back(s);
            // Runs for widths of 13 bits and more. At 13 bits the top 4096 steps and the first
            // 4096 together cover all 8192; wider types rely on the random ones for the middle.
            for (u32 k = 0; top >= 4096 && k < 4096; ++k)
                steps.insert(steps.end(), {top - k, u32(random()) & top});
            u32 count = u32(steps.size()), block = (object.plan_bits + 7) / 8;
            std::vector<u8> wire(size_t(count) * block + 16);
            BitStream stream;
            stream.init(wire.data(), u32(wire.size()));
            for (u32 j = 0; j < count; ++j) {
                if (rotation)
                    stream.write_bits(j & 3, 2);
                // The middle component counts down while the others count up, so a reader that
                // swaps neighbouring components gives different values.
                for (u32 k = 0; k < 3; ++k)
                    stream.write_bits(k == 1 ? top - steps[j] : steps[j], w);
                // Ends the object on a whole byte, as the readers expect blocks of block bytes:
                // three 5-bit components are 15 bits and take 2 bytes.
                stream.flush();
            }
            u32 size = object.storage_size;
            std::vector<u8> run_read(size_t(count) * size), object_read(size_t(count) * size);
            std::vector<u8*> targets;
            for (u32 j = 0; j < count; ++j)
                targets.push_back(&run_read[size_t(j) * size]);
            BitStream a, b;
            // The streams are given exactly the bytes of the blocks, without the 16 spare ones, so
            // the last objects are read right up to the end.
            a.init(wire.data(), count * block);
            b.init(wire.data(), count * block);
            read_object_run(*c, object, targets.data(), count, a);
            for (u32 j = 0; j < count; ++j)
                read_object_fields(*c, object, &object_read[size_t(j) * size], b);
            ASSERT_EQ(a.bytes_used(), b.bytes_used());
            for (u32 j = 0; j < count; ++j)
                ASSERT_EQ(
                    std::memcmp(&run_read[size_t(j) * size], &object_read[size_t(j) * size], size),
                    0)
                    << "step " << steps[j];
        }
    }
}

// Storages that repeat keep the last object's values, field by field, as object-by-object reads
// leave them.
TEST_P(FieldRunTest, RepeatedStoragesKeepTheLastObject) {
    LoadedConfig c(run_config());
    Values values;
    const GameObjectType& object = c.object("unit");
    u32 size = object.storage_size;
    // Nine objects are one more than eight lanes hold, so storages repeat within a group and
    // across groups.
    std::vector<u8> storage(size_t(9) * size);
    std::vector<const u8*> sources;
    for (u32 j = 0; j < 9; ++j) {
        values.fill(*c, object, &storage[size_t(j) * size]);
        sources.push_back(&storage[size_t(j) * size]);
    }
    std::vector<u8> wire(256);
    BitStream stream;
    stream.init(wire.data(), u32(wire.size()));
    write_object_run(*c, object, sources.data(), 9, stream);
    std::vector<u8> shared(size, 0), last(size, 0);
    // All nine targets are the same storage, so the order in which a run stores its values decides
    // what is left there.
    std::vector<u8*> targets(9, shared.data());
    stream.init(wire.data(), u32(wire.size()));
    read_object_run(*c, object, targets.data(), 9, stream);
    // This skips eight blocks to the ninth object: plan_bits is 89, and 8 * 96 / 8 = 96 bytes is 8
    // * 12. The product is taken before the division, which gives whole blocks for this bit count
    // but not for every other.
    stream.init(wire.data() + 8 * (object.plan_bits + 7) / 8, u32(wire.size()));
    read_object_fields(*c, object, last.data(), stream);
    EXPECT_EQ(shared, last);
}

} // namespace
} // namespace korvalin::test
