/*
 * Drives the game side of the particle world and checks the messages it writes for its render-side
 * twin. The kit loads effects, materials and units from memory; a test makes requests on the world
 * and reads the create, update and destroy buffers of the current frame. Applying the frame hands
 * those messages to the render side and starts a new one, so they must be inspected before that.
 * What the render side would report, such as ended ids, queries and recreate requests, is put into
 * the exchange by hand and takes effect at the next take_queries. The tests hold down payload
 * layouts, the lifetime of material clones and who owns the exchange.
 */
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_world.h"
#include "particles/particle_world_exchange.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/shading/material_manager.h"
#include "renderer/twins/render_particle_world.h"
#include "renderer/world/render_world.h"
#include "tests/particles/value_at.h"
#include "tests/support/job_pool.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_resources.h"
#include "tests/support/name_ids.h"
#include "tests/support/render_world_pair.h"
#include "tests/support/shader_fixture.h"
#include "tools/data_writer/material_writer.h"
#include "tools/data_writer/particle_effect_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::at;
using test::id32;
using test::id64;

// One message of the stream as the render side reads it.
struct Message {
    const char* buffer;
    u32 kind;
    u32 receiver;
    // Kept because payload is a copy: the alignment of the bytes in the stream can only be checked
    // through their original address.
    uintptr_t address; // of the payload
    std::vector<u8> payload;
};

// Copies the records out and rewinds the buffer on both sides of the walk, so the same frame can
// be read repeatedly and still be applied from its start.
std::vector<Message> messages_in(CommandBuffer& buffer, const char* name) {
    std::vector<Message> out;
    buffer.rewind();
    CommandRecord record;
    while (buffer.next_record(record)) {
        Message message{name, record.kind, 0, uintptr_t(record.payload),
                        std::vector<u8>(record.payload, record.payload + record.payload_size)};
        message.receiver = at<u32>(message.payload, 0);
        out.push_back(std::move(message));
    }
    buffer.rewind();
    return out;
}

// Meshes of unit resources as the World would find them: mesh "nozzle" of any present unit.
struct FakeUnits final : ParticleUnitAccess {
    // The order of these slots decides the order of the clone handles in a mesh message: glow
    // first, then frame.
    FakeUnits() {
        nozzle.materials.push_back(String(default_allocator(), "glow"));
        nozzle.materials.push_back(String(default_allocator(), "frame"));
    }
    const MeshData* find_mesh(const void*, u32 mesh_name) const override {
        return mesh_name == id32("nozzle") ? &nozzle : nullptr;
    }
    // A fixed handle for any unit; the link test expects this 42 in its message.
    u32 render_handle(u64) const override { return 42; }

    MeshData nozzle{default_allocator()};
};

// The names glow and frame match the slots of the nozzle mesh, while sparks has no slot there. An
// effect that owns this resource gets three clones, a nozzle drawn with it gets two.
const char* effect_materials = R"(
material sparks shader=additive
material glow shader=additive
material frame shader=opaque
)";

struct ParticleKit {
    // The resource types are registered before anything is loaded, and the world is made before
    // its twin is registered, since registration needs the world's reflection. The twin's factory
    // reaches the world through this kit.
    explicit ParticleKit(bool rendering = true) : render(rendering) {
        ResourceManager& manager = resources.manager();
        manager.add_type(id64("particles"))->load = load_particle_effect_resource;
        ResourceType* materials = manager.add_type(id64("material"));
        materials->load = load_material_resource;
        materials->unload = unload_material_resource;
        materials->online = material_resource_online;
        world = make_particle_world(default_allocator(), &manager, jobs.jobs, &render.writer);
        world->set_unit_access(&units);
        RenderWorld::register_object(render.writer, world->reflection, [&](Allocator& twins) {
            return make_render_particle_world(twins, *world);
        });
    }
    // Destroying the world only queues the destroy of its twin, so the frame is applied
    // afterwards, while the stream and the resources still exist.
    ~ParticleKit() {
        destroy_world();
        render.apply();
    }

