/*
 * Advances the vehicles of one physics scene by gathering their drives, casting the suspension
 * rays as a batch and then updating the drives together.
 */
#include "physics/vehicle_update.h"

#include "foundation/memory/memory_globals.h"
#include "physics/tire_friction_table.h"
#include "physics/vehicle.h"
#include "platform/physx/rigid_actor.h"

namespace korvalin {

void update_vehicles(f32 dt, physx::Scene* scene) {
    const Array<VehicleDrive*>* registered = vehicle_drives();
    if (!registered || registered->empty())
        return;
    PodArray<physx::VehicleDrive*> drives(default_allocator());
    for (VehicleDrive* drive : *registered) {
        physx::RigidDynamic* body = drive->body;
        // The registered list can hold vehicles of other scenes, and a kinematic body does not
        // respond to forces.
        if (!body || body->scene() != scene || body->is_kinematic() || !drive->drive())
            continue;
        // Smoothing comes before the batch update, so the drive model works from this substep's
        // inputs.
        if (drive->input_smoothing)
            drive->smooth_inputs(dt);
        drives.push_back(drive->drive());
    }
    VehicleSceneQueryData* query = vehicle_scene_query(scene);
    if (drives.empty() || !query || !query->batch_query)
        return;
    // The rays must go first: the drive update uses the ground hits they find.
    physx::vehicle_suspension_raycasts(*query->batch_query, drives.size(), drives.data(),
                                       query->capacity, query->results);
    // Tires need the table; without it the wheels only feel for the ground.
    if (const physx::VehicleDrivableSurfaceToTireFrictionPairs* table = tire_friction_table())
        physx::vehicle_updates(dt, {0.0f, 0.0f, -9.82f}, *table, drives.size(), drives.data());
}

} // namespace korvalin
