// Stands in until vehicles are simulated: no vehicle exists to update.
#include "physics/vehicle_update.h"

namespace korvalin {

void update_vehicles(f32, physx::Scene*) {}

} // namespace korvalin
