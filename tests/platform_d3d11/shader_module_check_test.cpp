// The module check holds a valid module's interface to its blob's own tables and to the
// interface limits: one changed word of a test shader's module, still valid SPIR-V, is refused
// with a message naming what it asks for.
#include "platform/d3d11/shader_module_check.h"
#include "tests/support/test_shaders.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace korvalin::d3d11 {
namespace {

constexpr uint32_t location = 30, binding = 33, descriptor_set = 34;
constexpr uint32_t input = 1, uniform = 2, output = 3;

ShaderBlob blob_of(const std::vector<uint32_t>& words) {
    ShaderBlob blob{};
    const char* error = nullptr;
    EXPECT_TRUE(read_shader_blob(words.data(), words.size() * 4, blob, &error)) << error;
    return blob;
}

// The index in words of the literal of the first decoration `what` on a variable of that storage
// class, 0 when there is none.
size_t decoration_word(const std::vector<uint32_t>& words, uint32_t what, uint32_t storage) {
    ShaderBlob blob = blob_of(words);
    const uint32_t* w = blob.spirv;
    std::map<uint32_t, uint32_t> storage_of;
    for (uint32_t at = 5; at < blob.spirv_word_count; at += w[at] >> 16) {
        if ((w[at] & 0xFFFF) == 59)
            storage_of[w[at + 2]] = w[at + 3];
    }
    for (uint32_t at = 5; at < blob.spirv_word_count; at += w[at] >> 16) {
        if ((w[at] & 0xFFFF) == 71 && w[at + 2] == what && storage_of.count(w[at + 1]) &&
            storage_of[w[at + 1]] == storage)
            return size_t(w + at + 3 - words.data());
    }
    return 0;
}

std::string checked(const std::vector<uint32_t>& words) {
    char message[400] = "";
    return check_shader_module(blob_of(words), message, sizeof message) ? "" : message;
}

TEST(ShaderModuleCheck, EveryTestShaderPasses) {
    for (const char* name : {"position_uv_vs", "textured_ps", "passthrough_gs", "fill_cs",
                             "triangle_hs", "triangle_ds", "typed_buffer_ps"})
        EXPECT_EQ(checked(test::shader_blob(name)), "") << name;
}

TEST(ShaderModuleCheck, InterfacesOutsideTheBlobsTablesAreRefused) {
    const struct Case {
        const char* shader;
        uint32_t decoration, storage;
        int64_t value; // a change to the decoration's literal: >= 0 the new value, < 0 added
        const char* message;
    } cases[] = {
        {"position_uv_vs", location, input, 65535,
         "an input at location 65535, past what the stage may use"},
        {"position_uv_vs", location, input, 7,
         "a vertex input at location 7, which the blob's input table does not list"},
        {"position_uv_vs", location, output, 40, "an output at location 40"},
        {"textured_ps", location, output, 8, "an output at location 8"},
        {"position_uv_vs", binding, uniform, -1, "which the blob's resources lack"},
        {"position_uv_vs", descriptor_set, uniform, 1, "outside descriptor set 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shader) + " " + c.message);
        std::vector<uint32_t> words = test::shader_blob(c.shader);
        size_t at = decoration_word(words, c.decoration, c.storage);
        ASSERT_NE(at, 0u);
        words[at] = c.value >= 0 ? uint32_t(c.value) : words[at] + uint32_t(-c.value);
        std::string message = checked(words);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

// A device checks against its adapter's limits, which may be below the platform's.
TEST(ShaderModuleCheck, AdapterLimitsBoundTheLocations) {
    std::vector<uint32_t> words = test::shader_blob("position_uv_vs");
    char message[200] = "";
    EXPECT_TRUE(check_shader_interface(blob_of(words), {2, 32, 8}, message, sizeof message));
    EXPECT_FALSE(check_shader_interface(blob_of(words), {1, 32, 8}, message, sizeof message));
    EXPECT_NE(std::string(message).find("an input at location 1"), std::string::npos) << message;
    words = test::shader_blob("textured_ps");
    EXPECT_TRUE(check_shader_interface(blob_of(words), {32, 32, 1}, message, sizeof message));
    EXPECT_FALSE(check_shader_interface(blob_of(words), {32, 32, 0}, message, sizeof message));
}

} // namespace
} // namespace korvalin::d3d11
