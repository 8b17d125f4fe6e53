// The structural check of a shader blob's SPIR-V module, made where shader data is loaded: a
// damaged module must be refused there, with a message, rather than reach the driver, which
// trusts what it is given and may crash on it.
//
// Stands on SPIRV-Tools' validator for the Vulkan 1.3 environment the layer targets. Pure; any
// thread (each check makes its own validator context).
#pragma once

#include "platform/d3d11/shader_blob.h"

namespace korvalin::d3d11 {

// True when the blob's module is valid SPIR-V for Vulkan 1.3; otherwise false with message
// (capacity bytes, cut to fit) holding the validator's diagnostic.
bool check_shader_module(const ShaderBlob& blob, char* message, size_t capacity);

} // namespace korvalin::d3d11
