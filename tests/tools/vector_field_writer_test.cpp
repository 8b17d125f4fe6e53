/*
 * Feeds write_vector_field texts it must refuse and compares the message of the
 * std::invalid_argument it throws. Each case holds one mistake, and the message has to name it,
 * with the line number where one line is to blame.
 */
#include "tools/data_writer/vector_field_writer.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace korvalin::data_writer {
namespace {

TEST(VectorFieldWriter, RefusesTextItCannotWrite) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"blow r1 r0\n", "line 1: unknown operation 'blow'"},
        {"add r1 r0\n", "line 1: add takes 3 operands"},
        {"random\n", "line 1: random takes 1 operands"},
        {"move r1 gust\n", "line 1: unknown variable 'gust'"},
        {"move 1 r1\n", "line 1: '1' is no register"},
        {"move r64 1\n", "line 1: '64' is not a whole number up to 63"},
        {"move r1 1,2\n", "line 1: a constant is one number or four"},
        {"variable gust 1 2\n", "line 1: variable takes a name and one or four numbers"},
        {"registers 3\nmove r3 1\n", "a register count below the registers the program uses"},
    };
    for (const auto& c : cases) {
        try {
            write_vector_field(c.text);
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& error) {
            // The expected text is looked for as a part of the message, so words around it may
            // change. An exception of another type is not caught here and fails the test.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace korvalin::data_writer
