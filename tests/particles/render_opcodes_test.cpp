#include "particles/particle_effect_resource.h"
#include "particles/particle_program.h"
#include "particles/particle_storage.h"
#include "particles/render_opcodes.h"
#include "tests/particles/expect_values.h"
#include "tools/data_writer/particle_effect_writer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using Values = std::vector<f32>;
using test::expect_values;

// A component of eight slots and one billboard whose vertex has a field for every kind of write:
// POSITION at 0 (12 bytes), COLOR 12 (4), TEXCOORD 16 (8), TEXCOORD1 24 (8), TEXCOORD2 32 (16),
// TANGENT 48 (12), BINORMAL 60 (12), TEXCOORD3 72 (4): 76 bytes.
const char* const billboard_head = R"(
component capacity=8
channel pos 16
channel vel 16
channel age 4
channel life 4
channel size 4
channel frame 4
channel mul 4
billboard
element POSITION 2
element COLOR 4
element TEXCOORD 1
element TEXCOORD 1 index=1
element TEXCOORD 3 index=2
element TANGENT 2
element BINORMAL 2
element TEXCOORD 0 index=3
)";
constexpr u32 stride = 76;

const struct {
    const char* name;
    u32 offset;
} billboard_channels[] = {{"pos", 0},   {"vel", 16},   {"age", 32}, {"life", 36},
                          {"size", 40}, {"frame", 44}, {"mul", 48}};

const struct {
    const char* name;
    u32 offset;
} fields[] = {{"POSITION", 0},   {"COLOR", 12},   {"TEXCOORD", 16}, {"TEXCOORD1", 24},
              {"TEXCOORD2", 32}, {"TANGENT", 48}, {"BINORMAL", 60}, {"TEXCOORD3", 72}};

// The camera at (0, -10, 0) looking along +y with +z up: a particle's depth is its y + 10.
const Matrix4x4 camera = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, -10, 0, 1}}};

u32 field(const char* name) {
    for (const auto& f : fields) {
        if (std::strcmp(f.name, name) == 0)
            return f.offset;
    }
    ADD_FAILURE() << "no field " << name;
    return 0;
}

struct alignas(16) Chunk {
    u8 bytes[16];
};

// The effect written from billboard_head and program, the billboard's RENDER program, a storage of
// its component, vertex memory and the scratch buffer, as the billboard's frame hands them over.
struct RenderProgramKit {
    explicit RenderProgramKit(const std::string& program)
        : bytes(data_writer::write_particle_effect(billboard_head + program)),
          effect((bytes.size() + 15) / 16) {
        std::memcpy(effect.data(), bytes.data(), bytes.size());
        fault = validate_particle_effect(effect.data(), bytes.size());
        component = first_particle_component(effect.data());
        for_each_particle_visualizer(component, [&](u32 kind, const void* at) {
            record = static_cast<const u8*>(at);
            render = &particle_render_program(kind, at);
        });
        storage_block.resize((64 + component->capacity * component->bytes_per_particle) / 16 + 1);
        storage = reinterpret_cast<ParticleStorage*>(storage_block.data());
        storage->component = component;
        storage->data_offset = 64;
        ParticleStorageView::init(view, *storage, 0);
        vertices.assign(component->capacity * stride, 0);
        scratch.assign(component->capacity * render->scratch_bytes, 0);
    }

    f32* channel(const char* name) {
        for (const auto& c : billboard_channels) {
            if (std::strcmp(c.name, name) == 0)
                return reinterpret_cast<f32*>(view.channel(c.offset));
        }
        ADD_FAILURE() << "no channel " << name;
        return nullptr;
    }
    void set(const char* name, u32 i, const Values& values) {
        u32 width = std::strcmp(name, "pos") == 0 || std::strcmp(name, "vel") == 0 ? 4 : 1;
        std::memcpy(channel(name) + width * i, values.data(), 4 * values.size());
    }
    u8* vertex(u32 i) { return vertices.data() + u64(i) * stride; }
    void put(const char* name, u32 i, const Values& values) {
        std::memcpy(vertex(i) + field(name), values.data(), 4 * values.size());
    }
    Values get(const char* name, u32 i, u32 n) {
        Values out(n);
        std::memcpy(out.data(), vertex(i) + field(name), 4 * n);
        return out;
    }
    u32 bits(const char* name, u32 i) {
        u32 value;
        std::memcpy(&value, vertex(i) + field(name), 4);
        return value;
    }

