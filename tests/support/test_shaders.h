// The test shaders compiled from tests/shaders/*.hlsl when the tests are built: each a shader
// blob of the graphics layer, named after its source ("position_uv_vs", "textured_ps",
// "passthrough_gs", "fill_cs", "triangle_hs", "triangle_ds").
//
// Reads the file on every call; any thread. A missing blob fails the calling test and gives an
// empty blob.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalin::test {

std::vector<uint32_t> shader_blob(const std::string& name);

} // namespace korvalin::test
