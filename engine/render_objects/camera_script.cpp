/*
 * Gives Lua scripts the Camera table: projection settings, per-object script data, and conversions
 * between world and screen. Most functions begin with a CameraCall, which checks argument 1 and
 * hands the argument reader and the camera to the body. What a function needs beyond its arguments
 * travels in upvalue 1: the projection numbers find their table record there and the plain
 * bindings the host, so a function must read that slot as the type it was registered with. The
 * conversions and frustum queries combine the camera's projection with its node's world matrix at
 * the moment of the call and store nothing back.
 */
#include "render_objects/camera.h"
#include "render_objects/render_objects_script_api.h"
#include "render_objects/scene_node_accessors.h"
#include "renderer/world/viewport.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"
#include "script/script_data.h"
#include "script/script_type_tag.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace korvalin {

namespace {

// The back buffer's size when the host knows none (no host, or rendering off).
constexpr u32 default_width = 1280;
constexpr u32 default_height = 720;

// A camera's call: argument 1 must be a live camera, or the call raises naming the function.
struct CameraCall {
    // The bodies below use camera without a null check, relying on refuse to raise and so never
    // return to them. math has to exist first, because it carries the function name into the
    // message.
    CameraCall(lua_State* L, const char* function) : math(L, function) {
        camera = static_cast<Camera*>(script_handle_record(L, 1, Camera::script_tag));
        if (!camera)
            math.refuse(1, "a live camera");
    }

    // The optional width and height at 3 and 4 (with both given), else the back buffer's.
    void screen_size(f32& width, f32& height) const {
        // The count includes the camera and the point, so a width alone (three arguments) is
        // ignored and the back buffer's size is used instead.
        if (math.count() >= 4) {
            width = f32(lua_tointeger(math.L, 3));
            height = f32(lua_tointeger(math.L, 4));
            return;
        }
        back_buffer_size(width, height);
    }
    void back_buffer_size(f32& width, f32& height) const {
        auto* host =
            static_cast<const CameraScriptHost*>(lua_touserdata(math.L, lua_upvalueindex(1)));
        // Both start at 0 so that a missing host and a host without a size take the same path.
        // Each dimension falls back by itself: a host that reports 1920 by 0 gives 1920 by 720.
        u32 w = 0, h = 0;
        if (host)
            host->back_buffer_size(w, h);
        width = f32(w ? w : default_width);
        height = f32(h ? h : default_height);
    }
    // Its node's world matrix as of the last scene update; a camera placed by no unit stands at
    // the origin.
    Matrix4x4 world_pose() const {
        // The index is compared with node_count before worlds is read, so a camera whose node lies
        // past the end also gets the identity instead of reading outside the array.
        const NodePoses* graph = camera->scene_graph;
        return graph && camera->node < graph->node_count ? graph->worlds[camera->node]
                                                         : Matrix4x4::identity();
    }