    // One run of the program over count particles; the count left. The cursor must end at the
    // end of the record, where the writer puts the program.
    u32 run(u32 count, f32 t = 0.25f) {
        ParticleStorageView::init(view, *storage, count);
        const u32* cursor = reinterpret_cast<const u32*>(record + render->offset);
        for (u32 i = 0; i < render->steps; ++i)
            run_particle_render_program(&cursor, &view, vertices.data(), stride, t, &camera,
                                        scratch.data(), render->scratch_bytes);
        EXPECT_EQ(reinterpret_cast<const u8*>(cursor), record + render->record_size);
        return view.count;
    }

    std::string bytes;
    std::vector<Chunk> effect;
    const char* fault;
    const ParticleComponent* component;
    const u8* record = nullptr;
    const ParticleRenderProgram* render = nullptr;
    std::vector<Chunk> storage_block;
    ParticleStorage* storage;
    ParticleStorageView view;
    std::vector<u8> vertices;
    std::vector<u8> scratch;
};

struct Set {
    const char* name; // a channel, or a vertex field when it is in capitals
    Values values;
};

void apply(RenderProgramKit& kit, const std::vector<Set>& sets, u32 i) {
    for (const Set& set : sets) {
        if (std::isupper(u8(set.name[0])))
            kit.put(set.name, i, set.values);
        else
            kit.set(set.name, i, set.values);
    }
}