    // May be called more than once: a test can end the world early and the destructor then finds
    // null. The handle is read from the world, so the twin's destroy is queued before the object
    // is deleted.
    void destroy_world() {
        if (!world)
            return;
        RenderWorld::destroy_object(render.writer, world->reflection.handle);
        delete_object(default_allocator(), world);
        world = nullptr;
    }
    void add_effect(const char* name, const char* text) {
        resources.add("particles", name, data_writer::write_particle_effect(text));
    }
    // Unlike an effect, a material resource is also brought online after loading, which runs the
    // online hook registered in the constructor.
    void add_materials(const char* name, const char* text) {
        resources.add("material", name, data_writer::write_material(text));
        resources.manager().online(id64("material"), id64(name));
    }
    // The particle world's messages, in the order the render side applies them.
    std::vector<Message> messages(u32 kind = ~0u) {
        StateReflectionStream& stream = *render.writer.stream();
        std::vector<Message> all;
        // Create, update, destroy is the order in which the render side applies the buffers, so
        // the result can differ from the order of the calls that wrote them.
        for (auto* part :
             {&stream.create_buffer(), &stream.update_buffer(0), &stream.destroy_buffer()}) {
            const char* name = part == &stream.create_buffer()    ? "create"
                               : part == &stream.destroy_buffer() ? "destroy"
                                                                  : "update";
            for (Message& message : messages_in(*part, name)) {
                // The stream also carries messages for other receivers, such as the render world's
                // own creates and destroys, so they are filtered out by the receiver's type id.
                if (message.receiver == render_object_type_ids[render_type_particle_world] &&
                    (kind == ~0u || message.kind == kind))
                    all.push_back(std::move(message));
            }
        }
        return all;
    }
    // Handles of the materials registered as render objects in this frame, in order.
    std::vector<u32> material_twins(u32 message_kind) {
        // Objects come and go through messages to the render world itself, with the object's
        // handle at byte 4 and, for a create, its type at byte 8. Destroys are taken whatever
        // their type, so the list holds only materials as long as the frame destroys nothing else.
        std::vector<u32> handles;
        StateReflectionStream& stream = *render.writer.stream();
        CommandBuffer& buffer =
            message_kind == reflection_create ? stream.create_buffer() : stream.destroy_buffer();
        for (const Message& message : messages_in(buffer, "")) {
            if (message.receiver != render_object_type_ids[render_type_world])
                continue;
            u32 type = at<u32>(message.payload, 8);
            if (message_kind == reflection_destroy ||
                type == render_object_type_ids[render_type_material])
                handles.push_back(at<u32>(message.payload, 4));
        }
        return handles;
    }
    // Applies the frame and starts a new one.
    void next_frame() { render.apply(); }

    test::MemoryResources resources;
    test::JobPool jobs{1};
    test::RenderWorldPair render;
    FakeUnits units;
    // Owned by the kit and null after destroy_world. It uses the manager, the jobs, the writer and
    // the units above, so it is deleted in the destructor's body, before those members go.
    ParticleWorld* world = nullptr;
};

// Has one variable, so wind has index 0, and no mesh, so creating it sends no mesh materials
// message.
const char* plain_effect = R"(
variable wind 0 0 1
component capacity=4
channel pos 16
)";

TEST(ParticleWorld, IdsCountUpAndStayPlayingUntilTheRenderSideReportsThemEnded) {
    ParticleKit kit;
    kit.add_effect("fx/plain", plain_effect);
    Matrix4x4 pose = Matrix4x4::identity();
    EXPECT_EQ(kit.world->create(id64("fx/plain"), pose), 1u);
    EXPECT_EQ(kit.world->create(id64("fx/plain"), pose), 2u);
    kit.world->destroy(1);
    EXPECT_EQ(kit.world->create(id64("fx/plain"), pose), 3u); // a destroyed id is not reused

    // This first call finds no report from the render side, so it must leave the destroyed effect
    // 1 playing.
    PodArray<u8> queries(default_allocator());
    kit.world->take_queries(queries);
    EXPECT_TRUE(kit.world->are_playing(1)); // destroyed, not yet reported ended
    // A reported id sits in the exchange until the next take_queries; only then does are_playing
    // change.
    kit.world->exchange()->add_dead_id(1);
    kit.world->take_queries(queries);
    EXPECT_FALSE(kit.world->are_playing(1));
    EXPECT_TRUE(kit.world->are_playing(2));
    // Id 4 was never handed out and counts as not playing.
    EXPECT_FALSE(kit.world->are_playing(4));

    EXPECT_EQ(kit.world->find_variable(id64("fx/plain"), id32("wind")), 0u);
    // An unknown variable and an unknown effect give the same value, 0xFFFFFFFF.
    EXPECT_EQ(kit.world->find_variable(id64("fx/plain"), id32("gust")), 0xFFFFFFFFu);
    EXPECT_EQ(kit.world->find_variable(id64("fx/none"), id32("wind")), 0xFFFFFFFFu);
}

