/*
 * Picks the meshes that stand in for an object at its current size on screen. Steps are added
 * first with mesh handles; resolve_handles then swaps those handles for render slots and finds the
 * scene graph, and messages may later change the radius, the node or a fixed step. select_meshes
 * takes the node's world matrix, measures the projected size and appends the slots of the matching
 * steps.
 */
#include "renderer/twins/render_placed_object.h"

#include "foundation/math/matrix.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/twins/lod_object_messages.h"
#include "renderer/twins/render_scene_graph.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

namespace {

constexpr u32 no_slot = 0xFFFFFFFFu;

} // namespace

f32 lod_projected_size(const Matrix4x4& view_projection, const Matrix4x4& world, f32 radius) {
    // Only clip y (column 1) and clip w (column 3) of world x view_projection are needed.
    f32 y_column[4], w_column[4];
    for (u32 r = 0; r < 4; ++r) {
        y_column[r] = w_column[r] = 0.0f;
        for (u32 k = 0; k < 4; ++k) {
            y_column[r] += world.m[r][k] * view_projection.m[k][1];
            w_column[r] += world.m[r][k] * view_projection.m[k][3];
        }
    }
    f32 low = 3.4e38f, high = -3.4e38f;
    for (u32 corner = 0; corner < 8; ++corner) {
        f32 c[3] = {corner & 1 ? radius : -radius, corner & 2 ? radius : -radius,
                    corner & 4 ? radius : -radius};
        f32 y = c[0] * y_column[0] + c[1] * y_column[1] + c[2] * y_column[2] + y_column[3];
        // Without the small addend a corner whose w is exactly 0 would divide by zero.
        f32 w =
            c[0] * w_column[0] + c[1] * w_column[1] + c[2] * w_column[2] + w_column[3] + 0.0001f;
        f32 ratio = y / w;
        low = std::min(low, ratio);
        high = std::max(high, ratio);
    }
    // Clip y over w runs from -1 to 1 across the view, a span of 2, so half the span is the
    // fraction covered: ratios from -0.25 to 0.75 give 0.5.
    return std::min((high - low) * 0.5f, 1.0f);
}

bool RenderLODObject::add_step(f32 upper, f32 lower, const u32* mesh_handles, u32 count) {
    u32 index = steps.size();
    if (!steps.resize(index + 1))
        return false;
    RenderLodStep& step = steps[index];
    step.upper = upper;
    step.lower = lower;
    if (!step.meshes.resize(count * 2)) {
        // Taking the new step off again leaves the earlier steps as they were and no step without
        // its meshes.
        steps.resize(index);
        return false;
    }
    for (u32 i = 0; i < count; ++i) {
        // Mesh 1 puts its type at index 2 and its handle at 3, which is why the other loops start
        // at 1 and advance by 2.
        step.meshes[2 * i] = render_object_type_ids[render_type_mesh];
        step.meshes[2 * i + 1] = mesh_handles[i];
    }
    return true;
}

void RenderLODObject::resolve_handles(RenderObjectResolver& resolver) {
    RenderObject* object = resolver.object_for_handle(scene_graph);
    graph = object && object->type_id == render_type_scene_graph
                ? static_cast<RenderSceneGraph*>(object)
                : nullptr;
    for (RenderLodStep& step : steps) {
        for (u32 i = 1; i < step.meshes.size(); i += 2) {
            RenderObject* mesh = resolver.object_for_handle(step.meshes[i]);
            // A mesh with no twin (or not a mesh) resolves to nothing to draw.
            step.meshes[i] = mesh && mesh->type_id == step.meshes[i - 1]
                                 ? resolver.slot_for_handle(step.meshes[i])
                                 : no_slot;
        }
    }
}

void RenderLODObject::handle_message(u32 kind, const void* payload,
                                     RenderObjectResolver& resolver) {
    const auto* bytes = static_cast<const u8*>(payload);
    switch (kind) {
    case lod_set_static_select:
        static_select = reflection_body<LodSetStaticSelect>(bytes).step;
        break;
    case lod_set_bounds: {
        const auto& body = reflection_body<LodSetBounds>(bytes);
        for (u32 i = 0; i < 3; ++i) {
            bounds_min[i] = body.min[i];
            bounds_max[i] = body.max[i];
        }
        radius = body.radius;
        break;
    }
    case lod_set_orientation: {
        const auto& body = reflection_body<LodSetOrientation>(bytes);
        scene_graph = body.scene_graph;
        node = body.node;
        // The graph is looked up at once because select_meshes reads just the pointer. If the
        // handle finds no scene graph, the pointer becomes null and selection measures with an
        // identity world matrix.
        RenderObject* object = resolver.object_for_handle(scene_graph);
        graph = object && object->type_id == render_type_scene_graph
                    ? static_cast<RenderSceneGraph*>(object)
                    : nullptr;
        break;
    }
    default:
        break;
    }
}

void RenderLODObject::select_meshes(const Matrix4x4& view_projection, PodArray<u32>& out,
                                    f32 multiplier) const {
    auto append = [&out](const RenderLodStep& step) {
        for (u32 i = 1; i < step.meshes.size(); i += 2) {
            if (step.meshes[i] != no_slot)
                out.push_back(step.meshes[i]);
        }
    };
    if (static_select >= 0 && u32(static_select) < steps.size()) {
        // A fixed step bypasses the measurement, so neither the view nor the multiplier matters
        // here.
        append(steps[u32(static_select)]);
        return;
    }
    Matrix4x4 world =
        graph && node < graph->node_count() ? graph->world(node) : Matrix4x4::identity();
    f32 size = lod_projected_size(view_projection, world, radius) * multiplier;
    for (const RenderLodStep& step : steps) {
        // The open lower end keeps adjoining steps apart: at size 0.5, a step (0.5, 1] is passed
        // over and a step (0, 0.5] is drawn. Steps whose ranges overlap are both appended.
        if (step.lower < size && size <= step.upper)
            append(step);
    }
}

} // namespace korvalin
