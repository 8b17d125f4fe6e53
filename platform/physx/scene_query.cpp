// The scene's queries. The broadphase finds the collision objects near the query; each object's
// shapes that the query sees are then tested one by one against the shape's own collision shape
// at its world pose, so that filtering, initial overlaps and the answer's shape are per shape, as
// the engine needs them, rather than per object as the collision library's own queries have it.
#include "platform/physx/allocation.h"
#include "platform/physx/bullet_math.h"
#include "platform/physx/primitive_ray.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/scene.h"

#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace korvalin::physx {

namespace {

bool words_meet(const FilterData& shape, const FilterData& query) {
    if (!(query.word0 | query.word1 | query.word2 | query.word3))
        return true;
    return (shape.word0 & query.word0) | (shape.word1 & query.word1) | (shape.word2 & query.word2) |
           (shape.word3 & query.word3);
}

// The unit direction of a query and its length; false (reported) when either is unusable.
bool query_direction(const Vec3& direction, float distance, btVector3& unit, const char* call) {
    unit = to_bullet(direction);
    float length = unit.length();
    if (!is_finite(direction) || !(length > 0.0f) || !std::isfinite(length) ||
        !std::isfinite(distance) || !(distance >= 0.0f)) {
        report_error(error_invalid_parameter, call);
        return false;
    }
    unit /= length;
    return true;
}

// The query's geometry as a convex shape of the collision library, on the stack.
class ConvexProbe {
public:
    explicit ConvexProbe(const Geometry& geometry) {
        if (!geometry.is_valid())
            return;
        switch (geometry.type()) {
        case GeometryType::sphere:
            shape_ = new (storage_) btSphereShape(geometry.sphere().radius);
            break;
        case GeometryType::box:
            shape_ = new (storage_) btBoxShape(to_bullet(geometry.box().half_extents));
            break;
        case GeometryType::capsule:
            shape_ = new (storage_)
                btCapsuleShapeX(geometry.capsule().radius, 2.0f * geometry.capsule().half_height);
            break;
        default:
            break;
        }
    }
    ~ConvexProbe() {
        if (shape_)
            shape_->~btConvexShape();
    }
    ConvexProbe(const ConvexProbe&) = delete;
    ConvexProbe& operator=(const ConvexProbe&) = delete;

    btConvexShape* shape() const { return shape_; }

private:
    alignas(16) unsigned char storage_[std::max({sizeof(btSphereShape), sizeof(btBoxShape),
                                                 sizeof(btCapsuleShapeX)})];
    btConvexShape* shape_ = nullptr;
};

// Broadphase walks that hand each object to visit until it answers false.
template <class Visit> class RayCandidates final : public btBroadphaseRayCallback {
public:
    RayCandidates(const btVector3& unit, float distance, Visit& visit) : visit_(visit) {
        for (int i = 0; i < 3; ++i) {
            m_rayDirectionInverse[i] = unit[i] == 0.0f ? btScalar(BT_LARGE_FLOAT) : 1.0f / unit[i];
            m_signs[i] = m_rayDirectionInverse[i] < 0.0f;
        }
        m_lambda_max = distance;
    }
    bool process(const btBroadphaseProxy* proxy) override {
        if (!stopped_)
            stopped_ = !visit_(*static_cast<btCollisionObject*>(proxy->m_clientObject));
        return !stopped_;
    }

private:
    Visit& visit_;
    bool stopped_ = false;
};

template <class Visit> class BoxCandidates final : public btBroadphaseAabbCallback {
public:
    explicit BoxCandidates(Visit& visit) : visit_(visit) {}
    bool process(const btBroadphaseProxy* proxy) override {
        if (!stopped_)
            stopped_ = !visit_(*static_cast<btCollisionObject*>(proxy->m_clientObject));
        return !stopped_;
    }

private:
    Visit& visit_;
    bool stopped_ = false;
};

// A ray's closest hit on one shape. Mesh and height-field normals come in the shape's frame.
struct ShapeRayHit final : btCollisionWorld::RayResultCallback {
    explicit ShapeRayHit(const btTransform& pose, float best) : pose(pose) {
        m_closestHitFraction = best;
    }
    btScalar addSingleResult(btCollisionWorld::LocalRayResult& result, bool world) override {
        m_closestHitFraction = result.m_hitFraction;
        m_collisionObject = result.m_collisionObject;
        normal = world ? result.m_hitNormalLocal : pose.getBasis() * result.m_hitNormalLocal;
        triangle = result.m_localShapeInfo ? result.m_localShapeInfo->m_triangleIndex : 0;
        return result.m_hitFraction;
    }

