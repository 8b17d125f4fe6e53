#include "particles/particle_effect_resource.h"
#include "particles/particle_world.h"
#include "renderer/shading/material_manager.h"
#include "tests/support/doubles/world_kit.h"
#include "tools/data_writer/material_writer.h"
#include "tools/data_writer/particle_effect_writer.h"
#include "world/world_owners.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvalin {
namespace {

// The payload of the stream's one particle message of that kind in that buffer; empty when none.
std::vector<u8> particle_message(CommandBuffer& buffer, u32 kind) {
    std::vector<u8> found;
    buffer.rewind();
    CommandRecord record;
    while (buffer.next_record(record)) {
        u32 receiver;
        std::memcpy(&receiver, record.payload, 4);
        if (receiver == render_object_type_ids[render_type_particle_world] && record.kind == kind)
            found.assign(record.payload, record.payload + record.payload_size);
    }
    buffer.rewind();
    return found;
}

// The World lets its particle world see its units: the mesh a mesh visualizer names in a unit
// resource, and the render object of a unit an effect is linked to.
TEST(WorldParticles, TheParticleWorldFindsUnitMeshesAndRenderHandlesThroughTheWorld) {
    test::WorldKit kit;
    ResourceManager& manager = kit.resources.manager();
    manager.add_type(IdHash64("particles").id)->load = load_particle_effect_resource;
    ResourceType* materials = manager.add_type(IdHash64("material").id);
    materials->load = load_material_resource;
    materials->unload = unload_material_resource;
    materials->online = material_resource_online;
    kit.add_unit("units/lamp", R"(node root
mesh material=glow
mesh material=glass
mesh_template bulb node=0 mesh=1
mesh_template bulb node=0 mesh=2
)");
    kit.resources.add("material", "fx/lamp", data_writer::write_material(R"(
material glow shader=additive
material glass shader=opaque
)"));
    manager.online(IdHash64("material").id, IdHash64("fx/lamp").id);
    kit.resources.add("particles", "fx/sparks", data_writer::write_particle_effect(R"(
component capacity=4
mesh unit=units/lamp mesh=bulb material=fx/lamp
)"));
    Unit* unit = kit.spawn("units/lamp");
    ASSERT_NE(unit, nullptr);
    ASSERT_NE(unit->graph().render_handle, -1);
    kit.apply();

    ParticleWorld& particles = *kit.world->services().particle_world;
    u32 id = particles.create(IdHash64("fx/sparks").id, Matrix4x4::identity());
    particles.link(id, {unit_owner(*unit), 0}, Matrix4x4::identity(), particle_link_unlink);
    StateReflectionStream& stream = *kit.render.writer.stream();
    std::vector<u8> meshes = particle_message(stream.create_buffer(), particle_mesh_materials);
    ASSERT_EQ(meshes.size(), 44u + 4);
    // When two meshes share the name, the last one is drawn.
    const MeshGeometry* lamp = kit.resource("units/lamp");
    u64 mesh;
    std::memcpy(&mesh, meshes.data() + 32, sizeof mesh);
    EXPECT_EQ(mesh, u64(uintptr_t(lamp->mesh_templates[1]->geometry)));
    std::vector<u8> link = particle_message(stream.update_buffer(0), particle_link);
    ASSERT_EQ(link.size(), 104u);
    i32 handle;
    std::memcpy(&handle, link.data() + 20, sizeof handle);
    EXPECT_EQ(handle, unit->graph().render_handle);
}

} // namespace
} // namespace korvalin
