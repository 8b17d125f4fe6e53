/*
 * Builds the collision library's form of a shape from its geometry, holds the references that form
 * depends on, and answers rays against this one shape. build acquires the geometry's mesh or field
 * and the materials, and the destructor gives them back. The setters wait for a running step
 * before they change anything; those that affect collision then have the actor refresh it. raycast
 * tries a direct test for primitives first and falls back on the library for the other kinds.
 */
#include "platform/physx/shape.h"

#include "platform/physx/allocation.h"
#include "platform/physx/bullet_math.h"
#include "platform/physx/convex_mesh.h"
#include "platform/physx/height_field.h"
#include "platform/physx/material.h"
#include "platform/physx/primitive_ray.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/triangle_mesh.h"

#include <BulletCollision/CollisionShapes/btHeightfieldTerrainShape.h>
#include <btBulletCollisionCommon.h>

#include <algorithm>
#include <cmath>

namespace korvalin::physx {

namespace {

// The collision library rounds a hull by this much on every side; small, since the hull is meant
// to be the shape itself.
constexpr float hull_margin = 0.01f;

// The counted object behind a geometry, or null for kinds that are plain numbers. build,
// set_geometry and the destructor use it to pair acquires with releases.
SharedObject* geometry_object(const Geometry& geometry) {
    switch (geometry.type()) {
    case GeometryType::convex_mesh:
        return geometry.convex_mesh().mesh;
    case GeometryType::triangle_mesh:
        return geometry.triangle_mesh().mesh;
    case GeometryType::height_field:
        return geometry.height_field().field;
    default:
        return nullptr;
    }
}

// The closest hit of a ray, with the triangle it hit on a mesh.
struct ClosestHit final : btCollisionWorld::RayResultCallback {
    btScalar addSingleResult(btCollisionWorld::LocalRayResult& result,
                             bool normal_in_world_space) override {
        // No comparison with the best hit so far: the library offers only hits within
        // m_closestHitFraction, and the value returned becomes its new limit.
        m_closestHitFraction = result.m_hitFraction;
        m_collisionObject = result.m_collisionObject;
        normal = normal_in_world_space
                     ? result.m_hitNormalLocal
                     : m_collisionObject->getWorldTransform().getBasis() * result.m_hitNormalLocal;
        triangle = result.m_localShapeInfo ? result.m_localShapeInfo->m_triangleIndex : 0;
        return result.m_hitFraction;
    }