// Each program runs once (t 0.25) over two equal particles set as given; then the vertex field
// holds the values in both. The same program over no particles writes nothing.
TEST(RenderOpcodes, EachOpcodeWritesItsField) {
    const f32 pi = 3.14159265f;
    const struct Case {
        const char* program;
        std::vector<Set> before;
        const char* field;
        Values expected;
    } cases[] = {
        {"write_vector pos POSITION", {{"pos", {1, 2, 3, 4}}}, "POSITION", {1, 2, 3}},
        {"write_constant 1.5 TEXCOORD3", {}, "TEXCOORD3", {1.5f}},
        {"write_constant_at 2.5 TEXCOORD2 3", {}, "TEXCOORD2", {0, 0, 0, 2.5f}},
        {"write_float_at size TEXCOORD 1", {{"size", {7}}}, "TEXCOORD", {0, 7}},
        // Life 0.5 on the curve gives 2, times size 3, into both components.
        {"size_over_life size age life TEXCOORD 0:0,1:4 0 2",
         {{"age", {1}}, {"life", {2}}, {"size", {3}}},
         "TEXCOORD",
         {6, 6}},
        // By t = 0.25 the curve gives 1; component 0 and 1 write only their own f32.
        {"size_over_life size age life TEXCOORD 0:0,1:4 1 0",
         {{"size", {3}}, {"TEXCOORD", {9, 9}}},
         "TEXCOORD",
         {3, 9}},
        {"size_over_life size age life TEXCOORD 0:0,1:4 1 1",
         {{"size", {3}}, {"TEXCOORD", {9, 9}}},
         "TEXCOORD",
         {9, 3}},
        // Frames 0 to 3: the frame after 3 wraps to 0; after 1 it is 2.
        {"frame_pair frame TEXCOORD 0 0 3", {{"frame", {3}}}, "TEXCOORD", {3, 0}},
        {"frame_pair frame TEXCOORD 0 0 3", {{"frame", {1}}}, "TEXCOORD", {1, 2}},
        // Frames 2 to 5, one word in.
        {"frame_pair frame TEXCOORD 1 2 5", {{"frame", {5.5f}}}, "TEXCOORD", {0, 5.5f, 2.5f}},
        // Seen from the camera, moving right and up: the angle atan2(-1, 1).
        {"velocity_angle vel TEXCOORD3", {{"vel", {1, 5, 1, 0}}}, "TEXCOORD3", {-pi / 4}},
        {"write_floor frame TEXCOORD3", {{"frame", {-1.5f}}}, "TEXCOORD3", {-2}},
        {"write_direction vel TANGENT", {{"vel", {0, 3, 4, 9}}}, "TANGENT", {0, 0.6f, 0.8f}},
        {"write_direction vel TANGENT",
         {{"vel", {0, 0, 0.00005f, 0}}, {"TANGENT", {1, 1, 1}}},
         "TANGENT",
         {0, 0, 0}},
        // Alpha 0.25 (sqrt 0.5) and a colour on the 0..255 scale; the flag multiplies it by the
        // channel without clamping.
        {"float_color age life 0:0.25 0:255:51:0 TEXCOORD2 0 none",
         {},
         "TEXCOORD2",
         {0.5f, 1, 0.2f, 0}},
        {"float_color age life 0:0.25 0:255:51:0 TEXCOORD2 1 mul",
         {{"mul", {2}}},
         "TEXCOORD2",
         {0.5f, 2, 0.4f, 0}},
        // The fade: near 5, in over 10, far 100, out over 10; depth is y + 10.
        {"distance_fade pos none TEXCOORD3 5 10 100 10",
         {{"pos", {0, -5, 0, 0}}, {"TEXCOORD3", {2}}},
         "TEXCOORD3",
         {0}},
        {"distance_fade pos none TEXCOORD3 5 10 100 10",
         {{"pos", {0, 0, 0, 0}}, {"TEXCOORD3", {2}}},
         "TEXCOORD3",
         {1}},
        {"distance_fade pos none TEXCOORD3 5 10 100 10",
         {{"pos", {0, 50, 0, 0}}, {"TEXCOORD3", {2}}},
         "TEXCOORD3",
         {2}},
        {"distance_fade pos none TEXCOORD3 5 10 100 10",
         {{"pos", {0, 85, 0, 0}}, {"TEXCOORD3", {2}}},
         "TEXCOORD3",
         {1}},
        {"distance_fade pos none TEXCOORD3 5 10 100 10",
         {{"pos", {0, 95, 0, 0}}, {"TEXCOORD3", {2}}},
         "TEXCOORD3",
         {0}},
        // Speeds 0..10 stretch 1..3: speed 5 doubles the second f32, a speed of 20 (w counts)
        // is held at 3.
        {"stretch_by_speed vel TEXCOORD 0 10 1 3",
         {{"vel", {3, 4, 0, 0}}, {"TEXCOORD", {7, 1.5f}}},
         "TEXCOORD",
         {7, 3}},
        {"stretch_by_speed vel TEXCOORD 0 10 1 3",
         {{"vel", {0, 0, 0, 20}}, {"TEXCOORD", {7, 1.5f}}},
         "TEXCOORD",
         {7, 4.5f}},
        // Width over height, with the other side 1; a zero side leaves the field as it was.
        {"write_float_at size TEXCOORD 0\nrender write_float_at frame TEXCOORD 1\n"
         "render aspect TEXCOORD TEXCOORD1 1",
         {{"size", {2}}, {"frame", {6}}},
         "TEXCOORD1",
         {1, 3}},
        {"write_float_at size TEXCOORD 0\nrender write_float_at frame TEXCOORD 1\n"
         "render aspect TEXCOORD TEXCOORD1 0",
         {{"size", {2}}, {"frame", {8}}},
         "TEXCOORD1",
         {0.25f, 1}},
        {"write_float_at size TEXCOORD 0\nrender write_float_at frame TEXCOORD 1\n"
         "render aspect TEXCOORD TEXCOORD1 1",
         {{"size", {0}}, {"frame", {6}}, {"TEXCOORD1", {9, 9}}},
         "TEXCOORD1",
         {1, 9}},
        // A quarter turn about z: the quad's y axis turns to -x, its x axis to y.
        {"write_float_at frame TEXCOORD3 0\nrender rotate_axes TEXCOORD3 TANGENT BINORMAL 0 0 1",
         {{"frame", {pi / 2}}},
         "TANGENT",
         {-1, 0, 0}},
        {"write_float_at frame TEXCOORD3 0\nrender rotate_axes TEXCOORD3 TANGENT BINORMAL 0 0 1",
         {{"frame", {pi / 2}}},
         "BINORMAL",
         {0, 1, 0}},
    };
    for (const Case& c : cases) {
        RenderProgramKit kit(std::string("render ") + c.program + "\n");
        ASSERT_EQ(kit.fault, nullptr) << c.program;
        ASSERT_EQ(kit.run(0), 0u) << c.program;
        EXPECT_EQ(kit.vertices, std::vector<u8>(kit.vertices.size(), 0)) << c.program;
        apply(kit, c.before, 0);
        apply(kit, c.before, 1);
        ASSERT_EQ(kit.run(2), 2u) << c.program;
        for (u32 i = 0; i < 2; ++i)
            expect_values(kit.get(c.field, i, u32(c.expected.size())), c.expected, c.program);
        EXPECT_EQ(kit.get(c.field, 2, u32(c.expected.size())), Values(c.expected.size(), 0.0f))
            << c.program << ": the slot past the range";
    }
}

