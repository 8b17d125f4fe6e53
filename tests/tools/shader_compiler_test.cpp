// The data writer's shader step: HLSL through glslang into the layer's blob, with the SPIR-V
// made fit for the layer and the reflection the layer binds by.
#include "platform/d3d11/shader_blob.h"
#include "tests/support/temp_directory.h"
#include "tools/data_writer/shader_compiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalin::data_writer {
namespace {

using d3d11::ResourceClass;
using d3d11::ShaderStage;

const char* source = R"(
#ifndef SCALE
#define SCALE 1
#endif
cbuffer frame : register(b2) { float4x4 world_view_projection; float3 tint; float fade; };
Texture2D diffuse : register(t3);
SamplerState linear_sampler : register(s1);
RWTexture2D<float4> written : register(u2);
RWTexture2D<float> read_and_written : register(u5);
struct VsIn { float4 position : POSITION; float2 uv : TEXCOORD1; uint4 bones : BLENDINDICES; };
struct PsIn { float4 position : SV_Position; float2 uv : TEXCOORD0; };
PsIn vs_main(VsIn input) {
    PsIn o;
    o.position = mul(input.position, world_view_projection) + float4(input.bones);
    o.uv = input.uv;
    return o;
}
float4 ps_main(PsIn input) : SV_Target {
    return diffuse.Sample(linear_sampler, input.uv) * float4(tint, fade) * SCALE;
}
[numthreads(8, 8, 1)] void cs_main(uint3 id : SV_DispatchThreadID) {
    written[id.xy] = float4(tint, 1);
    read_and_written[id.xy] = read_and_written[id.xy] * 2;
}
)";

d3d11::ShaderBlob read(const std::string& blob) {
    d3d11::ShaderBlob out{};
    const char* error = nullptr;
    EXPECT_TRUE(d3d11::read_shader_blob(blob.data(), blob.size(), out, &error)) << error;
    return out;
}

// Whether spirv-val accepts the module for Vulkan 1.3. The file goes into a folder of its own:
// another run of the suite at the same time would rewrite a shared one under the validator.
bool valid_for_vulkan(const std::vector<uint32_t>& spirv, const char* name) {
    test::TempDirectory directory;
    std::string path = directory / name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    std::fwrite(spirv.data(), 4, spirv.size(), file);
    std::fclose(file);
    std::string validate = std::string(KORVALIN_SPIRV_VAL) + " --target-env vulkan1.3 " + path;
    return std::system(validate.c_str()) == 0;
}

TEST(ShaderCompiler, VertexInputsCarryTheirSemanticsAndTypes) {
    std::string blob = compile_hlsl({source, "vs_main", "vertex", {}});
    d3d11::ShaderBlob vs = read(blob);
    EXPECT_EQ(vs.stage, ShaderStage::vertex);
    EXPECT_STREQ(vs.entry, "vs_main");
    struct Expected {
        const char* semantic;
        uint32_t index, location, type, count;
    };
    const Expected inputs[] = {
        {"POSITION", 0, 0, 3, 4}, {"TEXCOORD", 1, 1, 3, 2}, {"BLENDINDICES", 0, 2, 1, 4}};
    ASSERT_EQ(vs.input_count, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(vs.text(vs.inputs[i].semantic), inputs[i].semantic);
        EXPECT_EQ(vs.inputs[i].semantic_index, inputs[i].index) << inputs[i].semantic;
        EXPECT_EQ(vs.inputs[i].location, inputs[i].location) << inputs[i].semantic;
        EXPECT_EQ(vs.inputs[i].component_type, inputs[i].type) << inputs[i].semantic;
        EXPECT_EQ(vs.inputs[i].component_count, inputs[i].count) << inputs[i].semantic;
    }
    // The constant buffer: a row-major 4x4 matrix, a float3 and a float: 80 bytes.
    ASSERT_EQ(vs.resource_count, 1u);
    EXPECT_STREQ(vs.text(vs.resources[0].name), "frame");
    EXPECT_EQ(vs.resources[0].resource_class, uint32_t(ResourceClass::constant_buffer));
    EXPECT_EQ(vs.resources[0].slot, 2u);
    EXPECT_EQ(vs.resources[0].binding,
              d3d11::binding_of(ShaderStage::vertex, ResourceClass::constant_buffer, 2));
    EXPECT_EQ(vs.resources[0].size, 80u);
}

TEST(ShaderCompiler, ResourcesKeepTheirRegistersInTheirStagesRange) {
    std::string blob = compile_hlsl({source, "ps_main", "pixel", {"SCALE=2"}});
    d3d11::ShaderBlob ps = read(blob);
    struct Expected {
        ResourceClass resource_class;
        uint32_t slot, descriptor_type;
    };
    const Expected resources[] = {{ResourceClass::texture, 3, 2},
                                  {ResourceClass::sampler, 1, 0},
                                  {ResourceClass::constant_buffer, 2, 6}};
    ASSERT_EQ(ps.resource_count, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ps.resources[i].resource_class, uint32_t(resources[i].resource_class));
        EXPECT_EQ(ps.resources[i].slot, resources[i].slot);
        EXPECT_EQ(
            ps.resources[i].binding,
            d3d11::binding_of(ShaderStage::pixel, resources[i].resource_class, resources[i].slot));
        EXPECT_EQ(ps.resources[i].descriptor_type, resources[i].descriptor_type);
    }
}

