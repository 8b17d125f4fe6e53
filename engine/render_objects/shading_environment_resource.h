// The resource type "shading_environment": typed, named variables at fixed offsets of one value
// block; named contexts, each a whole value block with a blend factor per variable ("default"
// holds the starting values); links that copy variables into parameters of the materials of a
// "material" resource; and the variables the renderer receives as shader constants.
//
// Stored form (every count, u32, u64 and f32 in the archive's byte order; value blocks as plain
// bytes, never swapped): u32 version (not checked); u64 material resource name; u32 count and
// variables {u32 type, u32 element count, u32 name, u32 offset (0xFFFFFFFF: no storage)}; u32
// count and contexts {u32 name, u32 size and the value block, u32 count and the factors as f32};
// u32 count and links {u32 material name, u32 parameter name, u32 variable index}; u32 count and
// exports {u32 variable index, u32 slot, u32 unused, u32 constant name}. A resource value (type
// 10) is 16 bytes: u64 texture name (0: none), u32 texture render handle (written when the
// resource comes online), u32 unused.
//
// load runs on the resource loader thread, the other callbacks on the main thread (resource/
// resource_manager.h). Environments read the resource and never change it; online writes the
// texture handles. Failure: a load refuses (null, with a message naming the resource) data that
// ends early, a type above 11, a variable whose storage runs past a context's block, a context
// without one factor per variable, a link or export naming no variable, contexts out of order
// and a resource without a "default" context; the manager then serves the type's default.
#pragma once

#include "foundation/containers/array.h"
#include "renderer/shading/shader_program.h"
#include "renderer/twins/render_shading_environment.h"
#include "resource/resource_type_of.h"

namespace korvalin {

class Allocator;
struct EntryProperties;
class InputArchive;
class RenderResourceContext;
class ResourceManager;

constexpr u32 shading_variable_resource = 10;
constexpr u32 shading_variable_none = 11;
constexpr u32 shading_no_storage = 0xFFFFFFFFu;

// Bytes of one element of a variable type: those of the shader constants, 16 for a resource,
// 0 for none.
inline u32 shading_element_size(u32 type) {
    return type == shading_variable_resource ? 16 : shader_element_size(type);
}

// ShadingEnvironmentExport is the render side's
// (renderer/twins/render_shading_environment.h), which reads the exports when it declares its
// constants.
struct ShadingEnvironmentContext {
    explicit ShadingEnvironmentContext(Allocator& allocator)
        : values(allocator), factors(allocator) {}

    u32 name = 0; // IdHash32
    PodArray<u8> values;
    PodArray<f32> factors; // one per variable, in variable order
};

struct ShadingEnvironmentLink {
    u32 material;  // IdHash32 of a material of the material resource
    u32 parameter; // IdHash32 of the parameter in that material
    u32 variable;  // index into variables
};

struct ShadingEnvironmentResource {
    explicit ShadingEnvironmentResource(Allocator& allocator)
        : variables(allocator), contexts(allocator), material_variables(allocator),
          shader_constants(allocator) {}

    // The context of that name; null when there is none.
    const ShadingEnvironmentContext* find_context(u32 name) const;
    // The variable of that name (the first); null when there is none.
    const ShaderVariable* find_variable(u32 name) const;

    u64 material_resource = 0; // IdHash64 of a "material" resource
    PodArray<ShaderVariable> variables;
    Array<ShadingEnvironmentContext> contexts; // ascending by name
    PodArray<ShadingEnvironmentLink> material_variables;
    PodArray<ShadingEnvironmentExport> shader_constants;
};

template <> struct ResourceTypeOf<ShadingEnvironmentResource> {
    static constexpr const char* name = "shading_environment";
};

void* load_shading_environment_resource(void* user, const u64* name, InputArchive& archive,
                                        Allocator& allocator, RenderResourceContext* context,
                                        const EntryProperties* properties);
void unload_shading_environment_resource(void* user, void* data, Allocator& allocator,
                                         RenderResourceContext* context);
// Writes every context's first element of each resource variable's texture handle:
// 0xFFFFFFFF for no texture, else the render handle of the "texture" resource of that name (a
// missing one gives the type's default, as the manager serves it). resources may be null (no
// textures to look up: every named texture reads 0xFFFFFFFF).
void shading_environment_resource_online(void* user, void* data, ResourceManager* resources);

} // namespace korvalin
