// Every message kind a game-side object posts to its render twin, written by the object itself and
// read back through the body (and tail) the render side reads, with the record's size pinned to
// the bytes the kind has always taken in the stream. Where the twin stands alone, the message is
// also handed to it.
#include "foundation/memory/memory_globals.h"
#include "render_objects/camera.h"
#include "render_objects/light.h"
#include "render_objects/lod_object.h"
#include "renderer/core/render_object_manager.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/shading/material.h"
#include "renderer/shading/render_material.h"
#include "renderer/twins/line_object_messages.h"
#include "renderer/twins/line_object_set.h"
#include "renderer/twins/mesh_object.h"
#include "renderer/twins/render_camera.h"
#include "renderer/world/viewport.h"
#include "tests/support/name_ids.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace korvalin {
namespace {

// The handle that the loop expects in each message head. Cases that need a second handle use
// another number, 41 or 12, so the two can't be confused.
constexpr u32 twin_handle = 7;
constexpr u32 head_size = sizeof(ReflectionMessageHead);

using test::id32;

// The game-side objects, each linked to handle 7 of one stream.
struct Objects {
    // Links the objects by hand to one stream, so a setter's message can be read back without a
    // render world.
    Objects() {
        types.register_types();
        material.link = {twin_handle, &slot};
        mesh = std::make_unique<MeshObject>(
            default_allocator(), MeshDescription{1, 0, 0, &mesh_geometry}, nullptr, nullptr, 0);
        mesh->link = {twin_handle, &slot};
        lod.link = {twin_handle, &slot};
        // The camera keeps its handle and stream pointer in two fields of its own instead of a
        // link.
        camera.render_handle = twin_handle;
        camera.render_world = &slot;
        light.link = {twin_handle, &slot};
        // Only the handle is needed here, because dispatch is given the stream as an argument.
        lines.link.handle = twin_handle;
        viewport.link = {twin_handle, &slot};
    }

