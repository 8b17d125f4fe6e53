// ShaderManager: the registry of shaders, their program instances and the pass slots, and the
// shader instances that materials and generators bind.
//
// The render interface owns the one manager and hands it the callbacks through which it opens
// and submits resource contexts. Main thread for registration; the render thread and render jobs
// read pass slots and instances.
#pragma once

#include "foundation/containers/array.h"
#include "renderer/resources/render_resource.h"

namespace korvalin {

class RenderResourceContext;
struct ShaderConstantBlock;
struct ShaderProgram;

// One registered program as the device knows it (a resource of kind 10).
struct ShaderProgramInstance {
    RenderResource resource{render_resource_shader_program};
    ShaderProgram* program = nullptr;
    void* default_data = nullptr;
    Allocator* allocator = nullptr;
};

// One entry of a shader instance cache, by pass slot: the program that draws in that slot and
// its constants; a null instance draws nothing there.
struct ShaderPassEntry {
    ShaderProgramInstance* instance = nullptr;
    ShaderConstantBlock* constants = nullptr;
};

using OpenResourceContext = RenderResourceContext* (*)(void* user);
using CloseResourceContext = void (*)(void* user, RenderResourceContext* context);

// Stands in until the shader manager is built: the pass slots and the resource-context callbacks.
class ShaderManager {
public:
    explicit ShaderManager(Allocator& allocator) : pass_names_(allocator) {}

    void set_resource_context_callbacks(void* user, OpenResourceContext open,
                                        CloseResourceContext close) {
        user_ = user;
        open_ = open;
        close_ = close;
    }

    // The slot of a pass id; with add, a new slot for an id not seen yet. 0xFFFFFFFF when absent.
    u32 pass_index(u32 pass_id, bool add) {
        for (u32 i = 0; i < pass_names_.size(); ++i) {
            if (pass_names_[i] == pass_id)
                return i;
        }
        if (!add)
            return 0xFFFFFFFFu;
        pass_names_.push_back(pass_id);
        return pass_names_.size() - 1;
    }

private:
    PodArray<u32> pass_names_;
    void* user_ = nullptr;
    OpenResourceContext open_ = nullptr;
    CloseResourceContext close_ = nullptr;
};

} // namespace korvalin
