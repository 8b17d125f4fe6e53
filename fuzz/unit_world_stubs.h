// For targets that run a game session: the world steps of its unit synchronizer, left out. The
// synchronizer takes them only once a script has given it a world, which these targets never do,
// so they need not link the world, physics and scene-graph libraries.
// Included by one source of a target.
#pragma once

#include "physics/actor.h"
#include "world/unit.h"
#include "world/world.h"
#include "world/world_script_arguments.h"

namespace korvalin {

bool Actor::is_dynamic() const { return false; }
bool Actor::is_kinematic() const { return false; }
void Actor::set_kinematic(bool) {}
void Unit::gather_roots() {}
void Unit::place_root(const Vector3&, const Quaternion&, u32) {}
Unit* World::spawn_unit_simple(const u64*, const Matrix4x4*) { return nullptr; }
void World::destroy_unit(Unit*) {}
void World::defer_destroy_unit(Unit*) {}
void set_rotation(Matrix4x4&, const f32*) {}

} // namespace korvalin
