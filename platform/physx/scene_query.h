// What a scene's queries (Scene::raycast_*, overlap_*, sweep_*; scene.h) take and answer: the
// filter that says which shapes a query sees and the hit records it fills.
//
// A query sees a shape when the shape takes queries (shape_flag_scene_query), its actor is of a
// kind the filter's flags let through (a kinematic body counts as dynamic), and, unless the
// query's four filter words are all zero, some word of the query shares a bit with the same word
// of the shape's query filter data. A trigger, or a shape without shape_flag_scene_query, is never
// seen.
//
// Plain data; any thread.
#pragma once

#include "platform/physx/filtering.h"
#include "platform/physx/types.h"

namespace korvalin::physx {

class Shape;

// What a query is asked to report of a hit, and what a hit holds. A hit whose flags' low byte
// has touching_hit or blocking_hit names its shape.
using SceneQueryFlags = uint16_t;
constexpr SceneQueryFlags scene_query_impact = 1;
constexpr SceneQueryFlags scene_query_normal = 2;
constexpr SceneQueryFlags scene_query_distance = 4;
constexpr SceneQueryFlags scene_query_initial_overlap = 16;
constexpr SceneQueryFlags scene_query_initial_overlap_keep = 32;
constexpr SceneQueryFlags scene_query_touching_hit = 64;
constexpr SceneQueryFlags scene_query_blocking_hit = 128;

enum SceneQueryFilterFlag : uint32_t {
    scene_query_filter_static = 1,
    scene_query_filter_dynamic = 2,
};

struct SceneQueryFilterData {
    FilterData data;
    uint32_t flags = scene_query_filter_static | scene_query_filter_dynamic;
};

struct SceneQueryHit {
    Shape* shape = nullptr;
    uint32_t face_index = 0; // the triangle of a triangle mesh; 0 otherwise
    SceneQueryFlags flags = 0;
};

// A ray's or a sweep's hit. The normal points back against the query, out of the shape hit; an
// initial overlap's normal is the direction that separates the swept shape from it fastest.
struct LocationHit : SceneQueryHit {
    Vec3 impact;
    Vec3 normal;
    float distance = 0.0f;
};

using RaycastHit = LocationHit;
using SweepHit = LocationHit;

} // namespace korvalin::physx