    const btTransform& pose;
    btVector3 normal{0, 0, 0};
    int triangle = 0;
};

// A convex cast's closest hit on one shape.
struct ShapeSweepHit final : btCollisionWorld::ConvexResultCallback {
    explicit ShapeSweepHit(const btTransform& pose, float best) : pose(pose) {
        m_closestHitFraction = best;
    }
    btScalar addSingleResult(btCollisionWorld::LocalConvexResult& result, bool world) override {
        m_closestHitFraction = result.m_hitFraction;
        normal = world ? result.m_hitNormalLocal : pose.getBasis() * result.m_hitNormalLocal;
        point = result.m_hitPointLocal;
        return result.m_hitFraction;
    }

    const btTransform& pose;
    btVector3 normal{0, 0, 0};
    btVector3 point{0, 0, 0};
};

// The deepest contact of the probe with a target: distance negative when they penetrate, the
// normal pointing from the target towards the probe.
struct DeepestContact final : btCollisionWorld::ContactResultCallback {
    explicit DeepestContact(const btCollisionObject& probe) : probe(probe) {}
    btScalar addSingleResult(btManifoldPoint& point, const btCollisionObjectWrapper* first, int,
                             int, const btCollisionObjectWrapper*, int, int) override {
        if (found && point.getDistance() >= distance)
            return 0;
        found = true;
        distance = point.getDistance();
        // The normal is on the second object, pointing at the first.
        bool probe_first = first->getCollisionObject() == &probe;
        normal = probe_first ? point.m_normalWorldOnB : -point.m_normalWorldOnB;
        position = probe_first ? point.getPositionWorldOnB() : point.getPositionWorldOnA();
        return 0;
    }

    const btCollisionObject& probe;
    bool found = false;
    btScalar distance = 0;
    btVector3 normal{0, 0, 0};
    btVector3 position{0, 0, 0};
};

LocationHit location_hit(Shape& shape, SceneQueryFlags asked, SceneQueryFlags kind,
                         const btVector3& impact, const btVector3& normal, float distance) {
    LocationHit hit;
    hit.shape = &shape;
    hit.flags = SceneQueryFlags(
        kind | (asked & (scene_query_impact | scene_query_normal | scene_query_distance)));
    if (asked & scene_query_impact)
        hit.impact = from_bullet(impact);
    if (asked & scene_query_normal)
        hit.normal = from_bullet(normal.fuzzyZero() ? normal : normal.normalized());
    if (asked & scene_query_distance)
        hit.distance = distance;
    return hit;
}

// Adds a hit to a caller's buffer; false once it is full (the query then answers -1).
bool keep(LocationHit* hits, uint32_t size, int32_t& count, const LocationHit& hit) {
    if (uint32_t(count) >= size)
        return false;
    hits[count++] = hit;
    return true;
}

int32_t sorted(LocationHit* hits, int32_t count, bool overflow) {
    if (overflow)
        return -1;
    std::stable_sort(hits, hits + count, [](const LocationHit& a, const LocationHit& b) {
        return a.distance < b.distance;
    });
    return count;
}

} // namespace

// One query's view of the scene: which shapes it sees and where they are.
class SceneQuery {
public:
    SceneQuery(Scene& scene, const SceneQueryFilterData& filter) : scene_(scene), filter_(filter) {
        // The step in flight moves what the query reads: wait for it to end; its reports stay
        // for the fetch.
        scene.check_results(true);
    }

    btCollisionWorld& world() const { return *scene_.world_; }
    btBroadphaseInterface& broadphase() const { return *scene_.broadphase_; }

    // visit(shape, world pose) for each shape of object that the query sees, until visit answers
    // false; false then.
    template <class Visit> bool each_shape(const btCollisionObject& object, Visit&& visit) const {
        auto* actor = static_cast<RigidActor*>(object.getUserPointer());
        if (!actor || actor->scene_ != &scene_)
            return true;
        uint32_t kind =
            actor->is_rigid_dynamic() ? scene_query_filter_dynamic : scene_query_filter_static;
        if (!(filter_.flags & kind))
            return true;
        Shape::Placement part = object.getUserIndex() == RigidActor::body_part
                                    ? Shape::Placement::body
                                    : Shape::Placement::companion;
        for (int i = 0; i < actor->shapes_.size(); ++i) {
            Shape& shape = *actor->shapes_[i];
            if (shape.placement_ != part || !(shape.flags_ & shape_flag_scene_query) ||
                (shape.flags_ & shape_flag_trigger) ||
                !words_meet(shape.query_filter_, filter_.data))
                continue;
            // The companion follows the body, so both place their children in the body's frame.
            btTransform pose = actor->object_->getWorldTransform() * actor->child_transform(shape);
            if (!visit(shape, pose))
                return false;
        }
        return true;
    }

