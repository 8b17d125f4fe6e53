/*
 * Reads the physics start-up values, the world defaults and the debug switches through one small
 * view that looks up each key in two blocks. The view is built afresh in each read function and
 * holds no results. For the two records, the value already stored is passed as the fallback, so
 * the caller must fill them with defaults before the call; the debug switches take their fallbacks
 * from here.
 */
#include "application/physx_settings.h"

namespace korvalin {

namespace {

class PhysxBlock {
public:
    explicit PhysxBlock(BinaryConfigValue settings)
        : common_(settings.get("physx")), platform_(common_.get("win32")) {}

    i32 integer(const char* key, i32 fallback) const { return value(key).to_int(fallback); }
    f32 number(const char* key, f32 fallback) const { return value(key).to_float(fallback); }
    bool boolean(const char* key, bool fallback) const { return value(key).to_bool(fallback); }

private:
    // A member that exists has a data pointer, whatever its kind (nil included).
    BinaryConfigValue value(const char* key) const {
        // The choice rests on presence alone, before the kind is checked. If max_substeps is 4 in
        // the common block and a text in the platform block, the text is chosen, to_int rejects
        // it, and the caller's fallback results, not 4.
        BinaryConfigValue own = platform_.get(key);
        return own.data ? own : common_.get(key);
    }

    // Must stay declared before platform_: members are initialised in declaration order, and
    // platform_ is looked up from this one.
    BinaryConfigValue common_;
    BinaryConfigValue platform_;
};

} // namespace

void read_physx_settings(BinaryConfigValue settings, PhysxSettings& physx,
                         WorldConfig& world_defaults) {
    PhysxBlock block(settings);
    physx.cpu_dispatcher_threads =
        block.integer("cpu_dispatcher_threads", physx.cpu_dispatcher_threads);
    physx.spu_dispatcher_spus = block.integer("spu_dispatcher_spus", physx.spu_dispatcher_spus);
    // The record's flag is compared with 0 to make the bool fallback, so any nonzero value counts
    // as true.
    physx.gpu_acceleration = block.boolean("gpu_acceleration", physx.gpu_acceleration != 0);
    physx.apex_cloth_lod_unit_cost =
        block.number("apex_cloth_lod_unit_cost", physx.apex_cloth_lod_unit_cost);

    WorldConfig& w = world_defaults;
    w.apex_lod_resource_budget =
        block.number("apex_lod_resource_budget", w.apex_lod_resource_budget);
    w.step_frequency = block.integer("step_frequency", w.step_frequency);
    w.max_substeps = block.integer("max_substeps", w.max_substeps);
    w.async_timestep = block.boolean("async_timestep", w.async_timestep != 0);
    w.swept_integration = block.boolean("swept_integration", w.swept_integration != 0);
}

PhysicsDebugSwitches read_physics_debug_switches(BinaryConfigValue settings) {
    PhysxBlock block(settings);
    PhysicsDebugSwitches switches;
    switches.draw_actors = block.boolean("draw_actors", false);
    switches.draw_raycasts = block.boolean("draw_raycasts", false);
    switches.draw_overlaps = block.boolean("draw_overlaps", false);
    switches.draw_movers = block.boolean("draw_movers", false);
    switches.draw_vehicles = block.boolean("draw_vehicles", false);
    // The one switch that is on unless the settings hold a boolean false for it.
    switches.draw_height_fields = block.boolean("draw_height_fields", true);
    return switches;
}

} // namespace korvalin