    btVector3 normal{0, 0, 0};
    int triangle = 0;
};

} // namespace

// Takes no references. build must follow, since the destructor releases the geometry's object that
// build acquires as its first act.
Shape::Shape(RigidActor& actor, const Geometry& geometry, const Transform& local_pose,
             uint32_t flags)
    : actor_(&actor), geometry_(geometry), local_pose_(local_pose), flags_(flags) {}

Shape::~Shape() {
    delete bullet_;
    for (uint16_t i = 0; i < material_count_; ++i)
        materials_[i]->release();
    deallocate(materials_);
    if (SharedObject* object = geometry_object(geometry_))
        object->release();
}

bool Shape::build(Material* const* materials, uint16_t material_count) {
    // Taken first: the destructor gives it back however far this gets.
    if (SharedObject* object = geometry_object(geometry_))
        object->acquire();
    materials_ =
        static_cast<Material**>(allocate(sizeof(Material*) * material_count, "Shape materials"));
    if (!materials_)
        return false;
    for (uint16_t i = 0; i < material_count; ++i) {
        materials_[i] = materials[i];
        materials_[i]->acquire();
    }
    material_count_ = material_count;
    return build_bullet_shape();
}

bool Shape::build_bullet_shape() {
    bullet_offset_ = btTransform::getIdentity();
    switch (geometry_.type()) {
    case GeometryType::sphere:
        bullet_ = new btSphereShape(geometry_.sphere().radius);
        break;
    case GeometryType::box:
        bullet_ = new btBoxShape(to_bullet(geometry_.box().half_extents));
        break;
    case GeometryType::capsule:
        // The library wants the full distance between the cap centres, here along x: a half height
        // of 1.5 gives 3.
        bullet_ =
            new btCapsuleShapeX(geometry_.capsule().radius, 2.0f * geometry_.capsule().half_height);
        break;
    case GeometryType::plane:
        bullet_ = new btStaticPlaneShape(btVector3(1, 0, 0), 0);
        break;
    case GeometryType::convex_mesh: {
        // A hull of its own, since the scale is the shape's.
        const ConvexMeshGeometry& convex = geometry_.convex_mesh();
        auto* hull = new btConvexHullShape();
        // False puts off the bounding box update for each point; setLocalScaling below does it
        // once, after the margin is set.
        for (uint32_t i = 0; i < convex.mesh->nb_vertices(); ++i)
            hull->addPoint(to_bullet(convex.mesh->vertices()[i]), false);
        hull->setMargin(hull_margin);
        hull->setLocalScaling(to_bullet(convex.scale.scale));
        bullet_ = hull;
        break;
    }
    case GeometryType::triangle_mesh: {
        const TriangleMeshGeometry& mesh = geometry_.triangle_mesh();
        // Wraps the mesh's own library shape, so shapes of different scale share one triangle
        // tree; the wrapper depends on the mesh staying alive.
        bullet_ = new btScaledBvhTriangleMeshShape(mesh.mesh->bullet_shape(),
                                                   to_bullet(mesh.scale.scale));
        break;
    }
    case GeometryType::height_field: {
        const HeightFieldGeometry& field = geometry_.height_field();
        btVector3 scale(field.row_scale, field.height_scale, field.column_scale);
        btHeightfieldTerrainShape* terrain = field.field->make_bullet_shape();
        terrain->setLocalScaling(scale);
        bullet_ = terrain;
        // The origin is in samples, so it is scaled per axis: (5, 10, 5) with scale (2, 0.5, 3)
        // becomes (10, 5, 15).
        bullet_offset_.setOrigin(to_bullet(field.field->bullet_origin()) * scale);
        break;
    }
    }
    if (!bullet_)
        return false;
    bullet_->setUserPointer(this);
    return true;
}

btTransform Shape::bullet_local_pose() const {
    return to_bullet(local_pose_) * bullet_offset_;
}

// Simulation wins: a shape that both simulates and takes queries belongs in the body. Without
// simulation, a trigger or query flag asks for the companion, and a shape with none of the three
// is placed nowhere.
Shape::Placement Shape::wanted_placement() const {
    if (flags_ & shape_flag_simulation)
        return Placement::body;
    if (flags_ & (shape_flag_trigger | shape_flag_scene_query))
        return Placement::companion;
    return Placement::none;
}

bool Shape::set_geometry(const Geometry& geometry) {
    actor_->wait_for_running_step();
    if (geometry.type() != geometry_.type() || !geometry.is_valid()) {
        report_error(error_invalid_parameter, "Shape::set_geometry: invalid geometry or type");
        return false;
    }
    // The new object is acquired before the old one is released: when both are the same mesh with
    // another scale, the other order could drop its last reference.
    if (SharedObject* object = geometry_object(geometry))
        object->acquire();
    if (SharedObject* object = geometry_object(geometry_))
        object->release();
    actor_->remove_from_compound(*this);
    delete bullet_;
    bullet_ = nullptr;
    geometry_ = geometry;
    build_bullet_shape();
    actor_->place(*this);
    actor_->refresh_collision(this);
    return true;
}

void Shape::set_flag(ShapeFlag flag, bool value) {
    actor_->wait_for_running_step();
    uint32_t flags = value ? flags_ | flag : flags_ & ~uint32_t(flag);
    if (flags == flags_)
        return;
    flags_ = flags;
    actor_->place(*this);
    actor_->refresh_collision(this);
}

void Shape::set_simulation_filter_data(const FilterData& data) {
    actor_->wait_for_running_step();
    simulation_filter_ = data;
    actor_->refresh_collision(this);
}

void Shape::set_query_filter_data(const FilterData& data) {
    actor_->wait_for_running_step();
    // No refresh: these words decide which queries see the shape, not which pairs collide.
    query_filter_ = data;
}

// The direction is not normalised here, so hit.distance is a true length only for a unit vector.
// On a miss or bad input the result is false and hit is left as it was.
bool Shape::raycast(const Vec3& origin, const Vec3& direction, float max_distance,
                    ShapeRaycastHit& hit) const {
    // Written as a negation so that a NaN distance is refused too.
    if (!(max_distance > 0.0f) || !std::isfinite(max_distance) || !is_finite(origin) ||
        !is_finite(direction))
        return false;
    btTransform pose = to_bullet(actor_->global_pose()) * bullet_local_pose();
    btVector3 from = to_bullet(origin);
    btVector3 to = from + to_bullet(direction) * max_distance;
    float fraction;
    btVector3 normal;
    switch (primitive_ray(geometry_, pose, from, to, fraction, normal)) {
    case PrimitiveRay::miss:
        return false;
    case PrimitiveRay::hit:
        hit.position = from_bullet(from.lerp(to, fraction));
        hit.normal = from_bullet(normal);
        hit.distance = fraction * max_distance;
        hit.face_index = 0;
        return true;
    case PrimitiveRay::not_primitive:
        break;
    }
    btCollisionObject probe;
    probe.setCollisionShape(bullet_);
    probe.setWorldTransform(pose);
    ClosestHit closest;
    btTransform from_pose(btQuaternion::getIdentity(), from);
    btTransform to_pose(btQuaternion::getIdentity(), to);
    btCollisionWorld::rayTestSingle(from_pose, to_pose, &probe, bullet_, pose, closest);
    if (!closest.hasHit())
        return false;

    btVector3 position = from.lerp(to, closest.m_closestHitFraction);
    hit.position = from_bullet(position);
    hit.normal = from_bullet(closest.normal.safeNormalize());
    hit.distance = closest.m_closestHitFraction * max_distance;
    hit.face_index = 0;
    if (geometry_.type() == GeometryType::triangle_mesh) {
        hit.face_index = uint32_t(closest.triangle);
    } else if (geometry_.type() == GeometryType::height_field) {
        // The cell and its triangle from where the ray met the surface, in samples.
        const HeightFieldGeometry& field = geometry_.height_field();
        // bullet_offset_ is left out on purpose: samples are counted from the shape's own frame,
        // not from the library shape's origin.
        btTransform shape_pose = to_bullet(actor_->global_pose()) * to_bullet(local_pose_);
        btVector3 local = shape_pose.inverse() * position;
        uint32_t rows = field.field->nb_rows(), columns = field.field->nb_columns();
        // Rounding may put the point just outside the field, hence the clamp. On the far edge the
        // last cell is used: with 5 rows and x = 4.0, row is 3 and the remainder is 1.0. The field
        // needs at least 2 rows and 2 columns, or rows - 2 and columns - 2 wrap around.
        float x = std::clamp(local.x() / field.row_scale, 0.0f, float(rows - 1));
        float z = std::clamp(local.z() / field.column_scale, 0.0f, float(columns - 1));
        uint32_t row = std::min(uint32_t(x), rows - 2);
        uint32_t column = std::min(uint32_t(z), columns - 2);
        // Cells are numbered by samples per row, not cells per row: with 10 columns, row 2 and
        // column 3 give 2 * 23 = 46 plus the triangle within the cell, and the numbers for column
        // 9 stay unused.
        hit.face_index = 2 * (row * columns + column) +
                         HeightField::cell_triangle(x - float(row), z - float(column));
    }
    return true;
}

} // namespace korvalin::physx
