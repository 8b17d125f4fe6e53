// Feeds arbitrary bytes to the "shading_environment" resource loader. What it accepts must keep
// the promises environments rely on: contexts in name order with a "default", one factor per
// variable, every variable's storage inside every context's block (read here to its last byte),
// and every link and export naming a variable. The accepted resource then goes online without a
// resource manager (no texture is looked up) and is unloaded.
#include "foundation/text/id_hash.h"
#include "fuzz/fuzz_archive.h"
#include "fuzz/fuzz_check.h"
#include "render_objects/shading_environment_resource.h"
#include "renderer/resources/texture_resource.h"

using namespace korvalin;

namespace korvalin {

TextureResource* texture_by_name(u64, const ResourceManager&) {
    check(false); // online without a manager looks nothing up
    return nullptr;
}

} // namespace korvalin

namespace {

volatile u32 sink;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    auto* resource = fuzz_load_resource<ShadingEnvironmentResource>(
        data, size, load_shading_environment_resource);
    if (!resource)
        return 0;
    const u32 variables = resource->variables.size();
    check(resource->find_context(IdHash32("default").id) != nullptr);
    for (u32 i = 0; i < resource->contexts.size(); ++i) {
        const ShadingEnvironmentContext& context = resource->contexts[i];
        check(i == 0 || resource->contexts[i - 1].name < context.name);
        check(resource->find_context(context.name) == &context);
        check(context.factors.size() == variables);
        for (const ShaderVariable& variable : resource->variables) {
            check(variable.type <= shading_variable_none);
            u64 bytes = u64(shading_element_size(variable.type)) * variable.count;
            if (variable.offset == shading_no_storage || bytes == 0)
                continue;
            check(variable.offset + bytes <= context.values.size());
            sink = sink + context.values[variable.offset] +
                   context.values[u32(variable.offset + bytes - 1)];
        }
    }
    for (const ShadingEnvironmentLink& link : resource->material_variables)
        check(link.variable < variables);
    for (const ShadingEnvironmentExport& entry : resource->shader_constants)
        check(entry.variable < variables);
    shading_environment_resource_online(nullptr, resource, nullptr);
    unload_shading_environment_resource(nullptr, resource, fuzz_allocator(), nullptr);
    return 0;
}
