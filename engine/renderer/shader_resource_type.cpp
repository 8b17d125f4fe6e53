// The callbacks of the three shader resource types around their readers. A "shader" resource
// registers with the shader manager on the render thread, while its loader waits, and releases
// there too.
#include "foundation/io/input_archive.h"
#include "foundation/memory/allocator.h"
#include "foundation/text/id_hash.h"
#include "renderer/device/render_device.h"
#include "renderer/render_interface.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/shader_library_resource.h"
#include "renderer/shading/shader_manager.h"

#include <cstring>

namespace korvalin {

namespace {

struct RegisterPayload {
    const ShaderEntry* entry;
    ShaderResource* resource;
};

RenderResourceContext* open_device_context(void* user) {
    return static_cast<RenderDevice*>(user)->new_resource_context();
}

void dispatch_and_release_resource_context(void* user, RenderResourceContext* context) {
    if (!context)
        return;
    auto* device = static_cast<RenderDevice*>(user);
    device->dispatch_resource_contexts(1, &context);
    device->release_resource_context(context);
}

void register_shader_resource_callback(void* data, u32, const void* payload) {
    auto& render = *static_cast<RenderInterface*>(data);
    RegisterPayload request;
    std::memcpy(&request, payload, sizeof request);
    ShaderResource& resource = *request.resource;
    render.shader_manager()->register_shaders(
        request.entry, 1, resource.programs.data(), resource.programs.size(), resource.defaults(),
        open_device_context, dispatch_and_release_resource_context, render.device());
}

void release_shader_resource_callback(void* data, u32, const void* payload) {
    auto& render = *static_cast<RenderInterface*>(data);
    ShaderResource* resource;
    std::memcpy(&resource, payload, sizeof resource);
    if (resource->compiled_for(IdHash64(render.render_config_name()).id)) {
        RenderDevice* device = render.device();
        RenderResourceContext* context = open_device_context(device);
        render.shader_manager()->release_programs(resource->programs.data(),
                                                  resource->programs.size(), context);
        render.shader_manager()->release_shader(resource->header().name, resource->programs.data());
        dispatch_and_release_resource_context(device, context);
    }
    delete_object(*resource->allocator, resource);
}

} // namespace

void* load_shader_library_group(void*, const u64* name, InputArchive& archive, Allocator& allocator,
                                RenderResourceContext*, const EntryProperties*) {
    auto* group = make_object<ShaderLibraryGroup>(allocator, allocator);
    if (group && !read_shader_library_group(archive, *group, name ? *name : 0)) {
        delete_object(allocator, group);
        return nullptr;
    }
    return group;
}

void unload_shader_library_group(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    delete_object(allocator, static_cast<ShaderLibraryGroup*>(data));
}

void* load_shader_library(void*, const u64* name, InputArchive& archive, Allocator& allocator,
                          RenderResourceContext*, const EntryProperties*) {
    auto* library = make_object<ShaderLibrary>(allocator, allocator);
    if (library && !read_shader_library(archive, *library, name ? *name : 0)) {
        delete_object(allocator, library);
        return nullptr;
    }
    return library;
}

void unload_shader_library(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    delete_object(allocator, static_cast<ShaderLibrary*>(data));
}

void* load_shader_resource(void* user, const u64* name, InputArchive& archive, Allocator& allocator,
                           RenderResourceContext*, const EntryProperties*) {
    u64 id = name ? *name : 0;
    auto* resource = make_object<ShaderResource>(allocator, allocator);
    if (!resource)
        return nullptr;
    if (!read_shader_resource(archive, *resource, id)) {
        delete_object(allocator, resource);
        return nullptr;
    }
    // The user data is the application's field, which holds the render interface once it exists.
    RenderInterface* render = user ? *static_cast<RenderInterface**>(user) : nullptr;
    // Without a renderer, or for another configuration, the resource holds its data and nothing
    // more, from load to unload.
    if (!render || !resource->compiled_for(IdHash64(render->render_config_name()).id))
        return resource;
    if (!read_shader_resource_programs(*resource, id)) {
        delete_object(allocator, resource);
        return nullptr;
    }
    for (ShaderProgram& program : resource->programs)
        program.resolve_passes(render->resources().layer_configs());
    // The render interface gives a function registered again its first opcode, so each
    // interface has the two callbacks once.
    u32 opcode = render->register_render_callback(register_shader_resource_callback, render);
    ShaderEntry entry(allocator);
    shader_resource_entry(*resource, entry);
    RegisterPayload payload{&entry, resource};
    // Without rendering there is no render thread: the manager is served on this thread.
    if (!render->rendering_enabled()) {
        register_shader_resource_callback(render, opcode, &payload);
        return resource;
    }
    render->post_command(opcode, payload);
    // The entry lives on this stack until the render thread has registered it.
    render->wait_for_fence(render->insert_fence());
    return resource;
}

void unload_shader_resource(void* user, void* data, Allocator& allocator, RenderResourceContext*) {
    auto* resource = static_cast<ShaderResource*>(data);
    if (!resource)
        return;
    // The user data is the application's field, which holds the render interface once it exists.
    RenderInterface* render = user ? *static_cast<RenderInterface**>(user) : nullptr;
    // Registered only through a render thread, so it is released there too, without waiting.
    if (render && !resource->programs.empty()) {
        u32 opcode = render->register_render_callback(release_shader_resource_callback, render);
        if (render->rendering_enabled())
            render->post_command(opcode, resource);
        else
            release_shader_resource_callback(render, opcode, &resource);
        return;
    }
    delete_object(allocator, resource);
}

} // namespace korvalin
