/*
 * Checks particle spawn programs against values worked out by a separate copy of the random
 * generator and of the emitter's arithmetic. A test gives a program as text; SpawnKit turns it
 * into effect bytes, validates them and fills a storage with a known pattern, and spawn then runs
 * the program over the slots after the live ones. Draws starts from the same seed, so its calls
 * have to come in the order in which the opcode draws, particle by particle. Programs that load
 * must refuse are validated but not run, and their fault text is compared.
 */
#include "particles/particle_effect_resource.h"
#include "particles/particle_program.h"
#include "particles/particle_storage.h"
#include "particles/spawn_opcodes.h"
#include "tests/particles/draw_seeds.h"
#include "tools/data_writer/particle_effect_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using Values = std::vector<f32>;

// The instance generator as the tests compute it on their own.
struct Draws {
    u32 seed;
    // The state advances before it is read, wrapping at 32 bits, so the starting seed itself is
    // never returned as a draw.
    f32 next() {
        seed = seed * 1664525u + 1013904223u;
        // The division is exact in double and only the narrowing to f32 rounds, so the result lies
        // in 0 to 1 with 1 itself possible.
        return f32(double(seed) / 4294967296.0);
    }
    // Costs one draw even when a equals b, which keeps the sequence in step for empty ranges.
    f32 uniform(f32 a, f32 b) { return a + (b - a) * next(); }
};

using test::seed_before;

// Emission: a quarter turn about z, scale 2, at (1, 2, 3); inherited velocity (0.5, -1, 0.25).
const Matrix4x4 turned_emitter = {{{0, 2, 0, 0}, {-2, 0, 0, 0}, {0, 0, 2, 0}, {1, 2, 3, 1}}};
const f32 inherited[3] = {0.5f, -1, 0.25f};

// A row vector times the upper rows of turned_emitter: x goes along (0, 2, 0), y along (-2, 0, 0)
// and z along (0, 0, 2). So (1, 0, 0) becomes (0, 2, 0). The translation stays out, as suits
// velocities and directions.
Values rotate(f32 x, f32 y, f32 z) {
    return {-2 * y, 2 * x, 2 * z, 0};
}
// The same product plus the emitter's position: (2, 0, 0) becomes (1, 6, 3).
Values transform(f32 x, f32 y, f32 z) {
    return {-2 * y + 1, 2 * x + 2, 2 * z + 3, 0};
}
// Adds three lanes and keeps w as it is, so a must hold four values while b needs only three.
Values plus(Values a, const f32* b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3]};
}
// Returns three lanes without a w. A vector shorter than 0.0001 gives zero instead of dividing by
// a length near zero.
Values normalized(f32 x, f32 y, f32 z) {
    f32 length = std::sqrt(x * x + y * y + z * z);
    return length < 0.0001f ? Values{0, 0, 0} : Values{x / length, y / length, z / length};
}

// Channels pos, vel, axis (vectors) and life, frame (floats) of eight slots; variable spread.
const char* const layout = R"(
variable spread 1 3 0
component capacity=8
channel pos 16
channel vel 16
channel axis 16
channel life 4
channel frame 4
)";

// One component's storage, filled with a pattern, and its SPAWN program written from text.
struct SpawnKit {
    // The program follows the layout above, or is the whole effect when whole is set.
    explicit SpawnKit(const std::string& program, bool whole = false)
        : bytes(data_writer::write_particle_effect(whole ? program : layout + program)),
          effect(new (std::align_val_t(16)) u8[bytes.size()]),
          block(new (std::align_val_t(16)) u8[64 + 8 * 56]) {
        // The copy puts the bytes at a 16-byte aligned address, which the string's own buffer does
        // not promise.
        std::memcpy(effect.get(), bytes.data(), bytes.size());
        // Null when the effect is accepted. The constructor carries on with a fault set, so a test
        // has to look at it before calling spawn.
        fault = validate_particle_effect(effect.get(), bytes.size());
        component = first_particle_component(effect.get());
        storage = reinterpret_cast<ParticleStorage*>(block.get());
        *storage = {};
        storage->component = component;
        // Header and channel data share one block: the ParticleStorage lies at its start and the
        // channels begin at byte 64, which keeps them 16-byte aligned.
        storage->data_offset = 64;
        f32* data = reinterpret_cast<f32*>(block.get() + 64);
        // A slot takes 56 bytes, or 14 floats. The pos array comes first, so lane k of slot s
        // holds (4 * s + k) % 7 + 0.5; slot 2 reads 1.5, 2.5, 3.5, 4.5. No value is zero, so a
        // cleared lane shows.
        for (u32 i = 0; i < 8 * 14; ++i)
            data[i] = f32(i % 7) + 0.5f;
        // Lets at read the pattern before any spawn has run.
        ParticleStorageView::init(view, *storage, 0);
    }

