/*
 * Passes itself to the resource manager as the user pointer of three static hooks, which cast it
 * back and write to the journal. It must therefore stay alive as long as the manager may call
 * them. Contexts are kept until the recorder goes; release only notes the call.
 */
#include "tests/support/doubles/render_hooks_recorder.h"

#include "foundation/memory/memory_globals.h"

namespace korvalin::test {

void RenderHooksRecorder::install(ResourceManager& manager) {
    manager.set_render_callbacks(this, create, dispatch, release);
}

int RenderHooksRecorder::number(const RenderResourceContext* context) const {
    for (size_t i = 0; i < contexts_.size(); ++i) {
        if (contexts_[i].get() == context)
            return int(i + 1);
    }
    return 0;
}

void RenderHooksRecorder::note(const char* what, const RenderResourceContext* context) {
    journal_.push_back(std::string(what) + " " + std::to_string(number(context)));
}

RenderResourceContext* RenderHooksRecorder::create(void* user) {
    auto* recorder = static_cast<RenderHooksRecorder*>(user);
    recorder->contexts_.push_back(std::make_unique<RenderResourceContext>(
        default_allocator(), recorder->device_.handle_pool(), recorder->device_));
    // The context has to be in contexts_ by now, or number would not find it and the line would
    // read "create 0".
    recorder->note("create", recorder->contexts_.back().get());
    return recorder->contexts_.back().get();
}

void RenderHooksRecorder::dispatch(void* user, RenderResourceContext* context) {
    static_cast<RenderHooksRecorder*>(user)->note("dispatch", context);
}

void RenderHooksRecorder::release(void* user, RenderResourceContext* context) {
    static_cast<RenderHooksRecorder*>(user)->note("release", context);
}

} // namespace korvalin::test
