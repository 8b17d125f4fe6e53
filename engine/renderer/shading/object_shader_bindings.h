// ObjectShaderBindings: the per-object variables of one program that the renderer fills itself
// (object and camera matrices and their products, the bounding volume, the strongest lights),
// resolved by name once when the program is registered and written into a draw's
// ShaderConstantBlock before every draw. Every other variable of the program's local constant
// buffers goes into the material-variable table, through which materials and constant sets
// write their own values.
//
// Matrices use row vectors (a point times world gives its world position) and are written
// transposed. A variable with an automatic name is bound only when its declared size holds the
// value written (a "lights" array gets at most its declared count, at most 16); a smaller one is
// left alone.
//
// Ownership: part of each ShaderProgramInstance, on the manager's allocator; rebuilt when the
// instance is refreshed. Threads: bound on the registering thread; read-only afterwards, so the
// threads that record draws apply it at once, each with its own context. Nothing fails: names
// found nowhere write handle -1 or are left at their defaults.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/sort_map.h"
#include "foundation/math/matrix.h"

#include <algorithm>

namespace korvalin {

class RenderDevice;
class RenderMaterial;
class RenderResourceSet;
class ShaderConstantSet;
struct BoundingVolume;
struct ShaderConstantBlock;
struct ShaderProgramInstance;

// Filled by the owner for each draw.
struct ObjectShaderContext {
    RenderDevice* device = nullptr; // resolves render targets for the current swap chain
    ShaderConstantBlock* block = nullptr;
    const RenderMaterial* material = nullptr;        // its texture slots, or null
    const RenderResourceSet* resource_set = nullptr; // named render resources, or null
    const ShaderConstantSet* constant_set = nullptr; // the object's own values, or null
    const BoundingVolume* bounds = nullptr;          // local box and origin radius, or null
    void* user = nullptr;                            // the owner's; not read here
    u64 word = 0;                                    // set from the bindings by apply
    Matrix4x4 world;
    Matrix4x4 view;
    Matrix4x4 projection;
    Matrix4x4 last_world;
};

// The automatic per-object names, by index.
enum ObjectVariable : u32 {
    object_bones = 0,
    object_last_bones = 1,
    object_world = 2,
    object_inv_world = 3,
    object_view = 4,
    object_inv_view = 5,
    object_proj = 6,
    object_world_view = 7,
    object_inv_world_view = 8,
    object_view_proj = 9,
    object_inv_view_proj = 10,
    object_world_view_proj = 11,
    object_bounding_volume = 12,
    object_lights = 13,
    object_last_world = 14,
    object_variable_count = 15,
};

// A writer gets the context, the absolute offset and the binding's source word (for the lights,
// the declared element count).
using ObjectVariableWriter = void (*)(ObjectShaderContext& context, u32 offset, u64 source);

enum ObjectBindingKind : u32 {
    object_binding_writer = 0,
    object_binding_resource = 1, // source: the resource name
    object_binding_copy = 2,     // source: which matrix of the context
    object_binding_inverse = 3,
};

// Which matrix of the context a copy or inverse binding reads.
enum ObjectMatrix : u32 {
    object_matrix_world = 0,
    object_matrix_view = 1,
    object_matrix_projection = 2,
    object_matrix_last_world = 3,
};

struct ObjectBinding {
    u32 offset;
    u32 kind;
    u64 source;
    ObjectVariableWriter writer;
};
static_assert(sizeof(ObjectBinding) == 24);

// A variable of a local constant buffer that no automatic name claims.
struct MaterialVariable {
    u32 name;
    u32 type;
    u32 count;
    u32 name_again;
    u32 offset; // absolute, in the data block
};
static_assert(sizeof(MaterialVariable) == 20);

class ObjectShaderBindings {
public:
    static constexpr u32 no_offset = 0xFFFFFFFFu;

    explicit ObjectShaderBindings(Allocator& allocator);

    // Rebuilds the bindings, both offsets and the material-variable table from the instance's
    // program.
    void bind(const ShaderProgramInstance& instance);
    // Appends the binding of the automatic variable of that index at an absolute offset.
    void add_automatic(u32 index, u32 offset, u32 count = 1);
    // Writes every bound value into the context's block, then the context's constant set.
    void apply(ObjectShaderContext& context) const;

    // The material variable of that name; null when there is none. Inline, so that the constant
    // writers that take it need nothing else of the bindings.
    const MaterialVariable* find_material_variable(u32 name) const {
        const MaterialVariable* end = material_variables_.end();
        const MaterialVariable* found =
            std::lower_bound(material_variables_.begin(), end, name,
                             [](const MaterialVariable& v, u32 key) { return v.name < key; });
        return found != end && found->name == name ? found : nullptr;
    }

    const PodArray<ObjectBinding>& bindings() const { return bindings_; }
    const PodArray<MaterialVariable>& material_variables() const { return material_variables_; }
    // Where the owners write the skinning palettes; no_offset when the program has none.
    u32 bones_offset() const { return bones_offset_; }
    u32 last_bones_offset() const { return last_bones_offset_; }
    // Copied into the context by apply; its meaning is the owners'.
    u64 word = 0;

private:
    PodArray<ObjectBinding> bindings_;
    u32 bones_offset_ = no_offset;
    u32 last_bones_offset_ = no_offset;
    SortMap<u32> automatic_names_;
    PodArray<MaterialVariable> material_variables_;
};

// The per-object writers of the products, the bounding volume and the lights.
void write_bounding_volume(ObjectShaderContext& context, u32 offset, u64 source);
void write_object_lights(ObjectShaderContext& context, u32 offset, u64 source);

} // namespace korvalin