    // Runs the program over n new particles after live ones; the cursor must end past it.
    void spawn(u32 live, u32 n, u32 from_seed, const Matrix4x4* nodes = nullptr,
               u32 node_count = 0) {
        seed = from_seed;
        // The new particles are the last n of the view, so spawn(2, 3) writes slots 2 to 4. live +
        // n must not exceed the eight slots. The storage's own count is not raised, so a second
        // spawn(0, 1) overwrites slot 0.
        ParticleStorageView::init(view, *storage, live + n);
        const u32* cursor = reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(component) +
                                                         component->spawn_offset);
        // Each call takes up where the cursor was left by the one before and goes on drawing from
        // the same seed.
        for (u32 step = 0; step < component->spawn_steps; ++step)
            run_particle_spawn_program(&cursor, &view, n, &turned_emitter, inherited, &seed, nodes,
                                       node_count, particle_variable_defaults(effect.get()));
        // The update program starts where the spawn program ends, so an opcode that reads too many
        // or too few operand words is caught here.
        EXPECT_EQ(reinterpret_cast<const u8*>(cursor),
                  reinterpret_cast<const u8*>(component) + component->update_offset);
    }

    // Gives four lanes for a vector channel, one for a float channel, and an empty vector for a
    // name that is not in the table.
    Values at(const char* channel, u32 i) const {
        // Each offset is the sum of the sizes declared before it in layout, so the two must change
        // together. An effect passed as whole may have other offsets and cannot be read through
        // this table.
        static const std::pair<const char*, u32> offsets[] = {
            {"pos", 0}, {"vel", 16}, {"axis", 32}, {"life", 48}, {"frame", 52}};
        for (const auto& [name, offset] : offsets) {
            if (std::strcmp(name, channel) == 0) {
                const f32* at = reinterpret_cast<const f32*>(view.channel(offset));
                return offset < 48 ? Values(at + 4 * i, at + 4 * i + 4) : Values{at[i]};
            }
        }
        return {};
    }

    // Memory from the aligned new must go back through the matching aligned delete; the default
    // deleter of unique_ptr would not do that.
    struct Free {
        void operator()(u8* at) { operator delete[](at, std::align_val_t(16)); }
    };
    // Has to stay declared before effect: members are initialized in declaration order, and the
    // initializer of effect reads the size of bytes.
    std::string bytes;
    std::unique_ptr<u8[], Free> effect;
    std::unique_ptr<u8[], Free> block;
    const char* fault;
    // Points into effect, as storage points into block; neither owns anything.
    const ParticleComponent* component;
    ParticleStorage* storage;
    ParticleStorageView view;
    // Set by spawn and advanced by the program, so afterwards it shows how many draws were made.
    u32 seed;
};

// Compares only the lanes that expected has. The tolerance grows with the value, 2e-5 near 0 and
// 1e-4 at 4, because both sides round differently. The size check ends this function on failure,
// before a lane past the end is read.
void expect_near(const Values& got, const Values& expected, const std::string& what) {
    ASSERT_EQ(got.size() >= expected.size(), true) << what;
    for (size_t lane = 0; lane < expected.size(); ++lane)
        EXPECT_NEAR(got[lane], expected[lane], 2e-5f * (1 + std::fabs(expected[lane])))
            << what << " lane " << lane;
}

