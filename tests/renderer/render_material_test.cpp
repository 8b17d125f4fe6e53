/*
 * Drives material values from a Material to its twin in a render world and checks the bytes that
 * arrive in the twin's constant block. A setter on the material writes a message, worlds.apply()
 * carries the messages out, and the tests then read the twin, so a check placed before the apply
 * would see the old state. The fixture shares one shader manager between the material, the render
 * world and the tests, and takes its parts down in a fixed order. The later tests swap the shader
 * by name, by record and by a reload, and try a shader that was never registered.
 */
#include "foundation/memory/memory_globals.h"
#include "renderer/resources/texture_resource.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/shading/render_material.h"
#include "renderer/shading/shader_constants.h"
#include "tests/support/data_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/name_ids.h"
#include "tests/support/render_world_pair.h"
#include "tests/support/shader_fixture.h"
#include "tools/data_writer/material_writer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>

namespace korvalin {
namespace {

using data_writer::ShaderProgramDesc;
using test::constant_buffer;
using test::id32;
using test::LoadedLibrary;
using test::program_layout;
using test::read_at;

// Values at 32: rough, weights[3], tint, colour, pair, basis; a texture slot "diffuse_map".
ShaderProgramDesc lit_program(u32 values_at = 32) {
    // The values take 116 bytes: the last one, basis, starts at 52 and a 4x4 matrix of floats adds
    // 64. They start at values_at, so the whole block is 148 bytes by default and 180 when
    // values_at is 64.
    return program_layout("lit", values_at + 116, {{"object", 0, 0}, {"diffuse_map", 2, 24}},
                          {constant_buffer({{"rough", shader_scalar, 1, 0},
                                            {"weights", shader_scalar_array, 3, 4},
                                            {"tint", shader_vector3, 1, 16},
                                            {"colour", shader_vector4, 1, 28},
                                            {"pair", shader_vector2, 1, 44},
                                            {"basis", shader_matrix4x4, 1, 52}},
                                           116, values_at)});
}
// Byte places in the whole block: 32 plus the variable's offset in lit_program, so tint is 32 + 16
// = 48. They fit the default values_at only; for another one, subtract 32 and add the new start.
constexpr u32 rough = 32, weights = 36, tint = 48, colour = 60, pair = 76, basis = 84;

// The weights and the matrix are given values other than zero on purpose: when the twin's block
// still reads 0 there, the shader's default was kept. The shader has no binding for normal_map,
// yet the twin must still list that slot.
const char* const stone_text = R"(
material stone shader=s
texture diffuse_map textures/stone
texture normal_map textures/absent
scalar rough 0.5
vector3 tint 1 2 3
matrix4x4 basis 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1
scalar_array weights 7 8 9
)";

// A registered shader "s", a loaded and online material resource, a render world that applies
// its messages with the shader manager, and a registered clone of "stone" whose twin is made.
struct StoneMaterial {
    StoneMaterial() : shaders(default_allocator()), library(test::library_of({lit_program()})) {
        // Registration comes before the twin is made, because the twin looks its shader up by name
        // when the messages are applied. The last test shows the result without it: a logged error
        // and an empty cache.
        shaders.register_shaders(library.library.shaders.data(), 1, library.library.programs.data(),
                                 1);
        slot = shaders.pass_index(id32("default"), false);
        stone_texture.handle = 0x5;
        std::string bytes = data_writer::write_material(stone_text);
        InputArchive archive = test::memory_archive(bytes, default_allocator());
        resource = static_cast<MaterialManager*>(
            load_material_resource(nullptr, &name, archive, default_allocator(), nullptr, nullptr));
        resource->go_online(nullptr);
        Material* stone = resource->find_material(id32("stone"));
        // Set before the clone is taken, so that the clone, and through it the twin, starts with
        // handle 0x5 in its first slot.
        stone->set_texture(id32("diffuse_map"), &stone_texture);
        material = Material::clone(memory, default_allocator(), *stone);
        RenderWorld::create_object(worlds.writer, *material, &shaders);
        worlds.apply();
    }
    ~StoneMaterial() {
        // The destroy message needs the handle in the material's link, so it is written and
        // applied while the material still lives. The clone then goes before the resource it was
        // cloned from.
        RenderWorld::destroy_object(worlds.writer, material->link.handle);
        worlds.apply();
        // The manager's program records point into the newest library: it goes last.
        if (reloaded) {
            shaders.release_shaders(reloaded->library.shaders.data(), 1,
                                    reloaded->library.programs.data());
            shaders.release_programs(reloaded->library.programs.data(), 1);
        }
        material->release();
        // The clone was built inside the memory member, so its destructor is called by hand and
        // nothing is deleted.
        material->~Material();
        unload_material_resource(nullptr, resource, default_allocator(), nullptr);
        shaders.release_shaders(library.library.shaders.data(), 1, library.library.programs.data());
        shaders.release_programs(library.library.programs.data(), 1);
    }

