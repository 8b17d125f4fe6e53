/*
 * Queued rays are copied into an array allocated once at creation, then cast one by one, the ray
 * at index i answering into entry i of the caller's two buffers. Of all the hits the scene returns
 * for a ray, the first that the pre-filter calls blocking becomes the answer. Running the queue
 * empties it, so the next batch overwrites those entries from index 0.
 */
#include "platform/physx/batch_query.h"

#include "platform/physx/allocation.h"
#include "platform/physx/scene.h"
#include "platform/physx/shape.h"

#include <LinearMath/btAlignedObjectArray.h>

namespace korvalin::physx {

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
    // There is no ray array to free yet, so destroying the object is enough.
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
        // A negative count means the hits did not fit: the same ray is cast again with room for
        // 32, then 64 and so on. Later rays keep the grown array.
        while ((count = scene_->raycast_multiple(ray.origin, ray.direction, ray.distance, flags,
                                                 &hits[0], uint32_t(hits.size()), blocking,
                                                 ray.filter)) < 0)
            hits.resize(hits.size() * 2);
        RaycastQueryResult& result = description_.raycast_results[i];
        // Reset first, so a ray that nothing blocks reports null and 0 instead of an earlier
        // batch's hit.
        result = {nullptr, 0, ray.user_data};
        for (int32_t k = 0; k < count; ++k) {
            const RaycastHit& hit = hits[k];
            // A touch answer is passed over just as none is.
            if (description_.pre_filter_shader &&
                description_.pre_filter_shader(ray.filter.data, hit.shape->query_filter_data(),
                                               description_.filter_shader_data,
                                               description_.filter_shader_data_size) !=
                    QueryHitType::block)
                continue;
            RaycastHit& slot = description_.raycast_hits[i];
            slot = hit;
            slot.flags = SceneQueryFlags(slot.flags | scene_query_blocking_hit);
            result.hits = &slot;
            result.nb_hits = 1;
            break;
        }
    }
    nb_queued_ = 0;
}

void BatchQuery::release() {
    // The destructor does not free the ray array, so it goes before the object that holds its
    // pointer.
    deallocate(rays_);
    destroy(this);
}

} // namespace korvalin::physx
