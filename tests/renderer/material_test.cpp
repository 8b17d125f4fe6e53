/*
 * Follows materials from their description to the messages their setters post. A text or a
 * MaterialDesc is written to bytes and loaded into a MaterialManager, which going online gives
 * instances that can be cloned. The order matters: find_material gives null until the manager is
 * online, and a clone needs an online instance as its source. A setter changes the clone itself
 * and posts a message only when the clone's link has both a handle and a stream; update_messages
 * then reads the messages back. Loaded and Clone each own an allocator and check in their
 * destructors that no block is left.
 */
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/command_buffer.h"
#include "renderer/resources/texture_resource.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "tests/support/data_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_resources.h"
#include "tests/support/name_ids.h"
#include "tests/support/render_world_pair.h"
#include "tests/support/test_allocator.h"
#include "tools/data_writer/material_writer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace korvalin {
namespace {

using data_writer::ByteOrder;
using data_writer::MaterialDesc;
using test::id32;

// The stone material names "textures/absent", which the Textures fixture never adds, so its normal
// map has to fall back to the default. Its three parameters are read back by position: 0
// roughness, 1 tint, 2 basis.
const char* const two_materials = R"(
material stone shader=lit shader_resource=core/lit
texture diffuse_map textures/stone
texture normal_map textures/absent
property surface 3
scalar roughness 0.25
vector3 tint 1 0.5 0.25
matrix4x4 basis 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16
material glass shader=clear
scalar_array weights 1 2 3
)";

// A loaded resource with the type's allocator, freed and checked for leaks at the end.
struct Loaded {
    // The swap flag must match the byte order the bytes were written in. A refused load leaves
    // manager null, so callers check it before use.
    explicit Loaded(const std::string& bytes, bool swap = false) {
        InputArchive archive = test::memory_archive(bytes, default_allocator(), swap);
        u64 name = 0x77;
        manager = static_cast<MaterialManager*>(
            load_material_resource(nullptr, &name, archive, allocator, nullptr, nullptr));
    }
    // Runs for a refused load too, with a null manager, so the block count also covers what a
    // failed load had allocated before it gave up.
    ~Loaded() {
        unload_material_resource(nullptr, manager, allocator, nullptr);
        EXPECT_EQ(allocator.live_blocks, 0u);
    }

    test::TestAllocator allocator;
    MaterialManager* manager = nullptr;
};

// Takes a byte offset into the record's shared parameter data and copies, so the offset needs no
// alignment. Nothing checks the range: offset + 4 must lie inside the data.
f32 float_at(const MaterialRecord& record, u32 offset) {
    f32 value;
    std::memcpy(&value, record.parameter_data.data() + offset, 4);
    return value;
}

TEST(MaterialResource, ReadsEveryFieldInEitherByteOrder) {
    for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
        SCOPED_TRACE(order == ByteOrder::big ? "big" : "little");
        Loaded loaded(data_writer::write_material(two_materials, order), order == ByteOrder::big);
        ASSERT_NE(loaded.manager, nullptr);
        ASSERT_EQ(loaded.manager->materials().size(), 2u);
        // The materials are ordered by name id, not by their place in the text. The strict
        // comparison also rules out two equal ids.
        EXPECT_LT(loaded.manager->materials()[0].name, loaded.manager->materials()[1].name);

        const MaterialRecord* stone = loaded.manager->find(id32("stone"));
        ASSERT_NE(stone, nullptr);
        EXPECT_EQ(stone->shader, id32("lit"));
        EXPECT_EQ(stone->shader_resource, IdHash64("core/lit").id);
        ASSERT_EQ(stone->texture_slots.size(), 2u);
        EXPECT_EQ(stone->texture_slots[1].slot, id32("normal_map"));
        // Loading keeps the id of a texture that does not exist; the default takes its place only
        // when the material goes online.
        EXPECT_EQ(stone->texture_slots[1].texture, IdHash64("textures/absent").id);
        ASSERT_EQ(stone->properties.size(), 1u);
        EXPECT_EQ(stone->properties[0].value, 3u);
        ASSERT_EQ(stone->parameters.size(), 3u);
        const ShaderVariable& tint = stone->parameters[1];
        EXPECT_EQ(tint.type, 2u);
        EXPECT_EQ(tint.name, id32("tint"));
        // Byte 8 is the third float of the tint 1 0.5 0.25.
        EXPECT_EQ(float_at(*stone, tint.offset + 8), 0.25f);
        // Byte 4 is the second float of the matrix, 2 in the text; stored column by column it
        // would be 5.
        EXPECT_EQ(float_at(*stone, stone->parameters[2].offset + 4), 2.0f); // row by row

        const MaterialRecord* glass = loaded.manager->find(id32("glass"));
        ASSERT_NE(glass, nullptr);
        ASSERT_EQ(glass->parameters.size(), 1u);
        EXPECT_EQ(glass->parameters[0].count, 3u);
        EXPECT_EQ(loaded.manager->find(id32("wood")), nullptr);
        EXPECT_EQ(loaded.manager->find_material(id32("stone")), nullptr); // not online yet
    }
}

