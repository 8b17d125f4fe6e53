// The structural check of a shader blob's SPIR-V module, made where shader data is loaded: a
// damaged module must be refused there, with a message, rather than reach the driver, which
// trusts what it is given and may crash on it. A module can be valid SPIR-V and still ask for
// what the layer never binds (a vertex input at location 65535, a resource at a binding the blob
// does not list, an array of descriptors): the interface check holds it to the blob's own tables
// and to the limits of the adapter.
//
// Stands on SPIRV-Tools' validator for the Vulkan 1.3 environment the layer targets, and on a walk
// of the module's declarations of our own. Pure; any thread (each check makes its own validator
// context).
#pragma once

#include "platform/d3d11/shader_blob.h"

namespace korvalin::d3d11 {

// Locations a module's interface may use. The defaults are the platform's register counts, which
// every adapter of the layer offers; a device checks against its adapter's own, which may be
// fewer.
struct ShaderInterfaceLimits {
    uint32_t vertex_inputs = 32;   // input attributes of a vertex shader
    uint32_t stage_locations = 32; // inputs and outputs between stages
    uint32_t colour_outputs = 8;   // pixel shader outputs (render targets)
};

// True when the blob's module is valid SPIR-V for Vulkan 1.3 and its interface passes
// check_shader_interface with the default limits; otherwise false with message (capacity bytes,
// cut to fit) holding the validator's diagnostic or the interface fault.
bool check_shader_module(const ShaderBlob& blob, char* message, size_t capacity);

// True when every interface variable of the blob's module (read by its own bounds) stays inside
// what the layer binds: vertex inputs at locations the blob's input table lists, every location
// they and their array elements and matrix columns take included; other inputs and outputs below
// the limits (per-vertex arrays of the geometry and tessellation stages counted by their element);
// resources in descriptor set 0 at a binding of the blob's resource table, one descriptor each;
// no push constants. Otherwise false with message naming the fault.
bool check_shader_interface(const ShaderBlob& blob, const ShaderInterfaceLimits& limits,
                            char* message, size_t capacity);

} // namespace korvalin::d3d11