TEST(ParticleWorld, EveryRequestIsItsMessageInItsBufferWithItsLayout) {
    ParticleKit kit;
    kit.add_effect("fx/plain", plain_effect);
    // Applies what the kit's setup queued, so the frame examined below holds just the requests of
    // this test.
    kit.next_frame();
    Matrix4x4 pose = Matrix4x4::identity();
    // Row 3 of the pose is its translation. Element [3][0] lies 3 * 16 = 48 bytes into the matrix,
    // which is the 48 in the offsets checked further down.
    pose.m[3][0] = 5.0f;
    u32 id = kit.world->create(id64("fx/plain"), pose);
    kit.world->resource_changed(id64("fx/plain"), &pose, 77);
    kit.world->destroy(id);
    kit.world->move(id, pose);
    // The first value, 0, stands for no graph, so the message carries no unit handle. The node, 3,
    // is passed on all the same.
    kit.world->link(id, {0, 3}, pose, particle_link_stop);
    kit.world->stop_spawning(id);
    kit.world->set_variable(id, 2, {1.0f, 2.0f, 3.0f});
    kit.world->simulate_ahead(id, 0.5f);
    // The first 40 bytes get distinct values, 1 to 40, because that part of the query is handed
    // back in the result; a shifted copy would show.
    u8 raycast[64] = {};
    for (u32 i = 0; i < 40; ++i)
        raycast[i] = u8(i + 1);
    kit.world->post_raycast_result(raycast, {1, {}, {0.0f, 0.0f, 1.0f}, 2.5f});
    // A query of 44 bytes followed by two points of 16 bytes each. The number of points sits at
    // byte 40, and post_vector_field_result gets it only from there.
    u8 field[44 + 32] = {};
    u32 field_words[] = {id, 1, 48, 9};
    std::memcpy(field, field_words, sizeof field_words);
    u32 n = 2;
    std::memcpy(field + 40, &n, 4);
    f32 results[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    kit.world->post_vector_field_result(field, results);

    struct Expected {
        u32 kind;
        const char* buffer;
        u32 size;
    };
    // In the order the render side applies them: create buffer, update buffer, destroy buffer.
    const Expected expected[] = {
        {particle_materials, "create", 16},
        {particle_create, "create", 96},
        {particle_move, "create", 76},
        {particle_stop_spawning, "create", 12},
        {particle_link, "update", 104},
        {particle_set_variable, "update", 28},
        {particle_simulate_ahead, "update", 16},
        {particle_raycast_result, "update", 68},
        {particle_vector_field_result, "update", 16 * (2 + 3)},
        {particle_resource_changed, "destroy", 32},
        {particle_destroy, "destroy", 12},
    };
    std::vector<Message> messages = kit.messages();
    // Must stop the test on a mismatch, because the loop indexes the expected table by message.
    ASSERT_EQ(messages.size(), std::size(expected));
    std::map<u32, std::vector<u8>> by_kind;
    for (size_t i = 0; i < messages.size(); ++i) {
        const Message& message = messages[i];
        EXPECT_EQ(message.kind, expected[i].kind) << i;
        EXPECT_STREQ(message.buffer, expected[i].buffer) << "kind " << message.kind;
        EXPECT_EQ(message.payload.size(), expected[i].size) << "kind " << message.kind;
        EXPECT_EQ(at<u32>(message.payload, 4), kit.world->reflection.handle);
        // The vector field results are laid out in 16-byte units and need 16-byte alignment; the
        // other messages need 8.
        EXPECT_EQ(message.address % (message.kind == particle_vector_field_result ? 16 : 8), 0u);
        // Each kind occurs once in this frame, so no payload overwrites another.
        by_kind[message.kind] = message.payload;
    }
    const std::vector<u8>& create = by_kind[particle_create];
    EXPECT_EQ(at<u64>(create, 8),
              u64(uintptr_t(kit.resources.manager().find(id64("particles"), id64("fx/plain")))));
    // The pose starts at byte 16, behind the 8-byte head and the 8-byte resource pointer.
    EXPECT_EQ(at<f32>(create, 16 + 48), 5.0f); // the pose's translation row
    EXPECT_EQ(at<u32>(create, 80), id);
    EXPECT_EQ(at<u64>(create, 88), id64("fx/plain"));
    const std::vector<u8>& changed = by_kind[particle_resource_changed];
    // The old resource is passed on as a bare address, so the address of any object will do here.
    EXPECT_EQ(at<u64>(changed, 8), u64(uintptr_t(&pose)));
    EXPECT_EQ(at<u64>(changed, 16), 77u);
    EXPECT_EQ(at<u64>(changed, 24), id64("fx/plain"));
    EXPECT_EQ(at<f32>(by_kind[particle_move], 12 + 48), 5.0f);
    const std::vector<u8>& link = by_kind[particle_link];
    EXPECT_EQ(at<u32>(link, 16), 3u);
    EXPECT_EQ(at<u32>(link, 20), 0xFFFFFFFFu); // no graph: no unit render object
    EXPECT_EQ(at<u64>(link, 24), 0u);
    EXPECT_EQ(at<f32>(link, 32 + 48), 5.0f);
    EXPECT_EQ(at<u32>(link, 96), 1u);
    EXPECT_EQ(at<u32>(by_kind[particle_set_variable], 12), 2u);
    EXPECT_EQ(at<f32>(by_kind[particle_set_variable], 24), 3.0f);
    EXPECT_EQ(at<f32>(by_kind[particle_simulate_ahead], 12), 0.5f);
    const std::vector<u8>& ray = by_kind[particle_raycast_result];
    EXPECT_EQ(std::memcmp(ray.data() + 8, raycast, 40), 0);
    // The result follows the 40 bytes of the ray: 8 + 40 = 48. The normal starts at 52, which puts
    // its z at 60 and the distance at 64.
    EXPECT_EQ(ray[48], 1u);
    EXPECT_EQ(at<f32>(ray, 60), 1.0f);
    EXPECT_EQ(at<f32>(ray, 64), 2.5f);
    const std::vector<u8>& vectors = by_kind[particle_vector_field_result];
    // The order differs from the query's: there the channel 48 comes right after the component and
    // the count only at byte 40, while here the count 2 comes before the channel.
    EXPECT_EQ(at<u32>(vectors, 8), id);
    EXPECT_EQ(at<u32>(vectors, 12), 1u);
    EXPECT_EQ(at<u32>(vectors, 16), 2u);
    EXPECT_EQ(at<u32>(vectors, 20), 48u);
    EXPECT_EQ(std::memcmp(vectors.data() + 32, results, sizeof results), 0);
    EXPECT_EQ(at<u32>(by_kind[particle_destroy], 8), id);
}

TEST(ParticleWorld, EffectMaterialsAreSortedClonesRegisteredAsRenderObjects) {
    ParticleKit kit;
    kit.add_effect("fx/plain", plain_effect);
    kit.add_effect("fx/bare", plain_effect);
    kit.add_materials("fx/plain", effect_materials);
    kit.next_frame();
    u32 id = kit.world->create(id64("fx/plain"), Matrix4x4::identity());
    // Read before the next frame is applied, as that would use up the registrations.
    std::vector<u32> twins = kit.material_twins(reflection_create);
    std::vector<Message> materials = kit.messages(particle_materials);
    ASSERT_EQ(materials.size(), 1u);
    const std::vector<u8>& payload = materials[0].payload;
    ASSERT_EQ(at<u32>(payload, 12), 3u);
    // Behind 16 bytes come pairs of a name and a handle, 8 bytes each: 40 bytes for three
    // materials.
    ASSERT_EQ(payload.size(), 16u + 8 * 3);
    std::vector<u32> names, handles;
    for (u32 i = 0; i < 3; ++i) {
        names.push_back(at<u32>(payload, 16 + 8 * i));
        handles.push_back(at<u32>(payload, 20 + 8 * i));
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Sorting by name id happens before registration, so the handles in the payload match the
    // order in which the clones were created.
    EXPECT_EQ(handles, twins);
    EXPECT_EQ(at<u32>(payload, 8), id);

    // An effect without a material resource still says so: n = 0 in a 16-byte payload.
    kit.next_frame();
    kit.world->create(id64("fx/bare"), Matrix4x4::identity());
    materials = kit.messages(particle_materials);
    ASSERT_EQ(materials.size(), 1u);
    EXPECT_EQ(materials[0].payload.size(), 16u);
    EXPECT_EQ(at<u32>(materials[0].payload, 12), 0u);

    // Ending the effect unregisters its clones.
    kit.next_frame();
    // Stands in for the render side reporting the effect as ended. Destroying an effect would not
    // be enough, since its clones are released when the report is taken.
    kit.world->exchange()->add_dead_id(id);
    PodArray<u8> queries(default_allocator());
    kit.world->take_queries(queries);
    std::vector<u32> destroyed = kit.material_twins(reflection_destroy);
    // The order in which clones are released is not part of the contract, so both lists are
    // compared sorted.
    std::sort(destroyed.begin(), destroyed.end());
    std::sort(twins.begin(), twins.end());
    EXPECT_EQ(destroyed, twins);
}

TEST(ParticleWorld, AnEffectThatIsAbsentOrRefusedPlaysNothingAndIsLoggedOnce) {
    ParticleKit kit;
    test::LogCapture log;
    kit.resources.add_missing("particles", "fx/missing");
    std::string refused = data_writer::write_particle_effect(plain_effect);
    // These are the two high bytes of the little-endian float at byte 4. 0x7F and 0xC0 set all
    // exponent bits and the top mantissa bit, so the duration is NaN whatever the lower bytes are.
    refused[4 + 3] = char(0x7F); // duration bits 0x7F...: infinite or not a number
    refused[4 + 2] = char(0xC0);
    kit.resources.add("particles", "fx/refused", refused);
    // The refusal is logged at load, before any effect is created from the resource.
    EXPECT_TRUE(log.contains("refused: a duration that is not finite"));
    kit.next_frame();
    // Four creates over three names: fx/missing comes twice and must be logged once. The list
    // covers a missing resource, a refused one and one never added.
    for (const char* name : {"fx/missing", "fx/refused", "fx/missing", "fx/never_loaded"}) {
        u32 id = kit.world->create(id64(name), Matrix4x4::identity());
        // The caller still gets an id, so a failed create looks like an effect that has already
        // ended.
        EXPECT_NE(id, 0u);
        EXPECT_FALSE(kit.world->are_playing(id)) << name;
    }
    EXPECT_TRUE(kit.messages().empty());
    u32 logged = 0;
    for (const std::string& line : log.lines())
        logged += line.find("is not loaded") != std::string::npos;
    EXPECT_EQ(logged, 3u); // once per resource
}

// The unit, mesh and material named here form the triple under which the clones are shared. The
// effect has no material resource under its own name.
const char* mesh_effect = R"(
component capacity=4
channel pos 16
mesh unit=units/lamp mesh=nozzle material=fx/lamp_materials
element POSITION 2
)";

TEST(ParticleWorld, MeshClonesAreSharedPerTripleAndRebuiltAfterAReload) {
    ParticleKit kit;
    kit.add_effect("fx/lamp", mesh_effect);
    // The unit has to be present, but its bytes don't matter: FakeUnits ignores the resource it is
    // given.
    kit.resources.add("unit", "units/lamp", "unit bytes");
    kit.add_materials("fx/lamp_materials", effect_materials);
    kit.next_frame();
    kit.world->create(id64("fx/lamp"), Matrix4x4::identity());
    std::vector<u32> twins = kit.material_twins(reflection_create);
    std::vector<Message> meshes = kit.messages(particle_mesh_materials);
    ASSERT_EQ(meshes.size(), 1u);
    const std::vector<u8>& payload = meshes[0].payload;
    // 44 bytes up to the count's end and one 4-byte handle per slot of the mesh: 52 for two slots.
    EXPECT_EQ(payload.size(), 44u + 4 * 2);
    EXPECT_EQ(at<u64>(payload, 8), id64("units/lamp"));
    EXPECT_EQ(at<u32>(payload, 16), id32("nozzle"));
    EXPECT_EQ(at<u64>(payload, 24), id64("fx/lamp_materials"));
    EXPECT_EQ(at<u64>(payload, 32), u64(uintptr_t(&kit.units.nozzle)));
    EXPECT_EQ(at<u32>(payload, 40), 2u);
    ASSERT_EQ(twins.size(), 2u); // the slots glow and frame; the effect has no materials
    EXPECT_EQ(at<u32>(payload, 44), twins[0]);
    EXPECT_EQ(at<u32>(payload, 48), twins[1]);

    // A second effect with the same triple reuses the existing record: no new message, and the
    // count stays at 1.
    kit.next_frame();
    kit.world->create(id64("fx/lamp"), Matrix4x4::identity());
    EXPECT_TRUE(kit.messages(particle_mesh_materials).empty());
    EXPECT_EQ(kit.world->mesh_material_count(), 1u);

    // Any unit or material load changes its type's version: the record is made again.
    for (const char* type : {"unit", "material"}) {
        // Each pass loads a resource this effect does not use. The version belongs to the whole
        // type, so that alone makes the record stale at the next create; its two clones are
        // destroyed and the count stays 1.
        kit.next_frame();
        if (std::string(type) == "unit")
            kit.resources.add("unit", "units/other", "other bytes");
        else
            kit.add_materials("fx/other", effect_materials);
        kit.world->create(id64("fx/lamp"), Matrix4x4::identity());
        EXPECT_EQ(kit.messages(particle_mesh_materials).size(), 1u) << type;
        std::vector<u32> destroyed = kit.material_twins(reflection_destroy);
        EXPECT_EQ(destroyed.size(), 2u) << type;
        EXPECT_EQ(kit.world->mesh_material_count(), 1u);
    }
}

TEST(ParticleWorld, AMeshOrSlotTheDataLacksGetsNoRecordAndNoMessage) {
    ParticleKit kit;
    test::LogCapture log;
    kit.add_effect("fx/lamp", mesh_effect);
    kit.add_effect("fx/hollow", R"(
component capacity=4
mesh unit=units/lamp mesh=missing material=fx/lamp_materials
)");
    kit.resources.add("unit", "units/lamp", "unit bytes");
    // The mesh needs glow and frame, so this resource covers just one of its two slots.
    kit.add_materials("fx/lamp_materials", "material glow shader=additive\n"); // no frame
    kit.next_frame();
    for (const char* name : {"fx/lamp", "fx/hollow"}) {
        u32 id = kit.world->create(id64(name), Matrix4x4::identity());
        // Lacking mesh materials does not stop the effect itself: it plays, only without a record
        // for its mesh.
        EXPECT_TRUE(kit.world->are_playing(id)) << name;
    }
    EXPECT_TRUE(kit.messages(particle_mesh_materials).empty());
    // Not even glow, which the resource has, gets a clone: a record is made for all slots of the
    // mesh or not at all.
    EXPECT_TRUE(kit.material_twins(reflection_create).empty());
    EXPECT_EQ(kit.world->mesh_material_count(), 0u);
    EXPECT_TRUE(log.contains("has no 'frame'"));
    EXPECT_TRUE(log.contains("has no mesh"));
}

TEST(ParticleWorld, TakeQueriesHandsOverTheBytesThenReleasesBeforeItRecreates) {
    ParticleKit kit;
    kit.add_effect("fx/plain", plain_effect);
    kit.add_materials("fx/plain", effect_materials);
    u32 id = kit.world->create(id64("fx/plain"), Matrix4x4::identity());
    // Sends off the first create, so the clones and the create message found below can only come
    // from the recreate request.
    kit.next_frame();

    ParticleWorldExchange& exchange = *kit.world->exchange();
    u8 payload[] = {1, 2, 3, 4, 5};
    exchange.add_query(particle_query_debug_lines, payload, sizeof payload);
    exchange.add_query(particle_query_raycast, payload, 2);
    PodArray<u8> out(default_allocator());
    out.resize(100); // stale bytes the call replaces
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[3][2] = 7.0f;
    // The same id is both ended and recreated in one call. The end must be handled first; in the
    // other order it would take down the effect just made again.
    exchange.add_dead_id(id);
    exchange.add_recreate_request({id, id64("fx/plain"), pose});
    kit.world->take_queries(out);

    // Each query is its size, its kind and its payload, packed without padding. The first takes 4
    // + 4 + 5 = 13 bytes, so the second starts at byte 13, unaligned.
    std::vector<u8> expected = {5, 0, 0, 0, 0xEF, 0xF7, 0xBF, 0x15, 1,    2, 3, 4,
                                5, 2, 0, 0, 0,    0x31, 0x47, 0xA5, 0x34, 1, 2};
    EXPECT_EQ(std::vector<u8>(out.begin(), out.end()), expected);
    EXPECT_TRUE(exchange.queries.empty() && exchange.dead_ids.empty() &&
                exchange.recreate_requests.empty());

    // The old clones go before the new ones come, under the same id.
    std::vector<u32> old_twins = kit.material_twins(reflection_destroy);
    std::vector<u32> new_twins = kit.material_twins(reflection_create);
    EXPECT_EQ(old_twins.size(), 3u);
    EXPECT_EQ(new_twins.size(), 3u);
    EXPECT_TRUE(kit.world->are_playing(id));
    std::vector<Message> creates = kit.messages(particle_create);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(at<u32>(creates[0].payload, 80), id);
    // Row 3, column 2 of the pose is 48 + 8 = 56 bytes into the matrix, so the new effect starts
    // at the pose of the request.
    EXPECT_EQ(at<f32>(creates[0].payload, 16 + 56), 7.0f);

    // With an empty exchange the call still clears the output, so a caller never sees the previous
    // frame's queries again.
    kit.world->take_queries(out);
    EXPECT_EQ(out.size(), 0u);
}

// Walks the registry's linked list of allocators. An allocator may have no name, hence the test
// before strcmp.
u32 allocators_named(const char* name) {
    u32 count = 0;
    for (Allocator* a = memory_globals.registry->head(); a; a = a->next())
        count += a->name() && std::strcmp(a->name(), name) == 0;
    return count;
}

TEST(ParticleWorld, TheExchangeGoesWithTheGameSideOnlyWhenNothingRendersIt) {
    // Counts are compared against this baseline, so other allocators of the same name would not
    // disturb the test.
    u32 before = allocators_named("particle_world_render_owned");
    {
        // Without rendering no twin will ever release the exchange, so its allocator must vanish
        // together with the world. The effect still gets created, but no message is written.
        ParticleKit kit(false);
        EXPECT_EQ(allocators_named("particle_world_render_owned"), before + 1);
        kit.add_effect("fx/plain", plain_effect);
        kit.world->create(id64("fx/plain"), Matrix4x4::identity());
        EXPECT_TRUE(kit.messages().empty());
        kit.destroy_world();
        EXPECT_EQ(allocators_named("particle_world_render_owned"), before);
    }
    ParticleKit kit(true);
    // Applies the registration, so the twin exists before the game side is destroyed.
    kit.next_frame();
    ParticleWorldExchange* exchange = kit.world->exchange();
    kit.destroy_world();
    // The game side is already deleted here. The exchange must stay usable, since the render side
    // can write to it until the twin's destroy is applied.
    exchange->add_dead_id(1); // still the render side's
    EXPECT_EQ(allocators_named("particle_world_render_owned"), before + 1);
    kit.next_frame(); // the twin's destroy is applied
    EXPECT_EQ(allocators_named("particle_world_render_owned"), before);
}

// Every kind read back through the body and tail its render-side twin reads, each field holding a
// value no other field holds: a writer that fills the wrong field, or a tail cut short or left
// unfilled, shows here. The frame is then applied, so the twin reads every one of them too.
TEST(ParticleWorld, EveryMessageReadsBackThroughTheBodyItsTwinReads) {
    ParticleKit kit;
    kit.add_effect("fx/plain", plain_effect);
    kit.add_materials("fx/plain", effect_materials);
    kit.add_effect("fx/lamp", mesh_effect);
    kit.resources.add("unit", "units/lamp", "unit bytes");
    kit.add_materials("fx/lamp_materials", effect_materials);
    // Leaves the registration behind, so the frame read below holds only this test's messages.
    kit.next_frame();
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[3][0] = 5.0f;
    Matrix4x4 local = Matrix4x4::identity();
    local.m[3][2] = 8.0f;
    u32 id = kit.world->create(id64("fx/plain"), pose);
    std::vector<u32> effect_twins = kit.material_twins(reflection_create);
    u32 lamp = kit.world->create(id64("fx/lamp"), pose);
    std::vector<u32> mesh_twins = kit.material_twins(reflection_create);
    // material_twins lists the whole frame, so the second list begins with the effect's own
    // clones. Dropping that prefix leaves those of the lamp's mesh.
    mesh_twins.erase(mesh_twins.begin(), mesh_twins.begin() + effect_twins.size());
    // The pose serves only as a distinct address for the old resource; it stays alive until the
    // frame is applied at the end.
    kit.world->resource_changed(id64("fx/plain"), &pose, 77);
    kit.world->destroy(lamp);
    kit.world->move(id, pose);
    // Unlike 0, the graph 9 has a unit render object, so the message must carry the 42 that
    // FakeUnits returns.
    kit.world->link(id, {9, 3}, local, particle_link_unlink);
    kit.world->stop_spawning(id);
    kit.world->set_variable(id, 2, {1.0f, 2.0f, 3.0f});
    kit.world->simulate_ahead(id, 0.5f);
    // The inner braces fill the ray, the part that comes back with the result. The fields after it
    // are not in the result body.
    const ParticleRaycastQuery ray{{id, 1, 6, 0, {1, 2, 3}, {4, 5, 6}}, 0x15, 0, {11, 12}};
    kit.world->post_raycast_result(&ray, {1, {}, {0.0f, 0.0f, 1.0f}, 2.5f});
    // The points have to lie directly behind the query, as the world gets one pointer for both.
    // The last field of the query says there are 2.
    struct {
        ParticleVectorFieldQuery query;
        f32 points[8];
    } field{{id, 1, 48, 9, {}, {}, 2}, {}};
    const f32 samples[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    kit.world->post_vector_field_result(&field, samples);
    // The last field, 2, goes with 2 * 2 = 4 heights, which make up the 16-byte tail of the
    // message.
    const HeightGridQuery grid{0x1000, 1.5f, id, 2.0f, 3.0f, 0.5f, 2};
    const f32 heights[4] = {10, 20, 30, 40};
    kit.world->post_height_grid_result(grid, heights);

    using Check = std::function<void(const u8* payload)>;
    struct Case {
        u32 kind;
        u64 size; // of the payload
        Check check;
    };
    constexpr u64 head = sizeof(ReflectionMessageHead);
    // Looked up by kind, so the order here does not matter. Each size is the head, the body and
    // the tail written out, so a tail cut short fails even where its check reads less.
    const Case cases[] = {
        {particle_materials, head + sizeof(ParticleMaterialsBody) + 8 * 3,
         [&](const u8* payload) {
             const auto& body = reflection_body<ParticleMaterialsBody>(payload);
             EXPECT_EQ(body.effect_id, id);
             // A failed assertion leaves only this lambda, before the bindings are indexed with a
             // count that is too small.
             ASSERT_EQ(body.count, 3u);
             const auto* bindings = reinterpret_cast<const ParticleMaterialBinding*>(
                 reflection_tail<ParticleMaterialsBody>(payload));
             std::vector<u32> handles;
             for (u32 i = 0; i < body.count; ++i)
                 handles.push_back(bindings[i].handle);
             EXPECT_EQ(handles, effect_twins);
             EXPECT_TRUE(bindings[0].name < bindings[1].name &&
                         bindings[1].name < bindings[2].name);
         }},
        {particle_create, head + sizeof(ParticleCreateBody),
         [&](const u8* payload) {
             const auto& body = reflection_body<ParticleCreateBody>(payload);
             EXPECT_EQ(body.resource,
                       kit.resources.manager().find(id64("particles"), id64("fx/plain")));
             EXPECT_EQ(body.pose.m[3][0], 5.0f);
             EXPECT_EQ(body.effect_id, id);
             EXPECT_EQ(body.name, id64("fx/plain"));
         }},
        {particle_mesh_materials, head + sizeof(ParticleMeshMaterialsBody) + 4 * 2,
         [&](const u8* payload) {
             const auto& body = reflection_body<ParticleMeshMaterialsBody>(payload);
             EXPECT_EQ(body.unit, id64("units/lamp"));
             EXPECT_EQ(body.mesh, id32("nozzle"));
             EXPECT_EQ(body.material, id64("fx/lamp_materials"));
             EXPECT_EQ(body.mesh_data, &kit.units.nozzle);
             ASSERT_EQ(body.count, 2u);
             const auto* handles =
                 reinterpret_cast<const u32*>(reflection_tail<ParticleMeshMaterialsBody>(payload));
             // The handles must be in slot order, which is also the order in which the clones were
             // registered.
             EXPECT_EQ(std::vector<u32>(handles, handles + 2), mesh_twins);
         }},
        {particle_move, head + sizeof(ParticleMoveBody),
         [&](const u8* payload) {
             const auto& body = reflection_body<ParticleMoveBody>(payload);
             EXPECT_EQ(body.effect_id, id);
             EXPECT_EQ(body.pose.m[3][0], 5.0f);
         }},
        {particle_stop_spawning, head + sizeof(ParticleIdBody),
         [&](const u8* payload) {
             // The plain effect is the one stopped, while the destroy message further down must
             // name the lamp; the two ids tell a mix-up apart.
             EXPECT_EQ(reflection_body<ParticleIdBody>(payload).effect_id, id);
         }},
        {particle_link, head + sizeof(ParticleLinkBody),
         [&](const u8* payload) {
             const auto& body = reflection_body<ParticleLinkBody>(payload);
             EXPECT_EQ(body.effect_id, id);
             EXPECT_EQ(body.slot.node, 3u);
             EXPECT_EQ(body.slot.unit_handle, 42u);
             EXPECT_EQ(body.slot.unit, nullptr); // the render world's to fill
             EXPECT_EQ(body.local_pose.m[3][2], 8.0f);
             EXPECT_EQ(body.policy, u32(particle_link_unlink));
         }},
        {particle_set_variable, head + sizeof(ParticleSetVariableBody),
         [&](const u8* payload) {
             const auto& body = reflection_body<ParticleSetVariableBody>(payload);
             EXPECT_EQ(body.effect_id, id);
             EXPECT_EQ(body.index, 2u);
             EXPECT_EQ(body.value.z, 3.0f);
         }},
        {particle_simulate_ahead, head + sizeof(ParticleSimulateAheadBody),
         [&](const u8* payload) {
             const auto& body = reflection_body<ParticleSimulateAheadBody>(payload);
             EXPECT_EQ(body.effect_id, id);
             EXPECT_EQ(body.seconds, 0.5f);
         }},
        {particle_raycast_result, head + sizeof(ParticleRaycastResultBody),
         [&](const u8* payload) {
             const auto& body = reflection_body<ParticleRaycastResultBody>(payload);
             // Compares the ray as a whole, since it is returned byte for byte for the receiver to
             // match with its query.
             EXPECT_EQ(std::memcmp(&body.ray, &ray.ray, sizeof body.ray), 0);
             EXPECT_EQ(body.result.hit, 1u);
             EXPECT_EQ(body.result.normal.z, 1.0f);
             EXPECT_EQ(body.result.distance, 2.5f);
         }},
        {particle_vector_field_result,
         head + sizeof(ParticleVectorFieldResultBody) + 16 * 2 + particle_vector_field_unused_bytes,
         [&](const u8* payload) {
             const auto& body = reflection_body<ParticleVectorFieldResultBody>(payload);
             EXPECT_EQ(body.effect_id, id);
             EXPECT_EQ(body.component, 1u);
             EXPECT_EQ(body.target_channel, 48u);
             EXPECT_EQ(body.count, 2u);
             const u8* results = reflection_tail<ParticleVectorFieldResultBody>(payload);
             // Covers the two results only. The unused bytes behind them count towards the payload
             // size but their content is not checked.
             EXPECT_EQ(std::memcmp(results, samples, sizeof samples), 0);
         }},
        {particle_height_grid_result, head + sizeof(ParticleHeightGridBody) + 4 * 4,
         [&](const u8* payload) {
             const auto& body = reflection_body<ParticleHeightGridBody>(payload);
             // The body is the query itself, sent back unchanged in front of the heights.
             EXPECT_EQ(std::memcmp(&body, &grid, sizeof grid), 0);
             EXPECT_EQ(std::memcmp(reflection_tail<ParticleHeightGridBody>(payload), heights,
                                   sizeof heights),
                       0);
         }},
        {particle_resource_changed, head + sizeof(ParticleResourceChangedBody),
         [&](const u8* payload) {
             const auto& body = reflection_body<ParticleResourceChangedBody>(payload);
             EXPECT_EQ(body.old_resource, &pose);
             EXPECT_EQ(body.unused, 77u);
             EXPECT_EQ(body.name, id64("fx/plain"));
         }},
        {particle_destroy, head + sizeof(ParticleIdBody),
         [&](const u8* payload) {
             EXPECT_EQ(reflection_body<ParticleIdBody>(payload).effect_id, lamp);
         }},
    };
    // The first message of each kind: the plain effect's, made before the lamp's.
    std::map<u32, Message> first;
    // emplace keeps the entry already there, so later messages of a kind, such as the lamp's
    // create and materials, do not replace the first.
    for (Message& message : kit.messages())
        first.emplace(message.kind, std::move(message));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind);
        auto found = first.find(c.kind);
        // Stops the test when a kind was not sent, before the missing entry is dereferenced.
        ASSERT_NE(found, first.end());
        const Message& message = found->second;
        EXPECT_EQ(message.payload.size(), c.size);
        EXPECT_EQ(reflection_head(message.payload.data()).handle, kit.world->reflection.handle);
        c.check(message.payload.data());
    }
    // Applies the frame while the pose and the resources the messages point to still exist.
    kit.next_frame();
}

} // namespace
} // namespace korvalin