// Each damage, and what survives of the resource.
TEST(MaterialResource, MalformedMaterialsAreMendedOrRefused) {
    // Each material gets "kept", four floats or 16 bytes of data. The extra parameters are pushed
    // directly, without adding data for them, so one at offset 16 starts exactly where the data
    // ends.
    auto material = [](const char* name, std::vector<data_writer::MaterialParameterDesc> extra) {
        MaterialDesc desc{name, "lit", "", {}, {}, {}, {}};
        data_writer::add_material_parameter(desc, "kept", 3, {1, 2, 3, 4});
        for (auto& parameter : extra)
            desc.parameters.push_back(parameter);
        return desc;
    };
    struct Case {
        const char* what;
        std::string bytes;
        u32 materials; // 0: refused
        u32 parameters_of_b;
        const char* logged;
    };
    const std::string good = data_writer::material_resource({material("a", {}), material("b", {})});
    // The order depends on the hashed ids, not on the letters, so the names are chosen by
    // comparing ids. Writing high before low is then certain to be out of order.
    const char* high = id32("a") > id32("b") ? "a" : "b";
    const char* low = id32("a") > id32("b") ? "b" : "a";
    // The huge count is picked to wrap: 0x40000001 elements of four bytes come to 4 in 32 bits,
    // which would seem to fit in the 16 bytes of data. The byte string in the count case passes
    // its length, 8, because it holds zeros that would otherwise end it early.
    const Case cases[] = {
        {"a parameter past the data",
         data_writer::material_resource({material("b", {{0, 1, "past", 16}})}), 1, 1,
         "lies outside the parameter data"},
        {"an array whose count runs past the data",
         data_writer::material_resource({material("b", {{5, 0x40000001, "huge", 0}})}), 1, 1,
         "lies outside the parameter data"},
        {"an unknown type", data_writer::material_resource({material("b", {{11, 1, "odd", 0}})}), 1,
         1, "has an unknown type"},
        {"the no-variable type",
         data_writer::material_resource({material("b", {{10, 1, "none", 0}})}), 1, 1,
         "has an unknown type"},
        {"unsorted entries",
         data_writer::material_resource({material(high, {}), material(low, {})}), 2, 1,
         "out of order"},
        {"a truncated entry", good.substr(0, good.size() - 3), 0, 0, "is refused"},
        {"a count past the data", std::string("\1\0\0\0\xff\xff\xff\x0f", 8), 0, 0, "is refused"},
        {"no data at all", "", 0, 0, "is refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Must exist before the load below, whose messages it captures.
        test::LogCapture log;
        Loaded loaded(c.bytes);
        EXPECT_TRUE(log.contains(c.logged));
        if (c.materials == 0) {
            EXPECT_EQ(loaded.manager, nullptr);
            continue;
        }
        ASSERT_NE(loaded.manager, nullptr);
        EXPECT_EQ(loaded.manager->materials().size(), c.materials);
        const MaterialRecord* b = loaded.manager->find(id32("b"));
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->parameters.size(), c.parameters_of_b);
        // Only the damaged parameter is dropped; the sound one before it stays first.
        EXPECT_EQ(b->parameters[0].name, id32("kept"));
        if (c.materials == 2) {
            // Entries out of order are still both found by name, so neither is lost to the wrong
            // order.
            EXPECT_NE(loaded.manager->find(id32("a")), nullptr);
        }
    }
}

// A texture type whose load keeps the texture (empty, without a renderer) and whose default is
// "textures/default".
struct Textures {
    Textures() {
        ResourceType* type = resources.manager().add_type(IdHash64("texture").id);
        type->load = load_texture_resource;
        type->unload = unload_texture_resource;
        resources.manager().set_default_name(IdHash64("texture").id,
                                             IdHash64("textures/default").id);
        resources.add("texture", "textures/default", "");
        resources.add("texture", "textures/stone", "");
    }
    TextureResource* get(const char* name) {
        return static_cast<TextureResource*>(
            resources.manager().find(IdHash64("texture").id, IdHash64(name).id));
    }

