// ShaderLibraryLoader: loads the shader library groups a render configuration names and hands
// their programs to the shader manager.
//
// Made by the render interface when rendering is on, after the shader manager; main thread.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class LayerConfigs;
class RenderInterface;
class ResourceManager;
class ShaderManager;

// Stands in until the shader libraries are built: it loads nothing.
class ShaderLibraryLoader {
public:
    ShaderLibraryLoader(RenderInterface*, ResourceManager*, ShaderManager*) {}

    // The group's libraries, their shaders' layers resolved against the configurations.
    void load_group(u64 /*group*/, LayerConfigs& /*layer_configs*/) {}
    // Registers the group's loaded libraries with the shader manager again.
    void refresh_group(u64 /*group*/) {}
    void unload_group(u64 /*group*/) {}
};

} // namespace korvalin
