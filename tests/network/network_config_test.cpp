/*
 * Compiles small text configurations to bytes, loads them as NetworkConfig records and checks what
 * comes out. LoadedConfig takes text straight to a loaded configuration, for tests of lookups,
 * sizes, defaults and the hash. The damage test goes by bytes instead: written() gives the
 * compiled form, put_u32 and string edits spoil it, and the load must then return null, log the
 * resource and free what it took. The last test changes values in an object's storage through
 * update_field. Expected sizes and offsets are written out as sums, so a change of layout has to
 * be made here as well.
 */
#include "network/network_config.h"

#include "foundation/text/murmur_hash.h"
#include "tests/network/network_config_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvalin::test {
namespace {

// Types are numbered from 0 in the order they stand here, which is why the array over position is
// expected to hold element 3 (flag 0, level 1, unit 2, position 3). Other tests append lines to
// this text, so it has to end with a newline, and a type put in before position changes that
// number.
const char* const session_text = R"(
session_mode 1
reliable_buffer_size 4096
receive_buffer_size 16384
aux_words 7 65535
aux_bytes 0a0b0c
type flag bool tolerance=0
type level int bits=5 min=-10
type unit float bits=8 min=0 max=1 tolerance=0.1 interpolated snap_threshold=0.5
type position vector3 bits=16 min=-100 max=100
type rotation quaternion bits=32 interpolated
type text string
type asset resource_id
type big uint64
type path array element=position max_size=5
object crate priority=2 update_rate=10
field position position 1 2 3
field rotation rotation
field alive flag true
object marker
field level level -3
field route path 4 5 6
message chat reliable text
message hello session_only priority=0.5
message move flag path
)";

// Objects, messages and fields are looked up by the 32-bit hash of their name, so the tests hash
// the plain name in the same way.
u32 id32(const char* name) {
    return IdHash32(name).id;
}

// Copies the bytes out, because a pointer into a byte block need not be aligned for an f32 and may
// not be read as one.
f32 f32_at(const u8* bytes) {
    f32 value;
    std::memcpy(&value, bytes, 4);
    return value;
}

TEST(NetworkConfigTest, EitherByteOrderLoadsTheSameRecords) {
    LoadedConfig little(session_text);
    LoadedConfig big(session_text, true);
    // Stops the test here on a failed load, since the loop below dereferences both configurations.
    ASSERT_TRUE(little.loaded() && big.loaded());
    for (const LoadedConfig* loaded : {&little, &big}) {
        SCOPED_TRACE(loaded == &big ? "big" : "little");
        const NetworkConfig& c = **loaded;
        EXPECT_EQ(c.session_mode, 1u);
        EXPECT_EQ(c.reliable_buffer_size, 4096u);
        EXPECT_EQ(c.receive_buffer_size, 16384u);
        ASSERT_EQ(c.aux_words.size(), 2u);
        EXPECT_EQ(c.aux_words[1], 65535);
        EXPECT_EQ(c.aux_bytes.size(), 3u);

        const NetworkFieldType& level = loaded->type("level");
        EXPECT_EQ(level.kind, field_int);
        EXPECT_EQ(level.bits, 5);
        EXPECT_EQ(level.int_min(), -10);
        const NetworkFieldType& unit = loaded->type("unit");
        EXPECT_EQ(unit.interpolated, 1);
        EXPECT_EQ(unit.max(), 1.0f);
        EXPECT_FLOAT_EQ(unit.tolerance, 0.1f);
        EXPECT_EQ(unit.snap_threshold, 0.5f);
        EXPECT_EQ(loaded->type("path").element(), 3u);
        EXPECT_EQ(loaded->type("path").max_size(), 5u);

        const GameObjectType& crate = loaded->object("crate");
        EXPECT_EQ(crate.priority, 2.0f);
        EXPECT_EQ(crate.update_rate, 10.0f);
        // Position takes 12 bytes, rotation 16 and the flag 4, 32 in all; the flag therefore
        // starts at 12 + 16 = 28.
        EXPECT_EQ(crate.storage_size, 12u + 16 + 4);
        ASSERT_EQ(crate.field_count(), 3u);
        EXPECT_EQ(crate.field_offset(2), 28u);
        EXPECT_EQ(crate.field_index(id32("alive")), 2);
        const u8* defaults = c.default_fields(crate);
        // Position is the first field, so byte 8 is its third component, the 3 of "1 2 3".
        EXPECT_EQ(f32_at(defaults + 8), 3.0f);
        // Skips the 12 bytes of position and then x, y and z of the quaternion, which leaves w.
        EXPECT_EQ(f32_at(defaults + 12 + 12), 1.0f) << "a rotation's default is the identity";
        EXPECT_EQ(defaults[28], 1);

        const GameObjectType& marker = loaded->object("marker");
        // Level takes 4 bytes. The route takes 64: a 4-byte count and room for max_size 5
        // positions of 12 bytes, however few of them the default fills.
        EXPECT_EQ(marker.storage_size, 4u + 64);
        const u8* route = c.default_fields(marker) + marker.field_offset(1);
        u32 count;
        std::memcpy(&count, route, 4);
        EXPECT_EQ(count, 1u) << "three numbers make one position";
        // Past the 4-byte count and the x of the first position stands its y, the 5 of "4 5 6".
        EXPECT_EQ(f32_at(route + 4 + 4), 5.0f);

        const RpcMessageType& chat = loaded->message("chat");
        EXPECT_STREQ(chat.name, "chat");
        EXPECT_EQ(chat.reliable, 1);
        EXPECT_EQ(chat.session_only, 0);
        ASSERT_EQ(chat.arguments.size(), 1u);
        EXPECT_EQ(c.types[chat.arguments[0]].kind, field_string);
        EXPECT_EQ(loaded->message("hello").session_only, 1);
        EXPECT_EQ(loaded->message("hello").priority, 0.5f);
        // The order must be strict: equal neighbours fail here too, so an id cannot occur twice.
        for (u32 i = 1; i < c.messages.size(); ++i)
            EXPECT_LT(c.messages[i - 1].id, c.messages[i].id) << "found by bisection";
        EXPECT_EQ(c.find_message(id32("nothing")), nullptr);
        // Messages and object types are searched apart, so the id of a message finds no object
        // type.
        EXPECT_EQ(c.find_object_type(id32("chat")), nullptr);
    }
    // The hash must come from the loaded values and not from the file's bytes, or peers given
    // different byte orders would disagree on the same configuration.
    EXPECT_EQ(little->hash(), big->hash());
}

