/*
 * Checks the binary form of a particle effect. data_writer turns effect text into bytes,
 * validate_particle_effect returns nullptr or a fault string for them, and the walk functions read
 * variables, components and visualizers straight out of the same block. Effect owns that block, so
 * pointers from the walk last only as long as it does. The offset constants describe one text,
 * full_effect, and must change together with it and with the record layouts.
 */
#include "foundation/text/id_hash.h"
#include "particles/particle_effect_resource.h"
#include "tests/support/shader_fixture.h"
#include "tools/data_writer/particle_effect_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::id32;

// Two variables put the first component at 60; its visualizers start at 60 + 196 + 8 + 12.
const char* full_effect = R"(
effect duration=2 seed visible
variable wind 1 2 3
variable size 0.5 0 0
component capacity=8 margin=0.25 position=pos collision_plane=plane collision_distance=dist working=64
channel pos 16
channel age 4
channel plane 16
channel dist 4
spawn inherit_velocity pos
update age age dist
billboard material=smoke depth_sort
element POSITION 3
element COLOR 3
render write_constant 0 COLOR
light type=1 falloff=1,5,2
element POSITION 2
mesh unit=units/rock mesh=nozzle material=fx/rock
element POSITION 2
element TANGENT 2 index=1
component capacity=4
channel life 4
)";

// The header takes 28 bytes and a variable 16, so two variables give 28 + 2 * 16 = 60. Adding a
// variable to full_effect shifts this and the offsets built on it.
constexpr u32 first_component = 60;
// This is 276, where the kind word of the first visualizer lies. Its record follows at 280, and
// the 244 bytes of a billboard record put the kind word of the light at 524 and the light record
// at 528.
constexpr u32 visualizers = first_component + 196 + 20;
constexpr u32 billboard = visualizers + 4;
constexpr u32 light = billboard + 244 + 4;

// The bytes in a block of exactly their size, so that ASan sees any read past them.
struct Effect {
    explicit Effect(const std::string& bytes) : size(bytes.size()), data(new u8[bytes.size()]) {
        std::memcpy(data.get(), bytes.data(), size);
    }
    // Checks no bounds: offset + 4 must not exceed size.
    void put(u32 offset, u32 value) { std::memcpy(data.get() + offset, &value, 4); }
    const void* get() const { return data.get(); }

    size_t size;
    std::unique_ptr<u8[]> data;
};

TEST(ParticleEffectResource, WalkFindsVariablesComponentsAndVisualizersInPlace) {
    Effect effect(data_writer::write_particle_effect(full_effect));
    ASSERT_EQ(validate_particle_effect(effect.get(), effect.size), nullptr);
    const ParticleEffectHeader& header = particle_effect_header(effect.get());
    EXPECT_EQ(header.duration, 2.0f);
    EXPECT_EQ(header.random_seed, 1u);
    EXPECT_EQ(header.shadow_caster, 0u);
    EXPECT_EQ(header.component_count, 2u);
    // The result is an index in text order, after wind at 0. The defaults are a flat run of three
    // floats per variable, so entry 2 is the last value of wind.
    EXPECT_EQ(find_particle_variable(effect.get(), id32("size")), 1u);
    EXPECT_EQ(find_particle_variable(effect.get(), id32("gravity")), no_particle_variable);
    EXPECT_EQ(particle_variable_defaults(effect.get())[2], 3.0f);

    const ParticleComponent* component = first_particle_component(effect.get());
    ASSERT_EQ(reinterpret_cast<const u8*>(component) - effect.data.get(), first_component);
    // Channels are packed in text order: pos at 0, age at 16, plane at 20 and dist at 36, 40 bytes
    // in all. The component stores its special channels as these byte offsets, not as indices.
    EXPECT_EQ(component->bytes_per_particle, 40u);
    EXPECT_EQ(component->position_channel, 0u);
    EXPECT_EQ(component->collision_plane_channel, 20u);
    EXPECT_EQ(component->collision_distance_channel, 36u);
    EXPECT_EQ(component->bounds_margin, 0.25f);
    std::vector<u32> kinds;
    // The kind decides the record type, so a cast is valid only under its own test of kind. The
    // checks inside run only if that kind turns up, which the comparison of kinds afterwards makes
    // certain.
    for_each_particle_visualizer(component, [&](u32 kind, const void* record) {
        kinds.push_back(kind);
        if (kind == particle_visualizer_billboard) {
            auto* billboard = static_cast<const ParticleBillboardRecord*>(record);
            EXPECT_EQ(billboard->material, id32("smoke"));
            EXPECT_EQ(billboard->depth_sort, 1u);
            EXPECT_EQ(billboard->program.output_size, 32u); // two elements of four floats
        } else if (kind == particle_visualizer_mesh) {
            auto* mesh = static_cast<const ParticleMeshRecord*>(record);
            EXPECT_EQ(mesh->unit_name(), IdHash64("units/rock").id);
            EXPECT_EQ(mesh->mesh, id32("nozzle"));
            EXPECT_EQ(mesh->material_name(), IdHash64("fx/rock").id);
            EXPECT_EQ(mesh->elements[1].semantic_index, 1u);
        }
    });
    EXPECT_EQ(kinds, (std::vector<u32>{0, 1, 2}));

    // The second component has no visualizers: it simulates but the walk finds nothing to draw.
    component = next_particle_component(component);
    EXPECT_EQ(component->capacity, 4u);
    EXPECT_EQ(component->position_channel, no_particle_channel);
    u32 visited = 0;
    for_each_particle_visualizer(component, [&](u32, const void*) { ++visited; });
    EXPECT_EQ(visited, 0u);
    // Stepping past the last component lands exactly at the end of the data. Nothing may be read
    // there, so a loop over components has to stop by component_count.
    EXPECT_EQ(reinterpret_cast<const u8*>(next_particle_component(component)) - effect.data.get(),
              i64(effect.size));
}

