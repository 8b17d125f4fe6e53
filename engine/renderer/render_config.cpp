// RenderInterface: loading, reloading and unloading the render configuration.
#include "foundation/config/config_value.h"
#include "foundation/log.h"
#include "foundation/seam_trace.h"
#include "foundation/text/id_hash.h"
#include "renderer/render_config_resource.h"
#include "renderer/render_device.h"
#include "renderer/render_globals.h"
#include "renderer/render_interface.h"
#include "renderer/render_settings.h"
#include "renderer/render_world.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shader_library_loader.h"
#include "renderer/shader_pass_flags.h"
#include "resource/resource_manager.h"

namespace korvalin {

namespace {

// The user's member of an object, or nil.
const ConfigValue* user_member(const ConfigValue* user, const char* key) {
    const ConfigObject* members = user ? user->object() : nullptr;
    if (!members)
        return nullptr;
    ConfigObjectIterator found = members->find(key);
    return found != members->end() ? &found->value : nullptr;
}

// The mip levels a texture category drops: whole numbers as they are, fractions truncated toward
// zero; a value that is negative or no number stores 0.
u32 mip_drop_of(const char* category, const ConfigValue& value) {
    if (value.kind() == ConfigKind::integer && value.as_int() >= 0)
        return u32(value.as_int());
    if (value.kind() == ConfigKind::number && value.as_float() >= 0.0f)
        return u32(value.as_float());
    log_info("RenderInterface", "texture_settings.%s is not a mip count: 0 used", category);
    return 0;
}

} // namespace

void RenderInterface::add_debug_layer_config() {
    PodArray<Layer> layers(allocator_);
    layers.push_back(velmor_debug_layer());
    layer_configs_.add(IdHash32("velmor_debug").id, layers);
}

void RenderInterface::post_setting_overrides(BinaryConfigValue overrides,
                                             RenderSettingStore store) {
    if (overrides.kind() != BinaryConfigKind::object)
        return;
    for (u32 i = 0, n = overrides.size(); i < n; ++i) {
        // The render thread frees the name and the value's copy once it has applied them; the
        // value points into the settings, which outlive the interface.
        auto* name = make_object<String>(allocator_, allocator_, overrides.key_at(i));
        auto* value = make_object<BinaryConfigValue>(allocator_, overrides.member_at(i));
        if (!name || !value) {
            delete_object(allocator_, name);
            delete_object(allocator_, value);
            continue;
        }
        post_command(render_op_set_render_setting,
                     SetRenderSettingPayload{name, nullptr, value, store, 0});
    }
}

void RenderInterface::load_settings_and_caps(BinaryConfigValue root, RenderConfigLoad mode) {
    load_render_settings(root.get("render_settings"));
    post_setting_overrides(services_.settings.get("render_settings"), render_store_settings);
    if (services_.user_settings)
        read_renderer_settings(*services_.user_settings);
    flush();
    // The user's values win over the defaults and the settings file's overrides.
    const ConfigValue* user = services_.user_settings;
    RenderSettings* settings = render_settings();
    const ConfigValue* user_render = user_member(user, "render_settings");
    if (settings && user_render && user_render->object()) {
        const ConfigObject& members = *user_render->object();
        for (ConfigObjectIterator it = members.begin(); it != members.end(); it.next()) {
            if (RenderVariant* variant = settings->find(IdHash32(it->key.c_str()).id))
                variant->set_from_config(it->value, settings->allocator());
        }
    }
    const ConfigValue* textures = user_member(user, "texture_settings");
    if (TextureSettings* store = render_texture_settings();
        store && textures && textures->object()) {
        const ConfigObject& members = *textures->object();
        for (ConfigObjectIterator it = members.begin(); it != members.end(); it.next())
            store->set(IdHash32(it->key.c_str()).id, mip_drop_of(it->key.c_str(), it->value));
    }
    if (mode == render_config_initial) {
        load_render_caps(root.get("win_caps"));
        if (RenderCaps* caps = render_caps())
            device_->fill_render_caps(*caps);
        post_setting_overrides(services_.settings.get("win_caps"), render_store_caps);
        flush();
        if (RenderCaps* caps = render_caps()) {
            if (RenderVariant* development = caps->append(IdHash32("development").id)) {
                development->set_bool(false);
                caps->sort();
            }
        }
    }
    flush();
}

void RenderInterface::load_render_config(u64 name, RenderConfigLoad mode) {
    seam_trace("RenderInterface::load_render_config");
    render_config_ = name;
    static const u64 render_config_type = IdHash64("render_config").id;
    const void* data =
        services_.resources ? services_.resources->get(render_config_type, name) : nullptr;
    if (!resource_present(data))
        log_info("RenderInterface", "The render configuration %s is not loaded; it loads as empty",
                 IdHash64::to_string(IdHash64(name)));
    BinaryConfigValue root = render_config_root(data);
    render_config_root_ = root;
    if (!rendering_enabled_) {
        if (ShaderPassFlags* flags = render_shader_pass_flags())
            flags->load(root.get("shader_pass_flags"));
        load_viewport_templates(root.get("viewports"));
        return;
    }

    flush();
    load_settings_and_caps(root, mode);
    if (mode == render_config_initial) {
        if (ShaderPassFlags* flags = render_shader_pass_flags())
            flags->load(root.get("shader_pass_flags"));
    }

    RenderResourceContext* release = device_->new_resource_context();
    RenderResourceContext* create = device_->new_resource_context();
    resource_set_.release_owned(*release);
    resource_set_.clear();
    resource_set_.load(root.get("global_resources"), services_.resources, create, nullptr);
    layer_configs_.load(root.get("layer_configs"));
    add_debug_layer_config();

    BinaryConfigValue libraries = root.get("shader_libraries");
    for (u32 i = 0, n = libraries.size(); i < n; ++i) {
        const char* group = libraries.element(i).to_string(nullptr);
        if (!group)
            continue;
        if (mode == render_config_initial)
            shader_library_loader_->load_group(IdHash64(group).id, layer_configs_);
        else
            shader_library_loader_->refresh_group(IdHash64(group).id);
    }
    if (mode == render_config_reload) {
        flush();
        // The programs the materials' blocks were made from may be gone: each binds its shader
        // again, keeping its values, while the render thread is idle.
        ScopedLock hold(world_lock_);
        for (const RenderWorldEntry& entry : worlds_) {
            if (entry.render_world)
                entry.render_world->rebind_materials(*shader_manager_);
        }
    }
    GeneratorServices generator_services;
    generator_services.shaders = shader_manager_;
    generator_services.resources = services_.resources;
    generator_services.device = device_;
    generator_services.settings = render_settings();
    generator_services.caps = render_caps();
    generator_services.find_unit_mesh = services_.find_unit_mesh;
    generator_services.global_resources = &resource_set_;
    resource_generators_.load(root.get("resource_generators"), release, create,
                              generator_services);
    if (mode == render_config_initial)
        load_viewport_templates(root.get("viewports"));

    // The GPU frees the old global resources before it creates the new ones.
    flush();
    dispatch_resource_contexts(1, &release);
    wait_for_resource_context(release);
    dispatch_resource_contexts(1, &create);
    wait_for_resource_context(create);

    flush();
    BinaryConfigValue lookup_tables = root.get("lookup_tables");
    for (u32 i = 0, n = lookup_tables.size(); i < n; ++i) {
        if (const char* generator = lookup_tables.element(i).to_string(nullptr))
            post_command(render_op_run_lookup_table, RunLookupTablePayload{IdHash32(generator).id});
    }
    flush();
}

void RenderInterface::unload_render_config() {
    seam_trace("RenderInterface::unload_render_config");
    if (!rendering_enabled_) {
        release_viewport_templates();
        return;
    }
    flush();
    RenderResourceContext* context = device_->new_resource_context();
    resource_set_.release_owned(*context);
    resource_set_.clear();
    resource_generators_.release(context);
    dispatch_resource_contexts(1, &context);
    wait_for_resource_context(context);
    release_viewport_templates();
    BinaryConfigValue libraries = render_config_root_.get("shader_libraries");
    for (u32 i = 0, n = libraries.size(); i < n; ++i) {
        if (const char* group = libraries.element(i).to_string(nullptr))
            shader_library_loader_->unload_group(IdHash64(group).id);
    }
}

} // namespace korvalin
