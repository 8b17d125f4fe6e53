/*
 * Tests bounds against a view four box corners at a time with SSE and reports the outcome through
 * the flags of one result per entry. start_culling_job describes the work as a sliced job; each
 * slice reaches cull_entries through the kernel, whether a dispatcher runs it or the calling
 * thread does. Results stay parallel to the entries until compact_visible closes the gaps, so an
 * index-based match between the two arrays must be made before that. prepare_occluders chains a
 * second job behind a culling pass.
 */
#include "renderer/world/culling.h"

#include "renderer/twins/render_camera.h"

#include <xmmintrin.h>

namespace korvalin {

namespace {

// Four corners given as rows (x, y, z, w) become four registers of one coordinate each.
void transpose(__m128& a, __m128& b, __m128& c, __m128& d) {
    _MM_TRANSPOSE4_PS(a, b, c, d);
}

// Lanes where the corner lies strictly inside each of the six clip planes, or-ed over corners.
struct PlaneMasks {
    __m128 in[6];
};

// The comparisons are strict, so a corner lying exactly on a plane, such as x == w, counts as
// outside it. Depth is tested against 0 instead of -w.
void accumulate(PlaneMasks& masks, __m128 x, __m128 y, __m128 z, __m128 w) {
    __m128 minus_w = _mm_sub_ps(_mm_setzero_ps(), w);
    masks.in[0] = _mm_or_ps(masks.in[0], _mm_cmplt_ps(x, w));
    masks.in[1] = _mm_or_ps(masks.in[1], _mm_cmplt_ps(minus_w, x));
    masks.in[2] = _mm_or_ps(masks.in[2], _mm_cmplt_ps(y, w));
    masks.in[3] = _mm_or_ps(masks.in[3], _mm_cmplt_ps(minus_w, y));
    masks.in[4] = _mm_or_ps(masks.in[4], _mm_cmplt_ps(z, w));
    masks.in[5] = _mm_or_ps(masks.in[5], _mm_cmplt_ps(_mm_setzero_ps(), z));
}

// The planes are judged separately, so different corners may satisfy different planes. With w = 1,
// corners at x = -3 and x = 3 pass both x planes though neither lies between them; this keeps a
// box that spans the view, and can also keep one that only passes near its edge.
bool box_visible(const CullEntry& entry, const __m128 view_projection[4]) {
    // M = world x view-projection, a row at a time.
    __m128 m[4];
    for (u32 r = 0; r < 4; ++r) {
        const f32* row = entry.world.m[r];
        m[r] = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(row[0]), view_projection[0]),
                                     _mm_mul_ps(_mm_set1_ps(row[1]), view_projection[1])),
                          _mm_add_ps(_mm_mul_ps(_mm_set1_ps(row[2]), view_projection[2]),
                                     _mm_mul_ps(_mm_set1_ps(row[3]), view_projection[3])));
    }
    const f32* lo = entry.local_min;
    const f32* hi = entry.local_max;
    __m128 x_max = _mm_mul_ps(_mm_set1_ps(hi[0]), m[0]);
    __m128 x_min = _mm_mul_ps(_mm_set1_ps(lo[0]), m[0]);
    __m128 y_min = _mm_mul_ps(_mm_set1_ps(lo[1]), m[1]);
    __m128 y_max = _mm_mul_ps(_mm_set1_ps(hi[1]), m[1]);
    // The xy parts of the four corners of a face: x from {max, min, max, min}, y from
    // {min, min, max, max}.
    const __m128 xy[4] = {_mm_add_ps(x_max, y_min), _mm_add_ps(x_min, y_min),
                          _mm_add_ps(x_max, y_max), _mm_add_ps(x_min, y_max)};
    // The translation row m[3] is added here and not in the xy sums, so each corner receives it
    // exactly once.
    const __m128 z_part[2] = {_mm_add_ps(_mm_mul_ps(_mm_set1_ps(lo[2]), m[2]), m[3]),
                              _mm_add_ps(_mm_mul_ps(_mm_set1_ps(hi[2]), m[2]), m[3])};
    PlaneMasks masks;
    for (__m128& mask : masks.in)
        mask = _mm_setzero_ps();
    for (const __m128& z : z_part) {
        __m128 c0 = _mm_add_ps(xy[0], z), c1 = _mm_add_ps(xy[1], z);
        __m128 c2 = _mm_add_ps(xy[2], z), c3 = _mm_add_ps(xy[3], z);
        // Afterwards c0 holds the four x values, c1 the y, c2 the z and c3 the w, as accumulate
        // expects.
        transpose(c0, c1, c2, c3);
        accumulate(masks, c0, c1, c2, c3);
    }
    int all = 1;
    // A plane with no lane set had all eight corners outside it, which clears the result for good.
    for (const __m128& mask : masks.in)
        all &= _mm_movemask_ps(mask) != 0;
    return all != 0;
}

