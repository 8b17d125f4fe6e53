/*
 * Runs small scripts against a unit's two lights, lamp and beam, and checks both ends of the path:
 * the game-side settings and the render twin's copy of them. A script call changes the game-side
 * settings at once, but the twin is read only after kit.apply() has carried the posted change
 * across. run() returns the script's error text, so an empty string means every assert inside the
 * script held. Box checks go one step further and read the light's entry in the world's light set,
 * found by its slot.
 */
#include "renderer/twins/cullable_objects.h"
#include "tests/render_objects/render_objects_fixture.h"

#include <cmath>
#include <cstring>

namespace korvalin::test {
namespace {

using LightScript = RenderObjectsScript;

TEST_F(LightScript, ALightWithoutSettingsIsAWhiteOmniOfRangeEight) {
    // Values are compared exactly except the end angle: 3.1415 has no exact binary form, so it
    // gets a tolerance. The last assert covers beam, which does not have the defaults.
    EXPECT_EQ(run("assert(Light.OMNI == 0 and Light.SPOT == 1 and Light.DIRECTIONAL == 2)\n"
                  "assert(Light.type(lamp) == Light.OMNI)\n"
                  "assert(Vector3.length(Light.color(lamp) - Vector3(1, 1, 1)) == 0)\n"
                  "assert(Light.intensity(lamp) == 1 and Light.falloff_end(lamp) == 8)\n"
                  "assert(Light.falloff_start(lamp) == 0 and Light.falloff_exponent(lamp) == 2)\n"
                  "assert(Light.spot_angle_start(lamp) == 0)\n"
                  "assert(math.abs(Light.spot_angle_end(lamp) - 3.1415) < 1e-6)\n"
                  "assert(Light.spot_falloff_exponent(lamp) == 2)\n"
                  "assert(Light.enabled(lamp) and not Light.casts_shadows(lamp))\n"
                  "assert(Light.type(beam) == Light.SPOT and Light.intensity(beam) == 2)\n"),
              "");
}

// Every setter posts the settings; the twin refreshes its light-set bounds only when the box
// changes (an omni light's range), never for a colour.
TEST_F(LightScript, SettersReachTheTwinWhichRefreshesItsBoundsOnlyForTheBox) {
    Light& lamp = *unit->light_list()[0];
    // This reference is kept across several apply() calls, so the test relies on setters updating
    // the existing twin in place.
    auto& lamp_twin = twin<RenderLight>(lamp.link.handle);
    const CullableObjects& set = kit.render.world.light_set();
    u32 slot = kit.render.world.slot_for_handle(lamp.link.handle);
    // An omni light's box reaches as far as its falloff end, so the default range of 8 gives a
    // local maximum of 8.
    ASSERT_EQ(set.entry(slot).local_max[0], 8.0f);

    ASSERT_EQ(run("Light.set_color(lamp, Vector3(1, 0.5, 0))\n"
                  "Light.set_intensity(lamp, 3)\n"
                  "Light.set_falloff_start(lamp, 1)\n"
                  "Light.set_falloff_exponent(lamp, 4)\n"
                  "Light.set_spot_falloff_exponent(lamp, 5)\n"
                  "Light.set_casts_shadows(lamp, true)\n"),
              "");
    kit.apply();
    EXPECT_EQ(lamp_twin.settings.color.y, 0.5f);
    EXPECT_EQ(lamp_twin.settings.intensity, 3.0f);
    EXPECT_EQ(lamp_twin.settings.falloff_start, 1.0f);
    EXPECT_EQ(lamp_twin.settings.falloff_exponent, 4.0f);
    EXPECT_EQ(lamp_twin.settings.spot_falloff_exponent, 5.0f);
    // The whole flags word is compared, so this also requires the disabled bit to be clear.
    EXPECT_EQ(lamp_twin.settings.flags, u32(light_casts_shadows));
    EXPECT_EQ(set.entry(slot).local_max[0], 8.0f);

    ASSERT_EQ(run("Light.set_falloff_end(lamp, 3)\n"
                  "assert(Light.falloff_end(lamp) == 3 and Light.casts_shadows(lamp))\n"),
              "");
    kit.apply();
    EXPECT_EQ(set.entry(slot).local_max[0], 3.0f);

    // A spot's cone angles: the end one reshapes its box, both reach the twin.
    Light& beam = *unit->light_list()[1];
    u32 beam_slot = kit.render.world.slot_for_handle(beam.link.handle);
    // Kept so the last check can prove that the new angle really changed the box.
    f32 before = set.entry(beam_slot).local_max[0];
    ASSERT_EQ(run("Light.set_spot_angle_start(beam, 0.25)\n"
                  "Light.set_spot_angle_end(beam, 1.0)\n"),
              "");
    kit.apply();
    EXPECT_EQ(twin<RenderLight>(beam.link.handle).settings.spot_angle_start, 0.25f);
    // The end angle spans the full cone, so the box uses half of it: 1.0 gives sin(0.5) * 10,
    // about 4.79.
    EXPECT_NEAR(set.entry(beam_slot).local_max[0], std::sin(0.5f) * 10.0f, 1e-5f);
    EXPECT_NE(set.entry(beam_slot).local_max[0], before);
}

// Type names are whole and case-sensitive; an unknown one keeps the type but still posts.
TEST_F(LightScript, SetTypeTakesExactNamesAndPostsWhateverItGets) {
    Light& lamp = *unit->light_list()[0];
    auto& lamp_twin = twin<RenderLight>(lamp.link.handle);
    // Row order matters, because a refused name must leave the type set by the row before: 'Spot'
    // keeps the 1 from 'spot', and 'omni ' with its trailing space keeps the 2 from 'directional'.
    // Names carry their own script quotes so that 3 and nil can be passed as non-strings.
    struct Case {
        const char* name;
        i32 type;
    } cases[] = {{"'spot'", 1}, {"'Spot'", 1}, {"'directional'", 2}, {"'omni '", 2}, {"'omni'", 0},
                 {"3", 0},      {"nil", 0}};
    // Counts from 11 to 17 over the rows, so a value left in the twin by an earlier row can never
    // match.
    f32 marker = 10.0f;
    for (const Case& c : cases) {
        // Changed behind the script's back: only a post carries it to the twin.
        lamp.settings.intensity = ++marker;
        // An unknown name or a non-string is not a script error either.
        ASSERT_EQ(run(std::string("Light.set_type(lamp, ") + c.name + ")"), "") << c.name;
        kit.apply();
        EXPECT_EQ(lamp.settings.type, c.type) << c.name;
        EXPECT_EQ(lamp_twin.settings.intensity, marker) << c.name;
    }
}

TEST_F(LightScript, HidingAUnitTurnsItsLightsOffAndSetEnabledTurnsOneOnAgain) {
    unit->set_unit_visibility(false);
    kit.apply();
    Light& lamp = *unit->light_list()[0];
    EXPECT_EQ(run("assert(not Light.enabled(lamp) and not Light.enabled(beam))"), "");
    EXPECT_TRUE(twin<RenderLight>(lamp.link.handle).settings.flags & light_disabled);
    // The unit is not shown again first: enabling works per light, so beam stays off.
    EXPECT_EQ(run("Light.set_enabled(lamp, true)\n"
                  "assert(Light.enabled(lamp) and not Light.enabled(beam))"),
              "");
    kit.apply();
    EXPECT_FALSE(twin<RenderLight>(lamp.link.handle).settings.flags & light_disabled);
}

// set_data copies the source's whole settings; the material follows only through the light's own
// live unit.
TEST_F(LightScript, SetDataCopiesTheSettingsAndLeavesTheMaterialToALiveOwner) {
    Light& lamp = *unit->light_list()[0];
    Light& beam = *unit->light_list()[1];
    beam.settings.material = 0;
    // The first argument is a unit that does not own lamp, yet the settings are still copied.
    ASSERT_EQ(run("Light.set_data(other, lamp, beam)"), "");
    EXPECT_EQ(std::memcmp(&lamp.settings, &beam.settings, sizeof(LightSettings)), 0);
    // Intensity is moved to 7 first, so reading 2 afterwards can only come from a fresh copy of
    // beam.
    ASSERT_EQ(run("Light.set_intensity(lamp, 7)\n"
                  "Light.set_data(unit, lamp, beam)\n"
                  "assert(Light.intensity(lamp) == 2)\n"),
              "");
    // Both lights belong to the other unit and stay live, so only the owner argument goes stale;
    // that and nil are both accepted.
    kit.world->destroy_unit(other);
    kit.apply();
    EXPECT_EQ(run("Light.set_intensity(lamp, 7)\n"
                  "Light.set_data(other, lamp, beam)\n"
                  "assert(Light.intensity(lamp) == 2)\n"
                  "Light.set_data(nil, lamp, beam)\n"),
              "");
    EXPECT_EQ(lamp.material, nullptr);
}

// The extra argument 1 is wrong for some of these functions, such as set_color, so the expected
// message also shows that the light is checked first.
TEST_F(LightScript, EveryFunctionRefusesWhatIsNotALiveLight) {
    const char* calls[] = {"intensity",      "set_color",     "set_type",   "enabled",
                           "set_enabled",    "falloff_end",   "local_pose", "set_local_rotation",
                           "world_rotation", "spot_angle_end"};
    for (const char* value : {"nil", "7", "camera", "other", "Vector3(1, 2, 3)"}) {
        for (const char* call : calls) {
            std::string error = run(std::string("Light.") + call + "(" + value + ", 1)");
            EXPECT_NE(error.find(std::string("Light.") + call + ": argument 1 must be"),
                      std::string::npos)
                << value << " " << call << ": " << error;
        }
    }
    // set_data's lights are its second and third arguments.
    std::string error = run("Light.set_data(unit, lamp, camera)");
    EXPECT_NE(error.find("Light.set_data: argument 3 must be a live light"), std::string::npos)
        << error;
    // Destroying the unit ends its lights too, while the script's lamp and beam still hold their
    // old handles.
    kit.world->destroy_unit(unit);
    unit = nullptr;
    kit.apply();
    error = run("Light.set_data(other, lamp, beam)");
    // Both lights are stale here, and the earlier argument is the one reported.
    EXPECT_NE(error.find("Light.set_data: argument 2 must be a live light"), std::string::npos)
        << error;
}

} // namespace
} // namespace korvalin::test
