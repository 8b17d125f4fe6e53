// WorldDecals: the projected decals of one world. A projection presses a box onto a unit's
// meshes: the triangles that face the box's origin are cut to the box and become decal geometry
// in the space of each mesh's node, one decal per mesh and decal type, which the world's
// DecalSystem hands to the render side. The world remembers each projection as a row, the handle
// scripts hold, through which they remove its decals or set their parameters; rows follow the
// meshes' visibility and go when their unit leaves. The two ray queries against a unit's meshes
// (material properties and vertex colour at the nearest hit) live here too, as they read the
// same mesh data.
//
// Units are named by the owner word their World gives them, and their meshes are handed in by
// the caller (the world library sits above this one). A mesh takes part when it has a triangle
// tree; a projection also needs its first visibility flag.
//
// Ownership: made by the World (only when its settings name surface properties) in the world's
// allocator, destroyed with it; owns the DecalSystem. Main thread only, between world updates.
// Scratch memory comes from the world's allocator and is freed before each call returns.
// Failure: nothing is reported. Without a loaded surface_properties resource no decal is made;
// a row that was never returned or is free already is ignored; extents that are not all
// positive and finite make no decal; tree entries whose triangle or material lies outside the
// mesh are skipped.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"

namespace korvalin {

class Allocator;
class DecalSystem;
class MaterialManager;
class MeshObject;
class ResourceManager;
class StateReflectionWriter;
struct DecalTypePair;
struct SurfacePropertiesResource;

struct DecalRowEntry {
    const MeshObject* mesh;
    u32 decal_id;
};

struct DecalRow {
    explicit DecalRow(Allocator& allocator) : decals(allocator) {}

    u64 unit = 0; // the owner word
    bool live = false;
    PodArray<DecalRowEntry> decals;
};

class WorldDecals {
public:
    // Looks up the surface_properties resource of that id and its material resource.
    WorldDecals(Allocator& allocator, StateReflectionWriter* writer, u64 surface_properties,
                ResourceManager* resources);
    // From a resource at hand; materials may be null (every decal type is then dropped).
    WorldDecals(Allocator& allocator, StateReflectionWriter* writer,
                const SurfacePropertiesResource& surface_properties,
                const MaterialManager* materials);
    ~WorldDecals();
    WorldDecals(const WorldDecals&) = delete;
    WorldDecals& operator=(const WorldDecals&) = delete;

    // Presses the box (pose: rigid, rows 0-2 the axes, row 3 the origin; extents full sizes, the
    // box reaching Y along +y from the origin) onto the unit's meshes. Without a map, key is the
    // decal type; with one (has_map), key names a material property whose value each pair
    // {value, decal type} turns into a decal type. The row, or -1 when no decal was made.
    i32 project_decal(u64 unit, const MeshObject* const* meshes, u32 mesh_count,
                      const Matrix4x4& pose, const Vector3& extents, u32 key,
                      const DecalTypePair* map, u32 map_count, bool has_map);
    void remove_decal(i32 row);
    // The first three values are the decals' custom parameters.
    void set_custom_params(i32 row, const f32* values, u32 count);
    // The unit's decals on that mesh are shown or hidden.
    void set_mesh_visibility(u64 unit, const MeshObject* mesh, bool visible);
    void remove_unit(u64 unit);
    void update(f32 dt);

    // The segment from -> to against the meshes (hits beyond to count while their tree leaf and
    // box meet the segment's box). On a hit: values[i] is the hit material's property names[i]
    // (0 when absent), and position and normal are written; true. A miss writes nothing.
    bool query_material(const MeshObject* const* meshes, u32 mesh_count, const Vector3& from,
                        const Vector3& to, const u32* names, u32 name_count, u32* values,
                        Vector3& position, Vector3& normal) const;
    // The same against the meshes with a colour channel of four f32 or four half floats; the
    // colour is the plain average of the hit triangle's three vertex colours.
    bool query_vertex_color(const MeshObject* const* meshes, u32 mesh_count, const Vector3& from,
                            const Vector3& to, Vector3& position, Vector3& normal,
                            f32 color[4]) const;

    DecalSystem* decal_system() const { return decal_system_; }
    const Array<DecalRow>& rows() const { return rows_; }
    const PodArray<u32>& free_rows() const { return free_rows_; }

private:
    u32 take_row(u64 unit);
    void free_row(u32 row);
    bool live(i32 row) const;
    // Appends the mesh's decals to the row.
    void project_on_mesh(u32 row, const MeshObject& mesh, const Matrix4x4& pose,
                         const Matrix4x4& inverse_pose, const Matrix4x4& projection,
                         const Vector3& extents, u32 key, const DecalTypePair* map,
                         u32 map_count, bool has_map);

    Allocator* allocator_;
    DecalSystem* decal_system_ = nullptr;
    const SurfacePropertiesResource* surface_properties_ = nullptr;
    Array<DecalRow> rows_;
    PodArray<u32> free_rows_;
};

} // namespace korvalin
