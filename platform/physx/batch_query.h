// A batch of ray casts against one scene, queued and then run together into buffers the caller
// owns, with a pre-filter shader that decides per shape whether a ray ignores it or stops at it.
// The vehicle kit casts its suspension rays through one.
//
// Each ray answers its closest hit among the shapes the scene's query rules let it see
// (scene_query.h, with the ray's filter data) and the pre-filter calls blocking; shapes it calls
// none are passed through, whatever their distance.
//
// Ownership: made by create_batch_query over the caller's result and hit buffers (capacity entries
// each), which must outlive it; release frees it. Threads: the scene's thread, while no step runs
// (a running step is waited for, as any query). Failure: a description without buffers or
// capacity, or a ray past the capacity, is an invalid parameter (reported; null, or the ray is
// dropped).
#pragma once

#include "platform/physx/scene_query.h"

namespace korvalin::physx {

class Scene;

enum class QueryHitType : uint32_t { none = 0, touch = 1, block = 2 };

// query_filter is the ray's filter data, object_filter the shape's query filter data.
using BatchQueryPreFilterShader = QueryHitType (*)(FilterData query_filter,
                                                   FilterData object_filter,
                                                   const void* constant_block,
                                                   uint32_t constant_block_size);

struct RaycastQueryResult {
    const RaycastHit* hits = nullptr; // the block, in the hit buffer
    uint32_t nb_hits = 0;
    void* user_data = nullptr;
};

struct BatchQueryDesc {
    RaycastQueryResult* raycast_results = nullptr;
    RaycastHit* raycast_hits = nullptr;
    uint32_t capacity = 0;
    BatchQueryPreFilterShader pre_filter_shader = nullptr; // none: every shape blocks
    const void* filter_shader_data = nullptr;
    uint32_t filter_shader_data_size = 0;
};

class BatchQuery {
public:
    // Made by create_batch_query.
    BatchQuery(Scene& scene, const BatchQueryDesc& description)
        : scene_(&scene), description_(description) {}

    // Queues a ray; its result is the next slot of the result buffer.
    void raycast(const Vec3& origin, const Vec3& unit_dir, float distance,
                 const SceneQueryFilterData& filter = {}, void* user_data = nullptr);
    // Runs the queued rays, fills their results and empties the queue.
    void execute();
    uint32_t nb_queued() const { return nb_queued_; }
    void release();

private:
    friend BatchQuery* create_batch_query(Scene& scene, const BatchQueryDesc& description);
    struct Ray {
        Vec3 origin;
        Vec3 direction;
        float distance;
        SceneQueryFilterData filter;
        void* user_data;
    };

    Scene* scene_;
    BatchQueryDesc description_;
    Ray* rays_ = nullptr; // capacity of them
    uint32_t nb_queued_ = 0;
};

BatchQuery* create_batch_query(Scene& scene, const BatchQueryDesc& description);

} // namespace korvalin::physx
