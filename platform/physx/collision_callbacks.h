// Inside the physics layer: the collision library's global hooks for compound child pairs and
// new contacts, which the layer's scenes filter and set up through (scene.h). Installed while a
// physics object lives; main thread, while no scene steps.
#pragma once

namespace korvalin::physx {

void install_collision_callbacks();
void remove_collision_callbacks();

} // namespace korvalin::physx
