/*
 * Gives Lua scripts the Mesh table: material lookup, pass flags, sort value, bounds, world-space
 * vertices and name checks. Most functions start by building a MeshCall, which turns the first
 * argument into a live mesh or refuses the call, then read further arguments through it and leave
 * their results on the Lua stack. The node accessors shared with other object kinds reach a mesh
 * through mesh_node instead, which asks for more: a scene graph and a world that placed the mesh.
 * register_mesh_script_api installs both sets.
 */
#include "foundation/text/id_hash.h"
#include "render_objects/render_objects_script_api.h"
#include "render_objects/render_objects_world.h"
#include "render_objects/scene_node_accessors.h"
#include "renderer/core/shader_pass_flags.h"
#include "renderer/shading/material.h"
#include "renderer/twins/mesh_object.h"
#include "script/math/math_arguments.h"

#include <cstdio>
#include <cstring>

namespace korvalin {

namespace {

MeshObject* live_mesh(lua_State* L, int index) {
    return static_cast<MeshObject*>(script_handle_record(L, index, MeshObject::type_tag));
}

// The shared accessors pass in the table and function names, which are joined here so that an
// error names the call the script made. The return line dereferences the mesh, so it relies on
// refuse not coming back.
SceneNode mesh_node(lua_State* L, int index, const char* table, const char* function) {
    char name[64];
    std::snprintf(name, sizeof name, "%s.%s", table, function);
    MeshObject* mesh = live_mesh(L, index);
    if (!mesh || !mesh->scene_graph || !mesh->placed_by ||
        mesh->node() >= mesh->scene_graph->node_count)
        MathArguments(L, name).refuse(index, "a live mesh of a unit");
    return {mesh->scene_graph, mesh->node(), static_cast<RenderObjectsWorld*>(mesh->placed_by)};
}

const SceneNodeKind mesh_nodes{"Mesh", mesh_node};

// The opening step of a Mesh function: argument 1 is checked in the constructor, so the bodies use
// the mesh without testing it again. That holds only because refuse leaves the call.
struct MeshCall {
    MeshCall(lua_State* L, const char* function) : math(L, function), mesh(live_mesh(L, 1)) {
        if (!mesh)
            math.refuse(1, "a live mesh");
    }

    u32 name(int index) const {
        // The type is compared exactly, since lua_isstring would also accept a number and
        // lua_tostring would then turn that number into a string on the stack.
        if (lua_type(math.L, index) != LUA_TSTRING)
            math.refuse(index, "a name");
        return IdHash32(lua_tostring(math.L, index)).id;
    }
    // The node's world matrix of the last scene update; a mesh no unit placed stands at the
    // origin.
    Matrix4x4 world_pose() const {
        // The node index is checked against the graph's count before the matrix array is read; an
        // index past the end falls back to the identity as well.
        const NodePoses* graph = mesh->scene_graph;
        return graph && mesh->node() < graph->node_count ? graph->worlds[mesh->node()]
                                                         : Matrix4x4::identity();
    }

