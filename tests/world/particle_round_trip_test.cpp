// Particle queries going the whole way round: an effect's program asks on the render side, the
// World answers from its physics world or its vector fields, and the answer comes back through
// the state-reflection stream into the effect's particles. The World has the real physics layer;
// every resource is the data writer's.
#include "foundation/text/id_hash.h"
#include "particles/particle_effect_instance.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_storage.h"
#include "particles/particle_world.h"
#include "particles/particle_world_exchange.h"
#include "particles/render_particle_world_impl.h"
#include "particles/vector_field.h"
#include "particles/vector_field_world.h"
#include "physics/physics_sdk.h"
#include "renderer/world/render_world.h"
#include "tests/support/doubles/world_kit.h"
#include "tools/data_writer/particle_effect_writer.h"
#include "tools/data_writer/vector_field_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace korvalin {
namespace {

constexpr f32 dt = 1.0f / 60.0f;

// A static box whose top face lies at z = 0, two units wide.
const char* box_unit = R"(node root
physics_material stone static=0.8 dynamic=0.7 restitution=0.0
physics_actor box kind=static node=root
physics_shape box size=1,1,0.5 position=0,0,-0.5 material=stone
)";

// A World of the real physics layer with the box in it, stepped a frame at a time.
struct BoxWorld {
    BoxWorld() {
        kit.resources.manager().add_type(IdHash64("particles").id)->load =
            load_particle_effect_resource;
        kit.add_unit("units/box", box_unit);
        bring_in_unit_resource(&installed, kit.resource("units/box"));
        EXPECT_NE(kit.spawn("units/box"), nullptr);
    }
    ~BoxWorld() {
        kit.world.reset();
        kit.apply();
        bring_out_unit_resource(&installed, kit.resource("units/box"));
    }

    u32 create(const char* name, const std::string& text, f32 z) {
        kit.resources.add("particles", name, data_writer::write_particle_effect(text));
        Matrix4x4 pose = Matrix4x4::identity();
        pose.m[3][2] = z;
        return kit.world->services().particle_world->create(IdHash64(name).id, pose);
    }
    // One frame as the application runs it: the World's update, then the render side's.
    void frame() {
        kit.world->update(dt, dt);
        kit.log.before_apply();
        kit.render.apply(nullptr, dt);
        kit.log.after_apply();
    }
    ParticleStorage& storage(u32 id) {
        auto& side = *static_cast<RenderParticleWorldImpl*>(kit.render.world.particle_world());
        for (u32 i = 0; i < side.live_count(); ++i) {
            if (side.instances()[i]->id == id)
                return *side.instances()[i]->storages[0];
        }
        ADD_FAILURE() << "effect " << id << " is not live";
        static ParticleStorage none{};
        return none;
    }
    // Element i of the channel at offset, live or not (slots up to the capacity): a 4-byte
    // channel's f32, a vector channel's x, y, z.
    template <class T> T element(u32 id, u32 offset, u32 i) {
        ParticleStorage& s = storage(id);
        ParticleStorageView view;
        ParticleStorageView::init(view, s, s.live_count);
        T value;
        std::memcpy(&value, view.channel(offset) + (sizeof(T) == 4 ? 4 : 16) * u64(i),
                    sizeof value);
        return value;
    }
    // The particles the render side asked rays for since the World last took its queries.
    std::vector<u32> asked_rays() {
        const PodArray<u8>& queries = kit.world->services().particle_world->exchange()->queries;
        std::vector<u32> particles;
        for (u32 at = 0; at + 8 <= queries.size();) {
            u32 size, tag, particle;
            std::memcpy(&size, queries.data() + at, 4);
            std::memcpy(&tag, queries.data() + at + 4, 4);
            std::memcpy(&particle, queries.data() + at + 16, 4);
            if (tag == particle_query_raycast)
                particles.push_back(particle);
            at += 8 + size;
        }
        return particles;
    }

    PhysicsSdk sdk{PhysxSettings{0, 0, 0, 0.0f}};
    PhysicsSdk* installed = &sdk;
    test::WorldKit kit{WorldConfig{}, &sdk};
};

// One particle at the emitter with the starting velocity, falling under gravity when asked to,
// one ray a step along its velocity, and a bounce of restitution 0.5 on the plane it gets.
// Channels: pos 0, vel 16, plane 32, dist 48, size 52.
std::string dropped_effect(f32 vz, bool falls) {
    return "effect duration=10\n"
           "component capacity=1 position=pos collision_plane=plane collision_distance=dist\n"
           "channel pos 16\nchannel vel 16\nchannel plane 16\nchannel dist 4\nchannel size 4\n"
           "spawn box_position pos 0 0 0 0 0 0\n"
           "spawn set_vector vel 0 0 " +
           std::to_string(vz) +
           "\n"
           "spawn set_vector plane 0 0 1\n"
           "spawn random_float dist -10000 -10000\n"
           "spawn random_float size 0.2 0.2\n"
           "update emit_bursts 0:1 0\n" +
           (falls ? "update accelerate vel 0 0 -9.82\nupdate integrate pos vel\n" : "") +
           "update raycast_collision pos vel plane dist 3 none 1\n"
           "update plane_collision pos vel plane dist none size 0 0.5 0 0 0 0 0\n";
}

