/*
 * Tells a resource manager how to handle each type of resource the engine loads. A constant table
 * pairs type names with callbacks and with symbolic choices of user pointer and allocator;
 * register_resource_types walks it once, in row order, and turns those choices into the pointers
 * the caller supplies. A type whose row leaves something out keeps a null callback, or the user
 * pointer and allocator the manager gave it.
 */
#include "application/resource_types.h"

#include "animation/animation_curves_resource.h"
#include "animation/animation_resource.h"
#include "animation/bones_resource.h"
#include "animation/state_machine_resource.h"
#include "foundation/text/id_hash.h"
#include "input/mouse_cursor.h"
#include "network/network_config.h"
#include "particles/particle_effect_resource.h"
#include "particles/vector_field.h"
#include "physics/physics_properties.h"
#include "render_objects/baked_lighting_resource.h"
#include "render_objects/font_resource.h"
#include "render_objects/shading_environment_resource.h"
#include "render_objects/surface_properties_resource.h"
#include "renderer/core/render_config_resource.h"
#include "renderer/resources/texture_resource.h"
#include "renderer/shading/material_manager.h"
#include "renderer/shading/shader_library_resource.h"
#include "resource/resource_manager.h"
#include "resource/resource_package.h"
#include "script/flow/flow_resource.h"
#include "script/script_handle.h"
#include "sound/orvella_sound_system.h"
#include "sound/sound_resources.h"
#include "world/level_resource.h"
#include "world/unit_resource.h"

namespace korvalin {

namespace {

// The table is a compile-time constant, so it can only name an owner; the pointer itself is known
// when register_resource_types runs.
enum class User { none, render_interface, physics_sdk, sound_system };
enum class TypeAllocator { manager, units, sounds };

// Rows fill these fields by position and may stop early, the rest taking the defaults. A row such
// as {"lua"} therefore has no callbacks, no user pointer and the manager's allocator.
struct TypeEntry {
    const char* name;
    ResourceLoadFunction load = nullptr;
    ResourceUnloadFunction unload = nullptr;
    ResourceBringFunction bring_in = nullptr;
    ResourceBringFunction bring_out = nullptr;
    ResourceOnlineFunction online = nullptr;
    User user = User::none;
    TypeAllocator allocator = TypeAllocator::manager;
};

// Types are added in this order, so moving a row changes the order of registration. Because fields
// go by position, a row that skips some needs nullptr in their place: "shader" has three of them,
// for bring_in, bring_out and online, before its user.
constexpr TypeEntry types[] = {
    {"config"},
    {"render_config", load_render_config_resource, unload_render_config_resource},
    {"unit", load_unit_resource, unload_unit_resource, bring_in_unit_resource,
     bring_out_unit_resource, online_unit_resource, User::physics_sdk, TypeAllocator::units},
    {"shader_library_group", load_shader_library_group, unload_shader_library_group},
    {"shader_library", load_shader_library, unload_shader_library},
    {"shader", load_shader_resource, unload_shader_resource, nullptr, nullptr, nullptr,
     User::render_interface},
    {"texture", load_texture_resource, unload_texture_resource},
    {"material", load_material_resource, unload_material_resource, nullptr, nullptr,
     material_resource_online},
    {"animation", load_animation_resource},
    {"animation_curves", load_animation_curves_resource},
    {"bones", load_bones_resource},
    {"state_machine", StateMachineResource::load, StateMachineResource::unload},
    {"lua"},
    {"physics_properties", load_physics_properties_resource, unload_physics_properties_resource},
    {"package", load_package_resource, unload_package_resource},
    {"particles", load_particle_effect_resource},
    {"wav", load_wav_resource},
    {"sound_environment", load_sound_environment_resource},
    {"font", load_font_resource, unload_font_resource},
    {"level", load_level_resource, unload_level_resource, bring_in_level_resource,
     bring_out_level_resource, nullptr, User::physics_sdk},
    {"spu_job"},
    {"data"},
    {"shading_environment", load_shading_environment_resource, unload_shading_environment_resource,
     nullptr, nullptr, shading_environment_resource_online},
    {"strings"},
    {"network_config", load_network_config, unload_network_config},
    {"mouse_cursor", load_mouse_cursor_resource, unload_mouse_cursor_resource},
    {"orvella_bank", nullptr, nullptr, nullptr, bring_out_orvella_bank, nullptr,
     User::sound_system, TypeAllocator::sounds},
    {"orvella_master"},
    {"flow", load_flow_resource, unload_flow_resource},
    {"surface_properties", load_surface_properties_resource, unload_surface_properties_resource},
    {"baked_lighting", load_baked_lighting_resource, unload_baked_lighting_resource},
    {"ivf"},
    {"bik"},
    {"vector_field", load_vector_field_resource},
    {"apb"},
    {"xml"},
    {"ugg"},
};
// Stops the build when a row is added or removed without changing the count in the header.
static_assert(sizeof types / sizeof types[0] == engine_resource_type_count);

} // namespace

void register_resource_types(ResourceManager& manager, const ResourceTypeOwners& owners) {
    // Whatever environment scripts run in, a value they keep of a resource dies with it.
    manager.set_destroy_observer(retire_script_resource);
    for (const TypeEntry& entry : types) {
        // The manager is given the 64-bit hash of the name, not the name, so renaming a row
        // changes the type's id.
        ResourceType* type = manager.add_type(IdHash64(entry.name).id);
        type->load = entry.load;
        type->unload = entry.unload;
        type->bring_in = entry.bring_in;
        type->bring_out = entry.bring_out;
        type->online = entry.online;
        // What is stored is the address of the owner's slot, not the pointer in it. The slot may
        // still be empty now, but it must stay in place for as long as the callbacks can run.
        // User::none matches no branch and leaves the type's user as add_type set it.
        if (entry.user == User::render_interface)
            type->user = owners.render_interface;
        else if (entry.user == User::physics_sdk)
            type->user = owners.physics_sdk;
        else if (entry.user == User::sound_system)
            type->user = owners.sound_system;
        // Only "unit" and "orvella_bank" rows take a branch here; the others keep the allocator
        // that add_type gave them.
        if (entry.allocator == TypeAllocator::units)
            type->allocator = owners.unit_resources;
        else if (entry.allocator == TypeAllocator::sounds)
            type->allocator = owners.sound_resources;
    }
}

} // namespace korvalin
