// The application's side of the resource system: the data source, loader and manager with the
// engine's resource types, the start-up packages and the fallbacks the settings' error levels
// name.
#include "application/application.h"

#include "application/plugins.h"
#include "application/resource_types.h"
#include "foundation/log.h"
#include "render_objects/bink_allocator.h"
#include "renderer/core/render_globals.h"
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

// Every service is built on the ones made before it: the loader takes the data source, the manager
// takes the loader, and the resource types are registered with the finished manager. The two modes
// differ in where files come from. With bundles only bundle_file_system is made and data_source
// stays null; with unpacked data it is the other way round, and later code tells the modes apart
// by which pointer is set.
void Application::start_resource_system() {
    init_bink_allocator();
    if (options_.bundle_mode()) {
        services_.bundle_file_system = started(
            make_object<DiskFileSystem>(statics_, options_.bundle_dir.c_str()), "the bundles");
    } else {
        // The result does not go through started(), because null here means unreadable data and
        // deserves its own message instead of the one for lack of memory.
        services_.data_source =
            create_exploded_database(statics_, options_.data_dir.c_str(), *this);
        if (!services_.data_source)
            show_fatal_error("Cannot read the data directory '%s': its %s is missing or damaged.",
                             options_.data_dir.c_str(), exploded_database_file);
        // An order chosen before the data source existed was only stored in
        // property_preference_order_; it reaches the data source here.
        services_.data_source->set_property_order(property_preference_order_);
    }
    services_.resource_loader = started(
        make_object<ResourceLoader>(statics_, services_.thread_registry, services_.data_source),
        "the resource loader");
    services_.resource_manager = started(
        make_object<ResourceManager>(statics_, services_.resource_loader), "the resource manager");
    services_.packages =
        started(make_object<Array<ResourcePackage*>>(statics_, *this), "the packages");
    // The types receive the addresses of the service pointers, not their values. The renderer,
    // physics and sound come later in the start-up order, so a copied pointer would stay null for
    // good.
    register_resource_types(
        *services_.resource_manager,
        {&services_.render_interface, &services_.physics_sdk, &unit_resources_, &sound_resources_,
         &services_.sound_system});
    services_.mod_manager =
        options_.bundle_mode() ? ModManager::create_for_bundles(statics_, services_.thread_registry,
                                                                options_.bundle_dir.c_str())
                               : ModManager::create_for_data(statics_, services_.thread_registry,
                                                             options_.data_dir.c_str());
    // open_package_bundles hands this hook to each package it opens, so it has to exist before the
    // first start-up package is loaded.
    services_.bundle_notifier = started(make_object<QuietBundleNotifier>(statics_), "the bundles");
    plugins_resources_registered(*services_.resource_manager);
}

// Users go before what they use: the manager before its loader, and the loader before its data
// source. One of bundle_file_system and data_source is null in either mode, yet both are passed to
// stop. Packages must already be unloaded by then, since unload_start_up_package walks the
// packages list that is taken down here.
void Application::stop_resource_system() {
    stop(statics_, services_.mod_manager);
    stop(statics_, services_.bundle_notifier);
    stop(statics_, services_.packages);
    stop(statics_, services_.bundle_file_system);
    stop(statics_, services_.resource_manager);
    stop(statics_, services_.resource_loader);
    stop(statics_, services_.data_source);
    shutdown_bink_allocator();
}

// Replaces the whole order; a count of 0 clears it. The ids are copied, so this may be called
// before the resource system starts: start_resource_system passes the stored order on. In bundle
// mode there is no data source, and open_package_bundles hands over the stored list instead.
void Application::set_resource_property_preference_order(const IdHash64* ids, u32 count) {
    property_preference_order_.clear();
    for (u32 i = 0; i < count; ++i)
        property_preference_order_.push_back(ids[i].id);
    if (services_.data_source)
        services_.data_source->set_property_order(property_preference_order_);
}

