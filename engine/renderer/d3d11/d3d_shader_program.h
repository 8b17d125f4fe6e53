// D3DShaderProgram: the passes of a shader program resource (kind 10), each with its stage
// shaders and render states taken from the resource manager's caches.
//
// Declared here with the resource manager that makes and destroys it; passes are not built yet,
// so a program has none.
//
// Made from the resource manager's allocator on the render thread and destroyed there; executors
// read its passes. Nothing is reported: a stage that cannot be made is absent.
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

class D3DRenderDevice;
class D3DResourceManager;
struct RenderShaderProgram;

// One stage of a pass: its shader (one reference held in the manager's cache) and bindings.
class D3DShaderStage;

class D3DShaderProgram {
public:
    explicit D3DShaderProgram(D3DResourceManager& manager) : manager_(&manager) {}
    ~D3DShaderProgram() { release(); }
    D3DShaderProgram(const D3DShaderProgram&) = delete;
    D3DShaderProgram& operator=(const D3DShaderProgram&) = delete;

    void build(D3DRenderDevice& device, const RenderShaderProgram& description);
    // Lets go of every pass's shaders and states.
    void release();

    u32 pass_count() const { return 0; }
    // The vertex stage of a pass, or null when it has none.
    const D3DShaderStage* vertex_stage(u32) const { return nullptr; }

private:
    D3DResourceManager* manager_;
};

} // namespace korvalin