// Every opcode over three new particles after two live ones, against values worked out here
// from the same draws: per particle, the channel's expected value (two channels for the opcodes
// that write two).
TEST(SpawnOpcodes, EachOpcodeGivesItsValuesFromTheInstanceDraws) {
    struct Case {
        const char* program;
        const char* channel;
        const char* second;
        // Called once per new slot in rising order with the same Draws, so it must draw exactly as
        // often as the opcode does for one particle.
        std::function<Values(Draws&, u32 slot)> expected;
    } cases[] = {
        {"random_float life 2 5", "life", nullptr,
         [](Draws& d, u32) { return Values{d.uniform(2, 5)}; }},
        {"cone_velocity vel 1 2 0.1 0.3 0 0 1", "vel", nullptr,
         [](Draws& d, u32) {
             // Separate declarators fix the order of the draws. Inside a function's argument list
             // the order would be unspecified.
             f32 s = d.uniform(1, 2), g = d.uniform(0.1f, 0.3f), a = d.next() * 6.2831855f;
             // Axis z: u = normalize(z x x) = y, w = u x z = x.
             f32 side_x = std::sin(a), side_y = std::cos(a);
             return plus(
                 rotate(side_x * s * std::sin(g), side_y * s * std::sin(g), s * std::cos(g)),
                 inherited);
         }},
        {"sphere_position pos 0.5 1", "pos", nullptr,
         [](Draws& d, u32) {
             // Only the sphere's centre follows the emitter. The offset is neither turned nor
             // scaled, so the distance from (1, 2, 3) stays between 0.5 and 1 despite the
             // emitter's scale of 2.
             f32 r = d.uniform(0.5f, 1), p = d.next() * 6.2831855f - 3.1415927f;
             f32 a = d.next() * 6.2831855f;
             return Values{1 + r * std::cos(a) * std::sin(p), 2 + r * std::sin(a) * std::sin(p),
                           3 + r * std::cos(p), 0};
         }},
        {"box_position pos -1 -2 -3 1 2 3", "pos", nullptr,
         [](Draws& d, u32) {
             // The box, unlike the sphere, is turned and scaled with the emitter: three draws of
             // 0.5 give its centre, (1, 2, 3).
             f32 x = d.uniform(-1, 1), y = d.uniform(-2, 2), z = d.uniform(-3, 3);
             return transform(x, y, z);
         }},
        {"random_integer frame 2 4 0.5", "frame", nullptr,
         [](Draws& d, u32) { return Values{f32(std::floor(2 + double(d.next()) * 3)) + 0.5f}; }},
        {"random_integer frame -3 -3 1", "frame", nullptr,
         [](Draws& d, u32) {
             // A range of a single integer still costs its draw. The result is -3 plus the offset
             // 1.
             d.next();
             return Values{-2};
         }},
        {"inherit_velocity vel", "vel", nullptr,
         [](Draws&, u32) {
             // The velocity is stored as it is, without the emitter's rotation, and w becomes 0.
             return Values{0.5f, -1, 0.25f, 0};
         }},
        {"box_velocity vel 0 0 0 1 1 1", "vel", nullptr,
         [](Draws& d, u32) {
             f32 x = d.next(), y = d.next(), z = d.next();
             return plus(rotate(x, y, z), inherited);
         }},
        {"random_axes pos axis -1 -1 -1 1 1 1", "pos", "axis",
         [](Draws& d, u32) {
             f32 x = d.uniform(-1, 1), y = d.uniform(-1, 1), z = d.uniform(-1, 1);
             Values n = normalized(x, y, z);
             // Both candidates are perpendicular to n, and the test picks one that cannot vanish.
             // With |n.z| at least 0.5 the first is at least 0.5 long; otherwise the x and y parts
             // of a unit n are at least 0.86 long. For n = (0, 0, 1), e1 is (0, 1, 0).
             Values e1 =
                 std::fabs(n[2]) >= 0.5f ? normalized(0, n[2], -n[1]) : normalized(-n[1], n[0], 0);
             // The cross product n x e1, already of unit length because the two are perpendicular
             // units. For n = (0, 0, 1) it is (-1, 0, 0).
             Values e2 = {n[1] * e1[2] - n[2] * e1[1], n[2] * e1[0] - n[0] * e1[2],
                          n[0] * e1[1] - n[1] * e1[0]};
             Values a = rotate(e1[0], e1[1], e1[2]), b = rotate(e2[0], e2[1], e2[2]);
             // Eight values in all, to match the loop below, which appends the second channel to
             // the first.
             a.insert(a.end(), b.begin(), b.end());
             return a;
         }},
        {"random_direction vel 0.2 0.2 0.2 1 1 1", "vel", nullptr,
         [](Draws& d, u32) {
             // Lower bounds of 0.2 keep the vector at least 0.34 long, so the zero fallback of
             // normalized stays out of this case. The emitter's scale leaves the result with
             // length 2, and no inherited velocity is added.
             f32 x = d.uniform(0.2f, 1), y = d.uniform(0.2f, 1), z = d.uniform(0.2f, 1);
             Values n = normalized(x, y, z);
             return rotate(n[0], n[1], n[2]);
         }},
        {"random_direction vel 0 0 0 0 0 0", "vel", nullptr,
         [](Draws& d, u32) {
             // A direction of no length gives zero, yet its three draws are still spent.
             d.next(), d.next(), d.next();
             return Values{0, 0, 0, 0};
         }},
        // The radius comes from the variable spread (1 to 3), not from its bounds.
        {"cylinder_position pos 100 200 0 1 0 3 spread none none", "pos", nullptr,
         [](Draws& d, u32) {
             // The two operands given as none keep the bounds from the program: height 0 to 1 and
             // angle 0 to 3.
             f32 r = d.uniform(1, 3), h = d.uniform(0, 1), a = d.uniform(0, 3);
             return transform(r * std::cos(a), r * std::sin(a), h);
         }},
        // Positions are the pattern: rel = position - (1, 2, 3); Z = (0, 0, 2), not a unit, so
        // the radial direction keeps -3 rel.z.
        {"cylindrical_velocity pos vel 1 2 3 4 5 6", "vel", nullptr,
         [](Draws& d, u32 slot) {
             f32 px = f32((4 * slot) % 7) + 0.5f, py = f32((4 * slot + 1) % 7) + 0.5f;
             f32 pz = f32((4 * slot + 2) % 7) + 0.5f;
             // Taking the part along Z out of rel leaves rel.z - 2 * (2 * rel.z) = -3 * rel.z.
             // Slot 2 has rel (0.5, 0.5, 0.5), hence (0.5, 0.5, -1.5) before normalizing.
             Values r = normalized(px - 1, py - 2, -3 * (pz - 3));
             f32 sr = d.uniform(1, 2), sa = d.uniform(3, 4), st = d.uniform(5, 6);
             // The tangent is Z x r = (-2 * r.y, 2 * r.x, 0) and the axial part is Z times its
             // speed, so both carry the length 2 of Z while the radial part does not.
             return Values{r[0] * sr - 2 * r[1] * st + 0.5f, r[1] * sr + 2 * r[0] * st - 1,
                           r[2] * sr + 2 * sa + 0.25f, 0};
         }},
        {"point_list_position pos 0 0.5 0.1 0.2 0,0,0,0,0,1 4,0,0,1,0,0", "pos", nullptr,
         [](Draws& d, u32) {
             f32 r = d.uniform(0, 0.5f), o = d.uniform(0.1f, 0.2f);
             f32 p = d.next() * 6.2831855f - 3.1415927f, a = d.next() * 6.2831855f;
             // Two points share the range evenly: draws below 0.5 pick point 0, the others point
             // 1.
             u32 j = u32(std::floor(double(d.next()) * 2));
             f32 s[3] = {r * std::cos(a) * std::sin(p), r * std::sin(a) * std::sin(p),
                         r * std::cos(p)};
             // The tangent plane drops the normal's part and lifts o along it.
             Values q = j == 0 ? Values{s[0], s[1], o} : Values{4 + o, s[1], s[2]};
             // The offset is added in the emitter's own space, so its scale applies here, unlike
             // in sphere_position.
             return transform(q[0], q[1], q[2]);
         }},
        {"set_u32 frame 0x3FC00000", "frame", nullptr, [](Draws&, u32) { return Values{1.5f}; }},
        {"set_vector vel 1 2 3", "vel", nullptr,
         [](Draws&, u32) {
             // Stored as written: no rotation and no inherited velocity.
             return Values{1, 2, 3, 0};
         }},
        {"clear axis", "axis", nullptr,
         [](Draws&, u32) {
             return Values{0, 0, 0, 0};
         }},
        {"copy pos vel", "vel", nullptr,
         [](Draws&, u32 slot) {
             // All four lanes are copied, w included; slot 2 gets 1.5, 2.5, 3.5, 4.5.
             return Values{f32((4 * slot) % 7) + 0.5f, f32((4 * slot + 1) % 7) + 0.5f,
                           f32((4 * slot + 2) % 7) + 0.5f, f32((4 * slot + 3) % 7) + 0.5f};
         }},
        // Embedded: vel = pos + tm_t, the emission position, with w 0 in the variable.
        {"vector_field pos vel : variable tm_t 0 ; add r1 r0 tm_t", "vel", nullptr,
         [](Draws&, u32 slot) {
             return Values{f32((4 * slot) % 7) + 1.5f, f32((4 * slot + 1) % 7) + 2.5f,
                           f32((4 * slot + 2) % 7) + 3.5f, f32((4 * slot + 3) % 7) + 0.5f};
         }},
    };
    for (const Case& c : cases) {
        SpawnKit kit(std::string("spawn ") + c.program + "\n");
        ASSERT_EQ(kit.fault, nullptr) << c.program;
        std::vector<u8> before(kit.block.get(), kit.block.get() + 64 + 8 * 56);
        kit.spawn(2, 3, 1234);
        // One generator runs through all three slots, so a draw too many or too few in one
        // particle also shifts those after it.
        Draws draws{1234};
        for (u32 slot = 2; slot < 5; ++slot) {
            Values expected = c.expected(draws, slot);
            Values got = kit.at(c.channel, slot);
            if (c.second) {
                Values b = kit.at(c.second, slot);
                got.insert(got.end(), b.begin(), b.end());
            }
            expect_near(got, expected, std::string(c.program) + " slot " + std::to_string(slot));
        }
        // Catches a miscount in the last particle too, which no later slot would reveal.
        EXPECT_EQ(kit.seed, draws.seed) << c.program;
        // The live particles and the slots past the range are untouched.
        for (u32 slot : {0u, 1u, 5u}) {
            // A kit with an empty program still holds the untouched pattern to compare with.
            EXPECT_EQ(kit.at(c.channel, slot), SpawnKit("").at(c.channel, slot))
                << c.program << " slot " << slot;
        }

        // With no new particles an instruction only consumes its operands.
        SpawnKit none(std::string("spawn ") + c.program + "\n");
        none.spawn(5, 0, 1234);
        EXPECT_EQ(none.seed, 1234u) << c.program;
        // The comparison skips the 64 header bytes, since each kit's header points at its own copy
        // of the effect.
        EXPECT_EQ(std::memcmp(none.block.get() + 64, before.data() + 64, before.size() - 64), 0)
            << c.program;
    }
}