// Returns only once the package's resources are loaded, because flush follows load. A package that
// cannot be found ends the process, so callers need not test the result. The package is also
// entered in services_.packages and has to be given back through unload_start_up_package, which
// takes it out of that list.
ResourcePackage* Application::load_start_up_package(IdHash64 name) {
    ResourcePackage* package = started(
        make_object<ResourcePackage>(*this, *this, services_.resource_manager), "a package");
    bool found;
    if (services_.bundle_file_system) {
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
    services_.packages->push_back(package);
    return package;
}

void Application::open_package_bundles(ResourcePackage& package, IdHash64 name) {
    // A damaged file comes back as its name and null means no damage. A base bundle that could not
    // be opened is not caught here but by the size test in load_start_up_package.
    const char* damaged =
        package.open_bundles(*services_.bundle_file_system, &name.id, &property_preference_order_,
                             services_.bundle_notifier);
    if (damaged) {
        String path = services_.bundle_file_system->full_path(damaged, *this);
        show_fatal_error("The bundle '%s' of package %s is damaged: it cannot be read.",
                         path.c_str(), IdHash64::to_string(name));
    }
}

// Fills a new part of the package from its PackageResource, the list of what the package holds.
// The list is needed only while its entries are added, so it is loaded for that moment if
// necessary. Returns false when there is no such list, which the caller turns into a fatal error.
bool Application::add_package_resource_part(ResourcePackage& package, IdHash64 name) {
    ResourcePackagePart* part = package.new_part();
    u64 type = resource_type_id<PackageResource>();
    auto* listed = services_.resource_manager->get<PackageResource>(name.id);
    // Remembers whether this call brought the list in. One that was already present belongs to
    // another user and must not be released below.
    bool loaded_here = !resource_present(listed);
    if (loaded_here) {
        services_.resource_manager->queue_load(&type, &name.id, nullptr, nullptr);
        services_.resource_manager->flush();
        listed = services_.resource_manager->get<PackageResource>(name.id);
    }
    bool found = resource_present(listed);
    if (found && part) {
        for (const PackageEntry& entry : listed->entries)
            part->add_resource(&entry.type, &entry.name, &entry.properties);
    }
    // This balances queue_load even when nothing was found, and comes after the loop because the
    // loop still reads the entries.
    if (loaded_here)
        services_.resource_manager->release(type, name.id, nullptr);
    return found;
}

// Takes the caller's pointer by reference and sets it to null, so a second call does nothing.
void Application::unload_start_up_package(ResourcePackage*& package) {
    if (!package)
        return;
    package->unload();
    // The loop variable is a reference, so its address is the element's place in the array, as
    // erase needs. The loop must end right after erase, which changes the array being walked.
    for (ResourcePackage*& listed : *services_.packages) {
        if (listed == package) {
            services_.packages->erase(&listed);
            break;
        }
    }
    // The allocator has to match the one in load_start_up_package: packages come from the
    // application itself, not from statics_ like the services.
    delete_object(*this, package);
    package = nullptr;
}

// One name serves for both the package and the render config in it. The package is loaded to the
// end first, so that its contents are there when the renderer is asked for the config. The render
// interface must already be started.
void Application::load_render_config_package() {
    render_config_name_ = render_config_setting();
    IdHash64 name(render_config_name_);
    services_.render_config_package = load_start_up_package(name);
    services_.render_interface->config().load_render_config(name.id, render_config_initial);
}

// With "autoload" set, neither the fallback nor the boot package is loaded. Otherwise the fallback
// package goes first, so it is in place while the boot package loads. The sound master is handled
// in both cases, provided there is a sound system.
void Application::load_boot_packages() {
    BinaryConfigValue root = settings();
    if (!root.get("autoload").to_bool(false)) {
        const char* fallback =
            root.get("error_levels").get("fallback_resource_package").to_string("");
        if (IdHash64(fallback).id != 0)
            services_.fallback_package = load_start_up_package(IdHash64(fallback));
        services_.boot_package = load_start_up_package(boot_package_id_);
    }
    if (services_.sound_system)
        reload_sound_master();
}

void Application::apply_error_levels() {
    BinaryConfigValue levels = settings().get("error_levels");
    ErrorLevels* flags = render_error_levels();
    // Only the exact text "warning" clears the flag; any other text, or none, leaves it as it was.
    if (flags && std::strcmp(levels.get("missing_material").to_string(""), "warning") == 0)
        flags->flags[ErrorLevels::missing_material_is_error] = 0;

    BinaryConfigValue missing = levels.get("missing_resources");
    BinaryConfigValue shader = missing.get("shader");
    FallbackResources* fallbacks = render_fallback_resources();
    // The shader fallback goes into the renderer's own table under 32-bit ids, while the three
    // types below go to the resource manager under 64-bit ids. That is why "shader" is not in the
    // loop.
    if (fallbacks && shader.kind() == BinaryConfigKind::object) {
        const char* name = shader.get("fallback_resource").to_string("");
        fallbacks->set(IdHash32("missing_shader").id, IdHash32(name).id);
    }
    for (const char* type : {"texture", "unit", "material"}) {
        BinaryConfigValue entry = missing.get(type);
        if (entry.kind() != BinaryConfigKind::object)
            continue;
        const char* name = entry.get("fallback_resource").to_string("");
        services_.resource_manager->set_default_name(IdHash64(type).id, IdHash64(name).id);
    }
}

} // namespace korvalin