TEST(RenderOpcodes, PackedColorsTruncateEachByte) {
    const struct Case {
        const char* program;
        std::vector<Set> before;
        u32 expected;
    } cases[] = {
        // sqrt(0.25) x 255 = 127.5 truncates to 127.
        {"packed_color age life 0:0.25 0:10:20:30 COLOR 0 none",
         {},
         127u << 24 | 10 << 16 | 20 << 8 | 30},
        // 256 keeps its low 8 bits without the flag, and is clamped to 255 with it.
        {"packed_color age life 0:1 0:256:1:2 COLOR 0 none", {}, 255u << 24 | 0 << 16 | 1 << 8 | 2},
        {"packed_color age life 0:1 0:128:1:-3 COLOR 1 mul",
         {{"mul", {2}}},
         255u << 24 | 255 << 16 | 2 << 8 | 0},
        // The curves read life: at age 1 of 2, halfway between the keys.
        {"packed_color age life 0:0,1:1 0:0:0:0,1:100:200:50 COLOR 0 none",
         {{"age", {1}}, {"life", {2}}},
         180u << 24 | 50 << 16 | 100 << 8 | 25},
    };
    for (const Case& c : cases) {
        RenderProgramKit kit(std::string("render ") + c.program + "\n");
        ASSERT_EQ(kit.fault, nullptr) << c.program;
        kit.set("life", 0, {2});
        apply(kit, c.before, 0);
        ASSERT_EQ(kit.run(1), 1u);
        EXPECT_EQ(kit.bits("COLOR", 0), c.expected) << c.program;
    }
    // distance_fade at half way in scales the alpha byte alone: 200 becomes 100.
    RenderProgramKit kit("render distance_fade pos COLOR none 5 10 100 10\n");
    ASSERT_EQ(kit.fault, nullptr);
    u32 color = 200u << 24 | 0x112233;
    std::memcpy(kit.vertex(0) + field("COLOR"), &color, 4);
    ASSERT_EQ(kit.run(1), 1u);
    EXPECT_EQ(kit.bits("COLOR", 0), 100u << 24 | 0x112233);
}

// The colour bytes of vertex i: alpha from alphas[i], the others i.
void fill_colors(RenderProgramKit& kit, const std::vector<u8>& alphas) {
    for (u32 i = 0; i < alphas.size(); ++i) {
        u32 color = u32(alphas[i]) << 24 | i;
        std::memcpy(kit.vertex(i) + field("COLOR"), &color, 4);
    }
}

