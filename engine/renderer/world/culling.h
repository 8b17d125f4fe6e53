// Culling: testing the active entries of a culling set against a view-projection in jobs of
// 512-entry batches, one CullResult per entry, and compacting the results to the visible ones.
// Also the occluder step of viewport rendering.
//
// The kernel is a job function over a slice whose arguments are: 0 the entries (one per item),
// 1 the results (one per item), 2 the view-projection (shared), 3 the camera's six frustum planes
// (shared, or null for no sphere pre-test). An entry is visible when its box, transformed to clip
// space, has a corner strictly inside each of the six clip planes (depth from 0 to w); a sphere
// wholly outside one frustum plane rejects it first. Entries of always-visible objects carry the
// visible bit in their flags already, so they report visible whatever the test says.
//
// Ownership: the caller owns entries, results, the matrix and the planes, which must live until
// the job is done; a culling job only reads the set (the render world never changes it while its
// viewports are culled). Threads: any thread that may submit jobs. Nothing fails: without a
// dispatcher the work runs at once on the calling thread.
#pragma once

#include "foundation/threads/job_dispatcher.h"
#include "renderer/twins/cullable_objects.h"

namespace korvalin {

struct FrustumPlane;

// Entries per culling batch.
constexpr u32 culling_batch_size = 512;

// Tests count entries and writes their results {type id, id, flags | 2 when visible}.
void cull_entries(const CullEntry* entries, CullResult* results, u32 count,
                  const Matrix4x4& view_projection, const FrustumPlane* planes);
// The job function: cull_entries over one slice.
void culling_kernel(const JobDecl* slice);

// Submits a job of that name running kernel over the entries in batches of 512, without
// dependency (to the front of the queue with front). Returns it holding the submitter's hold, or
// no_job when count is 0 (nothing starts) or when the work already ran on this thread.
JobId start_culling_job(const char* name, CullResult* results, const CullEntry* entries, u32 count,
                        const Matrix4x4& view_projection, JobDispatcher* jobs, JobFunction kernel,
                        bool front, const FrustumPlane* planes);
// Starts, releases and waits.
void run_culling_job(const char* name, CullResult* results, const CullEntry* entries, u32 count,
                     const Matrix4x4& view_projection, JobDispatcher* jobs, JobFunction kernel,
                     bool front, const FrustumPlane* planes);

// Whether a result's flags say visible: active (bit 0) and passed (bit 1).
inline bool is_visible(const CullResult& result) {
    return (result.flags & 3) == 3;
}
// Moves the visible results to the front keeping their order; returns the new end.
CullResult* compact_visible(CullResult* first, CullResult* last);

// The occluder step. No occluder is selected yet: "find_occluders" only resets the count, so the
// step costs one culling pass over the occluder set and nothing downstream depends on it.
struct OccluderContext {
    static constexpr u32 max_occluders = 25;

    const CullEntry* entries = nullptr; // the occluder set's active entries
    u32 entry_count = 0;
    CullResult* results = nullptr; // entry_count results
    Matrix4x4 view_projection = Matrix4x4::identity();
    Matrix4x4 camera_world = Matrix4x4::identity();
    u32 occluders[max_occluders] = {};
    u32 found = 0;
    u32 max_candidates = 15;
    f32 min_screen_size = 2.0f;
};

// Starts "culling_prepare_occluders" over the context's entries, then "find_occluders" after it;
// returns the handle of "find_occluders" (holding its hold; no_job when it ran already).
JobId prepare_occluders(OccluderContext& context, JobDispatcher* jobs);

} // namespace korvalin