// A storage image only written takes any view format; one also read keeps the format it needs.
TEST(ShaderCompiler, WriteOnlyStorageImagesLoseTheirFormat) {
    std::vector<uint32_t> spirv = compile_to_spirv({source, "cs_main", "compute", {}});
    make_write_only_images_formatless(spirv);
    std::vector<uint32_t> formats;
    bool capability = false;
    for (size_t at = 5; at < spirv.size(); at += spirv[at] >> 16) {
        uint32_t opcode = spirv[at] & 0xFFFF;
        if (opcode == 25 && spirv[at + 7] == 2) // OpTypeImage, storage
            formats.push_back(spirv[at + 8]);
        capability |= opcode == 17 && spirv[at + 1] == 56; // StorageImageWriteWithoutFormat
    }
    // The changed module is still valid SPIR-V for Vulkan 1.3.
    EXPECT_TRUE(valid_for_vulkan(spirv, "write_only.spv"));
    std::sort(formats.begin(), formats.end());
    EXPECT_EQ(formats, (std::vector<uint32_t>{0, 3})); // Unknown; R32f for the one read
    EXPECT_TRUE(capability);
    ShaderReflection reflection = reflect(spirv, uint32_t(ShaderStage::compute));
    ASSERT_EQ(reflection.resources.size(), 3u);
    EXPECT_EQ(reflection.resources[1].resource_class, uint32_t(ResourceClass::unordered_access));
    EXPECT_EQ(reflection.resources[1].slot, 2u);
    EXPECT_EQ(reflection.resources[1].descriptor_type, 3u);
}

// Stream output captures whole outputs: each entry's output is decorated with its buffer, the
// buffer's stride and its offset after the slot's earlier entries, and the module declares
// transform feedback. Entries the stage cannot capture are refused.
TEST(ShaderCompiler, StreamOutputDeclaresTransformFeedback) {
    std::vector<uint32_t> spirv = compile_to_spirv({source, "vs_main", "vertex", {}});
    add_transform_feedback(spirv, {0, 0, 0, 4, 1, 2, 0, 0, 2, 1});
    // variable -> {XfbBuffer, XfbStride, Offset}, and the variables' semantics.
    std::map<uint32_t, std::vector<uint32_t>> captured;
    std::map<std::string, uint32_t> variables;
    bool capability = false, mode = false;
    for (size_t at = 5; at < spirv.size(); at += spirv[at] >> 16) {
        uint32_t opcode = spirv[at] & 0xFFFF;
        if (opcode == 71 && spirv[at + 2] >= 35 && spirv[at + 2] <= 37) // OpDecorate, Xfb words
            captured[spirv[at + 1]].push_back(spirv[at + 3]);
        if (opcode == 5632 && spirv[at + 2] == 5635) // OpDecorateString UserSemantic
            variables[reinterpret_cast<const char*>(&spirv[at + 3])] = spirv[at + 1];
        capability |= opcode == 17 && spirv[at + 1] == 53; // TransformFeedback
        mode |= opcode == 16 && spirv[at + 2] == 11;       // OpExecutionMode Xfb
    }
    EXPECT_TRUE(capability);
    EXPECT_TRUE(mode);
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_EQ(captured[variables["SV_POSITION"]], (std::vector<uint32_t>{1, 24, 0}));
    EXPECT_EQ(captured[variables["TEXCOORD0"]], (std::vector<uint32_t>{1, 24, 16}));
    EXPECT_TRUE(valid_for_vulkan(spirv, "stream_output.spv"));

    const std::vector<uint32_t> refused[] = {
        {1, 0, 0, 3, 0}, // no normal is written
        {2, 0, 0, 4, 0}, // the texture coordinate has two components
        {0, 0, 1, 3, 0}, // part of the position
    };
    for (const std::vector<uint32_t>& entry : refused) {
        std::vector<uint32_t> code = compile_to_spirv({source, "vs_main", "vertex", {}});
        EXPECT_THROW(add_transform_feedback(code, entry), std::invalid_argument) << entry[0];
    }
}