    MathArguments math;
    Camera* camera;
};

// The camera as the scene-node accessors move it: it must have been placed by a unit.
SceneNode camera_node(lua_State* L, int index, const char* table, const char* function) {
    // A local buffer is enough because the name is needed only while this function runs. snprintf
    // cuts a longer name at 63 characters and still terminates it.
    char name[64];
    std::snprintf(name, sizeof name, "%s.%s", table, function);
    auto* camera = static_cast<Camera*>(script_handle_record(L, index, Camera::script_tag));
    // Stricter than CameraCall, which accepts a camera without a unit: the SceneNode returned here
    // carries the graph and world pointers to the accessors, so both must be set and the node must
    // be in range.
    if (!camera || !camera->scene_graph || !camera->world ||
        camera->node >= camera->scene_graph->node_count)
        MathArguments(L, name).refuse(index, "a live camera of a unit");
    return {camera->scene_graph, camera->node, camera->world};
}

// Lets the shared node accessors work on cameras: they get the table name and the function that
// turns a camera handle into its scene node.
const SceneNodeKind camera_nodes{"Camera", camera_node};

// The three plain numbers of the projection, each read and set through a record of its own,
// which its two functions get as their upvalue.
struct ProjectionNumber {
    // Bare names, without the table: registration uses them as they stand, and QualifiedName adds
    // the prefix for messages.
    const char* getter;
    const char* setter;
    // Reading goes straight through this member pointer, while writing goes through the Camera
    // method in set, so a change always passes through the camera's own setter.
    f32 CameraProjection::*field;
    void (Camera::*set)(f32);
};

// The addresses of these records become upvalues, so the array needs static storage; a local copy
// would leave the Lua functions with dangling pointers.
constexpr ProjectionNumber projection_numbers[] = {
    {"near_range", "set_near_range", &CameraProjection::near_range, &Camera::set_near_range},
    {"far_range", "set_far_range", &CameraProjection::far_range, &Camera::set_far_range},
    {"vertical_fov", "set_vertical_fov", &CameraProjection::vertical_fov,
     &Camera::set_vertical_fov},
};

const ProjectionNumber& number_of_call(lua_State* L) {
    return *static_cast<const ProjectionNumber*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// "Camera." and the function's name, for messages.
struct QualifiedName {
    explicit QualifiedName(const char* function) {
        std::snprintf(text, sizeof text, "Camera.%s", function);
    }
    // Of the 48 bytes, 7 go to the prefix and 1 to the terminator, which leaves 40 for the
    // function name. The longest in projection_numbers, set_vertical_fov, takes 16.
    char text[48];
};

// Serves all the projection getters: the record in the upvalue decides both the name shown in an
// error and the field that is read.
int get_number(lua_State* L) {
    const ProjectionNumber& number = number_of_call(L);
    QualifiedName name(number.getter); // the call keeps the text while it runs
    CameraCall call(L, name.text);
    return call.math.push(call.camera->projection.*number.field);
}

int set_number(lua_State* L) {
    const ProjectionNumber& number = number_of_call(L);
    // name must outlive call, which holds on to its text, so it is declared first and destroyed
    // last.
    QualifiedName name(number.setter);
    CameraCall call(L, name.text);
    (call.camera->*number.set)(call.math.number(2));
    return 0;
}

int projection_type(lua_State* L) {
    CameraCall call(L, "Camera.projection_type");
    // Scripts compare this number with Camera.PERSPECTIVE and Camera.ORTHOGRAPHIC, which are
    // registered from the same enumerators.
    lua_pushinteger(L, call.camera->projection.projection_type);
    return 1;
}

int set_projection_type(lua_State* L) {
    CameraCall call(L, "Camera.set_projection_type");
    call.camera->set_projection_type(i32(lua_tointeger(L, 2)));
    return 0;
}

int set_orthographic_view(lua_State* L) {
    CameraCall call(L, "Camera.set_orthographic_view");
    const MathArguments& a = call.math;
    call.camera->set_orthographic_view(a.number(2), a.number(3), a.number(4), a.number(5));
    return 0;
}

// The data store of a live camera or viewport at argument 1: the Camera and Viewport tables
// share these three functions, which read the store of whichever object they are given.
ScriptDataStore& data_store(lua_State* L, const char* function) {
    // A null here means only that the handle is not a live camera, so the viewport tag is tried
    // next and the error waits until both have failed.
    if (auto* camera = static_cast<Camera*>(script_handle_record(L, 1, Camera::script_tag)))
        return camera->data;
    auto* viewport = static_cast<Viewport*>(script_handle_record(L, 1, script_type_tag::viewport));
    if (!viewport)
        MathArguments(L, function).refuse(1, "a live camera or viewport");
    return viewport->script_data;
}

int set_data(lua_State* L) {
    // The message says Camera even for a call made through the Viewport table, since the function
    // cannot tell which table it was fetched from.
    ScriptDataStore& store = data_store(L, "Camera.set_data");
    LuaStack arguments(L, 1);
    script_data_set_from_lua(store, arguments);
    return 0;
}

int get_data(lua_State* L) {
    ScriptDataStore& store = data_store(L, "Camera.get_data");
    LuaStack arguments(L, 1);
    // The helper's return value goes to Lua as the number of results, so it must match what was
    // pushed.
    return script_data_push_to_lua(store, arguments);
}

int has_data(lua_State* L) {
    ScriptDataStore& store = data_store(L, "Camera.has_data");
    LuaStack arguments(L, 1);
    return script_data_has(store, arguments);
}

int set_post_projection_transform(lua_State* L) {
    CameraCall call(L, "Camera.set_post_projection_transform");
    call.camera->set_post_projection_transform(call.math.matrix4x4(2));
    return 0;
}

// As the conversions below use a pose, rows 0, 1 and 2 are the camera's axes for across, depth and
// up, and row 3 is its position. The fourth column is not read.
Vector3 row(const Matrix4x4& m, u32 r) {
    return {m.m[r][0], m.m[r][1], m.m[r][2]};
}

f32 dot(const Vector3& a, const Vector3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Returns (pixels across, depth, pixels up), the order screen_to_world expects back. Perspective
// example: with a vertical field of view of 90 degrees s is 1, so on a 1280 by 720 screen the
// camera space point (2, 10, 0) gives (720 * 2 / 10 + 1280) / 2 = 712 across, depth 10 and 360 up.
int world_to_screen(lua_State* L) {
    CameraCall call(L, "Camera.world_to_screen");
    Vector3 p = call.math.vector3(2);
    f32 w, h;
    call.screen_size(w, h);
    const CameraProjection& o = call.camera->projection;
    Matrix4x4 pose = call.world_pose();
    Vector3 t = row(pose, 3);
    Vector3 d{p.x - t.x, p.y - t.y, p.z - t.z};
    // Projecting onto the three axes undoes the pose without inverting a matrix, which is exact as
    // long as the axes are perpendicular and of unit length.
    f32 x = dot(d, row(pose, 0)), y = dot(d, row(pose, 1)), z = dot(d, row(pose, 2));
    if (o.projection_type == camera_perspective) {
        f32 s = std::tan(o.vertical_fov * 0.5f);
        // Never divides by a depth of exactly zero.
        f32 depth = y >= 0.0f ? y + 1e-7f : y - 1e-7f;
        return call.math.push(
            Vector3{(h * x / (s * depth) + w) * 0.5f, depth, (z / (s * depth) + 1.0f) * h * 0.5f});
    }
    // Depth here is a fraction, 0 at near_range and 1 at far_range, unlike the distance that
    // perspective returns. The x extents are widened by the aspect ratio: with x_min -5 and x_max
    // 5 on a 1000 by 500 screen, x = 10 gives (20 / 10 / 2 + 1) * 500 = 1000, the right edge.
    if (o.projection_type == camera_orthographic) {
        f32 aspect = w / h;
        f32 width = o.x_max - o.x_min, height = o.z_max - o.z_min;
        return call.math.push(
            Vector3{(x * 2.0f / width / aspect - (o.x_max + o.x_min) / width + 1.0f) * w * 0.5f,
                    (y - o.near_range) / (o.far_range - o.near_range),
                    (z * 2.0f / height - (o.z_max + o.z_min) / height + 1.0f) * h * 0.5f});
    }
    return call.math.push(Vector3{x, y, z});
}

// Works in two steps: the screen point becomes a camera space point c, then the pose carries c
// into the world. The depth in q.y must be of the kind world_to_screen returns for the same
// projection type, a distance for perspective and a fraction for orthographic.
int screen_to_world(lua_State* L) {
    CameraCall call(L, "Camera.screen_to_world");
    Vector3 q = call.math.vector3(2);
    f32 w, h;
    call.screen_size(w, h);
    const CameraProjection& o = call.camera->projection;
    Matrix4x4 pose = call.world_pose();
    const f32 sx = q.x, d = q.y, sy = q.z;
    Vector3 c = q; // a projection of another type has no defined answer: taken as it stands
    if (o.projection_type == camera_perspective) {
        f32 s = std::tan(o.vertical_fov * 0.5f);
        // Inverts the perspective branch of world_to_screen. Its example point (712, 10, 360)
        // gives 10 * 1 * (1424 - 1280) / 720 = 2 across and 0 up, the point it started from.
        c = {d * s * (2.0f * sx - w) / h, d, d * s * (2.0f * sy - h) / h};
    } else if (o.projection_type == camera_orthographic) {
        RenderCamera view(o, pose);
        view.build_orthographic_projection(w / h);
        Matrix4x4 inverse = Matrix4x4::inverse(view.projection_matrix);
        // Pixels become -1 to 1 on both screen axes, while the depth fraction is used as it is.
        // The point is a row vector, hence the sum over k in inverse.m[k][j]. An orthographic
        // projection leaves w at 1, so no division follows.
        const f32 clip[4] = {(2.0f * sx - w) / w, (2.0f * sy - h) / h, d, 1.0f};
        f32 out[3] = {};
        for (u32 j = 0; j < 3; ++j)
            for (u32 k = 0; k < 4; ++k)
                out[j] += clip[k] * inverse.m[k][j];
        c = {out[0], out[1], out[2]};
    }
    Vector3 a0 = row(pose, 0), a1 = row(pose, 1), a2 = row(pose, 2), t = row(pose, 3);
    return call.math.push(Vector3{c.x * a0.x + c.y * a1.x + c.z * a2.x + t.x,
                                  c.x * a0.y + c.y * a1.y + c.z * a2.y + t.y,
                                  c.x * a0.z + c.y * a1.z + c.z * a2.z + t.z});
}

// A free-standing twin of the camera at its node, updated for the back buffer: the plain
// projection, whatever post-projection transform the render twin has.
struct QueryCamera {
    // Uses the back buffer's size rather than screen_size, since the frustum queries take no size
    // arguments. The view is updated here in the constructor so that neither query can read
    // frustum planes before they are built.
    explicit QueryCamera(const CameraCall& call)
        : view(call.camera->projection, call.world_pose()) {
        f32 w, h;
        call.back_buffer_size(w, h);
        view.update_view_projection(w, h, -1.0f);
    }
    RenderCamera view;
};

// Returns a signed number, not a boolean: the smallest of the point's distances to the planes. It
// is positive only if the point lies on the normal side of them all; distances of 4, 2.5 and -1
// would give -1, so one plane is enough to put a point outside.
int inside_frustum(lua_State* L) {
    CameraCall call(L, "Camera.inside_frustum");
    Vector3 p = call.math.vector3(2);
    QueryCamera query(call);
    const RenderCamera& view = query.view;
    // The largest finite f32, so the first plane's distance takes its place.
    f32 nearest = 3.4028235e38f;
    for (const FrustumPlane& plane : view.frustum)
        nearest = std::min(nearest, dot(plane.normal, p) - plane.distance);
    return call.math.push(nearest);
}

// Fills the caller's table at indices 1 to 6 and returns nothing, so a script can reuse one table.
// Each entry holds the normal in x, y, z and the distance in w; a point p is on the plane when
// dot(normal, p) equals that distance.
int frustum_planes(lua_State* L) {
    CameraCall call(L, "Camera.frustum_planes");
    if (!lua_istable(L, 2))
        call.math.refuse(2, "a table");
    QueryCamera query(call);
    const RenderCamera& view = query.view;
    for (u32 i = 0; i < 6; ++i) {
        const FrustumPlane& plane = view.frustum[i];
        call.math.push(Quaternion{plane.normal.x, plane.normal.y, plane.normal.z, plane.distance});
        // Pops the quaternion just pushed, so the stack does not grow over the six rounds.
        lua_rawseti(L, 2, i32(i + 1));
    }
    return 0;
}

struct Binding {
    const char* name;
    lua_CFunction function;
};

constexpr Binding bindings[] = {
    {"projection_type", projection_type},
    {"set_projection_type", set_projection_type},
    {"set_orthographic_view", set_orthographic_view},
    {"set_data", set_data},
    {"get_data", get_data},
    {"has_data", has_data},
    {"set_post_projection_transform", set_post_projection_transform},
    {"screen_to_world", screen_to_world},
    {"world_to_screen", world_to_screen},
    {"inside_frustum", inside_frustum},
    {"frustum_planes", frustum_planes},
};
// The 11 entries above plus a getter and a setter for each of the 3 projection numbers make 17.
// Adding or removing a function has to change this number too.
static_assert(std::size(bindings) + 2 * std::size(projection_numbers) == 17);

} // namespace

// The host pointer is kept as an upvalue and read again at call time, so the host must outlive the
// scripts that use these functions. Null is accepted and leads to the default size.
void register_camera_script_api(LuaEnvironment& environment, const CameraScriptHost* host) {
    register_node_accessors(environment, camera_nodes);
    for (const ProjectionNumber& number : projection_numbers) {
        // The const is cast away only because an upvalue is registered as a plain pointer;
        // number_of_call restores it before anything is read.
        auto* record = const_cast<ProjectionNumber*>(&number);
        environment.register_function("Camera", number.getter, get_number, record);
        environment.register_function("Camera", number.setter, set_number, record);
    }
    for (const Binding& binding : bindings)
        environment.register_function("Camera", binding.name, binding.function,
                                      const_cast<CameraScriptHost*>(host));
    environment.register_number_constant("Camera", "PERSPECTIVE", camera_perspective);
    environment.register_number_constant("Camera", "ORTHOGRAPHIC", camera_orthographic);
}

} // namespace korvalin
