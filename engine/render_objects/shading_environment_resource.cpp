/*
 * Loads a shading environment's variables, contexts, material links and exports, and refuses data
 * that would be unusable later. The loader reads the parts in stream order, then damage checks how
 * they refer to each other. Code that uses the resource relies on those checks and indexes without
 * repeating them. When the resource comes online, the texture names inside the contexts' value
 * blocks are resolved to handles in place, so blocks copied from them afterwards carry the
 * handles.
 */
#include "render_objects/shading_environment_resource.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "renderer/resources/texture_resource.h"
#include "renderer/twins/shading_environment_messages.h"

#include <cstddef>
#include <cstring>

namespace korvalin {

namespace {

// A u32 count, then that many records of 4-byte words, each word swapped on its own.
template <class T> bool read_records(InputArchive& archive, PodArray<T>& out) {
    // The records are read as an array of u32, so a type whose size is not a multiple of four
    // would lose its tail. Five records of 12 bytes are read as 15 words.
    static_assert(sizeof(T) % 4 == 0);
    constexpr u32 words = sizeof(T) / 4;
    u32 count = archive.read_u32();
    // The count is checked against the archive before resize, so that a damaged count does not
    // lead to a huge allocation.
    if (!archive.fits(count, sizeof(T)) || !out.resize(count)) {
        out.clear();
        return archive.fail();
    }
    return archive.read_values(reinterpret_cast<u32*>(out.data()), count * words);
}

bool read_context(InputArchive& archive, ShadingEnvironmentContext& context) {
    context.name = archive.read_u32();
    // Value blocks are plain bytes: read as u8 they are never swapped.
    return archive.read_array(context.values) && archive.read_array(context.factors);
}

// Why the resource cannot be used, or null when it can.
const char* damage(const ShadingEnvironmentResource& resource) {
    const u32 variable_count = resource.variables.size();
    for (const ShaderVariable& variable : resource.variables) {
        // Runs before the size sums below, which look up an element size by type.
        if (variable.type > shading_variable_none)
            return "a variable of an unknown type";
    }
    static const u32 default_name = IdHash32("default").id;
    bool has_default = false;
    for (u32 i = 0; i < resource.contexts.size(); ++i) {
        const ShadingEnvironmentContext& context = resource.contexts[i];
        // Names must rise strictly, which also refuses duplicates. find_context bisects and would
        // miss entries otherwise.
        if (i > 0 && resource.contexts[i - 1].name >= context.name)
            return "contexts out of order";
        has_default = has_default || context.name == default_name;
        // Blending reads the factor at the variable's own index, so a shorter list would be read
        // past its end.
        if (context.factors.size() != variable_count)
            return "a context without one factor per variable";
        for (const ShaderVariable& variable : resource.variables) {
            if (variable.offset == shading_no_storage)
                continue;
            // Summed in 64 bits: offset 0xFFFFFFF0 plus 32 bytes would wrap to 16 in 32 bits and
            // pass the test. Each variable must fit in every context, because blending uses one
            // offset for all of them.
            u64 end =
                u64(variable.offset) + u64(shading_element_size(variable.type)) * variable.count;
            if (end > context.values.size())
                return "a variable outside a context's values";
        }
    }
    // ShadingEnvironment sizes and fills its value block from this context, so it cannot do
    // without it.
    if (!has_default)
        return "no \"default\" context";
    for (const ShadingEnvironmentLink& link : resource.material_variables) {
        // apply uses this index, and that of the exports below, without a check.
        if (link.variable >= variable_count)
            return "a material link naming no variable";
    }
    for (const ShadingEnvironmentExport& entry : resource.shader_constants) {
        if (entry.variable >= variable_count)
            return "an export naming no variable";
    }
    return nullptr;
}

} // namespace

const ShadingEnvironmentContext* ShadingEnvironmentResource::find_context(u32 name) const {
    // Narrows to the first context whose name is not below the one sought. With names 10, 20, 30
    // and 20 sought, the range goes from 0..3 to 0..1 to 1..1, and index 1 matches. An empty list
    // ends at once with null.
    u32 low = 0, high = contexts.size();
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        if (contexts[middle].name < name)
            low = middle + 1;
        else
            high = middle;
    }
    return low < contexts.size() && contexts[low].name == name ? &contexts[low] : nullptr;
}

const ShaderVariable* ShadingEnvironmentResource::find_variable(u32 name) const {
    // The load demands no order of the variables, so this is a linear search, and the first of
    // equal names wins.
    for (const ShaderVariable& variable : variables) {
        if (variable.name == name)
            return &variable;
    }
    return nullptr;
}

void* load_shading_environment_resource(void*, const u64* name, InputArchive& archive,
                                        Allocator& allocator, RenderResourceContext*,
                                        const EntryProperties*) {
    auto* resource = make_object<ShadingEnvironmentResource>(allocator, allocator);
    if (!resource)
        return nullptr;
    archive.read_u32(); // the version: every version reads alike
    resource->material_resource = archive.read_value<u64>();
    // The parts must be read in this order, and the chain stops at the first failure, so damage
    // sees only a resource that was read whole.
    bool read = read_records(archive, resource->variables) &&
                archive.read_array(resource->contexts, 12, read_context) &&
                read_records(archive, resource->material_variables) &&
                read_records(archive, resource->shader_constants) && !archive.failed();
    const char* problem = read ? damage(*resource) : "its data ends early";
    if (!problem)
        return resource;
    log_info("ShadingEnvironment", "The shading environment %016llx is refused: %s",
             (unsigned long long)(name ? *name : 0), problem);
    // A refused resource is freed here with the allocator that made it, and the caller gets null.
    // An accepted one is the caller's until unload.
    delete_object(allocator, resource);
    return nullptr;
}

void unload_shading_environment_resource(void*, void* data, Allocator& allocator,
                                         RenderResourceContext*) {
    if (data)
        delete_object(allocator, static_cast<ShadingEnvironmentResource*>(data));
}

void shading_environment_resource_online(void*, void* data, ResourceManager* resources) {
    if (!data)
        return;
    auto* resource = static_cast<ShadingEnvironmentResource*>(data);
    for (const ShaderVariable& variable : resource->variables) {
        if (variable.type != shading_variable_resource || variable.offset == shading_no_storage ||
            variable.count == 0)
            continue;
        // Only the first element is resolved, whatever the count.
        for (ShadingEnvironmentContext& context : resource->contexts) {
            // The load has checked that the variable lies inside every context's block, so the
            // offset needs no test here. Every context is resolved, since a blend may take its
            // value from any of them.
            u8* value = context.values.data() + variable.offset;
            u64 texture_name;
            std::memcpy(&texture_name, value + offsetof(ShadingResourceValue, texture_name),
                        sizeof texture_name);
            // The handle is written even when there is no name, no manager or no such texture, so
            // 0xFFFFFFFF replaces whatever the loaded bytes held.
            u32 handle = 0xFFFFFFFFu;
            if (texture_name != 0 && resources) {
                if (const TextureResource* texture = texture_by_name(texture_name, *resources))
                    handle = texture->handle;
            }
            std::memcpy(value + offsetof(ShadingResourceValue, texture_handle), &handle,
                        sizeof handle);
        }
    }
}

} // namespace korvalin