// A draw of exactly 1.0 (states from 0xFFFFFF80 up round to it) stays on the last integer and the
// last point instead of one past them.
TEST(SpawnOpcodes, ADrawOfOneStaysInsideItsRange) {
    // 0xFFFFFF80 lies 128 below 2^32, which makes the quotient 1 - 2^-25. That is halfway between
    // two floats and rounds to the even one, 1.0.
    const u32 seed = seed_before(0xFFFFFF80u);
    Draws check{seed};
    ASSERT_EQ(check.next(), 1.0f);

    SpawnKit integers("spawn random_integer frame 2 4 0\n");
    integers.spawn(0, 1, seed);
    // Unclamped, floor(2 + 1 * 3) would be 5.
    EXPECT_EQ(integers.at("frame", 0)[0], 4.0f);

    // The point index is the fifth draw; the four before it are whatever they are.
    u32 point_seed = seed_before(seed_before(seed_before(seed_before(seed_before(0xFFFFFFC0u)))));
    // With two points, a draw of 1 gives floor(1 * 2) = 2, one past the table. The zero radius and
    // lift make the result exact, whatever the first four draws are.
    SpawnKit points("spawn point_list_position pos 0 0 0 0 0,0,0,0,0,1 7,0,0,0,0,1\n");
    points.spawn(0, 1, point_seed);
    EXPECT_EQ(points.at("pos", 0), transform(7, 0, 0));
}