    RenderMaterial* twin() {
        return static_cast<RenderMaterial*>(worlds.world.object_for_handle(material->link.handle));
    }
    const u8* block() {
        // Looked up again on each call, because a rebind can give the entry another block. A
        // pointer kept from an earlier call is good for showing that the block did not change, as
        // the test of the unknown shader name does.
        const ShaderConstantBlock* constants = twin()->cache.entry(slot).constants;
        return constants ? constants->data : nullptr;
    }

    ShaderManager shaders;
    LoadedLibrary library;
    // Stands after shaders because it takes that member's address; members are destroyed in
    // reverse order, so the render world goes before the manager it uses.
    test::RenderWorldPair worlds{true, nullptr, &shaders};
    TextureResource stone_texture{default_allocator()};
    u64 name = 0x99;
    MaterialManager* resource = nullptr;
    alignas(Material) u8 memory[sizeof(Material)];
    Material* material = nullptr;
    u32 slot = 0;
    std::unique_ptr<LoadedLibrary> reloaded;
};

TEST(RenderMaterial, TwinTakesSlotsAndScalarAndVectorParameters) {
    StoneMaterial f;
    ASSERT_TRUE(f.library.ok);
    RenderMaterial* twin = f.twin();
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(twin->type_id, u32(render_type_material));
    EXPECT_EQ(twin->shader_name, id32("s"));
    EXPECT_EQ(twin->material_name, id32("stone"));
    ASSERT_EQ(twin->texture_slots.size(), 2u);
    EXPECT_EQ(twin->texture_slots[0].handle, 0x5u);
    EXPECT_EQ(twin->texture_slots[1].name, id32("normal_map"));
    EXPECT_EQ(twin->texture_slots[1].handle, no_render_handle); // not found without a manager

    const u8* block = f.block();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(read_at<f32>(block, rough), 0.5f);
    // The third float of "1 2 3" lies 8 bytes into tint, at byte 56 of the block.
    EXPECT_EQ(read_at<f32>(block, tint + 8), 3.0f);
    // A matrix or an array parameter keeps the shader's default.
    EXPECT_EQ(read_at<f32>(block, basis), 0.0f);
    EXPECT_EQ(read_at<f32>(block, weights), 0.0f);
    Vector3 value{};
    EXPECT_TRUE(twin->get_vector3(id32("tint"), value));
    EXPECT_EQ(value.y, 2.0f);
    EXPECT_FALSE(twin->get_vector3(id32("absent"), value));
}

TEST(RenderMaterial, EveryMessageKindChangesThePassBlocksThroughTheRenderWorld) {
    StoneMaterial f;
    Material& m = *f.material;
    TextureResource detail(default_allocator());
    detail.handle = 0x7;
    Matrix4x4 matrix;
    // Each element gets its own number, so a transposed copy differs from a straight one: m[1][0]
    // is 4 and must land at basis + 4, while m[0][1] is 1 and must land at basis + 16.
    for (u32 i = 0; i < 16; ++i)
        matrix.m[i / 4][i % 4] = f32(i);

    m.set_texture(id32("diffuse_map"), nullptr);
    m.set_texture(id32("detail_map"), &detail); // a slot the material lacks: appended
    m.set_shader_pass_flags(0x30);
    m.set_scalar(id32("rough"), 0.75f);
    m.set_vector2(id32("pair"), 1, 2);
    m.set_vector3(id32("tint"), 4, 5, 6);
    m.set_vector4(id32("colour"), 7, 8, 9, 10);
    m.set_matrix4x4(id32("basis"), matrix);
    // This follows the 0.75 written above and wins, as messages are applied in order. Writing all
    // four words would put 12 into weights[0] at byte 36, which is checked to be 0 further down.
    m.set_vector4(id32("rough"), 11, 12, 13, 14); // wider than the variable: one word
    m.set_scalar(id32("absent"), 1.0f);
    m.set_scalar_element(id32("weights"), 2, 4.0f);
    // Past the count, the world's "none" and a scalar's second element would land on tint,
    // rough and the array's first element: nothing is written.
    m.set_scalar_element(id32("weights"), 3, 5.0f);
    // In 32-bit arithmetic 0xFFFFFFFF * 4 wraps to four bytes back, so from weights at 36 it would
    // reach rough at 32. Index 3 would reach 36 + 12 = 48, which is tint, and element 1 of rough
    // would reach 36.
    m.set_scalar_element(id32("weights"), 0xFFFFFFFFu, 6.0f);
    m.set_scalar_element(id32("rough"), 1, 6.0f);
    f.worlds.apply();

    RenderMaterial* twin = f.twin();
    ASSERT_EQ(twin->texture_slots.size(), 3u);
    EXPECT_EQ(twin->texture_slots[0].handle, no_render_handle);
    EXPECT_EQ(twin->texture_slots[2].name, id32("detail_map"));
    EXPECT_EQ(twin->texture_slots[2].handle, 0x7u);
    EXPECT_EQ(m.texture_slots.size(), 3u);
    EXPECT_EQ(twin->shader_pass_flags, 0x30u);

    const u8* block = f.block();
    EXPECT_EQ(read_at<f32>(block, rough), 11.0f);
    EXPECT_EQ(read_at<f32>(block, weights + 8), 4.0f);
    EXPECT_EQ(read_at<f32>(block, tint), 4.0f);
    EXPECT_EQ(read_at<f32>(block, tint + 8), 6.0f);
    EXPECT_EQ(read_at<f32>(block, colour + 12), 10.0f);
    EXPECT_EQ(read_at<f32>(block, pair + 4), 2.0f);
    // Transposed: the block's second word is the matrix's first column, second row.
    EXPECT_EQ(read_at<f32>(block, basis + 4), 4.0f);
    EXPECT_EQ(read_at<f32>(block, basis + 4 * 4), 1.0f);
    EXPECT_EQ(read_at<f32>(block, weights), 0.0f);

    // An unknown shader changes the name and keeps the binding; kind 9 takes a record's shader
    // and values.
    test::LogCapture log;
    m.set_shader(id32("missing"));
    f.worlds.apply();
    EXPECT_TRUE(log.contains("Can't find shader"));
    EXPECT_EQ(twin->shader_name, id32("missing"));
    EXPECT_EQ(f.block(), block);
    const MaterialRecord* stone = f.resource->find(id32("stone"));
    // The message carries the record's address and not its contents, so the record has to stay in
    // place until the apply below. Here the loaded resource holds it.
    const u64 address = reinterpret_cast<u64>(stone);
    write_reflection_message((*m.link.stream)->update_buffer(0), material_set_record,
                             render_object_type_ids[render_type_material], m.link.handle, &address,
                             sizeof(address));
    f.worlds.apply();
    EXPECT_EQ(twin->shader_name, id32("s"));
    EXPECT_EQ(read_at<f32>(f.block(), rough), 0.5f);
}

TEST(RenderMaterial, RebindAfterAReloadCarriesTheValuesOver) {
    StoneMaterial f;
    // Differs from the 1 2 3 in the material text, so finding 5 after the rebind proves that the
    // live value was carried over and not read again from the record.
    f.material->set_vector3(id32("tint"), 4, 5, 6);
    f.worlds.apply();

    // The reloaded program keeps the variables at another place.
    f.reloaded = std::make_unique<LoadedLibrary>(test::library_of({lit_program(64)}));
    const ShaderLibrary& moved = f.reloaded->library;
    ASSERT_TRUE(f.reloaded->ok);
    f.shaders.register_shaders(moved.shaders.data(), 1, moved.programs.data(), 1);
    f.worlds.world.rebind_materials(f.shaders);
    const u8* block = f.block();
    // The eight bytes at offset 8 hold the place where the values start, here the 64 given to
    // lit_program.
    EXPECT_EQ(read_at<u64>(block, 8), 64u);
    // 48 - 32 + 64 + 4 = 84, the second float of tint in the moved layout.
    EXPECT_EQ(read_at<f32>(block, tint - 32 + 64 + 4), 5.0f);
    EXPECT_EQ(read_at<f32>(block, rough - 32 + 64), 0.5f);
}

TEST(RenderMaterial, AnUnknownShaderLeavesTheCacheEmptyAndValuesGoNowhere) {
    ShaderManager shaders(default_allocator());
    test::RenderWorldPair worlds(true, nullptr, &shaders);
    Material material(default_allocator());
    material.shader = id32("nowhere");
    test::LogCapture log;
    RenderWorld::create_object(worlds.writer, material, &shaders);
    // Written before the apply, so the creation and the value travel together; with no cache entry
    // there is no block to take the value, and reading it back must fail.
    material.set_vector3(id32("tint"), 1, 2, 3);
    worlds.apply();
    EXPECT_TRUE(log.contains("Can't find shader"));
    auto* twin = static_cast<RenderMaterial*>(worlds.world.object_for_handle(material.link.handle));
    ASSERT_NE(twin, nullptr);
    EXPECT_TRUE(twin->cache.entries.empty());
    Vector3 value{};
    EXPECT_FALSE(twin->get_vector3(id32("tint"), value));
    RenderWorld::destroy_object(worlds.writer, material.link.handle);
    worlds.apply();
}

} // namespace
} // namespace korvalin
