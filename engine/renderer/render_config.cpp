/*
 * Loads, reloads and unloads a render configuration: settings, capabilities, global resources,
 * layer configurations, shader libraries, resource generators and viewport templates.
 * load_render_config drives the sequence; values and lookup tables reach the render thread as
 * posted commands, whose payloads apply_render_setting and run_lookup_table carry out. Calls to
 * flush separate the steps that post work from those that touch the same state directly. Old and
 * new GPU resources are gathered in two contexts, so that the old can be freed before the new are
 * created.
 */
#include "renderer/render_config.h"

#include "foundation/config/config_value.h"
#include "foundation/fatal_error.h"
#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "foundation/text/string.h"
#include "renderer/core/render_commands.h"
#include "renderer/core/render_config_resource.h"
#include "renderer/core/render_globals.h"
#include "renderer/core/render_settings.h"
#include "renderer/core/shader_pass_flags.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_device.h"
#include "renderer/render_interface.h"
#include "renderer/render_resources.h"
#include "renderer/render_worlds.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/shader_library_loader.h"
#include "renderer/shading/shader_manager.h"
#include "resource/resource_manager.h"

namespace korvalin {

namespace {

// The user's member of an object, or nil.
const ConfigValue* user_member(const ConfigValue* user, const char* key) {
    // A null user and a value that is no object both give null, so callers can look up a section
    // without testing the user settings first.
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
    // A value of 2.7 gives 2; -0.5 fails the test, is logged and gives 0.
    if (value.kind() == ConfigKind::number && value.as_float() >= 0.0f)
        return u32(value.as_float());
    log_info("RenderInterface", "texture_settings.%s is not a mip count: 0 used", category);
    return 0;
}

// The layer key that places a lookup table's work: generator step 1 of no layer.
constexpr u64 lookup_table_layer_key = u64(1) << sort_key::generator_step_shift;

} // namespace

RenderConfig::RenderConfig(RenderInterface& renderer, Allocator& allocator)
    : renderer_(renderer), allocator_(allocator) {
    // No library loader is made when rendering is disabled; loading and unloading return before
    // they would reach it.
    if (!renderer_.rendering_enabled())
        return;
    library_loader_ = make_object<ShaderLibraryLoader>(
        allocator_, allocator_, renderer_.services().resources, renderer_.shader_manager());
    if (!library_loader_)
        show_fatal_error("Out of memory for the renderer");
}

RenderConfig::~RenderConfig() {
    delete_object(allocator_, library_loader_);
}

void RenderConfig::add_debug_layer_config() {
    PodArray<Layer> layers(allocator_);
    layers.push_back(velmor_debug_layer());
    // Stored under the same name hash by which run_lookup_table finds it. The load calls this
    // after reading the configuration's own layers.
    renderer_.resources().layer_configs().add(IdHash32("velmor_debug").id, layers);
}

void RenderConfig::post_setting_overrides(BinaryConfigValue overrides, RenderSettingStore store) {
    if (overrides.kind() != BinaryConfigKind::object)
        return;
    for (u32 i = 0, n = overrides.size(); i < n; ++i) {
        // The render thread frees the name and the value's copy once it has applied them; the
        // value points into the settings, which outlive the interface.
        auto* name = make_object<String>(allocator_, allocator_, overrides.key_at(i));
        auto* value = make_object<BinaryConfigValue>(allocator_, overrides.member_at(i));
        // When either copy gets no memory, both are given back and this override is left out; the
        // remaining ones are still posted.
        if (!name || !value) {
            delete_object(allocator_, name);
            delete_object(allocator_, value);
            continue;
        }
        // The text value is null, so apply_render_setting takes its compiled-value branch.
        renderer_.post_command(render_op_set_render_setting,
                               SetRenderSettingPayload{name, nullptr, value, store, 0});
    }
}

void RenderConfig::load_settings_and_caps(BinaryConfigValue root, RenderConfigLoad mode) {
    const RenderServices& services = renderer_.services();
    // The order of the steps sets the precedence: the configuration's defaults first, then the
    // posted overrides, then the user's values.
    load_render_settings(root.get("render_settings"));
    post_setting_overrides(services.settings.get("render_settings"), render_store_settings);
    if (services.user_settings)
        read_renderer_settings(*services.user_settings);
    // Waits for the posted overrides to be applied, because the user's values are written straight
    // into the same store below; an override applied later could replace them.
    renderer_.flush();
    // The user's values win over the defaults and the settings file's overrides.
    const ConfigValue* user = services.user_settings;
    RenderSettings* settings = render_settings();
    const ConfigValue* user_render = user_member(user, "render_settings");
    if (settings && user_render && user_render->object()) {
        const ConfigObject& members = *user_render->object();
        for (ConfigObjectIterator it = members.begin(); it != members.end(); it.next()) {
            // Only settings the store already holds are changed; a user key with no match is
            // passed over without a log.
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
    // Capabilities are filled on the first load only; a reload leaves them as they are.
    if (mode == render_config_initial) {
        load_render_caps(root.get("win_caps"));
        // The device writes after the configuration's capabilities are loaded and before the
        // overrides are posted, so the overrides have the last word.
        if (RenderCaps* caps = render_caps())
            renderer_.device()->fill_render_caps(*caps);
        post_setting_overrides(services.settings.get("win_caps"), render_store_caps);
        // The overrides must be applied before append and sort rearrange the store in which they
        // are looked up by name.
        renderer_.flush();
        if (RenderCaps* caps = render_caps()) {
            if (RenderVariant* development = caps->append(IdHash32("development").id)) {
                development->set_bool(false);
                caps->sort();
            }
        }
    }
    renderer_.flush();
}

void RenderConfig::load_render_config(u64 name, RenderConfigLoad mode) {
    name_ = name;
    static const u64 render_config_type = IdHash64("render_config").id;
    const RenderServices& services = renderer_.services();
    RenderResources& resources = renderer_.resources();
    const void* data =
        services.resources ? services.resources->get(render_config_type, name) : nullptr;
    if (!resource_present(data))
        log_info("RenderInterface", "The render configuration %s is not loaded; it loads as empty",
                 IdHash64::to_string(IdHash64(name)));
    BinaryConfigValue root = render_config_root(data);
    // Kept so that unload_render_config can read the list of shader libraries again.
    root_ = root;
    // Without rendering, only the pass flags and viewport templates are loaded; no device,
    // resource context or library loader is used.
    if (!renderer_.rendering_enabled()) {
        if (ShaderPassFlags* flags = render_shader_pass_flags())
            flags->load(root.get("shader_pass_flags"));
        resources.load_viewport_templates(root.get("viewports"));
        return;
    }

    renderer_.flush();
    load_settings_and_caps(root, mode);
    if (mode == render_config_initial) {
        if (ShaderPassFlags* flags = render_shader_pass_flags())
            flags->load(root.get("shader_pass_flags"));
    }

    RenderDevice* device = renderer_.device();
    RenderResourceSet& resource_set = resources.resource_set();
    // Frees and creations are collected apart, so that each batch can be dispatched and waited for
    // on its own.
    RenderResourceContext* release = device->new_resource_context();
    RenderResourceContext* create = device->new_resource_context();
    // A reload replaces the whole set: however many reloads come within one frame, the old set
    // is freed before its successor is made.
    if (mode == render_config_reload)
        release->set_gpu_catch_up();
    // The owned resources go into the release context before clear empties the set, and the set is
    // empty before load fills it again.
    resource_set.release_owned(*release);
    resource_set.clear();
    resource_set.load(root.get("global_resources"), services.resources, create, nullptr);
    resources.layer_configs().load(root.get("layer_configs"));
    add_debug_layer_config();

    BinaryConfigValue libraries = root.get("shader_libraries");
    for (u32 i = 0, n = libraries.size(); i < n; ++i) {
        const char* group = libraries.element(i).to_string(nullptr);
        // An entry that yields no string is skipped, here and in the unload loop.
        if (!group)
            continue;
        // A first load hands the layer configurations to the loader, so they have to be loaded
        // before this loop; a reload only refreshes the groups.
        if (mode == render_config_initial)
            library_loader_->load_group(IdHash64(group).id, resources.layer_configs());
        else
            library_loader_->refresh_group(IdHash64(group).id);
    }
    if (mode == render_config_reload) {
        renderer_.flush();
        // The programs the materials' blocks were made from may be gone: each binds its shader
        // again, keeping its values, while the render thread is idle.
        renderer_.worlds().rebind_materials(*renderer_.shader_manager());
    }
    // Filled in once the global set and the shader libraries are loaded, since generator steps
    // look things up through it while they are parsed: a stream_capture step, for one, finds its
    // input in global_resources and is left out when it is not there.
    GeneratorServices generator_services;
    generator_services.shaders = renderer_.shader_manager();
    generator_services.resources = services.resources;
    generator_services.device = device;
    generator_services.settings = render_settings();
    generator_services.caps = render_caps();
    generator_services.find_unit_mesh = services.find_unit_mesh;
    generator_services.global_resources = &resource_set;
    // The generators use the same two contexts as the global set, so neither may be dispatched
    // before this call.
    resources.resource_generators().load(root.get("resource_generators"), release, create,
                                         generator_services);
    if (mode == render_config_initial)
        resources.load_viewport_templates(root.get("viewports"));

    // The GPU frees the old global resources before it creates the new ones.
    renderer_.flush();
    resources.dispatch_resource_contexts(1, &release);
    resources.wait_for_resource_context(release);
    resources.dispatch_resource_contexts(1, &create);
    resources.wait_for_resource_context(create);

    // The tables are run only after the create context has finished, because their generators work
    // with the new global set.
    renderer_.flush();
    BinaryConfigValue lookup_tables = root.get("lookup_tables");
    for (u32 i = 0, n = lookup_tables.size(); i < n; ++i) {
        if (const char* generator = lookup_tables.element(i).to_string(nullptr))
            renderer_.post_command(render_op_run_lookup_table,
                                   RunLookupTablePayload{IdHash32(generator).id});
    }
    // Returns to the caller only after the posted lookup tables have been handled.
    renderer_.flush();
}

void RenderConfig::unload_render_config() {
    RenderResources& resources = renderer_.resources();
    // Matches the load without rendering, which has viewport templates but no GPU resources to
    // give back.
    if (!renderer_.rendering_enabled()) {
        resources.release_viewport_templates();
        return;
    }
    // Lets the render thread finish with the set and the generators before they are taken apart.
    renderer_.flush();
    RenderResourceContext* context = renderer_.device()->new_resource_context();
    resources.resource_set().release_owned(*context);
    resources.resource_set().clear();
    // The generators' resources join those of the global set in one context, so a single dispatch
    // and wait covers both.
    resources.resource_generators().release(context);
    resources.dispatch_resource_contexts(1, &context);
    resources.wait_for_resource_context(context);
    resources.release_viewport_templates();
    // The groups are read from the root kept at load and unloaded after the wait, when the
    // generators have been released.
    BinaryConfigValue libraries = root_.get("shader_libraries");
    for (u32 i = 0, n = libraries.size(); i < n; ++i) {
        if (const char* group = libraries.element(i).to_string(nullptr))
            library_loader_->unload_group(IdHash64(group).id);
    }
}

void RenderConfig::apply_render_setting(const SetRenderSettingPayload& setting) {
    // A nonzero store selects the render settings, zero the capabilities. A missing store is
    // treated like an unknown name: it is logged and nothing is set.
    RenderSettings* store = setting.store ? render_settings() : render_caps();
    const char* name = setting.name ? setting.name->c_str() : "";
    RenderVariant* variant = store ? store->find(IdHash32(name).id) : nullptr;
    if (!variant) {
        log_info("RenderInterface", "Could not find variable: %s in %s", name,
                 setting.store ? "RenderSettings" : "RenderCaps");
    } else if (const BinaryConfigValue* typed = setting.typed_value) {
        // A compiled value takes precedence over text when the payload carries both.
        variant->set_from_compiled(*typed, store->allocator());
    } else if (setting.value) {
        variant->set_from_text(setting.value->c_str(), store->allocator());
    }
    // The payload's copies belong to this call and are freed on each path, also when no variable
    // was found.
    delete_object(allocator_, setting.name);
    delete_object(allocator_, setting.value);
    if (setting.typed_value)
        allocator_.deallocate(const_cast<BinaryConfigValue*>(setting.typed_value));
}

void RenderConfig::run_lookup_table(u32 generator) {
    RenderDevice* device = renderer_.device();
    RenderResources& resources = renderer_.resources();
    ResourceGeneratorParams params(allocator_);
    params.device = device;
    params.resource_set = &resources.resource_set();
    params.layer_config = resources.layer_configs().find(IdHash32("velmor_debug").id);
    // Only the extent and the far end of the depth range are set, all to 1; the other entries keep
    // the values the parameters start with.
    params.viewport[2] = 1.0f;
    params.viewport[3] = 1.0f;
    params.depth_range[1] = 1.0f;
    params.shader_manager = renderer_.shader_manager();
    resources.resource_generators().run(generator, lookup_table_layer_key, params);
    // The run leaves its recorded contexts in params; they are dispatched together and only then
    // given back to the device.
    device->dispatch(params.contexts.size(), params.contexts.data());
    for (RenderContext* context : params.contexts)
        device->release_context(context);
}

} // namespace korvalin