// Skinned points go through their bind matrix and the linked node's matrix when the node exists,
// and through the emission matrix otherwise.
TEST(SpawnOpcodes, SkinnedPointsFollowTheirNodeOrFallBackToTheEmitter) {
    // A point holds its position, its normal, a matrix index and a node index. Two bind matrices
    // follow: the identity and a translation by (10, 20, 30).
    const char* program = "spawn skinned_point_position pos 0 0 0 0 "
                          "1,0,0,0,0,1,1,0 2,0,0,0,0,1,0,5 "
                          "1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1 "
                          "1,0,0,0,0,1,0,0,0,0,1,0,10,20,30,1\n";
    const Matrix4x4 nodes[2] = {{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 100, 1}}},
                                {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}};
    // Seeds picking point 0 (matrix 1, node 0) and point 1 (node 5, which no object has).
    const u32 first = seed_before(seed_before(seed_before(seed_before(seed_before(0x10000000u)))));
    // The index is the fifth draw, hence five steps back. 0x10000000 is a draw of 0.0625, times 2
    // still below 1; 0xF0000000 is 0.9375 and gives 1.875, so point 1.
    const u32 second = seed_before(seed_before(seed_before(seed_before(seed_before(0xF0000000u)))));
    for (u32 node_count : {2u, 0u}) {
        SpawnKit kit(program);
        ASSERT_EQ(kit.fault, nullptr);
        kit.spawn(0, 1, first, node_count ? nodes : nullptr, node_count);
        // (1, 0, 0) moves by the bind matrix to (11, 20, 30) and by node 0 to (11, 20, 130), with
        // the emitter left out. Without nodes the raw point goes through the emitter alone and the
        // bind matrix is not used.
        EXPECT_EQ(kit.at("pos", 0), node_count ? (Values{11, 20, 130, 0}) : transform(1, 0, 0));
        // Node 5 is beyond the two given, so the fallback is chosen by the point's own index even
        // though nodes are present.
        kit.spawn(0, 1, second, nodes, 2);
        EXPECT_EQ(kit.at("pos", 0), transform(2, 0, 0));
    }
}