// A kernel is kept when any write outlives it: an image, a buffer or an atomic. One that returns
// before its only write compiles to an empty body and is refused; a bounds check's return is not.
TEST(ShaderCompiler, AComputeEntryThatWritesNothingIsRefused) {
    const char* resources = R"(
RWTexture2D<float4> image : register(u0);
RWStructuredBuffer<float> buffer : register(u1);
RWByteAddressBuffer counter : register(u2);
Texture2D<float4> input : register(t0);
)";
    const struct {
        const char* what;
        const char* body;
        bool kept;
    } cases[] = {
        {"an image write", "image[id.xy] = input[id.xy];", true},
        {"a bounds check's return", "if (id.x >= 4) return; image[id.xy] = input[id.xy];", true},
        {"a buffer write", "buffer[id.x] = 2.0;", true},
        {"an atomic only", "counter.InterlockedAdd(0, 1);", true},
        {"a return before the write", "return; image[id.xy] = input[id.xy];", false},
        {"a read, then a return", "float4 v = input[id.xy]; return; image[id.xy] = v;", false},
        {"group memory only", "shared_values[id.x % 8] = 1.0; GroupMemoryBarrier();", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string kernel = std::string(resources) +
                             "groupshared float shared_values[8];\n"
                             "[numthreads(8, 8, 1)] void main(uint3 id : SV_DispatchThreadID) {" +
                             c.body + "}\n";
        if (c.kept) {
            EXPECT_NO_THROW(compile_hlsl({kernel, "main", "compute", {}}));
            continue;
        }
        try {
            compile_to_spirv({kernel, "main", "compute", {}});
            ADD_FAILURE() << "compiled";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find("compute entry 'main' writes nothing"),
                      std::string::npos)
                << error.what();
        }
    }
}

TEST(ShaderCompiler, SourceThatDoesNotCompileNamesTheError) {
    try {
        compile_hlsl({"float4 main() : SV_Target { return undefined_name; }", "main", "pixel", {}});
        FAIL() << "compiled";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("undefined_name"), std::string::npos)
            << error.what();
    }
    EXPECT_THROW(compile_hlsl({source, "vs_main", "tessellation", {}}), std::invalid_argument);
}

// A library folder with a part in a subfolder that includes its neighbour, and beside the
// folder a file that compiles, so that reading it would go unnoticed but for the refusal.
struct IncludeFixture {
    IncludeFixture() {
        std::filesystem::create_directories(library + "/lighting");
        test::write_whole_file(library + "/lighting/shade.hlsli",
                               "#include \"factor.hlsli\"\n"
                               "float4 shade(float4 c) { return c * factor; }\n");
        test::write_whole_file(library + "/lighting/factor.hlsli",
                               "cbuffer shared_factor : register(b3) { float factor; };\n");
        test::write_whole_file(outside, "static const float outside_value = 1.0;\n");
        std::filesystem::create_symlink(outside, library + "/link.hlsli");
        test::write_whole_file(library + "/escape.hlsli", "#include \"../outside.hlsli\"\n");
    }
    test::TempDirectory root;
    std::string library = root / "library";
    std::string outside = root / "outside.hlsli";
};

std::string pixel_shader_including(const std::string& directive) {
    return directive + "\nfloat4 main() : SV_Target { return float4(1, 1, 1, 1); }\n";
}

TEST(ShaderCompiler, AnIncludeIsFoundInTheLibraryFolderAndBesideTheFileThatIncludesIt) {
    IncludeFixture files;
    std::string source = "#include \"lighting/shade.hlsli\"\n"
                         "float4 main() : SV_Target { return shade(float4(1, 1, 1, 1)); }\n";
    std::string blob = compile_hlsl({source, "main", "pixel", {}, files.library});
    d3d11::ShaderBlob ps = read(blob);
    ASSERT_EQ(ps.resource_count, 1u);
    EXPECT_STREQ(ps.text(ps.resources[0].name), "shared_factor");
}

// glslang opens whatever path an include names; the writer refuses first.
TEST(ShaderCompiler, AnIncludeThatCouldReadOutsideTheLibraryFolderIsRefused) {
    IncludeFixture files;
    const struct {
        std::string directive;
        const char* refusal;
    } cases[] = {
        {"#include \"../outside.hlsli\"", "by a path within it"},
        {"#include \"lighting\\..\\..\\outside.hlsli\"", "by a path within it"},
        {"#include \"" + files.outside + "\"", "by a path within it"},
        {"# /* a comment */ include \"../outside.hlsli\"", "by a path within it"},
        {"#inc\\\nlude \"../outside.hlsli\"", "by a path within it"},
        {"#include \"escape.hlsli\"", "by a path within it"},
        {"#include \"link.hlsli\"", "leads out of"},
        {"#include \"absent.hlsli\"", "no such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directive);
        try {
            compile_to_spirv({pixel_shader_including(c.directive), "main", "pixel", {},
                              files.library});
            ADD_FAILURE() << "compiled";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos)
                << error.what();
        }
    }
    // Without a folder a shader includes nothing, not even beside the compiler's own files.
    EXPECT_THROW(compile_to_spirv({pixel_shader_including("#include \"shader.hlsl\""), "main",
                                   "pixel", {}}),
                 std::invalid_argument);
}

} // namespace
} // namespace korvalin::data_writer
