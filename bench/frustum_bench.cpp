// Frustum tests of light culling over 100,000 shapes placed at random around a camera (about a
// fifth of them reaching into its view): the engine's 4-wide sphere test against its scalar form
// and against a plain loop over glm's vec4 planes, and the engine's cone test against the same
// cone rule written with glm. Counter: time per shape.
#include "bench/bench_ratios.h"
#include "renderer/twins/render_camera.h"

#include <benchmark/benchmark.h>
#include <glm/glm.hpp>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 shape_count = 100000;

// One shape serves both tests: the sphere tests read centre and radius, while the cone tests take
// centre as the apex, with radius as the size of the base at length along axis.
struct Shape {
    Vector3 centre;
    Vector3 axis; // unit length
    f32 radius;
    f32 length;
};

struct Scene {
    Scene() : camera(CameraProjection{0.5f, 200.0f, 1.2f, 0, 0, 0, 0, 1}, Matrix4x4::identity()) {
        camera.update_view_projection(16.0f, 9.0f, -1.0f);
        // Copied from the camera's own planes after its update, so the glm loops test the same
        // frustum as the engine.
        for (const FrustumPlane& plane : camera.frustum)
            glm_planes.emplace_back(plane.normal.x, plane.normal.y, plane.normal.z,
                                    plane.distance);
        u32 seed = 12345;
        auto next = [&seed](f32 lo, f32 hi) {
            // Unsigned overflow wraps, and the top 24 bits fit an f32 exactly: with seed >> 8 at
            // 2^23, next(-150, 150) gives -150 + 300 * 0.5 = 0.
            seed = seed * 1664525u + 1013904223u;
            return lo + (hi - lo) * f32(seed >> 8) / f32(1u << 24);
        };
        shapes.reserve(shape_count);
        for (u32 i = 0; i < shape_count; ++i) {
            // The offset turns a draw of exactly (0, 0, 0) into (0, 0, 0.01), which normalizes to
            // (0, 0, 1) rather than dividing by zero.
            glm::vec3 axis = glm::normalize(
                glm::vec3(next(-1, 1), next(-1, 1), next(-1, 1)) + glm::vec3(0, 0, 0.01f));
            shapes.push_back({{next(-150, 150), next(-150, 150), next(-50, 50)},
                              {axis.x, axis.y, axis.z},
                              next(0.5f, 8.0f),
                              next(2.0f, 20.0f)});
        }
    }

    RenderCamera camera;
    std::vector<glm::vec4> glm_planes; // normal and distance
    std::vector<Shape> shapes;
};

// Built on the first call, which run makes before its timed loop, then shared by the benchmarks.
Scene& scene() {
    static Scene instance;
    return instance;
}

template <class Test> void run(benchmark::State& state, Test test) {
    const Scene& s = scene();
    for (auto _ : state) {
        u32 inside = 0;
        for (const Shape& shape : s.shapes)
            inside += test(s, shape);
        benchmark::DoNotOptimize(inside);
    }
    // The inverted rate is seconds per shape: 10 iterations in 10 ms are 1,000,000 shapes, so 10
    // ns each.
    state.counters["per_shape"] = benchmark::Counter(
        f64(state.iterations()) * shape_count,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_simd_sphere(benchmark::State& state) {
    run(state, [](const Scene& s, const Shape& shape) {
        return frustum_sphere_test_simd(s.camera.frustum, shape.centre, shape.radius);
    });
}

void BM_scalar_sphere(benchmark::State& state) {
    run(state, [](const Scene& s, const Shape& shape) {
        return frustum_sphere_test(s.camera.frustum, shape.centre, shape.radius);
    });
}

void BM_glm_sphere(benchmark::State& state) {
    run(state, [](const Scene& s, const Shape& shape) {
        glm::vec3 centre(shape.centre.x, shape.centre.y, shape.centre.z);
        for (const glm::vec4& plane : s.glm_planes) {
            // The right side is how far the centre lies outside the plane. With plane.w 5 and a
            // dot product of 2 that is 3, so radius 4 stays and radius 2 is rejected.
            if (shape.radius < plane.w - glm::dot(glm::vec3(plane), centre))
                return false;
        }
        return true;
    });
}

void BM_engine_cone(benchmark::State& state) {
    run(state, [](const Scene& s, const Shape& shape) {
        return frustum_cone_test(s.camera.frustum, shape.centre, shape.axis, shape.length,
                                 shape.radius);
    });
}

void BM_glm_cone(benchmark::State& state) {
    run(state, [](const Scene& s, const Shape& shape) {
        glm::vec3 apex(shape.centre.x, shape.centre.y, shape.centre.z);
        glm::vec3 axis(shape.axis.x, shape.axis.y, shape.axis.z);
        for (const glm::vec4& plane : s.glm_planes) {
            glm::vec3 normal(plane);
            // An apex on the inner side already reaches past this plane, so it cannot reject the
            // cone.
            if (plane.w - glm::dot(normal, apex) <= 0.0f)
                continue;
            // The double cross product is the part of the normal perpendicular to the axis, so end
            // moves from the base's centre towards the inner side. Axis (1, 0, 0) and normal (0,
            // 1, 0) give (0, 1, 0), a full radius along the normal.
            glm::vec3 end = apex + axis * shape.length +
                            glm::cross(glm::cross(axis, normal), axis) * shape.radius;
            if (plane.w - glm::dot(normal, end) > 0.0f)
                return false;
        }
        return true;
    });
}

BENCHMARK(BM_simd_sphere);
BENCHMARK(BM_scalar_sphere);
BENCHMARK(BM_glm_sphere);
BENCHMARK(BM_engine_cone);
BENCHMARK(BM_glm_cone);

// Each pair puts the reference first. The names are plain strings, so renaming a benchmark means
// changing them here too.
const bool ratios = bench::add_ratio_rules({
    {"BM_scalar_sphere", "BM_simd_sphere"},
    {"BM_glm_sphere", "BM_simd_sphere"},
    {"BM_glm_cone", "BM_engine_cone"},
});

} // namespace
} // namespace korvalin