    // The closest hit of the ray on shape below fraction best; false when there is none.
    static bool ray(const Shape& shape, const btTransform& pose, const btVector3& from,
                    const btVector3& to, float best, ShapeRayHit& hit) {
        float fraction;
        btVector3 normal;
        switch (primitive_ray(shape.geometry_, pose, from, to, fraction, normal)) {
        case PrimitiveRay::miss:
            return false;
        case PrimitiveRay::hit:
            if (!(fraction < best))
                return false;
            hit.m_closestHitFraction = fraction;
            hit.m_collisionObject = shape.actor_->object_;
            hit.normal = normal;
            hit.triangle = 0;
            return true;
        case PrimitiveRay::not_primitive:
            break;
        }
        btTransform start(btQuaternion::getIdentity(), from);
        btTransform end(btQuaternion::getIdentity(), to);
        btCollisionWorld::rayTestSingle(start, end, shape.actor_->object_, shape.bullet_, pose,
                                        hit);
        return hit.hasHit() && hit.m_closestHitFraction < best;
    }

    // The deepest contact of a convex probe at probe_pose with shape.
    DeepestContact contact(const btConvexShape& probe_shape, const btTransform& probe_pose,
                           const Shape& shape, const btTransform& pose) const {
        btCollisionObject probe, target;
        probe.setCollisionShape(const_cast<btConvexShape*>(&probe_shape));
        probe.setWorldTransform(probe_pose);
        target.setCollisionShape(shape.bullet_);
        target.setWorldTransform(pose);
        DeepestContact deepest(probe);
        world().contactPairTest(&probe, &target, deepest);
        return deepest;
    }

    // Whether the bounds of shape at pose meet the box.
    static bool bounds_meet(const Shape& shape, const btTransform& pose, const btVector3& low,
                            const btVector3& high) {
        btVector3 shape_low, shape_high;
        shape.bullet_->getAabb(pose, shape_low, shape_high);
        return TestAabbAgainstAabb2(low, high, shape_low, shape_high);
    }

    // The closest hit of a convex cast on shape below the callback's fraction.
    static void cast(const btConvexShape& probe, const btTransform& start, const btTransform& end,
                     const Shape& shape, const btTransform& pose, ShapeSweepHit& hit) {
        const btCollisionShape* target = shape.bullet_;
        // The library casts through a mesh's own tree only when it is not wrapped in a scale;
        // wrapped, it tests every triangle under the whole path. A mesh of unit scale needs no
        // wrapper.
        if (target->getShapeType() == SCALED_TRIANGLE_MESH_SHAPE_PROXYTYPE) {
            auto* scaled = static_cast<const btScaledBvhTriangleMeshShape*>(target);
            if (scaled->getLocalScaling() == btVector3(1, 1, 1))
                target = scaled->getChildShape();
        }
        btCollisionWorld::objectQuerySingle(&probe, start, end, shape.actor_->object_, target, pose,
                                            hit, 0.0f);
    }

private:
    Scene& scene_;
    SceneQueryFilterData filter_;
};

namespace {

// Hits are found as an f32 fraction of the ray, so a ray far longer than the scene (the largest
// float is a caller's "no limit") would lose every digit of its hit distances. Nothing lies
// beyond the broadphase's bounds: the ray ends a little past their corner farthest from it.
float scene_ray_length(btBroadphaseInterface& broadphase, const btVector3& from, float distance) {
    btVector3 low, high;
    broadphase.getBroadphaseAabb(low, high);
    btVector3 farthest;
    for (int i = 0; i < 3; ++i)
        farthest[i] = std::fabs(from[i] - low[i]) > std::fabs(from[i] - high[i]) ? low[i] : high[i];
    float reach = (farthest - from).length() + 1.0f;
    return reach < distance ? reach : distance;
}

// What a ray query does with each shape's hit: false stops the walk.
template <class Take>
void cast_ray(SceneQuery& query, const btVector3& from, const btVector3& unit, float distance,
              float& best, Take&& take) {
    btVector3 to = from + unit * distance;
    auto visit = [&](btCollisionObject& object) {
        return query.each_shape(object, [&](Shape& shape, const btTransform& pose) {
            ShapeRayHit hit(pose, best);
            if (!SceneQuery::ray(shape, pose, from, to, best, hit))
                return true;
            return take(shape, hit);
        });
    };
    RayCandidates<decltype(visit)> candidates(unit, distance, visit);
    query.broadphase().rayTest(from, to, candidates);
}

} // namespace