    test::MemoryResources resources;
};

TEST(MaterialResource, GoingOnlineFindsTexturesByNameWithTheDefaultForMissingOnes) {
    // Declared before the materials so that it is destroyed after them, as the instances point at
    // its textures.
    Textures textures;
    Loaded loaded(data_writer::write_material(two_materials));
    ASSERT_NE(loaded.manager, nullptr);
    test::LogCapture log;
    material_resource_online(nullptr, loaded.manager, &textures.resources.manager());
    Material* stone = loaded.manager->find_material(id32("stone"));
    ASSERT_NE(stone, nullptr);
    EXPECT_EQ(stone->tag, 0xD92A8333u);
    EXPECT_EQ(stone->link.handle, 0xFFFFFFFFu);
    EXPECT_EQ(stone->link.stream, nullptr);
    // The instance points at the manager's own record instead of holding a copy, so it depends on
    // the manager staying loaded.
    EXPECT_EQ(stone->record, loaded.manager->find(id32("stone")));
    EXPECT_EQ(stone->shader, id32("lit"));
    EXPECT_EQ(stone->name, id32("stone"));
    EXPECT_EQ(stone->texture(id32("diffuse_map")), textures.get("textures/stone"));
    EXPECT_EQ(stone->texture(id32("normal_map")), textures.get("textures/default"));
    // Without this the check above could pass with null on both sides.
    EXPECT_NE(textures.get("textures/default"), nullptr);
    // The default stands in for a listed texture that is missing, not for a slot the material
    // never lists.
    EXPECT_EQ(stone->texture(id32("specular_map")), nullptr);

    // Once only: a second online keeps the instances.
    material_resource_online(nullptr, loaded.manager, &textures.resources.manager());
    EXPECT_EQ(loaded.manager->find_material(id32("stone")), stone);
}

// Messages as the render side reads them: kind and payload after the type id and handle.
struct Message {
    u32 kind;
    u32 handle;
    std::vector<u8> data;
};

// Reads the stream's update buffer from its start and then clears it, so a second call returns
// only what was posted since. Each payload must hold at least 8 bytes, the type id and the handle,
// which are left out of data.
std::vector<Message> update_messages(StateReflectionStream& stream) {
    std::vector<Message> out;
    CommandBuffer& buffer = stream.update_buffer(0);
    buffer.rewind();
    CommandRecord record;
    while (buffer.next_record(record)) {
        u32 handle;
        std::memcpy(&handle, record.payload + 4, 4);
        out.push_back({record.kind, handle,
                       std::vector<u8>(record.payload + 8, record.payload + record.payload_size)});
    }
    buffer.clear();
    return out;
}

// Offsets count from after the type id and handle, and the range is not checked.
template <class T> T value_at(const Message& message, u32 offset) {
    T value;
    std::memcpy(&value, message.data.data() + offset, sizeof(T));
    return value;
}

// A clone of a default, with the given handle and the pair's stream as its owner.
struct Clone {
    explicit Clone(const Material& source) {
        material = Material::clone(memory, allocator, source);
    }
    // The material lives in the raw memory member, so nothing destroys it unless this does. The
    // blocks are counted last, while the allocator member is still alive.
    ~Clone() {
        material->release();
        material->~Material();
        EXPECT_EQ(allocator.live_blocks, 0u);
    }

    test::TestAllocator allocator;
    alignas(Material) u8 memory[sizeof(Material)];
    Material* material;
};

