#include "platform/physx/primitive_ray.h"

#include "platform/physx/bullet_math.h"

#include <algorithm>
#include <cmath>

namespace korvalin::physx {

namespace {

// Worked in doubles in the shape's frame: a far start makes the quadratics' terms large, and
// their difference is what the hit distance comes from.
struct Local {
    double o[3];
    double d[3]; // unit
    double length;
};

double dot3(const double* a, const double* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Entry distance along the ray into the sphere of radius r about c; false when it does not
// enter ahead (an origin inside counts as not entering).
bool sphere_entry(const Local& ray, const double* c, double r, double& t) {
    double m[3] = {ray.o[0] - c[0], ray.o[1] - c[1], ray.o[2] - c[2]};
    double b = dot3(m, ray.d);
    double outside = dot3(m, m) - r * r;
    if (outside < 0.0)
        return false;
    double discriminant = b * b - outside;
    if (discriminant < 0.0)
        return false;
    t = -b - std::sqrt(discriminant);
    return t >= 0.0;
}

bool box_entry(const Local& ray, const Vec3& half_extents, double& t, int& axis) {
    const double half[3] = {half_extents.x, half_extents.y, half_extents.z};
    double enter = -INFINITY, leave = INFINITY;
    axis = -1;
    for (int i = 0; i < 3; ++i) {
        if (ray.d[i] == 0.0) {
            if (std::fabs(ray.o[i]) > half[i])
                return false;
            continue;
        }
        double a = (-half[i] - ray.o[i]) / ray.d[i], b = (half[i] - ray.o[i]) / ray.d[i];
        if (a > b)
            std::swap(a, b);
        if (a > enter) {
            enter = a;
            axis = i;
        }
        leave = std::min(leave, b);
    }
    // No entering axis: the origin lies inside every slab the ray is parallel to, and it is
    // parallel to all three, so it starts inside.
    if (axis < 0 || enter > leave || enter < 0.0)
        return false;
    t = enter;
    return true;
}

// A capsule is the union of two spheres and the cylinder between them, along x; the first entry
// into the union is the earliest entry into any of them once the origin is outside all three.
bool capsule_entry(const Local& ray, double r, double h, double& t) {
    double along = std::clamp(ray.o[0], -h, h);
    double off[3] = {ray.o[0] - along, ray.o[1], ray.o[2]};
    if (dot3(off, off) < r * r)
        return false;
    bool found = false;
    t = INFINITY;
    for (double end : {-h, h}) {
        const double c[3] = {end, 0.0, 0.0};
        double s;
        if (sphere_entry(ray, c, r, s) && s < t) {
            t = s;
            found = true;
        }
    }
    // The side: the infinite cylinder's entry, where it lies between the ends.
    double a = ray.d[1] * ray.d[1] + ray.d[2] * ray.d[2];
    if (a > 0.0) {
        double b = ray.o[1] * ray.d[1] + ray.o[2] * ray.d[2];
        double c = ray.o[1] * ray.o[1] + ray.o[2] * ray.o[2] - r * r;
        double discriminant = b * b - a * c;
        if (c >= 0.0 && discriminant >= 0.0) {
            double s = (-b - std::sqrt(discriminant)) / a;
            double x = ray.o[0] + s * ray.d[0];
            if (s >= 0.0 && x >= -h && x <= h && s < t) {
                t = s;
                found = true;
            }
        }
    }
    return found;
}

} // namespace

PrimitiveRay primitive_ray(const Geometry& geometry, const btTransform& pose, const btVector3& from,
                           const btVector3& to, float& fraction, btVector3& normal) {
    GeometryType type = geometry.type();
    if (type != GeometryType::sphere && type != GeometryType::box && type != GeometryType::capsule)
        return PrimitiveRay::not_primitive;

    btTransform inverse = pose.inverse();
    btVector3 o = inverse * from;
    btVector3 d = inverse.getBasis() * (to - from);
    Local ray{{o.x(), o.y(), o.z()}, {d.x(), d.y(), d.z()}, 0.0};
    ray.length = std::sqrt(dot3(ray.d, ray.d));
    if (!(ray.length > 0.0) || !std::isfinite(ray.length))
        return PrimitiveRay::miss;
    for (double& component : ray.d)
        component /= ray.length;

    double t = 0.0;
    double local_normal[3] = {0.0, 0.0, 0.0};
    switch (type) {
    case GeometryType::sphere: {
        const double centre[3] = {0.0, 0.0, 0.0};
        double r = geometry.sphere().radius;
        if (!sphere_entry(ray, centre, r, t))
            return PrimitiveRay::miss;
        for (int i = 0; i < 3; ++i)
            local_normal[i] = ray.o[i] + t * ray.d[i];
        break;
    }
    case GeometryType::box: {
        int axis;
        if (!box_entry(ray, geometry.box().half_extents, t, axis))
            return PrimitiveRay::miss;
        local_normal[axis] = ray.d[axis] > 0.0 ? -1.0 : 1.0;
        break;
    }
    default: {
        double h = geometry.capsule().half_height;
        if (!capsule_entry(ray, geometry.capsule().radius, h, t))
            return PrimitiveRay::miss;
        // Away from the nearest point of the segment.
        double x = ray.o[0] + t * ray.d[0];
        local_normal[0] = x - std::clamp(x, -h, h);
        local_normal[1] = ray.o[1] + t * ray.d[1];
        local_normal[2] = ray.o[2] + t * ray.d[2];
        break;
    }
    }
    if (t > ray.length)
        return PrimitiveRay::miss;
    fraction = float(t / ray.length);
    normal = pose.getBasis() * btVector3(btScalar(local_normal[0]), btScalar(local_normal[1]),
                                         btScalar(local_normal[2]));
    normal.safeNormalize();
    return PrimitiveRay::hit;
}

} // namespace korvalin::physx