void find_occluders(const JobDecl* slice) {
    slice->argument<OccluderContext>(0)->found = 0;
}

} // namespace

void cull_entries(const CullEntry* entries, CullResult* results, u32 count,
                  const Matrix4x4& view_projection, const FrustumPlane* planes) {
    // Copied once per batch, into registers.
    const __m128 vp[4] = {_mm_loadu_ps(view_projection.m[0]), _mm_loadu_ps(view_projection.m[1]),
                          _mm_loadu_ps(view_projection.m[2]), _mm_loadu_ps(view_projection.m[3])};
    for (u32 i = 0; i < count; ++i) {
        const CullEntry& entry = entries[i];
        CullResult& result = results[i];
        result.type_id = entry.type_id;
        result.id = entry.id;
        // The plain copy overwrites old contents, so the results need no initialisation.
        result.flags = entry.flags;
        // A rejected entry keeps its copied flags: the tests can add bit 1 but never clear it.
        if (planes && !frustum_sphere_test(planes,
                                           Vector3{entry.sphere_centre[0], entry.sphere_centre[1],
                                                   entry.sphere_centre[2]},
                                           entry.sphere_radius))
            continue;
        if (box_visible(entry, vp))
            result.flags |= 2;
    }
}

void culling_kernel(const JobDecl* slice) {
    cull_entries(slice->argument<const CullEntry>(0), slice->argument<CullResult>(1), slice->count,
                 *slice->argument<const Matrix4x4>(2), slice->argument<const FrustumPlane>(3));
}

JobId start_culling_job(const char* name, CullResult* results, const CullEntry* entries, u32 count,
                        const Matrix4x4& view_projection, JobDispatcher* jobs, JobFunction kernel,
                        bool front, const FrustumPlane* planes) {
    if (count == 0)
        return no_job;
    JobDecl job;
    job.init(name);
    job.set_function(kernel);
    // The arrays advance by one element per item, while the zero strides below share one matrix
    // and one set of planes among the slices.
    job.set_argument(0, const_cast<CullEntry*>(entries), sizeof(CullEntry), 0);
    job.set_argument(1, results, sizeof(CullResult), 0);
    job.set_argument(2, const_cast<Matrix4x4*>(&view_projection), 0, 0);
    job.set_argument(3, const_cast<FrustumPlane*>(planes), 0, 0);
    job.set_count(count);
    const BatchPolicy policy{0, culling_batch_size, 1};
    if (jobs)
        return jobs->submit(job, no_job, policy, front);
    // No pool: the batches run here, cut as the pool would cut them.
    u32 size = batch_size(count, policy);
    // The last slice takes the remainder: with a size of 512, 1200 entries run as 512, 512 and
    // 176.
    for (u32 first = 0, batch = 0; first < count; first += size, ++batch) {
        JobDecl part =
            JobDecl::slice(job, batch, first, count - first < size ? count - first : size);
        kernel(&part);
    }
    return no_job;
}

void run_culling_job(const char* name, CullResult* results, const CullEntry* entries, u32 count,
                     const Matrix4x4& view_projection, JobDispatcher* jobs, JobFunction kernel,
                     bool front, const FrustumPlane* planes) {
    JobId job = start_culling_job(name, results, entries, count, view_projection, jobs, kernel,
                                  front, planes);
    // Either there were no entries or the work has already run here, so there is nothing to
    // release or wait for.
    if (job == no_job)
        return;
    jobs->release(job);
    jobs->wait(job);
}

// Works in place because the write position never passes the read position. Flags 3, 1, 3 leave
// the first and third results in front and return first + 2; slots from there on hold stale
// copies.
CullResult* compact_visible(CullResult* first, CullResult* last) {
    CullResult* out = first;
    for (CullResult* in = first; in != last; ++in) {
        if (is_visible(*in))
            *out++ = *in;
    }
    return out;
}

// Both jobs keep pointers into the context, so it must stay alive and in place until the returned
// job is done.
JobId prepare_occluders(OccluderContext& context, JobDispatcher* jobs) {
    JobId culling = start_culling_job("culling_prepare_occluders", context.results, context.entries,
                                      context.entry_count, context.view_projection, jobs,
                                      culling_kernel, false, nullptr);
    JobDecl find;
    find.init("find_occluders");
    find.set_function(find_occluders);
    find.set_argument(0, &context, 0, 0);
    find.set_count(1);
    JobId handle = no_job;
    // With no entries, culling is no_job and this job has no dependency. Without a dispatcher the
    // culling has finished by now, so the direct call keeps the order.
    if (jobs)
        handle = jobs->submit(find, culling, BatchPolicy{0, 1, 1}, false);
    else
        find_occluders(&find);
    // The hold on the culling job is kept until the dependent job has been submitted against it.
    if (culling != no_job)
        jobs->release(culling);
    return handle;
}

} // namespace korvalin