    RenderObjectManager types{default_allocator()};
    StateReflectionStream stream{default_allocator()};
    // The links hold the address of this pointer, not of the stream, so an Objects must stay where
    // it was built. Members are destroyed in reverse order, so the stream and this pointer outlive
    // the objects declared below them.
    StateReflectionStream* slot = &stream;
    Material material{default_allocator()};
    MeshData mesh_geometry{default_allocator()};
    std::unique_ptr<MeshObject> mesh;
    // The visibility case looks for this 0x11 in the message's culling flags.
    LODObject lod{id32("lod"), 2, BoundingVolume{}, 0x11};
    Camera camera{default_allocator()};
    Light light{LightSettings{}, 0, id32("light"), nullptr};
    LineObjectSet lines{default_allocator()};
    ViewportTemplate viewport_template{default_allocator()};
    Viewport viewport{viewport_template, default_allocator()};
};

// Names the stream buffer in which a message is expected. The loop reads that buffer alone, so a
// message posted to the other one fails the case.
enum Buffer { create_buffer, update_buffer };

// One row of the test: write makes an object post its message, the fields in between pin the
// record, and read checks the values inside it.
struct Case {
    const char* what;
    RenderObjectType receiver;
    Buffer buffer;
    u32 kind;
    // A scalar, for example, takes 16 bytes: 8 for the head, 4 for the name and 4 for the value.
    u32 payload_size; // the head, the body and the tail
    std::function<void(Objects&)> write;
    // Gets the payload from its head onwards, as the twins' handle_message does.
    std::function<void(const u8* payload)> read;
};

// Copies the value out, so the offset needn't be aligned for T. T must be trivially copyable, and
// the caller makes sure that sizeof(T) bytes exist at the offset.
template <class T> T at(const u8* bytes, u32 offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

TEST(RenderMessages, EachKindReadsOnTheRenderSideWhatTheGameSideWrote) {
    // Sixteen different values, so a transposed or shifted copy can't compare equal. The lambdas
    // that use it capture by reference, which holds because the cases live in the same scope.
    const Matrix4x4 matrix{{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}}};
    const Case cases[] = {
        {"material texture", render_type_material, update_buffer, material_set_texture, 16,
         [](Objects& o) { o.material.set_texture(id32("diffuse"), nullptr); },
         [](const u8* p) {
             RenderMaterial twin(default_allocator());
             twin.handle_message(material_set_texture, p, nullptr);
             // The assert guards the indexing below; on failure it leaves this lambda, not the
             // whole test. A null texture still makes a slot, with no_render_handle in it.
             ASSERT_EQ(twin.texture_slots.size(), 1u);
             EXPECT_EQ(twin.texture_slots[0].name, id32("diffuse"));
             EXPECT_EQ(twin.texture_slots[0].handle, no_render_handle);
         }},
        {"material shader", render_type_material, update_buffer, material_set_shader, 12,
         [](Objects& o) { o.material.set_shader(id32("lit")); },
         [](const u8* p) {
             RenderMaterial twin(default_allocator());
             twin.handle_message(material_set_shader, p, nullptr);
             EXPECT_EQ(twin.shader_name, id32("lit"));
         }},
        {"material pass flags", render_type_material, update_buffer, material_set_shader_pass_flags,
         16, [](Objects& o) { o.material.set_shader_pass_flags(0x1234'5678'9ABC'DEF0ull); },
         [](const u8* p) {
             RenderMaterial twin(default_allocator());
             twin.handle_message(material_set_shader_pass_flags, p, nullptr);
             // Both 32-bit halves are set and differ, so a truncated or swapped value would show.
             EXPECT_EQ(twin.shader_pass_flags, 0x1234'5678'9ABC'DEF0ull);
         }},
        {"material scalar", render_type_material, update_buffer, material_set_scalar, 16,
         [](Objects& o) { o.material.set_scalar(id32("gloss"), 0.25f); },
         [](const u8* p) {
             const auto& body = reflection_body<MaterialSetScalar>(p);
             EXPECT_EQ(body.name, id32("gloss"));
             EXPECT_EQ(body.values[0], 0.25f);
         }},
        {"material scalar element", render_type_material, update_buffer,
         material_set_scalar_element, 20,
         [](Objects& o) { o.material.set_scalar_element(id32("weights"), 3, -2.0f); },
         [](const u8* p) {
             // The 20 bytes are the head, then name, index and value at 4 bytes each. The
             // two-element vector below has the same size, so only the kind tells them apart.
             const auto& body = reflection_body<MaterialSetScalarElement>(p);
             EXPECT_EQ(body.name, id32("weights"));
             EXPECT_EQ(body.index, 3u);
             EXPECT_EQ(body.value, -2.0f);
         }},
        {"material vector2", render_type_material, update_buffer, material_set_vector2, 20,
         [](Objects& o) { o.material.set_vector2(id32("uv"), 1, 2); },
         [](const u8* p) {
             const auto& body = reflection_body<MaterialSetVector2>(p);
             EXPECT_EQ(body.name, id32("uv"));
             EXPECT_EQ(body.values[1], 2.0f);
         }},
        {"material vector3", render_type_material, update_buffer, material_set_vector3, 24,
         [](Objects& o) { o.material.set_vector3(id32("tint"), 1, 2, 3); },
         [](const u8* p) {
             const auto& body = reflection_body<MaterialSetVector3>(p);
             EXPECT_EQ(body.name, id32("tint"));
             EXPECT_EQ(body.values[2], 3.0f);
         }},
        {"material vector4", render_type_material, update_buffer, material_set_vector4, 28,
         [](Objects& o) { o.material.set_vector4(id32("plane"), 1, 2, 3, 4); },
         [](const u8* p) {
             const auto& body = reflection_body<MaterialSetVector4>(p);
             EXPECT_EQ(body.name, id32("plane"));
             EXPECT_EQ(body.values[3], 4.0f);
         }},
        {"material matrix", render_type_material, update_buffer, material_set_matrix4x4, 76,
         [&](Objects& o) { o.material.set_matrix4x4(id32("warp"), matrix); },
         [&](const u8* p) {
             // After the head come 4 bytes of name and 64 of matrix, 76 in all.
             const auto& body = reflection_body<MaterialSetMatrix4x4>(p);
             EXPECT_EQ(body.name, id32("warp"));
             EXPECT_EQ(std::memcmp(body.values, &matrix.m[0][0], 64), 0);
         }},
        {"mesh visibility", render_type_mesh, create_buffer, mesh_set_visibility, 13,
         [](Objects& o) { o.mesh->set_visibility_flags(false, 2); },
         [](const u8* p) {
             const auto& body = reflection_body<MeshSetVisibility>(p);
             // The body is 4 + 1 bytes without padding, hence a record of 13. The cast gives gtest
             // a copy instead of a reference into the packed body.
             EXPECT_EQ(u32(body.culling_flags), 1u);
             // The 2 is a mask, not a bit number: clearing it from 0xFF leaves 0xFD.
             EXPECT_EQ(body.activity_bits, 0xFD);
         }},
        {"mesh pass flags", render_type_mesh, update_buffer, mesh_set_shader_pass_flags, 16,
         [](Objects& o) { o.mesh->set_shader_pass_flags(0xF00Dull << 40); },
         [](const u8* p) {
             // The set bits lie wholly above the low 32, so a value cut to 32 bits would read as
             // zero.
             EXPECT_EQ(reflection_body<MeshSetShaderPassFlags>(p).flags, 0xF00Dull << 40);
         }},
        {"mesh materials, with the handles after the body", render_type_mesh, create_buffer,
         mesh_set_materials, 24,
         [](Objects& o) {
             void* memory =
                 default_allocator().allocate(sizeof(Material), alignof(Material)).pointer;
             Material* clone = Material::clone(memory, default_allocator(), o.material);
             // The number is set by hand because the message carries the handle in each clone's
             // link.
             clone->link.handle = 41;
             o.mesh->materials.push_back(clone);
             // A null material keeps its place in the list and goes out as 0xFFFFFFFF, so later
             // handles would not shift.
             o.mesh->materials.push_back(nullptr);
             o.mesh->post_materials();
         },
         [](const u8* p) {
             // The offset counts from the payload's start: 8 bytes of head, 4 of count and 4 of
             // offset put the handles at 16, and two of them end the record at 24.
             const auto& body = reflection_body<MeshSetMaterials>(p);
             EXPECT_EQ(body.count, 2u);
             EXPECT_EQ(body.handles_offset, 16u); // the field older readers followed
             const u8* handles = reflection_tail<MeshSetMaterials>(p);
             EXPECT_EQ(at<u32>(handles, 0), 41u);
             EXPECT_EQ(at<u32>(handles, 4), 0xFFFFFFFFu);
         }},
        {"mesh variation", render_type_mesh, update_buffer, mesh_set_variation, 12,
         [](Objects& o) { o.mesh->set_variation(5); },
         [](const u8* p) { EXPECT_EQ(reflection_body<MeshSetVariation>(p).variation, 5u); }},
        {"mesh add baked lighting", render_type_mesh, create_buffer, mesh_add_baked_lighting, 12,
         [](Objects& o) { o.mesh->post_add_baked_lighting(0x0700'0003u); },
         [](const u8* p) {
             // Adding and removing share one body type, so the record's kind alone says which is
             // meant.
             EXPECT_EQ(reflection_body<MeshBakedLighting>(p).resource_handle, 0x0700'0003u);
         }},
        {"mesh remove baked lighting", render_type_mesh, create_buffer, mesh_remove_baked_lighting,
         12, [](Objects& o) { o.mesh->post_remove_baked_lighting(0x0700'0004u); },
         [](const u8* p) {
             EXPECT_EQ(reflection_body<MeshBakedLighting>(p).resource_handle, 0x0700'0004u);
         }},
        {"mesh sort value", render_type_mesh, create_buffer, mesh_set_sort_value, 16,
         [](Objects& o) { o.mesh->set_explicit_sort_value(0x1'0003u); },
         [](const u8* p) {
             // 0x10003 must give the same bits as 3: bit 16 of the value doesn't reach the sort
             // bits.
             EXPECT_EQ(reflection_body<MeshSetSortValue>(p).sort_bits, mesh_sort_bits(3));
         }},
        {"lod visibility", render_type_lod_object, create_buffer, lod_set_visibility, 13,
         [](Objects& o) { o.lod.set_visibility(true); },
         [](const u8* p) {
             const auto& body = reflection_body<LodSetVisibility>(p);
             EXPECT_EQ(u32(body.culling_flags), 0x11u);
             EXPECT_EQ(body.visible, 1);
         }},
        {"lod static select", render_type_lod_object, update_buffer, lod_set_static_select, 12,
         [](Objects& o) { o.lod.set_static_select(-1); },
         [](const u8* p) { EXPECT_EQ(reflection_body<LodSetStaticSelect>(p).step, -1); }},
        {"lod bounds", render_type_lod_object, update_buffer, lod_set_bounds, 36,
         [](Objects& o) {
             BoundingVolume bounds{};
             bounds.min = {-1, -2, -3};
             bounds.max = {4, 5, 6};
             // The radius is sent as given, not worked out from the corners, whose half diagonal
             // is about 6.2.
             bounds.radius = 7;
             o.lod.set_bounding_volume(bounds);
         },
         [](const u8* p) {
             const auto& body = reflection_body<LodSetBounds>(p);
             EXPECT_EQ(body.min[2], -3.0f);
             EXPECT_EQ(body.max[0], 4.0f);
             EXPECT_EQ(body.radius, 7.0f);
         }},
        {"lod orientation", render_type_lod_object, update_buffer, lod_set_orientation, 16,
         [](Objects& o) { o.lod.set_orientation_node(9, 4); },
         [](const u8* p) {
             // Two different numbers, so exchanged arguments would show.
             const auto& body = reflection_body<LodSetOrientation>(p);
             EXPECT_EQ(body.scene_graph, 9u);
             EXPECT_EQ(body.node, 4u);
         }},
        {"camera projection", render_type_camera, update_buffer, camera_set_projection, 40,
         [](Objects& o) {
             // Assigning the field posts nothing. The setter then changes one value, 500 to 900,
             // and sends the whole projection: eight 4-byte fields after the head make 40 bytes.
             o.camera.projection = CameraProjection{0.1f, 500, 1, -1, 1, -2, 2, 1};
             o.camera.set_far_range(900);
         },
         [](const u8* p) {
             // The twin starts from a default projection, so the values checked below have to come
             // from the message.
             RenderCamera twin(CameraProjection{}, Matrix4x4::identity());
             twin.handle_message(camera_set_projection, p);
             EXPECT_EQ(twin.projection.far_range, 900.0f);
             EXPECT_EQ(twin.projection.z_max, 2.0f);
             EXPECT_EQ(twin.projection.projection_type, 1);
         }},
        {"camera post projection", render_type_camera, update_buffer, camera_set_post_projection,
         72, [&](Objects& o) { o.camera.set_post_projection_transform(matrix); },
         [&](const u8* p) {
             RenderCamera twin(CameraProjection{}, Matrix4x4::identity());
             twin.handle_message(camera_set_post_projection, p);
             EXPECT_EQ(std::memcmp(&twin.post_projection, &matrix, sizeof matrix), 0);
         }},
        {"light settings", render_type_light, update_buffer, light_set_settings, 60,
         [](Objects& o) {
             // As with the camera, the type is written directly and travels with the full settings
             // that set_color posts.
             o.light.settings.type = light_spot;
             o.light.set_color({0.5f, 0.25f, 1});
         },
         [](const u8* p) {
             const auto& body = reflection_body<LightSettings>(p);
             EXPECT_EQ(body.color.y, 0.25f);
             EXPECT_EQ(body.type, light_spot);
         }},
        {"light material", render_type_light, update_buffer, light_set_material, 12,
         [](Objects& o) {
             // Set before set_material, because the message carries the handle that the material
             // has at that moment.
             o.material.link.handle = 12;
             o.light.set_material(&o.material);
         },
         [](const u8* p) { EXPECT_EQ(reflection_body<LightSetMaterial>(p).material, 12u); }},
        {"line object lines, with the lines after the body", render_type_line_object_set,
         update_buffer, line_object_set_lines, 20 + 2 * 28,
         [](Objects& o) {
             // Takes index 0, so that the object dispatched below has index 1 and a message that
             // left the index at zero would fail.
             o.lines.create_line_object();
             LineObject* second = o.lines.create_line_object();
             second->add_line(0xFF00FF00u, {1, 2, 3}, {4, 5, 6});
             second->add_line(0xFFFF0000u, {7, 8, 9}, {10, 11, 12});
             // Creating objects and adding lines leave no record in the update buffer; both lines
             // go out in this one message.
             o.lines.dispatch(&o.stream, second);
         },
         [](const u8* p) {
             const auto& body = reflection_body<LineObjectSetLines>(p);
             EXPECT_EQ(body.line_object, 1u);
             EXPECT_EQ(body.count, 2u);
             // The head and three 4-byte fields take 20 bytes. Each line adds 28: a 4-byte colour
             // and two points of 12.
             EXPECT_EQ(body.lines_offset, 20u);
             Line lines[2];
             // Copies the tail into real Line objects before reading, since its bytes carry no
             // promise of alignment.
             std::memcpy(lines, reflection_tail<LineObjectSetLines>(p), sizeof lines);
             EXPECT_EQ(lines[0].colour, 0xFF00FF00u);
             EXPECT_EQ(lines[1].from.x, 7.0f);
             EXPECT_EQ(lines[1].to.z, 12.0f);
         }},
        {"viewport rectangle", render_type_viewport, update_buffer, viewport_message_rect, 24,
         [](Objects& o) { o.viewport.set_rect(0.25f, 0.5f, 0.5f, 0.25f); },
         [](const u8* p) {
             const auto& body = reflection_body<ViewportSetRect>(p);
             // The first and last arguments are read back, which pins both ends of the four
             // floats.
             EXPECT_EQ(body.x, 0.25f);
             EXPECT_EQ(body.height, 0.25f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so the buffer holds that case's message alone and a handle
        // changed by one write doesn't reach the next.
        Objects objects;
        c.write(objects);
        CommandBuffer& buffer = c.buffer == create_buffer ? objects.stream.create_buffer()
                                                          : objects.stream.update_buffer(0);
        // Moves the reader back to the start, before the record that write has just added.
        buffer.rewind();
        CommandRecord record;
        // Without a record the checks below would read an unfilled one. A failure here ends the
        // whole test, so the remaining cases don't run.
        ASSERT_TRUE(buffer.next_record(record));
        EXPECT_EQ(record.kind, c.kind);
        EXPECT_EQ(record.payload_size, c.payload_size);
        // The head carries the registered type id, not the enum value, so the expected one is
        // looked up in the table.
        EXPECT_EQ(reflection_head(record.payload).receiver_type,
                  render_object_type_ids[c.receiver]);
        EXPECT_EQ(reflection_head(record.payload).handle, twin_handle);
        c.read(record.payload);
        EXPECT_FALSE(buffer.next_record(record)) << "one message per case";
    }
}

} // namespace
} // namespace korvalin