TEST(NetworkConfigTest, ValueSizesFollowTheKindsAndArraysRecurse) {
    LoadedConfig c(std::string(session_text) + "type paths array element=path max_size=2\n");
    EXPECT_EQ(c->value_size(c.type("flag")), 4u);
    EXPECT_EQ(c->value_size(c.type("position")), 12u);
    EXPECT_EQ(c->value_size(c.type("rotation")), 16u);
    EXPECT_EQ(c->value_size(c.type("text")), 0u);
    EXPECT_EQ(c->value_size(c.type("asset")), 8u);
    EXPECT_EQ(c->value_size(c.type("path")), 64u);
    // An array is a 4-byte count plus max_size elements. A path is 4 + 5 * 12 = 64, so two of them
    // with their own count make 4 + 2 * 64 = 132.
    EXPECT_EQ(c->value_size(c.type("paths")), 4u + 2 * 64);
}

TEST(NetworkConfigTest, FieldIndexOfAnIdTheTypeLacksIsMinusOne) {
    LoadedConfig c(std::string(session_text) + "object empty\n");
    EXPECT_EQ(c.object("crate").field_index(id32("level")), -1);
    EXPECT_EQ(c.object("crate").field_index(id32("rotation")), 1);
    EXPECT_EQ(c.object("empty").field_index(id32("rotation")), -1) << "an empty map";
}

TEST(NetworkConfigTest, AnEmptyConfigurationHashesItsSessionModeAlone) {
    LoadedConfig c("session_mode 1\n");
    EXPECT_TRUE(c->types.empty() && c->object_types.empty() && c->messages.empty());
    EXPECT_EQ(c->find_message(0), nullptr);
    EXPECT_EQ(c->find_object_type(id32("crate")), nullptr);
    u32 mode = 1;
    // With no types, objects or messages the hash comes down to the four bytes of the session mode
    // under the seed 15.
    EXPECT_EQ(c->hash(), murmur_hash_64(&mode, 4, 15));
}

