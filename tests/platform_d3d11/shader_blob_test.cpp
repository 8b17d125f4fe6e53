// The shader blob reader refuses every damaged blob before anything reads past it.
#include "platform/d3d11/shader_blob.h"
#include "tools/data_writer/shader_compiler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace korvalin::d3d11 {
namespace {

// A small valid blob: one input, a texture and a constant buffer, and a SPIR-V header.
data_writer::ShaderReflection reflection() {
    data_writer::ShaderReflection r;
    r.stage = uint32_t(ShaderStage::pixel);
    r.entry = "main";
    r.inputs = {{"TEXCOORD", 0, 0, 3, 2}};
    // Each binding is computed for the pixel stage, so a later change of the stage word alone
    // leaves both bindings wrong for the new stage.
    r.resources = {
        {"diffuse", 0, 3, binding_of(ShaderStage::pixel, ResourceClass::texture, 3), 2, 0},
        {"frame", 2, 0, binding_of(ShaderStage::pixel, ResourceClass::constant_buffer, 0), 6, 64}};
    return r;
}
// A bare five-word SPIR-V header without instructions: magic, version 1.0, generator 0, id bound
// 16 and schema 0.
const std::vector<uint32_t> spirv = {0x07230203, 0x00010000, 0, 16, 0};

// Holding the bytes as words gives the aligned start the reader asks for. The length has to be a
// multiple of 4, since memcpy copies every byte into size / 4 words.
std::vector<uint32_t> words(const std::string& bytes) {
    std::vector<uint32_t> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

TEST(ShaderBlob, ReadsWhatTheDataWriterWrites) {
    std::vector<uint32_t> blob = words(data_writer::shader_blob(reflection(), spirv));
    ShaderBlob read{};
    // The size is passed in bytes, and read.spirv points into the blob's own words, so the blob
    // has to outlive it. ASSERT stops the test here, before a failed read's pointers are followed.
    ASSERT_TRUE(read_shader_blob(blob.data(), blob.size() * 4, read, nullptr));
    EXPECT_EQ(read.stage, ShaderStage::pixel);
    EXPECT_STREQ(read.entry, "main");
    ASSERT_EQ(read.input_count, 1u);
    EXPECT_STREQ(read.text(read.inputs[0].semantic), "TEXCOORD");
    ASSERT_EQ(read.resource_count, 2u);
    EXPECT_STREQ(read.text(read.resources[1].name), "frame");
    EXPECT_EQ(read.spirv_word_count, 5u);
    EXPECT_EQ(read.spirv[0], 0x07230203u);
}

TEST(ShaderBlob, DamagedBlobsAreRefused) {
    // Word positions: header 0-7, the input 8-12, resources 13-18 and 19-24, strings from 25.
    struct Case {
        const char* name;
        // Takes the blob's words and the byte size reported to the reader. Changing the size
        // leaves the vector at full length, so a truncated case still has real memory behind it.
        std::function<void(std::vector<uint32_t>&, size_t&)> damage;
    };
    const Case cases[] = {
        {"truncated header", [](auto&, size_t& size) { size = 20; }},
        {"another magic", [](auto& w, size_t&) { w[0] ^= 1; }},
        {"another version", [](auto& w, size_t&) { w[1] = 2; }},
        {"unknown stage", [](auto& w, size_t&) { w[2] = 6; }},
        {"stage that the bindings do not match", [](auto& w, size_t&) { w[2] = 0; }},
        {"resource table past the end", [](auto& w, size_t&) { w[4] = 3; }},
        {"one byte short", [](auto&, size_t& size) { --size; }},
        {"strings without their end",
         [](auto& w, size_t&) {
             // Moves one word from the strings to the SPIR-V: 4 bytes less of text, 1 word more of
             // code. The total still matches the blob's size, so a size check alone can't catch
             // it.
             w[5] -= 4;
             w[6] += 1;
         }},
        {"semantic inside another text", [](auto& w, size_t&) { w[8] += 1; }},
        {"input of five components", [](auto& w, size_t&) { w[12] = 5; }},
        {"resource class 4", [](auto& w, size_t&) { w[14] = 4; }},
        {"sampler register 16",
         [](auto& w, size_t&) {
             w[14] = 1;
             w[15] = 16;
         }},
        {"texture as a storage image", [](auto& w, size_t&) { w[17] = 3; }},
        {"constant buffer without a size", [](auto& w, size_t&) { w[24] = 0; }},
        {"no SPIR-V magic", [](auto& w, size_t& size) { w[size / 4 - 5] = 0; }},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so that damage never adds up and each refusal comes from that
        // case's change.
        std::vector<uint32_t> blob = words(data_writer::shader_blob(reflection(), spirv));
        size_t size = blob.size() * 4;
        c.damage(blob, size);
        ShaderBlob read{};
        const char* error = nullptr;
        EXPECT_FALSE(read_shader_blob(blob.data(), size, read, &error)) << c.name;
        EXPECT_NE(error, nullptr) << c.name;
    }
    std::vector<uint32_t> blob = words(data_writer::shader_blob(reflection(), spirv));
    // The spare byte lets an undamaged copy start at offset 1, off a 4-byte boundary, so only its
    // alignment can be the cause of the refusal.
    std::vector<uint8_t> shifted(blob.size() * 4 + 1);
    std::memcpy(shifted.data() + 1, blob.data(), blob.size() * 4);
    ShaderBlob read{};
    EXPECT_FALSE(read_shader_blob(shifted.data() + 1, blob.size() * 4, read, nullptr));
}

} // namespace
} // namespace korvalin::d3d11
