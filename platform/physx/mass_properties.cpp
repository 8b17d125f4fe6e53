/*
 * Works out a rigid body's mass, centre of mass and principal inertia from its shapes, and applies
 * a force at a point away from the centre. Each simulation shape is measured at density 1, by
 * closed formulas or, for a convex mesh, by integrals over its surface. body_mass turns and moves
 * these results into the body's frame, sums them and diagonalizes the sum. The two update
 * functions then scale it by a density, which is either given or found by dividing the wanted mass
 * by the volume. No state is kept between calls: the shapes are read anew each time.
 */
#include "platform/physx/bullet_math.h"
#include "platform/physx/convex_mesh.h"
#include "platform/physx/extensions.h"

#include <LinearMath/btMatrix3x3.h>

#include <cmath>

namespace korvalin::physx {

namespace {

constexpr double pi = 3.14159265358979323846;

// Mass (at density 1: the volume), centre and inertia about the centre, in a shape's frame.
struct MassProperties {
    // Stays 0 until a solid is measured, and 0 is what tells the callers there is no volume.
    double mass = 0.0;
    btVector3 centre{0, 0, 0};
    btMatrix3x3 inertia{0, 0, 0, 0, 0, 0, 0, 0, 0};
};

// For solids symmetric about their frame's origin: the centre stays at zero and the products of
// inertia vanish.
MassProperties diagonal(double mass, double xx, double yy, double zz) {
    MassProperties properties;
    properties.mass = mass;
    properties.inertia = btMatrix3x3(float(xx), 0, 0, 0, float(yy), 0, 0, 0, float(zz));
    return properties;
}

// The integrals over a closed surface of triangles (each counter-clockwise seen from outside)
// that give a polyhedron's volume, centre and inertia.
class PolyhedronIntegrals {
public:
    // The divergence theorem turns each volume integral into a sum over the faces. d is the face
    // normal with twice the triangle's area as its length. f1, f2 and f3 add up all products of
    // degree 1, 2 and 3 of the three corners' coordinates on one axis: for 1, 2, 3 they are 6, 25
    // and 90. The g terms serve the mixed products xy, yz and zx.
    void add(const btVector3& p0, const btVector3& p1, const btVector3& p2) {
        btVector3 d = (p1 - p0).cross(p2 - p0);
        double f1[3], f2[3], f3[3], g0[3], g1[3], g2[3];
        for (int axis = 0; axis < 3; ++axis) {
            double w0 = p0[axis], w1 = p1[axis], w2 = p2[axis];
            double temp0 = w0 + w1;
            f1[axis] = temp0 + w2;
            double temp1 = w0 * w0;
            double temp2 = temp1 + w1 * temp0;
            f2[axis] = temp2 + w2 * f1[axis];
            f3[axis] = w0 * temp1 + w1 * temp2 + w2 * f2[axis];
            g0[axis] = f2[axis] + w0 * (f1[axis] + w0);
            g1[axis] = f2[axis] + w1 * (f1[axis] + w1);
            g2[axis] = f2[axis] + w2 * (f1[axis] + w2);
        }
        sums_[0] += d.x() * f1[0];
        for (int axis = 0; axis < 3; ++axis) {
            sums_[1 + axis] += d[axis] * f2[axis];
            sums_[4 + axis] += d[axis] * f3[axis];
        }
        sums_[7] += d.x() * (p0.y() * g0[0] + p1.y() * g1[0] + p2.y() * g2[0]);
        sums_[8] += d.y() * (p0.z() * g0[1] + p1.z() * g1[1] + p2.z() * g2[1]);
        sums_[9] += d.z() * (p0.x() * g0[2] + p1.x() * g1[2] + p2.x() * g2[2]);
    }