TEST(ParticleRoundTrip, AFallingParticleGetsItsPlaneAFrameAfterAskingAndBouncesOffTheBox) {
    BoxWorld w;
    u32 id = w.create("fx/drop", dropped_effect(-4.0f, true), 3.0f);
    // Until the first ray is asked, nothing comes back.
    bool asked = false;
    for (int frames = 0; frames < 10 && !asked; ++frames) {
        w.frame();
        asked = !w.asked_rays().empty();
        ASSERT_EQ(w.element<f32>(id, 48, 0), -10000.0f) << "frame " << frames;
    }
    ASSERT_TRUE(asked);
    EXPECT_EQ(w.asked_rays(), std::vector<u32>{0});
    // The World answers in its next update; the particle has the box's top face after that frame.
    w.frame();
    EXPECT_NEAR(w.element<f32>(id, 48, 0), 0.0f, 1e-5f);
    EXPECT_EQ(w.element<Vector3>(id, 32, 0).z, 1.0f);

    // The bounce: the first frame whose z velocity turns up finds the particle resting its half
    // size (and 0.001) above the face, moving up at half the speed it hit with.
    f32 vz = w.element<Vector3>(id, 16, 0).z;
    for (int frame_count = 0; frame_count < 120; ++frame_count) {
        w.frame();
        Vector3 p = w.element<Vector3>(id, 0, 0), v = w.element<Vector3>(id, 16, 0);
        if (v.z > 0.0f) {
            EXPECT_NEAR(v.z, -0.5f * (vz - 9.82f * dt), 1e-4f);
            EXPECT_NEAR(p.z, 0.1f + 0.001f, 1e-5f) << "above the box";
            EXPECT_EQ(p.x, 0.0f);
            EXPECT_EQ(v.x, 0.0f);
            return;
        }
        ASSERT_GT(p.z, 0.1f) << "it went into the box";
        vz = v.z;
    }
    ADD_FAILURE() << "it never bounced";
}

// A particle that does not move asks along no direction: the ray goes straight down, 2 units.
TEST(ParticleRoundTrip, AStillParticleCastsStraightDownOverTwoUnits) {
    struct Case {
        f32 height;
        f32 distance; // of the plane it gets; -10000 for none
    };
    for (Case c : {Case{1.9f, 0.0f}, Case{2.1f, -10000.0f}}) {
        SCOPED_TRACE(c.height);
        BoxWorld w;
        u32 id = w.create("fx/still", dropped_effect(0.0f, false), c.height);
        for (int i = 0; i < 6; ++i)
            w.frame();
        EXPECT_EQ(w.element<Vector3>(id, 0, 0).z, c.height);
        EXPECT_NEAR(w.element<f32>(id, 48, 0), c.distance, 1e-5f);
    }
}

// Particles that burst out at the emitter, live as long as lifetime says and sample the "wind"
// field every step into their wind channel (offset 16).
std::string windy_effect(const std::string& lifetime) {
    return "effect duration=10\n"
           "component capacity=4 position=pos\n"
           "channel pos 16\nchannel wind 16\nchannel age 4\nchannel life 4\n"
           "spawn box_position pos 0 0 0 0 0 0\n"
           "spawn set_vector wind 0 0 0\n"
           "spawn random_float life " +
           lifetime + " " + lifetime +
           "\n"
           "update emit_bursts 0:2,0.02:1 0\n"
           "update sample_vector_field pos wind wind\n"
           "update age age life\n";
}

// The field's one entry answers with its time, so each answer tells its frame. A burst or the end
// of a lifetime changes the live count between a question and its answer: frame 1 bursts two
// particles; frame 2 asks for them and bursts a third; frame 3 brings that answer, asks for all
// three, and the first two die when their lifetime is short; frame 4 brings that answer.
TEST(ParticleRoundTrip, AVectorFieldAnswerFillsTheFirstOfTheParticlesThatAreStillThere) {
    const std::string wind = data_writer::write_vector_field("variable time 0\nmove r1 time");
    struct Case {
        const char* name;
        const char* lifetime;
        int frames;
        u32 live;     // when the last frame's answer comes
        int winds[3]; // slots 0 to 2 (live or not): the frame whose answer they hold, 0 none
    };
    const Case cases[] = {
        {"more arrived", "1", 3, 3, {3, 3, 0}},
        {"fewer remain", "0.03", 4, 1, {4, 3, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoxWorld w;
        VectorField* field =
            w.kit.world->services().vector_field_world->create(IdHash32("wind").id);
        ASSERT_NE(field, nullptr);
        VectorFieldSettings everywhere{
            wind.data(), u32(wind.size()), {-1e37f, -1e37f, -1e37f}, {1e37f, 1e37f, 1e37f}, 1e37f};
        ASSERT_NE(field->add(everywhere), no_vector_field_entry);
        u32 id = w.create("fx/windy", windy_effect(c.lifetime), 1.0f);
        for (int i = 1; i < c.frames; ++i)
            w.frame();
        EXPECT_EQ(w.storage(id).live_count, c.live) << "when the answer comes";
        w.frame();
        for (u32 slot = 0; slot < 3; ++slot)
            EXPECT_NEAR(w.element<Vector3>(id, 16, slot).x, f32(c.winds[slot]) * dt, 1e-5f)
                << "slot " << slot;
    }
}

} // namespace
} // namespace korvalin