// Rebuilds the hash by hand as a chain, where the result of one step is the seed of the next:
// session mode, id, storage size, default offset, then two runs of zero bytes.
TEST(NetworkConfigTest, AFieldlessObjectTypeChangesTheHashTwiceOverNothing) {
    LoadedConfig c("object empty\n");
    u32 zero = 0, id = id32("empty");
    u64 h = murmur_hash_64(&zero, 4, 15);
    h = murmur_hash_64(&id, 4, h);
    h = murmur_hash_64(&zero, 4, h); // storage size
    h = murmur_hash_64(&zero, 4, h); // default offset
    // Hashing zero bytes still mixes the seed, so an empty part counts as a step. Leaving out
    // either of the two empty steps would give a different hash.
    u64 once = murmur_hash_64(nullptr, 0, h);
    EXPECT_NE(c->hash(), once);
    EXPECT_EQ(c->hash(), murmur_hash_64(nullptr, 0, once));
}

TEST(NetworkConfigTest, OnlyTheCoveredPartsChangeTheHash) {
    const std::string base = "type t bool\nmessage m t\nobject o priority=1\nfield f t\n";
    LoadedConfig plain(base);
    u64 hash = plain->hash();
    struct Case {
        const char* change;
        bool same;
    };
    // True means the hash must stay as it was. Buffer sizes, aux words, delivery options and rates
    // may differ between peers; the session mode, aux bytes, argument lists, field names and
    // defaults may not. The last two object cases also drop priority=1, but the priority=5 case
    // shows that this alone changes nothing.
    const Case cases[] = {
        {"reliable_buffer_size 1", true},
        {"receive_buffer_size 1", true},
        {"aux_words 3", true},
        {"version 30", true},
        {"message m reliable session_only priority=3 t", true},
        {"object o priority=5 update_rate=9\nfield f t", true},
        {"session_mode 1", false},
        {"aux_bytes 01", false},
        {"message m t t", false},
        {"object o\nfield g t", false},
        {"object o\nfield f t true", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        std::string text = c.change;
        // A change to the message or object replaces its declaration in the base.
        std::string changed = base;
        // The 12 characters are "message m t" and its newline, so the line goes whole and the new
        // declaration is not a second one.
        if (text.rfind("message m", 0) == 0)
            changed.replace(changed.find("message m t\n"), 12, "");
        // The object stands last in the base, so erasing to the end takes its field line along.
        if (text.rfind("object o", 0) == 0)
            changed.replace(changed.find("object o"), std::string::npos, "");
        LoadedConfig other(changed + text + "\n");
        ASSERT_TRUE(other.loaded());
        EXPECT_EQ(other->hash() == hash, c.same);
    }
}

// Overwrites four bytes in the host's byte order; at + 4 must not pass the end of the string.
void put_u32(std::string& bytes, size_t at, u32 value) {
    std::memcpy(&bytes[at], &value, 4);
}

std::string written(const std::string& text) {
    return data_writer::write_network_config(text);
}

TEST(NetworkConfigTest, DamagedDataIsRefusedAndLogged) {
    std::string sixty_five_fields = "type t bool\nobject o\n";
    for (int i = 0; i < 65; ++i)
        sixty_five_fields += "field f" + std::to_string(i) + " t\n";
    std::string messages = "";
    for (int i = 0; i < 257; ++i)
        messages += "message m" + std::to_string(i) + "\n";

    std::string huge_count = written("");
    put_u32(huge_count, 16, 0xFFFFFFFFu); // the types' count
    std::string truncated = written(session_text);
    // One missing byte at the very end is enough to make the data short.
    truncated.pop_back();
    // One field, no messages: the file ends with the field map's index and the message count.
    std::string map_index = written("type t bool\nobject o\nfield f t\n");
    // The last 8 bytes are the map's index and the message count. With one field, index 0 is the
    // last valid one and 1 the first past it.
    put_u32(map_index, map_index.size() - 8, 1);
    // The same object with its field ids emptied: 1 type, 0 ids, 1 offset.
    std::string counts = written("type t bool\nobject o\nfield f t\n");
    // Takes out the one field id, 28 bytes from the end. The count in front of it, 32 bytes from
    // the old end, is then 28 from the new one, where the next line sets it to 0.
    counts.erase(counts.size() - 28, 4);
    put_u32(counts, counts.size() - 28, 0);
    std::string name = written("message " + std::string(63, 'a') + "\n");
    // Overwrites the byte behind the 63 letters, which ended the name.
    name[name.find(std::string(63, 'a')) + 63] = 'a';

    struct Case {
        const char* what;
        std::string bytes;
    };
    // An int takes 4 bytes, so offset=8 for a second int leaves a gap, two ints overrun a storage
    // of 4, and a default block at 4 starts where the 4 bytes of defaults end. The order cases use
    // keep_order and raw ids, so that the writer leaves the order as given.
    const Case cases[] = {
        {"a count past the data", huge_count},
        {"a file cut short", truncated},
        {"a kind past ARRAY", written("type t 9")},
        {"an INT of 0 bits", written("type t int bits=0")},
        {"an INT of 33 bits", written("type t int bits=33")},
        {"a FLOAT without a range", written("type t float bits=8 min=1 max=1")},
        {"a quaternion of 4 bits", written("type t quaternion bits=4")},
        {"a quaternion of 101 bits", written("type t quaternion bits=101")},
        {"an element type past the types", written("type a array element=5 max_size=2")},
        {"an array of itself", written("type a array element=0 max_size=2")},
        {"arrays of each other",
         written("type a array element=1 max_size=2\ntype b array element=0 max_size=2")},
        {"an array of empty arrays",
         written("type s bool\ntype e array element=0 max_size=0\n"
                 "type a array element=1 max_size=9")},
        {"a field type past the types", written("object o\nfield f 3")},
        {"a message argument past the types", written("message m 0")},
        {"fields not packed", written("type i int bits=8\nobject o\nfield a i\nfield b i offset=8")},
        {"fields past the storage",
         written("type i int bits=8\nobject o storage_size=4\nfield a i\nfield b i")},
        {"a default block past the defaults",
         written("type i int bits=8\nobject o default_offset=4\nfield a i")},
        {"65 fields", written(sixty_five_fields)},
        {"257 messages", written(messages)},
        {"object types out of order", written("keep_order\nobject #00000002\nobject #00000001")},
        {"a message twice", written("keep_order\nmessage #00000001\nmessage #00000001")},
        {"a field map entry past the fields", map_index},
        {"fewer field ids than fields", counts},
        {"a message name without its end", name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh log and allocator for each case, so that neither a line nor a block left by an
        // earlier case counts for this one.
        LogCapture log;
        TestAllocator allocator;
        NetworkConfig* config = load_network_config_bytes(c.bytes, allocator);
        EXPECT_EQ(config, nullptr);
        if (config)
            unload_network_config(nullptr, config, allocator, nullptr);
        EXPECT_TRUE(log.contains("Resource damaged: " + std::string(IdHash64::to_string(
                                                            IdHash64("session"))) +
                                 ".network_config"));
        EXPECT_EQ(allocator.live_blocks, 0u);
    }
    // The good twins of the patched cases load.
    TestAllocator allocator;
    // Unpatched, these texts must load, which shows that the refusals above come from the patches.
    // The text that was cut short loads whole in the first test.
    for (const std::string& text :
         {std::string(""), std::string("type t bool\nobject o\nfield f t\n"),
          "message " + std::string(63, 'a') + "\n"}) {
        NetworkConfig* config = load_network_config_bytes(written(text), allocator);
        EXPECT_NE(config, nullptr) << text;
        unload_network_config(nullptr, config, allocator, nullptr);
    }
    EXPECT_EQ(allocator.live_blocks, 0u);
}

TEST(NetworkConfigTest, UpdateFieldKeepsValuesWithinTheTolerance) {
    LoadedConfig c("type unit float bits=8 min=0 max=2 tolerance=0.1\nobject o\nfield a unit\n"
                   "field b unit\n");
    const GameObjectType& o = c.object("o");
    u8 storage[8] = {};
    f32 one = 1.0f, near = 1.05f, far = 1.2f;
    std::memcpy(storage + 4, &one, 4);
    // Field b starts at byte 4. 1.05 is 0.05 from the stored 1.0, within the tolerance of 0.1, so
    // nothing is written and the result is false; 1.2 is 0.2 away and is stored.
    EXPECT_FALSE(c->update_field(o, 1, storage, &near));
    EXPECT_EQ(f32_at(storage + 4), 1.0f);
    EXPECT_TRUE(c->update_field(o, 1, storage, &far));
    EXPECT_EQ(f32_at(storage + 4), 1.2f);
    EXPECT_EQ(f32_at(storage), 0.0f) << "field 0 untouched";
}

} // namespace
} // namespace korvalin::test
