/*
 * Checks frustum culling from a single kernel call up to batched jobs, then the compaction of the
 * results and the occluder step. Entries go in with a world matrix, a box and a sphere; results
 * come out with the entry's id and flags, where 1 means active, 2 means passed, and 7 marks an
 * entry that is kept without culling. Compaction then moves the visible results to the front. The
 * batch sizes are recorded in a global that worker threads share, so a test clears it before each
 * run it measures.
 */
#include "renderer/twins/render_camera.h"
#include "renderer/world/culling.h"
#include "tests/support/job_pool.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace korvalin {
namespace {

// A perspective camera at the origin looking along +y: near 1, far 100, 90 degrees, square.
struct Camera {
    // The projection matrix can stand in for the view-projection only because the pose is the
    // identity. With 90 degrees and a square aspect, the frustum's half width and half height at
    // distance y are both y, which makes the cases below easy to check by hand.
    Camera() : camera(CameraProjection{1.0f, 100.0f, 1.5707964f, 0, 0, 0, 0, 1}, pose()) {
        camera.update_view_projection(1.0f, 1.0f, 1.0f);
        view_projection = camera.projection_matrix; // the view is the identity
    }
    static Matrix4x4 pose() { return Matrix4x4::identity(); }

    RenderCamera camera;
    Matrix4x4 view_projection;
};

// The world matrix is the identity, so the corners given are world positions. The type id is 3,
// which the kernel must carry over into the result.
CullEntry box(u32 id, Vector3 min, Vector3 max, bool always_visible = false) {
    const f32 lo[3] = {min.x, min.y, min.z};
    const f32 hi[3] = {max.x, max.y, max.z};
    return make_cull_entry(Matrix4x4::identity(), lo, hi, 3, id, always_visible);
}

TEST(Culling, KernelKeepsBoxesWithACornerInsideEveryClipPlane) {
    Camera view;
    CullEntry stale = box(0, {-1, 9, -1}, {1, 11, 1});
    stale.sphere_centre[0] = -500.0f; // a sphere outside the frustum while the box is inside
    // A rejected box keeps flag 1, a kept one has 1 + 2 = 3. For example, the box left of the
    // frustum reaches x = -50 at most while the half width at y = 11 is 11, so all its corners lie
    // outside the left plane.
    struct Case {
        const char* name;
        CullEntry entry;
        u8 flags_with_planes;
        u8 flags_without_planes;
    } cases[] = {
        {"in front", box(0, {-1, 9, -1}, {1, 11, 1}), 3, 3},
        {"straddling the near plane", box(0, {-0.2f, 0.5f, -0.2f}, {0.2f, 2, 0.2f}), 3, 3},
        {"wholly behind, x and z centred", box(0, {-0.1f, -5, -0.1f}, {0.1f, -3, 0.1f}), 1, 1},
        {"before the near plane", box(0, {-0.1f, 0.2f, -0.1f}, {0.1f, 0.9f, 0.1f}), 1, 1},
        {"beyond the far plane", box(0, {-1, 150, -1}, {1, 160, 1}), 1, 1},
        {"left of the frustum", box(0, {-60, 9, -1}, {-50, 11, 1}), 1, 1},
        {"above the frustum", box(0, {-1, 9, 20}, {1, 11, 22}), 1, 1},
        {"around the camera", box(0, {-5, -5, -5}, {5, 5, 5}), 3, 3},
        {"always visible, outside", box(0, {-60, 9, -1}, {-50, 11, 1}, true), 7, 7},
        {"rejected by its sphere first", stale, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CullResult result{};
        // With frustum planes the sphere is tested before the box, so the stale entry fails here.
        // With null planes below, the box alone decides and the same entry passes.
        cull_entries(&c.entry, &result, 1, view.view_projection, view.camera.frustum);
        EXPECT_EQ(result.flags, c.flags_with_planes);
        EXPECT_EQ(result.type_id, 3u);
        cull_entries(&c.entry, &result, 1, view.view_projection, nullptr);
        EXPECT_EQ(result.flags, c.flags_without_planes);
    }
}

// Records the batches a culling job runs, then culls them.
std::mutex batch_mutex;
// Batches finish on several threads, so writes go through batch_mutex; the tests read it once the
// job is over.
std::vector<u32> batch_sizes;

void counting_kernel(const JobDecl* slice) {
    {
        std::lock_guard<std::mutex> lock(batch_mutex);
        batch_sizes.push_back(slice->count);
    }
    // Culling runs after the lock is released, so batches can still overlap in time.
    culling_kernel(slice);
}

TEST(Culling, JobsCullEveryEntryInBatchesOf512) {
    Camera view;
    std::vector<CullEntry> entries;
    // 1025 is two full batches and one entry more: 512 + 512 + 1.
    for (u32 i = 0; i < 1025; ++i) {
        f32 x = i % 2 ? -60.0f : 0.0f; // odd entries lie left of the frustum
        entries.push_back(box(i, {x - 1, 9, -1}, {x + 1, 11, 1}));
    }
    test::JobPool pool(2);
    for (JobDispatcher* jobs : {&pool.jobs, static_cast<JobDispatcher*>(nullptr)}) {
        SCOPED_TRACE(jobs ? "with a pool" : "without a pool");
        batch_sizes.clear();
        std::vector<CullResult> results(entries.size());
        run_culling_job("culling_test", results.data(), entries.data(), u32(entries.size()),
                        view.view_projection, jobs, counting_kernel, false, view.camera.frustum);
        // Batches may finish in any order, so the sizes are sorted before the comparison.
        std::sort(batch_sizes.begin(), batch_sizes.end());
        EXPECT_EQ(batch_sizes, (std::vector<u32>{1, 512, 512}));
        for (u32 i = 0; i < results.size(); ++i) {
            ASSERT_EQ(results[i].id, i);
            ASSERT_EQ(results[i].flags, i % 2 ? 1 : 3);
        }
        CullResult* end = compact_visible(results.data(), results.data() + results.size());
        // The even ids 0 to 1024 are visible, which makes 513.
        ASSERT_EQ(end - results.data(), 513);
        for (u32 i = 0; i < 513; ++i)
            ASSERT_EQ(results[i].id, 2 * i);
    }
    batch_sizes.clear();
    // With no entries there is no job to wait for, the null arrays are accepted and the kernel
    // does not run.
    EXPECT_EQ(start_culling_job("culling_test", nullptr, nullptr, 0, view.view_projection,
                                &pool.jobs, counting_kernel, false, nullptr),
              no_job);
    EXPECT_TRUE(batch_sizes.empty());
}

TEST(Culling, CompactionKeepsTheVisibleInOrder) {
    // Visible needs both the active bit and the passed bit; 7 marks unculled entries.
    CullResult results[] = {{0, 0, 3}, {0, 1, 1}, {0, 2, 7}, {0, 3, 2}, {0, 4, 0}, {0, 5, 3}};
    CullResult* end = compact_visible(results, results + 6);
    ASSERT_EQ(end - results, 3);
    EXPECT_EQ(results[0].id, 0u);
    EXPECT_EQ(results[1].id, 2u);
    EXPECT_EQ(results[2].id, 5u);
    EXPECT_EQ(compact_visible(results, results), results);
}

TEST(Culling, OccluderStepCullsTheOccludersAndSelectsNone) {
    Camera view;
    CullEntry entries[] = {box(0, {-1, 9, -1}, {1, 11, 1}), box(1, {-60, 9, -1}, {-50, 11, 1})};
    CullResult results[2] = {};
    OccluderContext context;
    context.entries = entries;
    context.entry_count = 2;
    context.results = results;
    context.view_projection = view.view_projection;
    // A value other than zero shows that the step writes the count itself.
    context.found = 9;
    test::JobPool pool(1);
    JobId job = prepare_occluders(context, &pool.jobs);
    ASSERT_NE(job, no_job);
    // The job comes back held, so it is released before the wait. The context and both arrays are
    // locals that the job works on, so the wait must also come before they are read.
    pool.jobs.release(job);
    pool.jobs.wait(job);
    EXPECT_EQ(context.found, 0u);
    EXPECT_EQ(results[0].flags, 3);
    EXPECT_EQ(results[1].flags, 1);
}

} // namespace
} // namespace korvalin
