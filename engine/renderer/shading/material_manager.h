// MaterialManager: a loaded "material" resource: its materials sorted by name, each with the
// shader it names, its texture slots by texture name, its properties and its constant values,
// and, once the resource is online, the default Material instance that users clone.
//
// The resource type's callbacks: load runs on the resource loader thread, online and unload on
// the main thread (resource/resource_manager.h). The manager is a proxy allocator over the type's
// allocator and owns its records, their arrays and the default instances; the default instances
// are read-only once online, and users change clones only.
//
// Failure: the data is outside input and is checked. A resource that does not read (short data,
// counts past the data) is refused with a message naming it: the load gives null, so the resource
// is absent. A parameter of an unknown type, or whose values do not lie inside the parameter
// data, is dropped with a message and the rest of its material is kept. Materials listed out of
// name order are sorted, since look-ups halve the table. A load that gets no memory gives null.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "renderer/shading/shader_program.h"
#include "resource/resource_type_of.h"

namespace korvalin {

class Allocator;
class InputArchive;
class Material;
class RenderResourceContext;
class ResourceManager;
struct EntryProperties;

// A texture a material binds by slot name, named by its "texture" resource.
struct MaterialTextureName {
    u32 slot;
    u64 texture;
};
static_assert(sizeof(MaterialTextureName) == 16);

// A named word a material carries for its users (surface kinds and the like).
struct MaterialProperty {
    u32 name;
    u32 value;
};

struct MaterialRecord {
    explicit MaterialRecord(Allocator& allocator)
        : texture_slots(allocator), properties(allocator), parameters(allocator),
          parameter_data(allocator) {}

    u32 name = 0;
    Array<MaterialTextureName> texture_slots;
    Array<MaterialProperty> properties;
    u32 shader = 0;
    u64 shader_resource = 0; // the "shader" resource defining the shader; 0 for none
    // Each lies inside parameter_data with a type below shader_variable_none (checked at load).
    Array<ShaderVariable> parameters;
    PodArray<u8> parameter_data;
    Material* default_instance = nullptr; // null until online
};

class MaterialManager : public ProxyAllocator {
public:
    explicit MaterialManager(Allocator& backing);
    ~MaterialManager();
    MaterialManager(const MaterialManager&) = delete;
    MaterialManager& operator=(const MaterialManager&) = delete;

    // Reads the version word and every material; false (the manager then holds nothing) when the
    // data does not read. name only names the resource in messages.
    bool read(InputArchive& archive, u64 name);
    // Makes the default instances once, each texture looked up by name (a texture that is not
    // loaded gives the type's default texture; with no manager, none).
    void go_online(const ResourceManager* resources);

    // The material of that name; null when the resource has none.
    const MaterialRecord* find(u32 name) const;
    // Its default instance; null when absent or not online yet.
    Material* find_material(u32 name) const;

    const Array<MaterialRecord>& materials() const { return materials_; }

    // The resource's IdHash64 name, recorded when it loads (0 when made otherwise): users that
    // take a whole resource (a gui's "material" option) find its materials by it too.
    u64 resource_name = 0;
    bool resolved() const { return resolved_; }

private:
    void free_instances();

    Array<MaterialRecord> materials_;
    bool resolved_ = false;
};

template <> struct ResourceTypeOf<MaterialManager> {
    static constexpr const char* name = "material";
};

void* load_material_resource(void* user, const u64* name, InputArchive& archive,
                             Allocator& allocator, RenderResourceContext* context,
                             const EntryProperties* properties);
// Frees the default instances, the records and the manager; null is ignored.
void unload_material_resource(void* user, void* data, Allocator& allocator,
                              RenderResourceContext* context);
void material_resource_online(void* user, void* data, ResourceManager* resources);

} // namespace korvalin
