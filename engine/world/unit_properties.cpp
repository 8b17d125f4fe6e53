/*
 * Routes a hashed path to the lights, meshes or cameras of a unit: path[0] picks the kind, path[1]
 * the object's name, and the rest goes to the object. Writing reaches all objects of that name,
 * while reading answers from the first.
 */
#include "render_objects/camera.h"
#include "render_objects/light.h"
#include "renderer/twins/mesh_object.h"
#include "world/unit.h"

namespace korvalin {

namespace {

const u32 lights_kind = IdHash32("lights").id;
const u32 cameras_kind = IdHash32("cameras").id;
const u32 meshes_kind = IdHash32("meshes").id;

} // namespace

// Mesh paths only write: a material variable lives on the render side, so reading one gives the
// not-found value.
void Unit::set_property(const IdHash32* path, f32 value) {
    // The caller's array must be long enough for its kind: four hashes for lights, six for meshes,
    // three for cameras.
    if (path[0].id == lights_kind) {
        for (Light* light : lights)
            if (light && light->name == path[1].id)
                light->set_property(path[2].id, path[3].id, value);
    } else if (path[0].id == meshes_kind) {
        for (MeshObject* mesh : meshes)
            if (mesh && mesh->name == path[1].id)
                mesh->set_material_property(path[2].id, path[3].id, path[4].id, path[5].id, value);
    } else if (path[0].id == cameras_kind) {
        for (Camera* camera : cameras)
            if (camera && camera->name == path[1].id)
                camera->set_property(path[2].id, value);
    }
}

f32 Unit::get_property(const IdHash32* path) const {
    if (path[0].id == lights_kind) {
        for (const Light* light : lights)
            if (light && light->name == path[1].id)
                return light->get_property(path[2].id, path[3].id);
    } else if (path[0].id == cameras_kind) {
        for (const Camera* camera : cameras)
            if (camera && camera->name == path[1].id)
                return camera->get_property(path[2].id);
    }
    // Reached for an unknown kind, a mesh path or a name no object bears.
    return property_not_found;
}

} // namespace korvalin