// The same seed and the same spawn give the same particles, opcode after opcode.
TEST(SpawnOpcodes, EqualSeedsGiveEqualParticles) {
    const std::string program = "spawn box_position pos -1 -1 -1 1 1 1\n"
                                "spawn cone_velocity vel 1 2 0 0.5 1 0 0\n"
                                "spawn random_float life 1 2\n"
                                "spawn sphere_position axis 0 1\n";
    SpawnKit a(program), b(program), c(program);
    a.spawn(1, 4, 99);
    b.spawn(1, 4, 99);
    c.spawn(1, 4, 100);
    EXPECT_EQ(std::memcmp(a.block.get() + 64, b.block.get() + 64, 8 * 56), 0);
    EXPECT_EQ(a.seed, b.seed);
    // Shows that the seed matters; without this the equalities above would also hold for a program
    // that ignored it.
    EXPECT_NE(std::memcmp(a.block.get() + 64, c.block.get() + 64, 8 * 56), 0);
}

TEST(SpawnOpcodes, ConeWithoutAnAngleFollowsItsAxis) {
    SpawnKit kit("spawn cone_velocity vel 1 2 0 0 0 3 4\n");
    kit.spawn(0, 2, 5);
    Draws d{5};
    for (u32 slot = 0; slot < 2; ++slot) {
        // The axis (0, 3, 4) is not normalized, so its length 5 multiplies the speed: at s = 1 the
        // velocity is (-6, 0, 8) before the inherited part.
        f32 s = d.uniform(1, 2);
        // The cone angle and the turn around the axis are drawn even though a zero angle leaves
        // them without effect.
        d.next(), d.next();
        expect_near(kit.at("vel", slot), plus(rotate(0, 3 * s, 4 * s), inherited), "cone");
    }
}

