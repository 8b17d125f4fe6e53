// RenderShadingEnvironment: the render-side twin of a shading environment: a copy of its value
// block, the shader constants its exports declare (and "frustum_lights", "n_frustum_lights",
// which viewport rendering fills with the lights it sees), and its materials by name. Viewports
// rendered with it draw with its constants, and read its variables and materials by name.
//
// Messages: kinds, bodies and tails in shading_environment_messages.h. Materials are added or
// removed by name; a constant's value goes into the constant set's variable of its slot (at most
// its size), a resource's texture handle into the set's resource slot of that index (slot 0 is
// the set's own "default"); the value block grows to its size and never shrinks, so a shorter
// one overwrites a prefix.
//
// Made by the game side in the render world's allocator, deleted by the render world; render
// thread only after construction. The descriptors belong to the resource, which outlives every
// environment bound to it. Nothing fails: an index the set lacks writes nothing.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "renderer/core/render_object.h"
#include "renderer/shading/shader_constants.h"

namespace korvalin {

class RenderMaterial;

// One exported variable of a shading environment resource.
struct ShadingEnvironmentExport {
    u32 variable; // index into the resource's variables
    u32 slot;     // in the twin's constant set: a variable, or a resource counting "default"
    u32 unused;
    u32 name; // IdHash32 of the constant
};

class RenderShadingEnvironment final : public RenderObject {
public:
    // Declares every export in order (a resource variable, type 10, as a texture slot), then
    // "frustum_lights" (50 matrices) and "n_frustum_lights", and lays the constants out.
    RenderShadingEnvironment(const PodArray<ShaderVariable>& variables,
                             const ShadingEnvironmentExport* exports, u32 export_count,
                             Allocator& allocator);
    ~RenderShadingEnvironment() override;

    // Finds every material by its handle; the render world calls it right after creation.
    void resolve_resources(RenderObjectResolver& resolver);
    // Its messages name materials, so it takes them with the resolver; the plain form stays
    // visible beside it.
    using RenderObject::handle_message;
    void handle_message(u32 kind, const void* payload, RenderObjectResolver& resolver);

    // The descriptor of that name; null when there is none.
    const ShaderVariable* find_variable(u32 name) const;
    // The current value of that variable; null without storage or before the block holds it.
    const u8* variable_value(u32 name) const;
    // The material of that name; null when there is none (or its twin is not found).
    RenderMaterial* find_resource(u32 name) const;

    struct MaterialEntry {
        u32 name;
        u32 handle;
        RenderObject* object;
    };

    ProxyAllocator allocator;
    ShaderConstantSet constants;
    PodArray<MaterialEntry> materials; // ascending by name
    const PodArray<ShaderVariable>* variables;
    PodArray<u8> values;
};

} // namespace korvalin
