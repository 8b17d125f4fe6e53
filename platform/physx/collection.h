// Collections: the objects made from one serialised block (collection_format.h), held by their
// collection index, and user references, through which a second collection names the objects of
// a first (meshes and materials shared by every copy of a unit's actors).
//
// Reading checks the whole block first (sizes, numbers, every reference below the referring
// object and of the kind its place needs, cooked sizes) and makes nothing from a block that fails;
// an object the layer then refuses anyway (a damaged cooked mesh) releases what was made and the
// read fails. Made actors are in no scene: add_to_scene adds them, or their owner adds them one by
// one.
//
// Ownership: a collection owns the objects it made until release_objects, which releases each
// according to its kind (joints, then actors with their shapes, then shared objects; a shape goes
// with its actor), or until the caller takes an object over. release destroys the collection
// itself and nothing else. User references hold no reference counts: the exporting collection
// must outlive every collection read with them.
//
// Threads: main thread, while no step of a scene with the collection's actors runs.
//
// Failure: check_collection and deserialize_collection return false / null, reported as an
// invalid parameter naming what is wrong; out of memory as out of memory.
#pragma once

#include "platform/physx/collection_format.h"
#include "platform/physx/types.h"

namespace korvalin::physx {

class ConvexMesh;
class HeightField;
class Joint;
class Material;
class Physics;
class RigidActor;
class Scene;
class Shape;
class TriangleMesh;

class UserReferences {
public:
    UserReferences() = default;
    UserReferences(const UserReferences&) = delete;
    UserReferences& operator=(const UserReferences&) = delete;
    ~UserReferences();

    uint32_t size() const { return count_; }
    CollectionKind kind(uint32_t index) const { return kinds_[index]; }
    // Null while only checked, not made.
    void* object(uint32_t index) const { return objects_[index]; }

    // Room for count entries, all of kind none; false without memory.
    bool resize(uint32_t count);
    void set(uint32_t index, CollectionKind kind, void* object) {
        kinds_[index] = kind;
        objects_[index] = object;
    }

private:
    CollectionKind* kinds_ = nullptr;
    void** objects_ = nullptr;
    uint32_t count_ = 0;
};

class Collection {
public:
    Collection(const Collection&) = delete;
    Collection& operator=(const Collection&) = delete;

    uint32_t nb_objects() const { return count_; }
    CollectionKind kind(uint32_t index) const {
        return index < count_ ? kinds_[index] : CollectionKind::none;
    }
    // Each null unless the object at index is of its kind.
    Material* material(uint32_t index) const;
    TriangleMesh* triangle_mesh(uint32_t index) const;
    ConvexMesh* convex_mesh(uint32_t index) const;
    HeightField* height_field(uint32_t index) const;
    RigidActor* rigid_actor(uint32_t index) const;
    Shape* shape(uint32_t index) const;
    Joint* joint(uint32_t index) const;

    // Adds every actor of the collection that is in no scene yet.
    void add_to_scene(Scene& scene);
    // Releases every object still held, by kind (see above); the collection is empty afterwards.
    void release_objects();
    // Destroys the collection; objects still held are left to their other owners.
    void release();

private:
    friend Collection* deserialize_collection(Physics&, const void*, uint64_t,
                                              const UserReferences*, UserReferences*);
    Collection() = default;
    ~Collection();
    void* object(uint32_t index, CollectionKind kind) const {
        return index < count_ && kinds_[index] == kind ? objects_[index] : nullptr;
    }

    CollectionKind* kinds_ = nullptr;
    void** objects_ = nullptr;
    uint32_t count_ = 0;
};

// Whether a block reads as a collection whose references into imports (null: none) hold. With
// exports, that gets one entry per object with its kind and a null object, so that a collection
// read with it as imports can be checked in turn.
bool check_collection(const void* block, uint64_t size, const UserReferences* imports,
                      UserReferences* exports);

// Makes the block's objects. With exports, that gets every object with its kind, to be the user
// references of collections that name these objects. Null when the check fails or the layer
// refuses an object.
Collection* deserialize_collection(Physics& physics, const void* block, uint64_t size,
                                   const UserReferences* imports, UserReferences* exports);

} // namespace korvalin::physx
