/*
 * Turns a serialised block into live physics objects in two passes. The check walks the block
 * object by object and records each kind, so that a later object's references can be tested
 * against the kinds before it. Only then does deserialize_collection walk the same bytes again,
 * with one maker per kind that leans on those tests and does not repeat them. Checks and makers
 * read a body word by word in the same order, so a change of layout has to be made in both. Made
 * objects sit in the Collection at their position in the block, which is the index later objects
 * name them by.
 */
#include "platform/physx/collection.h"

#include "platform/physx/allocation.h"
#include "platform/physx/bullet_math.h"
#include "platform/physx/convex_mesh.h"
#include "platform/physx/extensions.h"
#include "platform/physx/height_field.h"
#include "platform/physx/input_stream.h"
#include "platform/physx/joint.h"
#include "platform/physx/material.h"
#include "platform/physx/physics.h"
#include "platform/physx/rigid_actor.h"
#include "platform/physx/scene.h"
#include "platform/physx/triangle_mesh.h"

#include <cstdio>
#include <cstring>

namespace korvalin::physx {

namespace {

// Reads words from one object's body; reading past it gives zeros and marks the reader spent,
// though the check makes sure no body is read past.
class Words {
public:
    Words(const uint8_t* bytes, uint32_t size) : bytes_(bytes), size_(size) {}

    // Builds the word byte by byte, so the body may lie at any alignment and the host's byte order
    // does not matter. Each byte is widened to unsigned before its shift; as a plain int, a top
    // byte above 127 would be shifted into the sign bit.
    uint32_t u32() {
        uint32_t value = 0;
        if (at_ + 4 <= size_)
            value = uint32_t(bytes_[at_]) | uint32_t(bytes_[at_ + 1]) << 8 |
                    uint32_t(bytes_[at_ + 2]) << 16 | uint32_t(bytes_[at_ + 3]) << 24;
        // Moves on even when nothing could be read, so later reads give zeros too.
        at_ += 4;
        return value;
    }
    float f32() {
        uint32_t bits = u32();
        float value;
        std::memcpy(&value, &bits, 4);
        return value;
    }
    Vec3 vec3() {
        Vec3 v;
        v.x = f32();
        v.y = f32();
        v.z = f32();
        return v;
    }
    // The rotation comes before the position in the block, and the separate statements keep the
    // reads in that order.
    Transform pose() {
        Transform t;
        t.q.x = f32();
        t.q.y = f32();
        t.q.z = f32();
        t.q.w = f32();
        t.p = vec3();
        return t;
    }

private:
    const uint8_t* bytes_;
    uint32_t size_;
    uint32_t at_ = 0;
};

// One object's place in the block.
struct ObjectSpan {
    CollectionKind kind;
    // Points into the block itself, so a span lasts only as long as the block's bytes do.
    const uint8_t* body;
    uint32_t size;
};

// Walks the objects of a block whose header has been read.
class ObjectWalk {
public:
    ObjectWalk(const uint8_t* bytes, uint64_t size) : bytes_(bytes), size_(size) {}