TEST(RenderOpcodes, CullingMovesTheLastVertexIntoTheGapAndLowersTheCount) {
    // Only the vertices change; a later instruction writes the kept ones only.
    RenderProgramKit kit("render cull_invisible COLOR none\nrender write_constant 7 TEXCOORD3\n");
    ASSERT_EQ(kit.fault, nullptr);
    fill_colors(kit, {9, 0, 9, 0, 0});
    kit.set("size", 4, {5});
    ASSERT_EQ(kit.run(5), 2u);
    EXPECT_EQ(kit.bits("COLOR", 0), 9u << 24 | 0);
    EXPECT_EQ(kit.bits("COLOR", 1), 9u << 24 | 2); // 4 and 3 moved in and went too, then 2
    EXPECT_EQ(kit.bits("TEXCOORD3", 1), 0x7u);
    EXPECT_EQ(kit.bits("TEXCOORD3", 2), 0u);
    EXPECT_EQ(kit.channel("size")[4], 5.0f);

    fill_colors(kit, {0, 0, 0});
    EXPECT_EQ(kit.run(3), 0u);
    // Only the last invisible: removed, nothing copied over the others.
    fill_colors(kit, {1, 2, 0});
    ASSERT_EQ(kit.run(3), 2u);
    EXPECT_EQ(kit.bits("COLOR", 0), 1u << 24 | 0);
    EXPECT_EQ(kit.bits("COLOR", 1), 2u << 24 | 1);

    // By a float: zero and NaN go, the sign does not matter.
    RenderProgramKit by_float("render cull_invisible none TEXCOORD3\n");
    ASSERT_EQ(by_float.fault, nullptr);
    const f32 values[] = {0.0f, -1.0f, NAN, 2.0f, -0.0f};
    for (u32 i = 0; i < 5; ++i)
        by_float.put("TEXCOORD3", i, {values[i]});
    ASSERT_EQ(by_float.run(5), 2u);
    EXPECT_EQ(by_float.get("TEXCOORD3", 0, 1), Values{2.0f});
    EXPECT_EQ(by_float.get("TEXCOORD3", 1, 1), Values{-1.0f});
}

TEST(RenderOpcodes, VelocityAxesTurnAsLittleAsTheyCanAndRememberWhenSlow) {
    RenderProgramKit kit("render velocity_axes vel TANGENT BINORMAL 0.01 0 12\n");
    ASSERT_EQ(kit.fault, nullptr);
    ASSERT_EQ(kit.render->scratch_bytes, 24u); // sized by the writer from the state offsets
    // Slot 1 has never moved: its state's axes are written as they stand.
    const f32 remembered[6] = {0, 0, 1, 1, 0, 0};
    std::memcpy(kit.scratch.data() + 24, remembered, sizeof remembered);
    kit.set("vel", 0, {0, 5, 0, 0});
    kit.run(2);
    expect_values(kit.get("TANGENT", 0, 3), {1, 0, 0}, "side from x");
    expect_values(kit.get("BINORMAL", 0, 3), {0, 0, 1}, "up");
    expect_values(kit.get("TANGENT", 1, 3), {0, 0, 1}, "never moved");
    expect_values(kit.get("BINORMAL", 1, 3), {1, 0, 0}, "never moved");

    // Too slow: the axes of the last fast frame.
    kit.set("vel", 0, {0.01f, 0.05f, 0, 0});
    kit.put("TANGENT", 0, {9, 9, 9});
    kit.run(1);
    expect_values(kit.get("TANGENT", 0, 3), {1, 0, 0}, "slow");
    // Turning up: the old side stays the side, the up axis follows the direction.
    kit.set("vel", 0, {0, 3, 3, 0});
    kit.run(1);
    f32 h = std::sqrt(0.5f);
    expect_values(kit.get("TANGENT", 0, 3), {1, 0, 0}, "kept side");
    expect_values(kit.get("BINORMAL", 0, 3), {0, -h, h}, "turned up");
    // Along the old side: no side to keep, and along x the y axis is the side.
    kit.set("vel", 0, {2, 0, 0, 0});
    kit.run(1);
    expect_values(kit.get("TANGENT", 0, 3), {0, 1, 0}, "side from y");
    expect_values(kit.get("BINORMAL", 0, 3), {0, 0, -1}, "up from y");
}