    MathArguments math;
    MeshObject* mesh;
};

// p x W for a point p.
Vector3 transform_point(const Matrix4x4& w, f32 x, f32 y, f32 z) {
    return {x * w.m[0][0] + y * w.m[1][0] + z * w.m[2][0] + w.m[3][0],
            x * w.m[0][1] + y * w.m[1][1] + z * w.m[2][1] + w.m[3][1],
            x * w.m[0][2] + y * w.m[1][2] + z * w.m[2][2] + w.m[3][2]};
}

int num_materials(lua_State* L) {
    MeshCall call(L, "Mesh.num_materials");
    lua_pushinteger(L, lua_Integer(call.mesh->materials.size()));
    return 1;
}

int material(lua_State* L) {
    MeshCall call(L, "Mesh.material");
    const Array<Material*>& materials = call.mesh->materials;
    if (lua_type(L, 2) == LUA_TNUMBER) {
        lua_Number index = lua_tonumber(L, 2);
        // Indices count from zero. The negated comparison also refuses NaN, and a fraction is cut
        // off: with 3 materials, 2.9 reads entry 2 while 3 is refused.
        if (!(index >= 0) || index >= lua_Number(materials.size()))
            call.math.refuse(2, "a material index of the mesh");
        push_script_record(L, materials[u32(index)]);
        return 1;
    }
    u32 name = call.name(2);
    for (Material* entry : materials) {
        // Entries may be null and are passed over. When two materials share a name the first one
        // wins, and a name without a match gives nil.
        if (entry && entry->name == name) {
            push_script_record(L, entry);
            return 1;
        }
    }
    lua_pushnil(L);
    return 1;
}

int has_material(lua_State* L) {
    MeshCall call(L, "Mesh.has_material");
    u32 name = call.name(2);
    for (const Material* entry : call.mesh->materials) {
        if (entry && entry->name == name)
            return call.math.push_boolean(true);
    }
    return call.math.push_boolean(false);
}

int set_shader_pass_flag(lua_State* L) {
    MeshCall call(L, "Mesh.set_shader_pass_flag");
    u32 flag = call.name(2);
    MeshObject& mesh = *call.mesh;
    // The new mask is worked out from the current one and handed to the setter, so the other flags
    // survive. A missing third argument counts as false and clears the flag.
    mesh.set_shader_pass_flags(
        set_shader_pass_flag_bit(mesh.shader_pass_flags, flag, lua_toboolean(L, 3) != 0));
    return 0;
}

// A bounding volume crosses as the handle of its owner (LODObject.set_bounding_volume reads the
// geometry's through it), so that no script value is read as an address.
int bounding_volume(lua_State* L) {
    MeshCall call(L, "Mesh.bounding_volume");
    push_script_record(L, call.mesh);
    return 1;
}

int set_explicit_sort_value(lua_State* L) {
    MeshCall call(L, "Mesh.set_explicit_sort_value");
    // lua_isnumber lets numeric strings through too. The cast to u32 wraps negative values, so -1
    // becomes 4294967295.
    if (!lua_isnumber(L, 2))
        call.math.refuse(2, "an integer");
    call.mesh->set_explicit_sort_value(u32(lua_tointeger(L, 2)));
    return 0;
}

int box(lua_State* L) {
    MeshCall call(L, "Mesh.box");
    Matrix4x4 pose = call.world_pose();
    const BoundingVolume& bounds = call.mesh->geometry().bounds;
    const Vector3& low = bounds.min;
    const Vector3& high = bounds.max;
    // A minimum above the maximum on any axis marks empty bounds; the node's own pose is then
    // returned with zero half extents.
    if (low.x > high.x || low.y > high.y || low.z > high.z) {
        call.math.push(pose);
        return 1 + call.math.push(Vector3{0.0f, 0.0f, 0.0f});
    }
    // The box centre is rarely the node's origin, so it is carried through the pose and becomes
    // the translation of the returned matrix. Bounds from (0,0,0) to (2,4,6) give the local centre
    // (1,2,3) and half extents (1,2,3), which stay in mesh space because any scale remains in the
    // pose.
    Vector3 centre = transform_point(pose, (low.x + high.x) * 0.5f, (low.y + high.y) * 0.5f,
                                     (low.z + high.z) * 0.5f);
    pose.m[3][0] = centre.x, pose.m[3][1] = centre.y, pose.m[3][2] = centre.z;
    call.math.push(pose);
    return 1 + call.math.push(Vector3{(high.x - low.x) * 0.5f, (high.y - low.y) * 0.5f,
                                      (high.z - low.z) * 0.5f});
}

int vertices_world(lua_State* L) {
    MeshCall call(L, "Mesh.vertices_world");
    const MeshData& geometry = call.mesh->geometry();
    const auto* positions = static_cast<const u8*>(mesh_position_stream(geometry));
    if (!positions)
        return 0;
    u32 count = geometry.vertices.vertex_count;
    u32 stride = geometry.vertices.stride;
    // Every vertex is a temporary of its own: more than the ring holds would share slots.
    i32 ring = call.math.environment.vector_pool().capacity;
    if (count > u32(ring))
        return luaL_error(L,
                          "Mesh.vertices_world: the mesh has %u vertices, more than the %d "
                          "Vector3 temporaries a call can hold.",
                          count, ring);
    const u8* end = geometry.vertex_data.data() + geometry.vertex_data.size();
    Matrix4x4 pose = call.world_pose();
    lua_createtable(L, i32(count), 0);
    for (u32 i = 0; i < count; ++i) {
        const u8* at = positions + u64(i) * stride;
        // The vertex count and the data size are separate fields, so each 12-byte read is checked
        // against the end of the data. A short buffer gives a shorter table rather than a read
        // past it.
        if (at + 12 > end)
            break;
        f32 p[3];
        std::memcpy(p, at, sizeof p);
        call.math.push(transform_point(pose, p[0], p[1], p[2]));
        // Lua arrays start at 1, so vertex 0 lands at key 1. The call also pops the vector,
        // leaving the table on top for the next round.
        lua_rawseti(L, -2, i32(i + 1));
    }
    return 1;
}

int is_a(lua_State* L) {
    MeshCall call(L, "Mesh.is_a");
    // Both sides are 32-bit name hashes, so no text is compared.
    return call.math.push_boolean(call.name(2) == call.mesh->name);
}

int debug_name(lua_State* L) {
    MeshCall call(L, "Mesh.debug_name");
    lua_pushstring(L, IdHash32::to_string(IdHash32(call.mesh->name)));
    return 1;
}

constexpr MathFunction mesh_functions[] = {
    {"num_materials", num_materials},
    {"material", material},
    {"has_material", has_material},
    {"set_shader_pass_flag", set_shader_pass_flag},
    {"bounding_volume", bounding_volume},
    {"set_explicit_sort_value", set_explicit_sort_value},
    {"box", box},
    {"vertices_world", vertices_world},
    {"is_a", is_a},
    {"debug_name", debug_name},
};

} // namespace

void register_mesh_script_api(LuaEnvironment& environment) {
    register_node_accessors(environment, mesh_nodes);
    register_math_functions(environment, "Mesh", mesh_functions);
}

} // namespace korvalin