// What the effect's load refuses in a SPAWN program, and the first fault it meets.
TEST(SpawnOpcodes, ProgramsThatWouldReachOutsideAreRefused) {
    const struct {
        const char* program;
        const char* fault;
    } cases[] = {
        {"spawn 1 12000000", "a spawn opcode outside its table"},
        {"spawn 2 06000000 00000000", "a spawn instruction past its component"},
        {"spawn 1 01000000 04000000", "a spawn operand block past its component"},
        {"spawn 1 06000000 30000000", // life, a float channel, as a vector
         "a spawn channel outside the layout or of the wrong element size"},
        {"spawn 1 01000000 00000000 00000000 00000000",
         "a spawn channel outside the layout or of the wrong element size"},
        {"spawn 1 06000000 04000000", // inside pos
         "a spawn channel outside the layout or of the wrong element size"},
        {"spawn 1 00000000 00000000 08000000", "a spawn element size other than 4 or 16"},
        {"spawn 1 07000000 00000000 30000000 10000000",
         "a spawn channel outside the layout or of the wrong element size"},
        {"spawn cylinder_position pos 0 1 0 1 0 1 none none none\nspawn 1 0b000000 00000000 "
         "00000000 00000000 00000000 00000000 00000000 00000000 01000000 ffffffff ffffffff",
         "a spawn variable index beyond the effect's variables"},
        {"spawn 1 0d000000 00000000 00000000 00000000 00000000 00000000 00000000",
         "a point list without points"},
        {"spawn 1 0d000000 00000000 00000000 00000000 00000000 00000000 02000000",
         "a point table past its component"},
        {"spawn 1 0e000000 00000000 00000000 00000000 00000000 00000000 01000000 28000000 "
         "00000000 48000000 ff000000",
         "a skinned point block length outside its component"},
        {"spawn 1 0e000000 00000000 00000000 00000000 00000000 00000000 01000000 2c000000 "
         "00000000 48000000 48000000 "
         "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
         "a point table outside its block"},
        {"spawn 1 0e000000 00000000 00000000 00000000 00000000 00000000 01000000 28000000 "
         "00000000 48000000 48000000 "
         "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
         "a point's matrix outside its block's table"},
    };
    for (const auto& c : cases) {
        SpawnKit kit(std::string(c.program) + "\n");
        EXPECT_STREQ(kit.fault, c.fault) << c.program;
    }

    // Embedded fields: too many channels, a channel that starts unaligned, a blob it refuses.
    const std::string field = data_writer::write_particle_effect(
        std::string(layout) + "spawn vector_field pos vel : move r1 r0\n");
    // Works on a fresh copy, so each result differs from the accepted effect in one word. The word
    // index counts from just past the fixed bytes in front of the field's operands.
    auto damaged = [&](u32 word, u32 value) {
        std::string bytes = field;
        u32 at = 28 + 16 + sizeof(ParticleComponent) + 4 + 4 * word;
        std::memcpy(bytes.data() + at, &value, 4);
        return bytes;
    };
    const struct {
        std::string bytes;
        const char* fault;
    } blocks[] = {
        {damaged(0, 17), "an embedded vector field of more than 16 channels"},
        {damaged(17, 400), "an embedded vector field past its component"},
        {damaged(18 + 1, 1), "a register count outside its channels and 64"},
    };
    for (const auto& c : blocks) {
        // Allocated at the effect's exact size, so a read past the end leaves the allocation and a
        // memory checker can see it. The size must be a multiple of 4 for the copy to fit.
        std::unique_ptr<u32[]> exact(new u32[c.bytes.size() / 4]);
        std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        EXPECT_STREQ(validate_particle_effect(exact.get(), c.bytes.size()), c.fault);
    }
    // Three floats of life take 12 bytes, so pos starts at byte 12. In the shared layout the
    // vector channels come first and start on multiples of 16.
    SpawnKit odd("component capacity=3\nchannel life 4\nchannel pos 16\nchannel vel 16\n"
                 "spawn vector_field pos vel : move r1 r0\n",
                 true);
    EXPECT_STREQ(odd.fault, "an embedded vector field channel that does not start 16-byte aligned");
}

} // namespace
} // namespace korvalin