    // Weighs the sums, then moves the inertia to the centre. For the tetrahedron on the origin and
    // the three unit points, only the slanted face adds to the first two sums, 1 each: the volume
    // is 1/6 and the centre's x is (1/24) / (1/6) = 1/4.
    MassProperties result() const {
        static constexpr double weights[10] = {1.0 / 6,  1.0 / 24, 1.0 / 24,  1.0 / 24,  1.0 / 60,
                                               1.0 / 60, 1.0 / 60, 1.0 / 120, 1.0 / 120, 1.0 / 120};
        double s[10];
        for (int i = 0; i < 10; ++i)
            s[i] = sums_[i] * weights[i];
        // A surface wound the other way has the same integrals negated.
        if (s[0] < 0)
            for (double& value : s)
                value = -value;
        MassProperties properties;
        // The test below is written so that a NaN fails it too; the divisions after it need a mass
        // above 0.
        double mass = s[0];
        if (!(mass > 0.0))
            return properties;
        double cx = s[1] / mass, cy = s[2] / mass, cz = s[3] / mass;
        // Each moment takes the squares on the two other axes, less the mass times the centre's
        // squared distance from the axis.
        double xx = s[5] + s[6] - mass * (cy * cy + cz * cz);
        double yy = s[4] + s[6] - mass * (cz * cz + cx * cx);
        double zz = s[4] + s[5] - mass * (cx * cx + cy * cy);
        // Off the diagonal, the tensor holds the negated products of inertia, each first moved to
        // the centre.
        double xy = -(s[7] - mass * cx * cy);
        double yz = -(s[8] - mass * cy * cz);
        double xz = -(s[9] - mass * cz * cx);
        properties.mass = mass;
        properties.centre = btVector3(float(cx), float(cy), float(cz));
        properties.inertia = btMatrix3x3(float(xx), float(xy), float(xz), float(xy), float(yy),
                                         float(yz), float(xz), float(yz), float(zz));
        return properties;
    }

private:
    // Unweighted, in the order 1, x, y, z, xx, yy, zz, xy, yz, zx; the weights in result must keep
    // the same order.
    double sums_[10] = {};
};

MassProperties convex_mass(const ConvexMeshGeometry& convex) {
    const ConvexMesh& mesh = *convex.mesh;
    // A mirroring scale (an odd number of negative factors) reverses the triangles' winding, which
    // result undoes by its sign test.
    btVector3 scale = to_bullet(convex.scale.scale);
    PolyhedronIntegrals integrals;
    for (uint32_t p = 0; p < mesh.nb_polygons(); ++p) {
        HullPolygon polygon;
        mesh.polygon_data(p, polygon);
        const uint8_t* indices = mesh.index_buffer() + polygon.index_base;
        btVector3 first = to_bullet(mesh.vertices()[indices[0]]) * scale;
        // Fans the polygon from its first vertex, keeping its winding: five vertices give 0 1 2, 0
        // 2 3 and 0 3 4.
        for (uint16_t i = 1; i + 1 < polygon.nb_verts; ++i)
            integrals.add(first, to_bullet(mesh.vertices()[indices[i]]) * scale,
                          to_bullet(mesh.vertices()[indices[i + 1]]) * scale);
    }
    return integrals.result();
}

// False for the kinds without a volume.
bool shape_mass(const Shape& shape, MassProperties& out) {
    const Geometry& geometry = shape.geometry();
    switch (geometry.type()) {
    case GeometryType::sphere: {
        double r = geometry.sphere().radius;
        double volume = 4.0 / 3.0 * pi * r * r * r;
        double i = 0.4 * volume * r * r;
        out = diagonal(volume, i, i, i);
        return true;
    }
    case GeometryType::box: {
        const Vec3& h = geometry.box().half_extents;
        // Half extents 1, 2, 3 give a volume of 48 and, about x, 48 / 3 * (4 + 9) = 208.
        double volume = 8.0 * h.x * h.y * h.z;
        double x2 = h.x * h.x, y2 = h.y * h.y, z2 = h.z * h.z;
        out = diagonal(volume, volume / 3.0 * (y2 + z2), volume / 3.0 * (x2 + z2),
                       volume / 3.0 * (x2 + y2));
        return true;
    }
    case GeometryType::capsule: {
        // A cylinder along x with a hemisphere at each end.
        double r = geometry.capsule().radius, h = geometry.capsule().half_height;
        double cylinder = pi * r * r * 2.0 * h;
        double spheres = 4.0 / 3.0 * pi * r * r * r;
        double axial = cylinder * r * r / 2.0 + 0.4 * spheres * r * r;
        // The hemispheres' own centres lie at h + 3r/8 from the middle. Moving their inertia out
        // there adds h^2 + 0.75 h r to a whole sphere's 0.4 r^2, so at h = 0 the capsule is a
        // sphere again.
        double across = cylinder * ((2.0 * h) * (2.0 * h) / 12.0 + r * r / 4.0) +
                        spheres * (0.4 * r * r + h * h + 0.75 * h * r);
        out = diagonal(cylinder + spheres, axial, across, across);
        return true;
    }
    case GeometryType::convex_mesh:
        out = convex_mass(geometry.convex_mesh());
        // A hull that encloses no volume is treated like the kinds that have none.
        return out.mass > 0.0;
    default:
        return false;
    }
}

// The body's simulation shapes together at density 1, about their common centre, with the
// principal axes; false when none has a volume.
bool body_mass(const RigidDynamic& body, double& volume, Transform& frame, Vec3& inertia) {
    double mass = 0.0;
    btVector3 moment(0, 0, 0);
    btMatrix3x3 about_origin(0, 0, 0, 0, 0, 0, 0, 0, 0);
    for (uint32_t i = 0; i < body.nb_shapes(); ++i) {
        Shape* shape;
        body.get_shapes(&shape, 1, i);
        MassProperties part;
        // Shapes outside the simulation add no mass. Overlapping shapes are not merged, so space
        // they share counts once for each.
        if (!(shape->flags() & shape_flag_simulation) || !shape_mass(*shape, part))
            continue;
        btTransform pose = to_bullet(shape->local_pose());
        btMatrix3x3 rotation = pose.getBasis();
        btVector3 centre = pose * part.centre;
        // R I R^T expresses the part's inertia along the body's axes.
        btMatrix3x3 turned = rotation * part.inertia * rotation.transpose();
        // Parallel axes: m (|c|^2 E - c c^T) moves the inertia from the centre to the origin.
        double m = part.mass;
        btMatrix3x3 shift;
        float c2 = centre.length2();
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                shift[r][c] = float(m * ((r == c ? c2 : 0.0f) - centre[r] * centre[c]));
        // Summed about the body's origin, because the common centre is known only after the last
        // shape.
        about_origin += turned + shift;
        moment += centre * float(m);
        mass += m;
    }
    if (!(mass > 0.0))
        return false;
    btVector3 centre = moment / float(mass);
    // Moves the sum from the origin to the common centre. Two parts of mass 1 at x = 0 and x = 2
    // add 4 about y at the origin; the centre is x = 1, and taking off 2 * 1 leaves 2, one for
    // each part.
    btMatrix3x3 about_centre = about_origin;
    float c2 = centre.length2();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            about_centre[r][c] -= float(mass * ((r == c ? c2 : 0.0f) - centre[r] * centre[c]));
    btMatrix3x3 axes;
    axes.setIdentity();
    // Leaves the principal moments on the diagonal of about_centre, and in axes the turn from the
    // principal axes to the body's. The moments hold only along those axes, so frame and inertia
    // belong together.
    about_centre.diagonalize(axes, 1e-9f, 32);
    btQuaternion rotation;
    axes.getRotation(rotation);
    volume = mass;
    frame = {from_bullet(rotation.normalized()), from_bullet(centre)};
    // Rounding can push a moment near zero slightly below it, so 0 is the floor.
    inertia = {std::fmax(about_centre[0][0], 0.0f), std::fmax(about_centre[1][1], 0.0f),
               std::fmax(about_centre[2][2], 0.0f)};
    return true;
}

// Mass and inertia both grow linearly with density, so one factor serves both.
bool apply_mass(RigidDynamic& body, double volume, const Transform& frame, const Vec3& inertia,
                double density) {
    body.set_cmass_local_pose(frame);
    body.set_mass(float(volume * density));
    body.set_mass_space_inertia_tensor(
        {float(inertia.x * density), float(inertia.y * density), float(inertia.z * density)});
    return true;
}

// Infinity would pass the comparison alone, hence the finite test; NaN fails as well.
bool positive(float value) {
    return std::isfinite(value) && value > 0.0f;
}

} // namespace

// A refused density or a body without volume returns before the body is changed.
bool rigid_body_update_mass_and_inertia(RigidDynamic& body, float density) {
    double volume;
    Transform frame;
    Vec3 inertia;
    if (!positive(density) || !body_mass(body, volume, frame, inertia))
        return false;
    return apply_mass(body, volume, frame, inertia, density);
}

bool rigid_body_set_mass_and_update_inertia(RigidDynamic& body, float mass) {
    if (!positive(mass))
        return false;
    double volume;
    Transform frame;
    Vec3 inertia;
    // Without a volume there is no density to derive: the body still takes the mass, but its
    // centre and inertia are not set here, and the result is false.
    if (!body_mass(body, volume, frame, inertia)) {
        body.set_mass(mass);
        return false;
    }
    // A mass of 4 over a volume of 8 is a density of 0.5.
    return apply_mass(body, volume, frame, inertia, mass / volume);
}

// A force off the centre acts as the same force at the centre plus the torque arm x force, the arm
// running from the world centre of mass. At 1 along x, a force of 10 along y gives a torque of 10
// about z.
void rigid_body_add_force_at_pos(RigidDynamic& body, const Vec3& force, const Vec3& position,
                                 ForceMode mode, bool wake) {
    btTransform centre = to_bullet(body.global_pose()) * to_bullet(body.cmass_local_pose());
    btVector3 torque = (to_bullet(position) - centre.getOrigin()).cross(to_bullet(force));
    body.add_force(force, mode, wake);
    body.add_torque(from_bullet(torque), mode, wake);
}

} // namespace korvalin::physx