bool Scene::raycast_single(const Vec3& origin, const Vec3& unit_dir, float distance,
                           SceneQueryFlags flags, RaycastHit& hit,
                           const SceneQueryFilterData& filter) {
    btVector3 unit;
    if (!query_direction(unit_dir, distance, unit, "Scene::raycast_single: invalid ray"))
        return false;
    SceneQuery query(*this, filter);
    btVector3 from = to_bullet(origin);
    distance = scene_ray_length(query.broadphase(), from, distance);
    float best = 1.0f;
    bool found = false;
    cast_ray(query, from, unit, distance, best, [&](Shape& shape, const ShapeRayHit& h) {
        best = h.m_closestHitFraction;
        hit = location_hit(shape, flags, scene_query_blocking_hit, from + unit * (best * distance),
                           h.normal, best * distance);
        hit.face_index = uint32_t(h.triangle);
        found = true;
        return true;
    });
    return found;
}

bool Scene::raycast_any(const Vec3& origin, const Vec3& unit_dir, float distance,
                        SceneQueryHit& hit, const SceneQueryFilterData& filter) {
    btVector3 unit;
    if (!query_direction(unit_dir, distance, unit, "Scene::raycast_any: invalid ray"))
        return false;
    SceneQuery query(*this, filter);
    btVector3 from = to_bullet(origin);
    distance = scene_ray_length(query.broadphase(), from, distance);
    float best = 1.0f;
    bool found = false;
    cast_ray(query, from, unit, distance, best, [&](Shape& shape, const ShapeRayHit&) {
        hit.shape = &shape;
        hit.face_index = 0;
        hit.flags = scene_query_blocking_hit;
        found = true;
        return false;
    });
    return found;
}

int32_t Scene::raycast_multiple(const Vec3& origin, const Vec3& unit_dir, float distance,
                                SceneQueryFlags flags, RaycastHit* hits, uint32_t size,
                                bool& blocking_hit, const SceneQueryFilterData& filter) {
    blocking_hit = false;
    btVector3 unit;
    if (!query_direction(unit_dir, distance, unit, "Scene::raycast_multiple: invalid ray"))
        return 0;
    SceneQuery query(*this, filter);
    btVector3 from = to_bullet(origin);
    distance = scene_ray_length(query.broadphase(), from, distance);
    float best = 1.0f;
    int32_t count = 0;
    bool overflow = false;
    cast_ray(query, from, unit, distance, best, [&](Shape& shape, const ShapeRayHit& h) {
        float f = h.m_closestHitFraction;
        LocationHit hit = location_hit(shape, flags, scene_query_touching_hit,
                                       from + unit * (f * distance), h.normal, f * distance);
        hit.face_index = uint32_t(h.triangle);
        overflow = !keep(hits, size, count, hit);
        return !overflow;
    });
    return sorted(hits, count, overflow);
}

namespace {

// The shapes a convex probe at pose penetrates or touches, each handed to take until it answers
// false.
template <class Take>
void overlap(SceneQuery& query, const btConvexShape& probe, const btTransform& pose, Take&& take) {
    btVector3 low, high;
    probe.getAabb(pose, low, high);
    auto visit = [&](btCollisionObject& object) {
        return query.each_shape(object, [&](Shape& shape, const btTransform& shape_pose) {
            if (!SceneQuery::bounds_meet(shape, shape_pose, low, high))
                return true;
            DeepestContact contact = query.contact(probe, pose, shape, shape_pose);
            return !contact.found || take(shape);
        });
    };
    BoxCandidates<decltype(visit)> candidates(visit);
    query.broadphase().aabbTest(low, high, candidates);
}

} // namespace

bool Scene::overlap_any(const Geometry& geometry, const Transform& pose, Shape*& hit,
                        const SceneQueryFilterData& filter) {
    ConvexProbe probe(geometry);
    if (!probe.shape() || !is_valid(pose)) {
        report_error(error_invalid_parameter, "Scene::overlap_any: invalid geometry or pose");
        return false;
    }
    SceneQuery query(*this, filter);
    hit = nullptr;
    overlap(query, *probe.shape(), to_bullet(pose), [&](Shape& shape) {
        hit = &shape;
        return false;
    });
    return hit != nullptr;
}