TEST(Material, ClonesCopyTheDefaultAndPostNothingWithoutATwin) {
    Textures textures;
    Loaded loaded(data_writer::write_material(two_materials));
    loaded.manager->go_online(&textures.resources.manager());
    Material* stone = loaded.manager->find_material(id32("stone"));
    // A value set on the instance after loading, so that the clone can be seen to copy the
    // instance and not just its record.
    stone->shader_pass_flags = 6;

    Clone clone(*stone);
    Material& copy = *clone.material;
    EXPECT_EQ(copy.record, stone->record);
    EXPECT_EQ(copy.shader, stone->shader);
    EXPECT_EQ(copy.name, stone->name);
    EXPECT_EQ(copy.shader_pass_flags, 6u);
    EXPECT_EQ(copy.link.handle, 0xFFFFFFFFu);
    EXPECT_GE(copy.texture_slots.capacity(), 4u);
    EXPECT_EQ(copy.texture(id32("diffuse_map")), textures.get("textures/stone"));

    // Changes stay with the clone; the default is shared by every user.
    copy.set_texture(id32("diffuse_map"), nullptr);
    copy.set_texture(id32("detail_map"), textures.get("textures/stone"));
    copy.set_shader(id32("other"));
    copy.set_shader_pass_flags(1); // no world: kept as it is
    EXPECT_EQ(copy.texture(id32("diffuse_map")), nullptr);
    // Setting diffuse_map to null keeps its slot, and detail_map, which stone does not list, adds
    // one: 2 + 1 = 3.
    EXPECT_EQ(copy.texture_slots.size(), 3u);
    EXPECT_EQ(copy.shader, id32("other"));
    EXPECT_EQ(copy.shader_pass_flags, 6u);
    EXPECT_EQ(stone->texture(id32("diffuse_map")), textures.get("textures/stone"));
    EXPECT_EQ(stone->texture_slots.size(), 2u);

    // A handle without a stream is no twin either.
    test::RenderWorldPair pair;
    copy.link.handle = 4;
    copy.set_scalar(id32("roughness"), 1.0f);
    EXPECT_TRUE(update_messages(*pair.writer.stream()).empty());
}

TEST(Material, EverySetterPostsItsMessageToTheOwningStream) {
    test::RenderWorldPair pair;
    MaterialDesc desc{"m", "lit", "", {}, {}, {}, {}};
    Loaded loaded(data_writer::material_resource({desc}));
    // No texture manager is needed, as this material lists no textures.
    loaded.manager->go_online(nullptr);
    Clone clone(*loaded.manager->find_material(id32("m")));
    Material& material = *clone.material;
    // From here on the setters post; the handle 9 must come back in every message.
    material.link = {9, pair.writer.stream_slot()};

    TextureResource texture(default_allocator());
    texture.handle = 0x2005;
    // Each element holds its own row-by-row index, so a transposed copy shows: index 7 would then
    // hold 13 instead of 7.
    Matrix4x4 matrix;
    for (u32 i = 0; i < 16; ++i)
        matrix.m[i / 4][i % 4] = f32(i);
    material.set_texture(id32("diffuse_map"), &texture);
    material.set_texture(id32("diffuse_map"), nullptr);
    material.set_shader(id32("unlit"));
    material.set_shader_pass_flags(5);
    material.set_shader_pass_flags(5); // unchanged: nothing
    material.set_scalar(id32("a"), 1.5f);
    material.set_scalar_element(id32("a"), 0xFFFFFFFFu, 2.5f);
    material.set_vector2(id32("b"), 1, 2);
    material.set_vector3(id32("c"), 1, 2, 3);
    material.set_vector4(id32("d"), 1, 2, 3, 4);
    material.set_matrix4x4(id32("e"), matrix);

    std::vector<Message> messages = update_messages(*pair.writer.stream());
    const u32 kinds[] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    // Whole payload sizes, including the 8 bytes that Message leaves out. A vector4 is 8 + 4 for
    // the name + 16 for the floats = 28, and a matrix is 8 + 4 + 64 = 76.
    const u32 sizes[] = {16, 16, 12, 16, 16, 20, 20, 24, 28, 76};
    ASSERT_EQ(messages.size(), std::size(kinds));
    for (u32 i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i].kind, kinds[i]);
        EXPECT_EQ(messages[i].handle, 9u);
        EXPECT_GE(messages[i].data.size() + 8, sizes[i]);
    }
    EXPECT_EQ(value_at<u32>(messages[0], 4), 0x2005u);
    // A null texture is posted as the handle 0xFFFFFFFF.
    EXPECT_EQ(value_at<u32>(messages[1], 4), 0xFFFFFFFFu);
    EXPECT_EQ(value_at<u32>(messages[2], 0), id32("unlit"));
    EXPECT_EQ(value_at<u64>(messages[3], 0), 5u);
    EXPECT_EQ(value_at<u32>(messages[5], 4), 0xFFFFFFFFu);
    EXPECT_EQ(value_at<f32>(messages[5], 8), 2.5f);
    // The name takes 4 bytes and three floats 12, so byte 16 is the fourth component.
    EXPECT_EQ(value_at<f32>(messages[8], 16), 4.0f);
    EXPECT_EQ(value_at<f32>(messages[9], 4 + 4 * 7), 7.0f); // as the game holds it
    EXPECT_EQ(material.texture_slots.size(), 1u);
    EXPECT_EQ(material.shader_pass_flags, 5u);
}

} // namespace
} // namespace korvalin
