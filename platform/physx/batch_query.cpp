#include "platform/physx/batch_query.h"

#include "platform/physx/allocation.h"
#include "platform/physx/bullet_math.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/scene.h"
#include "platform/physx/shape.h"

#include <LinearMath/btAlignedObjectArray.h>

#include <algorithm>

namespace korvalin::physx {

namespace {

// The collision library meets a box by a convex cast whose answer wanders by millimetres from
// one pose to the next; a suspension resting on a box floor would feel that as a rough road. A
// box is met exactly, in its own frame.
void refine_box_hit(const Vec3& origin, const Vec3& direction, RaycastHit& hit) {
    if (hit.shape->geometry_type() != GeometryType::box)
        return;
    btTransform pose =
        to_bullet(hit.shape->actor().global_pose()) * to_bullet(hit.shape->local_pose());
    btTransform inverse = pose.inverse();
    btVector3 from = inverse * to_bullet(origin);
    btVector3 along = inverse.getBasis() * to_bullet(direction);
    btVector3 half = to_bullet(hit.shape->geometry().box().half_extents);
    float enter = -1e30f, leave = 1e30f;
    int axis = -1;
    for (int i = 0; i < 3; ++i) {
        if (std::fabs(along[i]) < 1e-9f) {
            if (std::fabs(from[i]) > half[i])
                return;
            continue;
        }
        float a = (-half[i] - from[i]) / along[i], b = (half[i] - from[i]) / along[i];
        if (a > b)
            std::swap(a, b);
        if (a > enter) {
            enter = a;
            axis = i;
        }
        leave = std::min(leave, b);
    }
    if (axis < 0 || enter > leave || enter < 0.0f)
        return;
    btVector3 normal(0, 0, 0);
    normal[axis] = along[axis] > 0.0f ? -1.0f : 1.0f;
    hit.distance = enter;
    hit.impact = from_bullet(to_bullet(origin) + to_bullet(direction) * enter);
    hit.normal = from_bullet(pose.getBasis() * normal);
}

} // namespace

BatchQuery* create_batch_query(Scene& scene, const BatchQueryDesc& description) {
    if (!description.raycast_results || !description.raycast_hits || description.capacity == 0) {
        report_error(error_invalid_parameter, "create_batch_query: invalid description");
        return nullptr;
    }
    BatchQuery* query = create<BatchQuery>("BatchQuery", scene, description);
    if (!query)
        return nullptr;
    query->rays_ = static_cast<BatchQuery::Ray*>(
        allocate(sizeof(BatchQuery::Ray) * description.capacity, "BatchQuery"));
    if (!query->rays_) {
        destroy(query);
        return nullptr;
    }
    return query;
}

void BatchQuery::raycast(const Vec3& origin, const Vec3& unit_dir, float distance,
                         const SceneQueryFilterData& filter, void* user_data) {
    if (nb_queued_ == description_.capacity) {
        report_error(error_invalid_parameter, "BatchQuery::raycast: the buffers are full");
        return;
    }
    rays_[nb_queued_++] = {origin, unit_dir, distance, filter, user_data};
}

void BatchQuery::execute() {
    // Every hit of a ray, closest first, so the pre-filter may pass through any of them.
    btAlignedObjectArray<RaycastHit> hits;
    hits.resize(16);
    constexpr SceneQueryFlags flags =
        scene_query_impact | scene_query_normal | scene_query_distance;
    for (uint32_t i = 0; i < nb_queued_; ++i) {
        const Ray& ray = rays_[i];
        bool blocking = false;
        int32_t count;
        while ((count = scene_->raycast_multiple(ray.origin, ray.direction, ray.distance, flags,
                                                 &hits[0], uint32_t(hits.size()), blocking,
                                                 ray.filter)) < 0)
            hits.resize(hits.size() * 2);
        RaycastQueryResult& result = description_.raycast_results[i];
        result = {nullptr, 0, ray.user_data};
        for (int32_t k = 0; k < count; ++k) {
            const RaycastHit& hit = hits[k];
            if (description_.pre_filter_shader &&
                description_.pre_filter_shader(ray.filter.data, hit.shape->query_filter_data(),
                                               description_.filter_shader_data,
                                               description_.filter_shader_data_size) !=
                    QueryHitType::block)
                continue;
            RaycastHit& slot = description_.raycast_hits[i];
            slot = hit;
            refine_box_hit(ray.origin, ray.direction, slot);
            slot.flags = SceneQueryFlags(slot.flags | scene_query_blocking_hit);
            result.hits = &slot;
            result.nb_hits = 1;
            break;
        }
    }
    nb_queued_ = 0;
}

void BatchQuery::release() {
    deallocate(rays_);
    destroy(this);
}

} // namespace korvalin::physx
