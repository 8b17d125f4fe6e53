/*
 * Runs write_particle_effect over a table of faulty texts and expects each to be refused with
 * std::invalid_argument and a fitting message. The texts cover the order of statements, options,
 * vertex elements, curves and the operations of update and render. No accepted effect is checked
 * here.
 */
#include "tools/data_writer/particle_effect_writer.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace korvalin::data_writer {
namespace {

TEST(ParticleEffectWriter, RefusesTextItCannotWrite) {
    // Many cases hang on order or on a count. "010000" is three bytes, not a whole 32-bit word;
    // the curve times 0, 0.5, 0.2 step back; eleven bursts exceed ten. A render operation can use
    // only elements declared above it, so an element on the following line does not help. "element
    // TEXCOORD 1" declares TEXCOORD with the number 1 as a separate value, so the name TEXCOORD1
    // stays unknown.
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
        {"component capacity=1\nupdate fade\n", "line 2: unknown update operation 'fade'"},
        {"component capacity=1\nchannel f 4\nupdate add_over_life f f f f 0:1,0.5:2,0.2:0\n",
         "curve key times must ascend"},
        {"component capacity=1\nchannel f 4\nupdate add_over_life f f f f 0:1,0.5\n",
         "a curve key is TIME:VALUE, not '0.5'"},
        {"component capacity=1\nupdate emit_bursts 1:1,2:1,3:1,4:1,5:1,6:1,7:1,8:1,9:1,10:1,11:1 "
         "0\n",
         "at most ten bursts"},
        {"component capacity=1\nchannel v 16\nchannel f 4\nupdate beam v v f none none\n",
         "no variable 'none'"},
        {"component capacity=1\nchannel v 16\nupdate integrate v none\n", "no channel 'none'"},
        {"component capacity=1\nchannel v 16\nchannel f 4\n"
         "update height_grid_collision v v f 0 0 0 4 2 1\nupdate emit_bursts 1:1 0\n",
         "would lie inside its grid"},
        {"component capacity=1\nbillboard\nrender glow\n",
         "line 3: unknown render operation 'glow'"},
        {"component capacity=1\nchannel v 16\nbillboard\nrender write_vector v POSITION\n"
         "element POSITION 2\n",
         "line 4: no element 'POSITION' declared before"},
        {"component capacity=1\nchannel v 16\nbillboard\nelement TEXCOORD 1\n"
         "render write_vector v TEXCOORD1\n",
         "no element 'TEXCOORD1' declared before"},
        {"component capacity=1\nchannel f 4\nbillboard\nelement COLOR 4\n"
         "render packed_color f f 0:1 0:1:1 COLOR 0 none\n",
         "a curve key is TIME:X:Y:Z, not '0:1:1'"},
    };
    // Every case runs even after another has failed, because ADD_FAILURE and EXPECT_NE record a
    // failure without leaving the test.
    for (const auto& c : cases) {
        try {
            write_particle_effect(c.text);
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& error) {
            // Cases that begin with "line N:" also pin the reported line, which counts from 1.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace korvalin::data_writer
