// ShaderProgram: one compiled program of a shader library, with its passes. Each pass caches,
// per layer configuration (by the configuration's slot index, at most eight), the sort data the
// render contexts put into their keys: the pass's key (layer bits, pass index, instanced bit),
// its shader-pass-flag mask and its layer word (the layer's sort mode).
//
// Owned by the shader library resource that loaded it; read-only once resolved, so any thread
// may read it.
#pragma once

#include "foundation/types.h"

namespace korvalin {

constexpr u32 max_layer_configs = 8;

struct ShaderPassLayerData {
    u64 mask = 0;
    u32 layer_word = 0; // the layer's sort mode
    u64 key = 0;        // 0: the pass does not draw in that layer configuration
};

struct ShaderPass {
    u32 layer_name = 0;
    u8 instanced = 0;
    u32 pass_flag_name = 0;
    ShaderPassLayerData layer_configs[max_layer_configs];
};

// Stands in until the shader libraries are built: the pass data the render contexts read.
struct ShaderProgram {
    u32 instance_data_size = 0; // bytes of the per-instance constant block
    u32 pass_count = 0;
    ShaderPass* passes = nullptr;
};

} // namespace korvalin