TEST(ParticleEffectResource, WithoutVariablesTheFirstComponentIsAt28) {
    Effect effect(data_writer::write_particle_effect("component capacity=1\n"));
    ASSERT_EQ(validate_particle_effect(effect.get(), effect.size), nullptr);
    EXPECT_EQ(reinterpret_cast<const u8*>(first_particle_component(effect.get())) -
                  effect.data.get(),
              28);
}

TEST(ParticleEffectResource, DamagedEffectsAreRefusedWithoutReadingOutside) {
    // One u32 written at a byte offset, and the fault it must give. Where a value breaks several
    // rules, the check that runs first decides the text, so reordering the validator's checks can
    // change these results.
    struct Damage {
        u32 offset;
        u32 value;
        const char* fault;
    };
    // 0x7FC00000 is a NaN when read as a float. 0x10000000 variables of 16 bytes need 2^32 bytes,
    // which wraps to 0 in 32-bit arithmetic. A fixed channel offset of 16 lies inside the layout
    // but lands on age, a 4-byte channel, while 1000 lies outside. A capacity of exactly
    // max_particle_capacity passes its own bound and fails only through the output size.
    const Damage damages[] = {
        {4, 0x7FC00000u, "a duration that is not finite"},
        {20, 0x10000000u, "variables past the data"},
        {24, 3, "a component past the data"},
        {first_component + 192, 0, "a component size outside the data"},
        {first_component + 192, 100000, "a component size outside the data"},
        {first_component + 0, max_particle_capacity + 1, "a capacity above the bound"},
        {first_component + 180, max_particle_working_bytes + 1, "working bytes above the bound"},
        {first_component + 4, 17, "more than 16 channels"},
        {first_component + 12, 8, "a channel element size other than 4 or 16"},
        {first_component + 8, 36, "channel sizes that do not sum to the bytes per particle"},
        {first_component + 76, 16,
         "a fixed channel offset outside the layout or of the wrong element size"},
        {first_component + 84, 1000,
         "a fixed channel offset outside the layout or of the wrong element size"},
        {first_component + 172, 1000, "a program outside its component"},
        {first_component + 168, 197, "a program outside its component"},
        {first_component + 188, 100000, "visualizers outside their component"},
        {first_component + 184, 4, "a visualizer record past its component"},
        {visualizers, 3, "a visualizer of an unknown kind"},
        {billboard + 224, 10000, "a visualizer record size outside its component"},
        {billboard + 224, 8, "a visualizer record size outside its component"},
        {billboard + 216, 5, "a render program outside its visualizer"},
        {billboard + 8, 11, "more than 10 output elements"},
        {billboard + 16, 18, "an output element of an unknown format"},
        {billboard + 12, 8, "an output element of an unknown semantic"},
        {billboard + 212, 99, "an output size that does not hold its elements"},
        {light + 232, 4, "an output size that does not hold its elements"},
        {light + 232, max_particle_output_bytes + 4, "an output size above the bound"},
        // 24 output bytes for each of a million particles
        {first_component + 0, max_particle_capacity, "an output size above the bound"},
        {billboard + 228, max_particle_scratch_bytes + 4, "scratch bytes above the bound"},
    };
    const std::string bytes = data_writer::write_particle_effect(full_effect);
    for (const Damage& damage : damages) {
        Effect effect(bytes);
        effect.put(damage.offset, damage.value);
        const char* fault = validate_particle_effect(effect.get(), effect.size);
        EXPECT_STREQ(fault, damage.fault) << "at " << damage.offset << " = " << damage.value;
    }
    // The cuts leave nothing at all, part of the 28-byte header, part of the first component, and
    // everything but the last four bytes. Only a refusal is required, not a particular fault.
    for (size_t cut : {size_t(0), size_t(20), size_t(first_component + 100), bytes.size() - 4}) {
        Effect effect(bytes.substr(0, cut));
        EXPECT_NE(validate_particle_effect(effect.get(), cut), nullptr) << "cut at " << cut;
    }
}

} // namespace
} // namespace korvalin
