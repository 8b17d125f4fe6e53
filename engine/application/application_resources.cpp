// The application's side of the resource system: the data source, loader and manager with the
// engine's resource types, the start-up packages and the fallbacks the settings' error levels
// name.
#include "application/application.h"

#include "application/plugins.h"
#include "application/resource_types.h"
#include "foundation/log.h"
#include "render_objects/bink_allocator.h"
#include "renderer/render_globals.h"
#include "renderer/render_interface.h"
#include "resource/bundle.h"
#include "resource/disk_file_system.h"
#include "resource/exploded_database_file_system.h"
#include "resource/mod_manager.h"
#include "resource/resource_manager.h"
#include "resource/resource_package.h"

#include <cstring>

namespace korvalin {

namespace {

// Opening a package's bundles needs nothing further from the application.
class QuietBundleNotifier final : public PackageOpenHook {
public:
    void bundles_opened(const u64*, const Array<u64>*, ResourcePackage*,
                        Array<ResourcePackagePart*>&) override {}
};

} // namespace

void Application::start_resource_system() {
    init_bink_allocator();
    if (options_.bundle_mode()) {
        bundle_file_system_ = started(
            make_object<DiskFileSystem>(statics_, options_.bundle_dir.c_str()), "the bundles");
    } else {
        data_source_ = create_exploded_database(statics_, options_.data_dir.c_str(), *this);
        if (!data_source_)
            show_fatal_error("Cannot read the data directory '%s': its %s is missing or damaged.",
                             options_.data_dir.c_str(), exploded_database_file);
        data_source_->set_property_order(property_preference_order_);
    }
    resource_loader_ =
        started(make_object<ResourceLoader>(statics_, thread_registry_, data_source_),
                "the resource loader");
    resource_manager_ =
        started(make_object<ResourceManager>(statics_, resource_loader_), "the resource manager");
    packages_ = started(make_object<Array<ResourcePackage*>>(statics_, *this), "the packages");
    register_resource_types(*resource_manager_,
                            {this, &render_interface_, &unit_resources_, &sound_resources_});
    mod_manager_ =
        options_.bundle_mode()
            ? ModManager::create_for_bundles(statics_, thread_registry_,
                                             options_.bundle_dir.c_str())
            : ModManager::create_for_data(statics_, thread_registry_, options_.data_dir.c_str());
    bundle_notifier_ = started(make_object<QuietBundleNotifier>(statics_), "the bundles");
    plugins_resources_registered(*resource_manager_);
}

void Application::stop_resource_system() {
    stop(statics_, mod_manager_);
    stop(statics_, bundle_notifier_);
    stop(statics_, packages_);
    stop(statics_, bundle_file_system_);
    stop(statics_, resource_manager_);
    stop(statics_, resource_loader_);
    stop(statics_, data_source_);
    shutdown_bink_allocator();
}

void Application::set_resource_property_preference_order(const IdHash64* ids, u32 count) {
    property_preference_order_.clear();
    for (u32 i = 0; i < count; ++i)
        property_preference_order_.push_back(ids[i].id);
    if (data_source_)
        data_source_->set_property_order(property_preference_order_);
}

ResourcePackage* Application::load_start_up_package(IdHash64 name) {
    ResourcePackage* package =
        started(make_object<ResourcePackage>(*this, *this, resource_manager_), "a package");
    bool found;
    if (bundle_file_system_) {
        open_package_bundles(*package, name);
        // The base bundle is the last part; its size is 0 when its file could not be opened.
        Array<ResourcePackagePart*>& parts = package->parts();
        found = !parts.empty() && parts.back()->bundle() && parts.back()->bundle()->size() != 0;
    } else {
        found = add_package_resource_part(*package, name);
    }
    // The game cannot start without the packages its settings name.
    if (!found)
        show_fatal_error("The package %s that the settings name is not in the data at '%s'.",
                         IdHash64::to_string(name), options_.data_source_directory());
    package->load();
    package->flush();
    packages_->push_back(package);
    return package;
}

void Application::open_package_bundles(ResourcePackage& package, IdHash64 name) {
    const char* damaged = package.open_bundles(*bundle_file_system_, &name.id,
                                               &property_preference_order_, bundle_notifier_);
    if (damaged) {
        String path = bundle_file_system_->full_path(damaged, *this);
        show_fatal_error("The bundle '%s' of package %s is damaged: it cannot be read.",
                         path.c_str(), IdHash64::to_string(name));
    }
}

bool Application::add_package_resource_part(ResourcePackage& package, IdHash64 name) {
    ResourcePackagePart* part = package.new_part();
    u64 type = IdHash64("package").id;
    auto* listed = static_cast<PackageResource*>(resource_manager_->get(type, name.id));
    bool loaded_here = !resource_present(listed);
    if (loaded_here) {
        resource_manager_->queue_load(&type, &name.id, nullptr, nullptr);
        resource_manager_->flush();
        listed = static_cast<PackageResource*>(resource_manager_->get(type, name.id));
    }
    bool found = resource_present(listed);
    if (found && part) {
        for (const PackageEntry& entry : listed->entries)
            part->add_resource(&entry.type, &entry.name, &entry.properties);
    }
    if (loaded_here)
        resource_manager_->release(type, name.id, nullptr);
    return found;
}

void Application::unload_start_up_package(ResourcePackage*& package) {
    if (!package)
        return;
    package->unload();
    for (ResourcePackage*& listed : *packages_) {
        if (listed == package) {
            packages_->erase(&listed);
            break;
        }
    }
    delete_object(*this, package);
    package = nullptr;
}

void Application::load_render_config_package() {
    render_config_name_ = render_config_setting();
    IdHash64 name(render_config_name_);
    render_config_package_ = load_start_up_package(name);
    render_interface_->load_render_config(name.id, 0);
}

void Application::load_boot_packages() {
    BinaryConfigValue root = settings();
    if (!root.get("autoload").to_bool(false)) {
        const char* fallback =
            root.get("error_levels").get("fallback_resource_package").to_string("");
        if (IdHash64(fallback).id != 0)
            fallback_package_ = load_start_up_package(IdHash64(fallback));
        boot_package_ = load_start_up_package(boot_package_id_);
    }
    if (sound_system_)
        reload_sound_master();
}

void Application::apply_error_levels() {
    BinaryConfigValue levels = settings().get("error_levels");
    ErrorLevels* flags = render_error_levels();
    if (flags && std::strcmp(levels.get("missing_material").to_string(""), "warning") == 0)
        flags->flags[ErrorLevels::missing_material_is_error] = 0;

    BinaryConfigValue missing = levels.get("missing_resources");
    BinaryConfigValue shader = missing.get("shader");
    FallbackResources* fallbacks = render_fallback_resources();
    if (fallbacks && shader.kind() == BinaryConfigKind::object) {
        const char* name = shader.get("fallback_resource").to_string("");
        fallbacks->set(IdHash32("missing_shader").id, IdHash32(name).id);
    }
    for (const char* type : {"texture", "unit", "material"}) {
        BinaryConfigValue entry = missing.get(type);
        if (entry.kind() != BinaryConfigKind::object)
            continue;
        const char* name = entry.get("fallback_resource").to_string("");
        resource_manager_->set_default_name(IdHash64(type).id, IdHash64(name).id);
    }
}

} // namespace korvalin
