// UnitComponentStores: the records of the units' components, one store per kind a unit makes
// itself (meshes, cameras, lights, LOD objects, terrains). Each unit keeps one run per kind into
// its world's store (unit.h), taken at spawn and released when the unit is freed; physics actors,
// joints and movers are the physics world's and are not kept here.
//
// Ownership: a member of its World, over the world's "units" allocator; every unit is freed before
// it. Threads: main thread only, like the spawn road. Failure: as ComponentStore's.
#pragma once

#include "foundation/containers/component_store.h"

namespace korvalin {

class Camera;
class LODObject;
class Light;
class MeshObject;
class Terrain;

struct UnitComponentStores {
    explicit UnitComponentStores(Allocator& allocator)
        : meshes(allocator), lod_objects(allocator), cameras(allocator), lights(allocator),
          terrains(allocator) {}

    ComponentStore<MeshObject> meshes;
    ComponentStore<LODObject> lod_objects;
    ComponentStore<Camera> cameras;
    ComponentStore<Light> lights;
    ComponentStore<Terrain> terrains;
};

} // namespace korvalin