int32_t Scene::overlap_multiple(const Geometry& geometry, const Transform& pose, Shape** hits,
                                uint32_t size, const SceneQueryFilterData& filter) {
    ConvexProbe probe(geometry);
    if (!probe.shape() || !is_valid(pose)) {
        report_error(error_invalid_parameter, "Scene::overlap_multiple: invalid geometry or pose");
        return 0;
    }
    SceneQuery query(*this, filter);
    int32_t count = 0;
    bool overflow = false;
    overlap(query, *probe.shape(), to_bullet(pose), [&](Shape& shape) {
        overflow = uint32_t(count) >= size;
        if (!overflow)
            hits[count++] = &shape;
        return !overflow;
    });
    return overflow ? -1 : count;
}

namespace {

// Each shape's sweep hit (or initial overlap) handed to take, with the fraction below which a
// hit still counts; take answers false to stop.
template <class Take>
bool sweep(SceneQuery& query, const Geometry& geometry, const Transform& pose, const Vec3& unit_dir,
           float distance, SceneQueryFlags flags, float& best, Take&& take, const char* call) {
    ConvexProbe probe(geometry);
    btVector3 unit;
    if (!probe.shape() || !is_valid(pose)) {
        report_error(error_invalid_parameter, call);
        return false;
    }
    if (!query_direction(unit_dir, distance, unit, call))
        return false;
    const btConvexShape& shape = *probe.shape();
    btTransform start = to_bullet(pose);
    btTransform end(start.getBasis(), start.getOrigin() + unit * distance);
    btVector3 start_low, start_high;
    shape.getAabb(start, start_low, start_high);
    bool report_overlap = flags & scene_query_initial_overlap;

    auto visit = [&](btCollisionObject& object) {
        return query.each_shape(object, [&](Shape& target, const btTransform& target_pose) {
            if (SceneQuery::bounds_meet(target, target_pose, start_low, start_high)) {
                DeepestContact contact = query.contact(shape, start, target, target_pose);
                if (contact.found && contact.distance < 0.0f) {
                    if (!report_overlap)
                        return true;
                    return take(location_hit(target, flags,
                                             scene_query_blocking_hit | scene_query_initial_overlap,
                                             contact.position, contact.normal, contact.distance));
                }
            }
            if (distance <= 0.0f)
                return true;
            ShapeSweepHit hit(target_pose, best);
            SceneQuery::cast(shape, start, end, target, target_pose, hit);
            if (!hit.hasHit() || !(hit.m_closestHitFraction < best))
                return true;
            float f = hit.m_closestHitFraction;
            return take(location_hit(target, flags, scene_query_blocking_hit, hit.point, hit.normal,
                                     f * distance));
        });
    };
    // The broadphase is walked along the centre's path, widened by the shape's bounds.
    btTransform rotation(start.getBasis());
    btVector3 low, high;
    shape.getAabb(rotation, low, high);
    RayCandidates<decltype(visit)> candidates(unit, distance, visit);
    query.broadphase().rayTest(start.getOrigin(), end.getOrigin(), candidates, low, high);
    return true;
}

} // namespace

bool Scene::sweep_single(const Geometry& geometry, const Transform& pose, const Vec3& unit_dir,
                         float distance, SceneQueryFlags flags, SweepHit& hit,
                         const SceneQueryFilterData& filter) {
    SceneQuery query(*this, filter);
    float best = 1.0f;
    bool found = false;
    sweep(
        query, geometry, pose, unit_dir, distance, flags, best,
        [&](const LocationHit& h) {
            if (found && !(h.distance < hit.distance))
                return true;
            hit = h;
            found = true;
            if (h.distance >= 0.0f && distance > 0.0f)
                best = h.distance / distance;
            return true;
        },
        "Scene::sweep_single: invalid geometry, pose or direction");
    return found;
}

int32_t Scene::sweep_multiple(const Geometry& geometry, const Transform& pose, const Vec3& unit_dir,
                              float distance, SceneQueryFlags flags, SweepHit* hits, uint32_t size,
                              bool& blocking_hit, const SceneQueryFilterData& filter) {
    blocking_hit = false;
    SceneQuery query(*this, filter);
    float best = 1.0f;
    int32_t count = 0;
    bool overflow = false;
    sweep(
        query, geometry, pose, unit_dir, distance, flags, best,
        [&](const LocationHit& h) {
            LocationHit touching = h;
            touching.flags =
                SceneQueryFlags((h.flags & ~scene_query_blocking_hit) | scene_query_touching_hit);
            overflow = !keep(hits, size, count, touching);
            return !overflow;
        },
        "Scene::sweep_multiple: invalid geometry, pose or direction");
    return sorted(hits, count, overflow);
}

} // namespace korvalin::physx