// Programs the load must refuse, each with its message: the writer's bytes, with one word of the
// first instruction's operand block changed where a case says so.
TEST(RenderOpcodes, ProgramsThatWouldReachOutsideAreRefused) {
    constexpr u32 keep = 0xFFFFFFFEu;
    constexpr u32 nan = 0x7FC00000u, minus_one = 0xBF800000u;
    const char* const channel = "a render channel outside the layout or of the wrong element size";
    const char* const outside = "a render vertex field outside the output";
    const struct Case {
        const char* program;
        u32 word;
        u32 value;
        const char* fault; // null: accepted
    } cases[] = {
        {"render 1 11000000", keep, 0, "a render opcode outside its table"},
        {"render 1 02000000 00000000", keep, 0, "a render operand block past its visualizer"},
        {"render 2 0d000000 10000000 00000000", keep, 0,
         "a render instruction past its visualizer"},
        {"render write_vector pos POSITION", 0, 40, channel},
        {"render write_vector pos POSITION", 0, 4, channel},
        {"render write_floor size TEXCOORD3", 0, 16, channel},
        {"render write_vector pos 64", keep, 0, nullptr},
        {"render write_vector pos 65", keep, 0, outside},
        {"render write_constant_at 1 TEXCOORD2 10", keep, 0, nullptr},
        {"render write_constant_at 1 TEXCOORD2 10", 2, 11, outside},
        {"render write_constant_at 1 TEXCOORD2 10", 2, 0x40000000u, outside},
        {"render frame_pair frame TEXCOORD3 0 0 3", keep, 0, outside},
        {"render size_over_life size age life TEXCOORD3 0:1 0 0", keep, 0, nullptr},
        {"render size_over_life size age life TEXCOORD3 0:1 0 1", keep, 0, outside},
        {"render size_over_life size age life TEXCOORD 0:0,1:1 0 2", 5, minus_one,
         "a curve whose key times are not ascending"},
        {"render packed_color age life 0:1 0:1:1:1 COLOR 0 none", keep, 0, nullptr},
        {"render packed_color age life 0:1 0:1:1:1 COLOR 1 none", keep, 0, channel},
        {"render packed_color age life 0:1 0:1:1:1 TEXCOORD3 0 none", 62, 73, outside},
        {"render float_color age life 0:1 0:1:1:1 TEXCOORD2 0 none", 22, nan,
         "a curve whose key times are not ascending"},
        {"render float_color age life 0:1 0:1:1:1 TEXCOORD3 0 none", keep, 0, outside},
        {"render distance_fade pos none none 1 1 9 1", keep, 0, nullptr},
        {"render distance_fade pos COLOR none 1 1 9 1", 1, 73, outside},
        {"render cull_invisible none TEXCOORD3", 1, 73, outside},
        {"render stretch_by_speed vel TEXCOORD3 0 1 1 2", keep, 0, outside},
        {"render aspect TEXCOORD TEXCOORD3 1", keep, 0, outside},
        {"render rotate_axes TEXCOORD3 TANGENT BINORMAL 0 0 1", 2, 65, outside},
        {"render velocity_axes vel TANGENT BINORMAL 0.1 0 12", 5, 13,
         "a render state outside the scratch bytes"},
        {"render velocity_axes vel TANGENT BINORMAL 0.1 0 12", 4, 0xFFFFFFF8u,
         "a render state outside the scratch bytes"},
    };
    for (const Case& c : cases) {
        std::string bytes =
            data_writer::write_particle_effect(billboard_head + std::string(c.program) + "\n");
        const auto* component = reinterpret_cast<const ParticleComponent*>(bytes.data() + 28);
        u32 record = 28 + component->visualizer_offset + 4;
        const auto& program = *reinterpret_cast<const ParticleRenderProgram*>(
            bytes.data() + record + offsetof(ParticleBillboardRecord, program));
        if (c.word != keep)
            std::memcpy(bytes.data() + record + program.offset + 4 + 4 * c.word, &c.value, 4);
        std::vector<Chunk> exact((bytes.size() + 15) / 16);
        std::memcpy(exact.data(), bytes.data(), bytes.size());
        const char* fault = validate_particle_effect(exact.data(), bytes.size());
        if (c.fault)
            EXPECT_STREQ(fault, c.fault) << c.program << " word " << c.word;
        else
            EXPECT_EQ(fault, nullptr) << c.program << ": " << fault;
    }
}

} // namespace
} // namespace korvalin
