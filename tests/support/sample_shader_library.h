// SampleShaderLibrary: a shader library of the sample's source data, compiled by the data writer,
// read back by the engine's loader, its passes resolved against the test's layer configurations
// and registered in a shader manager whose programs are created on a device. For pixel tests that
// draw with the sample's own shaders.
//
// Test code, one thread. release gives the programs' resources back into a context of the caller
// (before the device goes) and drops the shaders; the destructor unloads the library.
#pragma once

#include <string>

namespace korvalin {
class LayerConfigs;
class RenderDevice;
class RenderResourceContext;
class ShaderManager;
struct ShaderLibrary;
} // namespace korvalin

namespace korvalin::test {

class SampleShaderLibrary {
public:
    // source: a ".shader_library" file, its HLSL beside it in directory.
    SampleShaderLibrary(const std::string& source, const std::string& directory,
                        LayerConfigs& configs, ShaderManager& shaders, RenderDevice& device);
    ~SampleShaderLibrary();
    SampleShaderLibrary(const SampleShaderLibrary&) = delete;
    SampleShaderLibrary& operator=(const SampleShaderLibrary&) = delete;

    bool loaded() const { return library_ != nullptr; }
    void release(RenderResourceContext& context);

private:
    ShaderManager* shaders_;
    ShaderLibrary* library_ = nullptr;
    bool released_ = false;
};

} // namespace korvalin::test
