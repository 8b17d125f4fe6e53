// RenderHooksRecorder: stands in for the renderer behind the resource manager's render hooks. It
// makes the contexts, and writes every create, dispatch and release into a journal that the
// test's own main-thread callbacks may share, so that the order of the whole exchange shows.
// Contexts are numbered from 1 in creation order ("create 1", "dispatch 1", "release 1").
// Main thread only, as the manager calls its hooks.
#pragma once

#include "renderer/device/render_device.h"
#include "renderer/resources/render_resource_context.h"
#include "resource/resource_manager.h"

#include <memory>
#include <string>
#include <vector>

namespace korvalin::test {

class RenderHooksRecorder {
public:
    explicit RenderHooksRecorder(std::vector<std::string>& journal) : journal_(journal) {}

    void install(ResourceManager& manager);
    // The context's number; 0 for one this recorder did not make.
    int number(const RenderResourceContext* context) const;
    int created() const { return int(contexts_.size()); }

private:
    static RenderResourceContext* create(void* user);
    static void dispatch(void* user, RenderResourceContext* context);
    static void release(void* user, RenderResourceContext* context);
    void note(const char* what, const RenderResourceContext* context);

    std::vector<std::string>& journal_;
    // Executes nothing: it only gives the contexts their handles.
    NullRenderDevice device_;
    std::vector<std::unique_ptr<RenderResourceContext>> contexts_;
};

} // namespace korvalin::test
