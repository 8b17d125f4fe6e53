#include "physics/physics_script_api.h"

#include "physics/actor_box_script.h"

namespace korvalin {

void register_physics_script_api(LuaEnvironment& environment, Application*, Allocator&) {
    register_actor_box_script_api(environment);
}

} // namespace korvalin
