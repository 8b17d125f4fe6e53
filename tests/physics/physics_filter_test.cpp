/*
 * Checks the collision filter shader against a table of mask pairs, then checks that the filter
 * callback gives a kept pair the same flags as the shader. Both take the two 64-bit masks of a
 * shape packed into the four words of PhysX filter data.
 */
#include "physics/physics_filter.h"

#include "physics/collision_filter.h"

#include <gtest/gtest.h>

namespace korvalin::test {
namespace {

// Low half first: a mask_a of 0x100000002 becomes the words 2 and 1.
physx::FilterData words(u64 mask_a, u64 mask_b) {
    return {u32(mask_a), u32(mask_a >> 32), u32(mask_b), u32(mask_b >> 32)};
}

TEST(PhysicsFilter, TheShaderSuppressesHandsOnOrKeepsWithTheRightPairFlags) {
    constexpr u64 response = contact_response_bit, swept = swept_bit;
    constexpr physx::FilterObjectAttributes trigger = physx::filter_object_trigger;
    struct Case {
        const char* name;
        physx::FilterData a, b;
        physx::FilterObjectAttributes attributes_b;
        physx::FilterFlags filter;
        physx::PairFlags pairs;
    };
    // Filter 2 suppresses, 4 hands on to the callback and 0 keeps. Meeting one way is enough, but
    // flag bits don't count as meeting. From 0x11D, a single responder drops 0x1, a trigger drops
    // 0x101, and swept adds 0x200.
    const Case cases[] = {
        {"masks that do not meet", words(1 | response, 2), words(1 | response, 2), 0, 2, 0},
        {"only the flag bits meet", words(response, response), words(response, response), 0, 2, 0},
        {"a callback bit", words(1, 1), words(1, 1 | filter_callback_bit), 0, 4, 0},
        {"both respond", words(1 | response, 1), words(1 | response, 1), 0, 0, 0x11D},
        {"one responds", words(1 | response, 1), words(1, 1), 0, 0, 0x11C},
        {"a trigger", words(1 | response, 1), words(1 | response, 1), trigger, 0, 0x1C},
        {"swept", words(1 | response | swept, 1), words(1 | response, 1), 0, 0, 0x31D},
        {"swept with a trigger", words(1, 1), words(1 | swept, 1), trigger, 0, 0x21C},
        {"across: a's mask_b meets b's mask_a", words(0, 8), words(8, 0), 1, 0, 0x11C},
    };
    for (const Case& c : cases) {
        physx::PairFlags flags = 0;
        EXPECT_EQ(physics_filter_shader(1, c.a, c.attributes_b, c.b, flags, nullptr, 0), c.filter)
            << c.name;
        EXPECT_EQ(flags, c.pairs) << c.name;
    }
    PhysicsFilterCallback callback;
    physx::PairFlags flags = 0;
    EXPECT_EQ(callback.pair_found(0, 1, words(1 | response, 1), nullptr, nullptr, 1,
                                  words(1 | response, 1 | filter_callback_bit), nullptr, nullptr,
                                  flags),
              0);
    EXPECT_EQ(flags, 0x11D) << "the callback answers as the shader keeps";
}

} // namespace
} // namespace korvalin::test
