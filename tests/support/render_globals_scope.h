// RenderGlobalsScope: the renderer's process-wide tables (settings, caps, pass flags...) for the
// life of a test, with the settings and caps loaded from SJSON text when given.
#pragma once

#include "renderer/core/render_globals.h"
#include "tests/support/compiled_config.h"

namespace korvalin::test {

struct RenderGlobalsScope {
    explicit RenderGlobalsScope(const char* settings = "", const char* caps = "") {
        create_render_globals();
        load_render_settings(CompiledConfig(settings).root());
        load_render_caps(CompiledConfig(caps).root());
    }
    ~RenderGlobalsScope() { destroy_render_globals(); }
    RenderGlobalsScope(const RenderGlobalsScope&) = delete;
    RenderGlobalsScope& operator=(const RenderGlobalsScope&) = delete;
};

} // namespace korvalin::test
