// ShaderLibraryLoader: loads the shader library groups a render configuration names and hands
// their programs to the shader manager.
//
// Made by the render interface when rendering is on, after the shader manager; main thread.
#pragma once

namespace korvalin {

class RenderInterface;
class ResourceManager;
class ShaderManager;

// Stands in until the shader libraries are built: it loads nothing.
class ShaderLibraryLoader {
public:
    ShaderLibraryLoader(RenderInterface*, ResourceManager*, ShaderManager*) {}
};

} // namespace korvalin
