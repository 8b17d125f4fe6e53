// ShadingEnvironment: a world's global shading parameters, the variables its "shading_environment"
// resource declares (shading_environment_resource.h). Scripts set variables or blend the
// resource's named contexts with weights, then apply: the value block goes to the render twin
// (RenderShadingEnvironment), the linked variables into the environment's own clones of the
// resource's materials, and the exported variables to the twin's shader constants.
//
// Binding a resource (set_resource) posts, in this order: the destroy of the previous twin and
// of the previous clones' twins, the twin's create, the clones' creates, the material list, then
// what apply posts: the value block, the clones' parameters of each link, one constant per
// export. Blending and the setters change only the game-side block until the next apply.
//
// Owned by its World (World::create_shading_environment, which destroys it by unregister and
// the destructor); main thread only. Scripts hold it by its handle (script_handle.h). The
// resource must outlive the binding (rebind or destroy first). Failure: nothing fails. A name
// that no variable has, or a variable without storage, writes nothing and reads 0; a write
// never passes the variable's storage; an array element outside the count writes nothing and
// reads 0; blending a context the resource lacks skips it; a material the environment has no
// clone of is null and its links are skipped.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "renderer/core/state_reflection_writer.h"
#include "script/script_handle.h"
#include "script/script_type_tag.h"

namespace korvalin {

class Material;
class ResourceManager;
struct ShadingEnvironmentResource;

struct ShadingBlend {
    u32 context; // IdHash32
    f32 weight;
};

class ShadingEnvironment {
public:
    static constexpr u32 script_tag = script_type_tag::shading_environment;

    explicit ShadingEnvironment(Allocator& backing);
    // Frees the clones and the blocks; the twins must have been destroyed (unregister).
    ~ShadingEnvironment();
    ShadingEnvironment(const ShadingEnvironment&) = delete;
    ShadingEnvironment& operator=(const ShadingEnvironment&) = delete;

    // Binds the resource: a new twin, new clones of the materials of its material resource
    // (found through resources, which may be null: no materials), the "default" values, and
    // apply. writer is the world's; without one nothing is reflected.
    void set_resource(const ShadingEnvironmentResource* resource, StateReflectionWriter* writer,
                      ResourceManager* resources);
    // Posts the destroy of every clone's twin and then of the environment's.
    void unregister();

    // The "default" context's values, blended in with weight 1, then apply.
    void update();
    // The "default" context's values, then each pair's context blended in turn. No apply.
    void blend(const ShadingBlend* pairs, u32 count);
    void apply();

    // 4, 8, 12 or 16 bytes at the variable's storage, at most its size.
    void set_scalar(u32 name, f32 value);
    void set_vector2(u32 name, f32 x, f32 y);
    void set_vector3(u32 name, f32 x, f32 y, f32 z);
    void set_vector4(u32 name, f32 x, f32 y, f32 z, f32 w);
    f32 scalar(u32 name) const;
    // Into out (2 or 3 floats); zeros for what the variable does not hold.
    void vector2(u32 name, f32 out[2]) const;
    void vector3(u32 name, f32 out[3]) const;
    // The element count; 0 for a name no variable has.
    u32 array_elements(u32 name) const;
    // The variable's storage in the block; null without one.
    u8* variable_data(u32 name);
    // Elements of element_bytes each (4, 8 or 12): a write inside the variable's storage, a read
    // of up to floats floats (zeros outside).
    void set_array_element(u32 name, u32 index, u32 element_bytes, const f32* floats, u32 count);
    void array_element(u32 name, u32 index, u32 element_bytes, f32* out, u32 count) const;

    // The environment's clone of that material; null when it has none.
    Material* material(u32 name) const;

    struct MaterialEntry {
        u32 name; // IdHash32
        Material* clone;
    };

    u32 tag = script_tag;
    u32 script_handle = no_script_handle; // script_handle.h: right after the tag
    ReflectionLink link;
    ProxyAllocator allocator;
    PodArray<u8> values;
    const ShadingEnvironmentResource* resource = nullptr;
    PodArray<MaterialEntry> materials; // ascending by name

private:
    // The variable's storage: its start in values and its size; null without one.
    u8* storage(u32 name, u32& size) const;
    void reset_to_default();
    void blend_context(u32 name, f32 weight);
    void free_clones();
    template <class Body> void post(u32 kind, const Body& body, const void* tail, u32 tail_size);

    StateReflectionWriter* writer_ = nullptr;
};

} // namespace korvalin