    bool header(uint32_t& count) {
        // A block too short for a header gives a reader of size 0, and the size test below comes
        // first, so no byte of a short or null block is touched.
        Words words(bytes_, size_ < collection_header_bytes ? 0 : collection_header_bytes);
        if (size_ < collection_header_bytes || words.u32() != collection_tag ||
            words.u32() != collection_version)
            return false;
        count = words.u32();
        at_ = collection_header_bytes;
        return true;
    }
    bool next(ObjectSpan& span) {
        // at_ never passes size_, so neither subtraction here can wrap. Comparing with what is
        // left, instead of adding span.size to at_, keeps a huge claimed size from mattering: with
        // 20 bytes left after the object header, a size of 21 fails and 20 passes.
        if (size_ - at_ < collection_object_header_bytes)
            return false;
        Words words(bytes_ + at_, collection_object_header_bytes);
        span.kind = CollectionKind(words.u32());
        span.size = words.u32();
        at_ += collection_object_header_bytes;
        if (span.size > size_ - at_)
            return false;
        span.body = bytes_ + at_;
        at_ += span.size;
        return true;
    }
    bool at_end() const { return at_ == size_; }

private:
    const uint8_t* bytes_;
    uint64_t size_;
    uint64_t at_ = 0;
};

// The finite test refuses infinity, which the comparison alone would let through; NaN fails both.
bool positive(float value) {
    return std::isfinite(value) && value > 0.0f;
}

bool at_least_zero(float value) {
    return std::isfinite(value) && value >= 0.0f;
}

bool is_actor(CollectionKind kind) {
    return kind == CollectionKind::rigid_static || kind == CollectionKind::rigid_dynamic;
}

// Has no bounds test, unlike Words: the caller must know that four bytes are there.
uint32_t read_le(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

// Whether a cooked blob's header promises exactly the bytes it has; the layer checks the rest
// (indices, finite vertices) when it makes the object.
bool cooked_size_holds(CollectionKind kind, const uint8_t* body, uint32_t size) {
    // Covers the tag, the version and the words at 8 and 12. The mesh branches also read the word
    // at 16, so they compare with their own header size first.
    if (size < 16)
        return false;
    uint32_t tag = read_le(body), version = read_le(body + 4);
    if (version != cooked_version)
        return false;
    if (kind == CollectionKind::triangle_mesh) {
        if (tag != triangle_mesh_tag || size < triangle_mesh_header_bytes)
            return false;
        uint32_t flags = read_le(body + 8);
        uint64_t vertices = read_le(body + 12), triangles = read_le(body + 16);
        // Bytes per index, three indices to a triangle, with two more bytes per triangle when
        // materials are present. For 8 vertices and 12 triangles with 16-bit indices and
        // materials, the body after the header is 8 * 12 + 12 * (6 + 2) = 192 bytes.
        uint64_t index = flags & triangle_flag_16bit_indices ? 2 : 4;
        uint64_t materials = flags & triangle_flag_materials ? 2 : 0;
        return vertices > 0 && triangles > 0 &&
               triangle_mesh_header_bytes + vertices * 12 + triangles * (3 * index + materials) ==
                   size;
    }
    if (kind == CollectionKind::convex_mesh) {
        if (tag != convex_mesh_tag || size < convex_mesh_header_bytes)
            return false;
        // Indices are added to the size unscaled, because each takes one byte. The 64-bit counts
        // keep the sums below from wrapping.
        uint64_t vertices = read_le(body + 8), polygons = read_le(body + 12),
                 indices = read_le(body + 16);
        return vertices >= 4 && vertices <= convex_max_vertices && polygons > 0 &&
               convex_mesh_header_bytes + vertices * 12 + polygons * convex_polygon_bytes +
                       indices ==
                   size;
    }
    uint64_t rows = read_le(body + 8), columns = read_le(body + 12);
    return tag == height_field_tag && rows >= 2 && columns >= 2 &&
           height_field_header_bytes + rows * columns * sizeof(HeightFieldSample) == size;
}

// What the check knows of the objects before the current one.
struct Known {
    const CollectionKind* kinds;
    uint32_t count;
    const UserReferences* imports;

    CollectionKind of(uint32_t reference) const {
        // Must come before the user reference test: collection_no_object has that bit set as well
        // and would otherwise be taken for import 0x7fffffff.
        if (reference == collection_no_object)
            return CollectionKind::none;
        if (reference & collection_user_reference) {
            uint32_t index = reference & ~collection_user_reference;
            // An absent table or an index past its end gives none, which matches no kind a caller
            // asks for, so the reference is refused.
            return imports && index < imports->size() ? imports->kind(index) : CollectionKind::none;
        }
        return reference < count ? kinds[reference] : CollectionKind::none;
    }
    // Refuses imported actors, whatever their kind, and collection_no_object too. The makers can
    // therefore index the collection's own objects with an actor reference directly.
    bool local_actor(uint32_t reference) const {
        return !(reference & collection_user_reference) && is_actor(of(reference));
    }
};

// Null when the object is sound; else why not.
const char* check_object(const ObjectSpan& span, const Known& known) {
    // Each case reads its fields in the order of the format, and compares the size before it
    // relies on any value.
    Words w(span.body, span.size);
    switch (span.kind) {
    case CollectionKind::material: {
        if (span.size != collection_material_bytes)
            return "a material of the wrong size";
        float s = w.f32(), d = w.f32(), r = w.f32();
        uint32_t friction = w.u32(), restitution = w.u32();
        if (!std::isfinite(s) || !std::isfinite(d) || !Material::valid(s, d, r) ||
            friction > combine_max || restitution > combine_max)
            return "a material with invalid values";
        return nullptr;
    }
    case CollectionKind::triangle_mesh:
    case CollectionKind::convex_mesh:
    case CollectionKind::height_field:
        return cooked_size_holds(span.kind, span.body, span.size)
                   ? nullptr
                   : "a cooked object of damaged size";
    case CollectionKind::rigid_static:
        if (span.size != collection_static_bytes || !is_valid(w.pose()))
            return "a static actor with an invalid pose";
        return nullptr;
    case CollectionKind::rigid_dynamic: {
        if (span.size != collection_dynamic_bytes || !is_valid(w.pose()))
            return "a dynamic actor with an invalid pose";
        uint32_t flags = w.u32();
        float mass = w.f32(), linear = w.f32(), angular = w.f32();
        // Unknown flag bits are refused, not ignored.
        if (flags & ~(collection_dynamic_kinematic | collection_dynamic_no_gravity) ||
            !at_least_zero(mass) || !at_least_zero(linear) || !at_least_zero(angular))
            return "a dynamic actor with invalid values";
        return nullptr;
    }
    case CollectionKind::shape: {
        // Only a lower bound, enough to read the fixed part; the exact size depends on the
        // material count, which is the last fixed word.
        if (span.size < collection_shape_bytes)
            return "a shape of the wrong size";
        if (!known.local_actor(w.u32()))
            return "a shape whose actor is not an earlier actor";
        uint32_t type = w.u32();
        uint32_t words[4] = {w.u32(), w.u32(), w.u32(), w.u32()};
        // The same four words are kept as integers and as floats, because the first is a reference
        // for meshes and height fields but a dimension for a sphere, box or capsule.
        float f[4];
        std::memcpy(f, words, sizeof f);
        bool geometry = false;
        switch (GeometryType(type)) {
        case GeometryType::sphere:
            geometry = positive(f[0]);
            break;
        case GeometryType::box:
            geometry = positive(f[0]) && positive(f[1]) && positive(f[2]);
            break;
        case GeometryType::capsule:
            // A half height of 0 is accepted, while the radius has to be above 0.
            geometry = positive(f[0]) && at_least_zero(f[1]);
            break;
        case GeometryType::plane:
            geometry = true;
            break;
        case GeometryType::convex_mesh:
            geometry = known.of(words[0]) == CollectionKind::convex_mesh && positive(f[1]) &&
                       positive(f[2]) && positive(f[3]);
            break;
        case GeometryType::triangle_mesh:
            geometry = known.of(words[0]) == CollectionKind::triangle_mesh && positive(f[1]) &&
                       positive(f[2]) && positive(f[3]);
            break;
        case GeometryType::height_field:
            geometry = known.of(words[0]) == CollectionKind::height_field && positive(f[1]) &&
                       positive(f[2]) && positive(f[3]);
            break;
        }
        if (!geometry)
            return "a shape with an invalid geometry";
        if (!is_valid(w.pose()))
            return "a shape with an invalid local pose";
        // The words skipped here are read only to bring the reader to the material count.
        w.u32(); // flags: any
        for (int i = 0; i < 8; ++i)
            w.u32(); // filter words: any
        uint32_t materials = w.u32();
        // The upper bound is tested before the multiplication, which therefore cannot wrap. The
        // fixed part is 23 words or 92 bytes, so a shape with two materials must be exactly 100
        // bytes long.
        if (materials == 0 || materials > collection_shape_max_materials ||
            span.size != collection_shape_bytes + 4 * materials)
            return "a shape with a wrong material count";
        for (uint32_t i = 0; i < materials; ++i) {
            if (known.of(w.u32()) != CollectionKind::material)
                return "a shape whose material is not a material";
        }
        return nullptr;
    }
    case CollectionKind::spherical_joint: {
        if (span.size != collection_joint_bytes)
            return "a joint of the wrong size";
        uint32_t a0 = w.u32(), a1 = w.u32();
        for (uint32_t actor : {a0, a1}) {
            if (actor != collection_no_object && !known.local_actor(actor))
                return "a joint whose actor is not an earlier actor";
        }
        // Also refuses a joint whose two sides are both the world, as both references are then
        // collection_no_object.
        if (a0 == a1)
            return "a joint with the same actor on both sides";
        // The reads run left to right, so the first pose is frame 0 and the second frame 1. The
        // second is skipped only when the first has already failed the joint.
        if (!is_valid(w.pose()) || !is_valid(w.pose()))
            return "a joint with an invalid frame";
        float force = w.f32(), torque = w.f32();
        uint32_t flags = w.u32();
        float y = w.f32(), z = w.f32(), contact = w.f32();
        if (!at_least_zero(force) || !at_least_zero(torque) ||
            flags & ~collection_joint_limit_enabled || !at_least_zero(y) || !at_least_zero(z) ||
            !at_least_zero(contact))
            return "a joint with invalid values";
        return nullptr;
    }
    default:
        return "an object of unknown kind";
    }
}

void refuse(uint32_t index, const char* why) {
    char message[160];
    std::snprintf(message, sizeof message, "collection: object %u: %s", index, why);
    report_error(error_invalid_parameter, message);
}

// Runs the check of a block whose header claims count objects; kinds gets their kinds.
bool check_block(const void* block, uint64_t size, const UserReferences* imports,
                 CollectionKind* kinds) {
    ObjectWalk walk(static_cast<const uint8_t*>(block), size);
    uint32_t count = 0;
    // The result can be ignored because claimed_count has already accepted this header.
    walk.header(count);
    for (uint32_t i = 0; i < count; ++i) {
        ObjectSpan span{};
        if (!walk.next(span)) {
            refuse(i, "the block ends inside it");
            return false;
        }
        // Passing i as the number of known objects is what enforces the order of references:
        // object 3 may name 0, 1 or 2, but neither itself nor a later one. Its own kind is
        // recorded only after it passes.
        if (const char* why = check_object(span, Known{kinds, i, imports})) {
            refuse(i, why);
            return false;
        }
        kinds[i] = span.kind;
    }
    if (!walk.at_end()) {
        report_error(error_invalid_parameter, "collection: bytes after the last object");
        return false;
    }
    return true;
}

// The object count a block claims, bounded by what its bytes can hold; 0 for no header.
uint32_t claimed_count(const void* block, uint64_t size, bool& sound) {
    // A null block is treated as an empty one, which header refuses without reading.
    ObjectWalk walk(static_cast<const uint8_t*>(block), block ? size : 0);
    uint32_t count = 0;
    // Every object needs at least its 8-byte header, which bounds the count before anything is
    // allocated from it: a block of 28 bytes has 16 after the header and can claim two objects at
    // most. The subtraction relies on header having succeeded first, as that means size is at
    // least the header's.
    sound = walk.header(count) &&
            uint64_t(count) * collection_object_header_bytes <= size - collection_header_bytes;
    return sound ? count : 0;
}

// Asks for one element when count is 0, so an empty collection never makes a request for zero
// bytes. The elements are not initialised; the caller fills them.
template <class T> T* allocate_array(uint32_t count, const char* name) {
    return static_cast<T*>(allocate(sizeof(T) * (count ? count : 1), name));
}

} // namespace

// Frees the two tables only; the objects they name belong to the collection that made them.
UserReferences::~UserReferences() {
    deallocate(kinds_);
    deallocate(objects_);
}

bool UserReferences::resize(uint32_t count) {
    if (count == 0) {
        deallocate(kinds_);
        deallocate(objects_);
        kinds_ = nullptr;
        objects_ = nullptr;
        count_ = 0;
        return true;
    }
    // Both new arrays are obtained before the old ones are freed, so a failure leaves the table as
    // it was. On success the old entries are dropped, not carried over.
    auto* kinds = allocate_array<CollectionKind>(count, "UserReferences");
    auto* objects = allocate_array<void*>(count, "UserReferences");
    if (!kinds || !objects) {
        deallocate(kinds);
        deallocate(objects);
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        kinds[i] = CollectionKind::none;
        objects[i] = nullptr;
    }
    deallocate(kinds_);
    deallocate(objects_);
    kinds_ = kinds;
    objects_ = objects;
    count_ = count;
    return true;
}

bool check_collection(const void* block, uint64_t size, const UserReferences* imports,
                      UserReferences* exports) {
    bool sound = false;
    uint32_t count = claimed_count(block, size, sound);
    if (!sound) {
        report_error(error_invalid_parameter, "collection: not a collection of this version");
        return false;
    }
    UserReferences own;
    // The table is needed even when the caller wants no exports, so a local one stands in. A block
    // refused at its header returns before exports is touched.
    UserReferences& kinds = exports ? *exports : own;
    if (!kinds.resize(count)) {
        report_error(error_out_of_memory, "collection: no memory to check");
        return false;
    }
    // The kinds are gathered apart from the result and copied over only after the whole block has
    // passed. If an object is refused, the result is emptied.
    auto* scratch = allocate_array<CollectionKind>(count, "collection check");
    if (!scratch)
        return false;
    bool ok = check_block(block, size, imports, scratch);
    for (uint32_t i = 0; ok && i < count; ++i)
        kinds.set(i, scratch[i], nullptr);
    deallocate(scratch);
    if (!ok)
        kinds.resize(0);
    return ok;
}

Material* Collection::material(uint32_t index) const {
    return static_cast<Material*>(object(index, CollectionKind::material));
}

TriangleMesh* Collection::triangle_mesh(uint32_t index) const {
    return static_cast<TriangleMesh*>(object(index, CollectionKind::triangle_mesh));
}

ConvexMesh* Collection::convex_mesh(uint32_t index) const {
    return static_cast<ConvexMesh*>(object(index, CollectionKind::convex_mesh));
}

HeightField* Collection::height_field(uint32_t index) const {
    return static_cast<HeightField*>(object(index, CollectionKind::height_field));
}

// Does not go through object(), which matches one kind only, because static and dynamic actors
// both count here.
RigidActor* Collection::rigid_actor(uint32_t index) const {
    return index < count_ && is_actor(kinds_[index]) ? static_cast<RigidActor*>(objects_[index])
                                                     : nullptr;
}

Shape* Collection::shape(uint32_t index) const {
    return static_cast<Shape*>(object(index, CollectionKind::shape));
}

Joint* Collection::joint(uint32_t index) const {
    return static_cast<Joint*>(object(index, CollectionKind::spherical_joint));
}

void Collection::add_to_scene(Scene& scene) {
    for (uint32_t i = 0; i < count_; ++i) {
        RigidActor* actor = rigid_actor(i);
        // Entries that are not actors come back null and are passed over. Actors already in a
        // scene are left there, so the call can be repeated or mixed with adding actors singly.
        if (actor && !actor->scene())
            scene.add_actor(*actor);
    }
}

void Collection::release_objects() {
    // Joints before the actors they hold; actors take their shapes along; shared objects go last,
    // after the shapes that hold them.
    for (uint32_t i = 0; i < count_; ++i) {
        if (Joint* joint = this->joint(i))
            joint->release();
    }
    for (uint32_t i = 0; i < count_; ++i) {
        if (RigidActor* actor = rigid_actor(i))
            actor->release();
    }
    for (uint32_t i = 0; i < count_; ++i) {
        switch (kinds_[i]) {
        case CollectionKind::material:
        case CollectionKind::triangle_mesh:
        case CollectionKind::convex_mesh:
        case CollectionKind::height_field:
            if (objects_[i])
                static_cast<SharedObject*>(objects_[i])->release();
            break;
        default:
            break;
        }
    }
    // Clearing the entries makes a second call find nothing to release. count_ stays as it was, so
    // nb_objects still gives the old number while every accessor returns null.
    for (uint32_t i = 0; i < count_; ++i) {
        kinds_[i] = CollectionKind::none;
        objects_[i] = nullptr;
    }
}

// The object was built by placement new in memory from allocate, so the destructor is called by
// hand and the memory returned separately. The collection must not be used afterwards.
void Collection::release() {
    this->~Collection();
    deallocate(this);
}

Collection::~Collection() {
    deallocate(kinds_);
    deallocate(objects_);
}

namespace {

// The object a checked reference names.
void* resolve(uint32_t reference, void* const* objects, const UserReferences* imports) {
    if (reference & collection_user_reference)
        return imports->object(reference & ~collection_user_reference);
    return objects[reference];
}

Material* make_material(Physics& physics, Words& w) {
    float s = w.f32(), d = w.f32(), r = w.f32();
    Material* material = physics.create_material(s, d, r);
    // If creation fails, the two combine words stay unread. That does no harm to later objects, as
    // each body has a reader of its own.
    if (material) {
        material->set_friction_combine_mode(CombineMode(w.u32()));
        material->set_restitution_combine_mode(CombineMode(w.u32()));
    }
    return material;
}

// Meshes are made from a stream, but a height field goes through a description, so its rows and
// columns are taken from the cooked header at the same offsets the check read.
HeightField* make_height_field(Physics& physics, const ObjectSpan& span) {
    HeightFieldDesc description;
    description.nb_rows = read_le(span.body + 8);
    description.nb_columns = read_le(span.body + 12);
    description.samples.data = cooked_height_field_samples(
        span.body, span.size, description.nb_rows, description.nb_columns);
    description.samples.stride = sizeof(HeightFieldSample);
    return physics.create_height_field(description);
}

// Hands the mass back instead of setting it, since the body has no shapes yet to work out an
// inertia from. The result becomes a RigidActor pointer before it is stored as void, which is the
// type rigid_actor casts it back to.
RigidActor* make_dynamic(Physics& physics, Words& w, float& mass) {
    RigidDynamic* body = physics.create_rigid_dynamic(w.pose());
    if (!body)
        return nullptr;
    uint32_t flags = w.u32();
    mass = w.f32();
    body->set_linear_damping(w.f32());
    body->set_angular_damping(w.f32());
    if (flags & collection_dynamic_kinematic)
        body->set_rigid_dynamic_flag(rigid_dynamic_flag_kinematic, true);
    if (flags & collection_dynamic_no_gravity)
        body->set_actor_flag(actor_flag_disable_gravity, true);
    return body;
}

Shape* make_shape(Words& w, void* const* objects, const UserReferences* imports) {
    // Indexed directly, without resolve, because the check admits only actors of this collection
    // that come earlier, and those are already made.
    auto* actor = static_cast<RigidActor*>(objects[w.u32()]);
    auto type = GeometryType(w.u32());
    // Braces guarantee that the reads run left to right; the arguments of an ordinary call could
    // be evaluated in any order. The filter words below rely on the same rule.
    uint32_t words[4] = {w.u32(), w.u32(), w.u32(), w.u32()};
    float f[4];
    std::memcpy(f, words, sizeof f);
    // Already the right value for a plane, whose case has nothing to read.
    Geometry geometry = Geometry::plane();
    switch (type) {
    case GeometryType::sphere:
        geometry = SphereGeometry{f[0]};
        break;
    case GeometryType::box:
        geometry = BoxGeometry{{f[0], f[1], f[2]}};
        break;
    case GeometryType::capsule:
        geometry = CapsuleGeometry{f[0], f[1]};
        break;
    case GeometryType::plane:
        break;
    case GeometryType::convex_mesh:
        // The first word is the mesh reference, so the scale starts at f[1]; f[0] holds the
        // reference's bits and means nothing as a number.
        geometry = ConvexMeshGeometry{static_cast<ConvexMesh*>(resolve(words[0], objects, imports)),
                                      {{f[1], f[2], f[3]}, {}}};
        break;
    case GeometryType::triangle_mesh:
        geometry =
            TriangleMeshGeometry{static_cast<TriangleMesh*>(resolve(words[0], objects, imports)),
                                 {{f[1], f[2], f[3]}, {}}};
        break;
    case GeometryType::height_field:
        geometry = HeightFieldGeometry{
            static_cast<HeightField*>(resolve(words[0], objects, imports)), f[1], f[2], f[3]};
        break;
    }
    Transform pose = w.pose();
    uint32_t flags = w.u32();
    FilterData simulation{w.u32(), w.u32(), w.u32(), w.u32()};
    FilterData query{w.u32(), w.u32(), w.u32(), w.u32()};
    uint32_t count = w.u32();
    // The check limits count to between 1 and collection_shape_max_materials, which keeps the loop
    // inside this array and makes the narrowing to 16 bits lossless.
    Material* materials[collection_shape_max_materials];
    for (uint32_t i = 0; i < count; ++i)
        materials[i] = static_cast<Material*>(resolve(w.u32(), objects, imports));
    Shape* shape = actor->create_shape(geometry, materials, uint16_t(count), pose, flags);
    if (shape) {
        shape->set_simulation_filter_data(simulation);
        shape->set_query_filter_data(query);
    }
    return shape;
}

Joint* make_joint(Physics& physics, Words& w, void* const* objects) {
    RigidActor* actors[2];
    for (RigidActor*& actor : actors) {
        uint32_t reference = w.u32();
        // A null actor stands for the world. Any other reference is an index into this collection,
        // as the check refuses imported actors here.
        actor = reference == collection_no_object ? nullptr
                                                  : static_cast<RigidActor*>(objects[reference]);
    }
    Transform frame0 = w.pose(), frame1 = w.pose();
    SphericalJoint* joint = spherical_joint_create(physics, actors[0], frame0, actors[1], frame1);
    if (!joint)
        return nullptr;
    float force = w.f32(), torque = w.f32();
    joint->set_break_force(force, torque);
    uint32_t flags = w.u32();
    // The cone is read either way but applied only when the limit flag is set; otherwise its
    // numbers have no effect.
    JointLimitCone cone;
    cone.y_angle = w.f32();
    cone.z_angle = w.f32();
    cone.contact_distance = w.f32();
    if (flags & collection_joint_limit_enabled) {
        joint->set_limit_cone(cone);
        joint->set_spherical_joint_flag(spherical_joint_flag_limit_enabled, true);
    }
    return joint;
}

} // namespace

Collection* deserialize_collection(Physics& physics, const void* block, uint64_t size,
                                   const UserReferences* imports, UserReferences* exports) {
    // The check fills a table of its own, which supplies the object count and leaves the caller's
    // exports alone if the block is refused.
    UserReferences checked;
    if (!check_collection(block, size, imports, &checked))
        return nullptr;
    uint32_t count = checked.size();
    void* memory = allocate(sizeof(Collection), "Collection");
    if (!memory)
        return nullptr;
    auto* collection = new (memory) Collection();
    collection->kinds_ = allocate_array<CollectionKind>(count, "Collection");
    collection->objects_ = allocate_array<void*>(count, "Collection");
    auto* masses = allocate_array<float>(count, "Collection");
    // exports must not be the same table as imports: resizing clears it, and the makers still have
    // to look up imported objects.
    if (!collection->kinds_ || !collection->objects_ || !masses ||
        (exports && !exports->resize(count))) {
        deallocate(masses);
        collection->release();
        return nullptr;
    }

    // Walks the bytes a second time and ignores the results of header and next, since the check
    // has passed. The block must therefore stay unchanged until this function returns.
    ObjectWalk walk(static_cast<const uint8_t*>(block), size);
    uint32_t header_count;
    walk.header(header_count);
    bool made = true;
    for (uint32_t i = 0; i < count && made; ++i) {
        ObjectSpan span{};
        walk.next(span);
        Words w(span.body, span.size);
        void* object = nullptr;
        // Stays 0 for everything but a dynamic actor with a mass of its own, and the mass pass
        // below skips such entries.
        masses[i] = 0.0f;
        switch (span.kind) {
        case CollectionKind::material:
            object = make_material(physics, w);
            break;
        case CollectionKind::triangle_mesh: {
            MemoryInputStream stream(span.body, span.size);
            object = physics.create_triangle_mesh(stream);
            break;
        }
        case CollectionKind::convex_mesh: {
            MemoryInputStream stream(span.body, span.size);
            object = physics.create_convex_mesh(stream);
            break;
        }
        case CollectionKind::height_field:
            object = make_height_field(physics, span);
            break;
        case CollectionKind::rigid_static:
            object = physics.create_rigid_static(w.pose());
            break;
        case CollectionKind::rigid_dynamic:
            object = make_dynamic(physics, w, masses[i]);
            break;
        case CollectionKind::shape:
            // The collection's own array serves as the lookup table while it is still being
            // filled; references only point backwards, so the entries needed are there.
            object = make_shape(w, collection->objects_, imports);
            break;
        case CollectionKind::spherical_joint:
            object = make_joint(physics, w, collection->objects_);
            break;
        default:
            break;
        }
        // Entries up to i count, so that a failure releases exactly what was made.
        collection->kinds_[i] = object ? span.kind : CollectionKind::none;
        collection->objects_[i] = object;
        collection->count_ = i + 1;
        made = object != nullptr;
    }
    // The inertia needs every shape of the body.
    for (uint32_t i = 0; made && i < count; ++i) {
        RigidActor* actor = collection->rigid_actor(i);
        RigidDynamic* body = actor ? actor->as_rigid_dynamic() : nullptr;
        // A stored mass of 0 leaves the body with the mass it was created with. When the inertia
        // cannot be worked out from the shapes, the mass alone is set.
        if (body && masses[i] > 0.0f && !rigid_body_set_mass_and_update_inertia(*body, masses[i]))
            body->set_mass(masses[i]);
    }
    deallocate(masses);
    if (!made) {
        // The objects must go first: release frees only the collection and its tables, after which
        // nothing here could find them.
        collection->release_objects();
        collection->release();
        if (exports)
            exports->resize(0);
        return nullptr;
    }
    // Filled only once everything has been made, under the same indices as the collection. Object
    // 2 here is what another block names as 0x80000002 when it is read with this table as its
    // imports.
    for (uint32_t i = 0; exports && i < count; ++i)
        exports->set(i, collection->kinds_[i], collection->objects_[i]);
    return collection;
}

} // namespace korvalin::physx
