#include "tools/data_writer/particle_effect_writer.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace korvalin::data_writer {
namespace {

TEST(ParticleEffectWriter, RefusesTextItCannotWrite) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"channel pos 16\n", "line 1: a statement before the first component"},
        {"component capacity=1\nelement POSITION 2\n",
         "line 2: a statement before the component's first visualizer"},
        {"component capacity=1\nchannel pos 8\n", "line 2: channel takes a name and 4 or 16"},
        {"component capacity=1 position=pos\n", "position names no channel 'pos'"},
        {"component\n", "a component takes capacity="},
        {"component capacity=1\nspawn 1 010000\n", "line 2: a program is whole 32-bit words"},
        {"component capacity=1\nbillboard\nelement SPECULAR 2\n",
         "line 3: unknown semantic 'SPECULAR'"},
        {"component capacity=1\nbillboard\nelement POSITION 18\n",
         "is not a whole number up to 17"},
        {"component capacity=1\nlight output=4\nelement POSITION 2\n",
         "an output smaller than its elements"},
        {"component capacity=1\nmesh unit=u mesh=m\n", "a mesh takes material="},
        {"component capacity=1 colour=red\n", "line 1: unknown option 'colour'"},
        {"effect duration=1 looping\n", "line 1: unexpected 'looping'"},
        {"emitter rate=3\n", "line 1: unknown statement 'emitter'"},
    };
    for (const auto& c : cases) {
        try {
            write_particle_effect(c.text);
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace korvalin::data_writer
