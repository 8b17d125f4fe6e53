// UnitSynchronizer: replicates whole units through game objects. A peer spawns a unit through it;
// the synchronizer makes a game object carrying the unit's resource name, position and rotation,
// and from then on copies the unit's root pose into the object whenever the unit is awake or
// physically active. Every other member of the session spawns the same unit from the object as a
// remote unit (its dynamic actors kinematic, its further roots hung under node 0) and moves it
// with each received update. When an object migrates, its unit is rebuilt on both sides with the
// new roles. Each GameSession makes one (tag 0) as its first listener.
//
// The object types it handles carry four fields: "position" (VECTOR3), "rotation" (QUATERNION),
// "unit_name" (RESOURCE_ID) and "synchronizer_id" (INT); an object belongs to a synchronizer when
// its synchronizer_id field exists and equals the synchronizer's tag.
//
// Ownership: owned by the session that made it, from the session's "game_session" allocator; its
// maps and list come from its own "unit_synchronizer" allocator over the default allocator. It
// owns no units: they belong to their World, and units are held by UnitReference and resolved at
// each use, so a unit destroyed behind its back loses its mappings when next met and is never
// touched. The World is the caller's (set_world) and must stay alive while set, or be replaced.
//
// Threads: the main thread (the session's receive and object update steps, script calls).
// Failure: spawning without a World, with a type lacking one of the four fields, or when the
// session refuses the object gives null; events without a World are logged and ignored; events
// for objects of other tags, and updates for ids without a live unit, change nothing.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/hash_map.h"
#include "foundation/math/matrix.h"
#include "foundation/memory/proxy_allocator.h"
#include "network/game_session.h"

namespace korvalin {

class Unit;
class World;

class UnitSynchronizer final : public GameSessionListener {
public:
    // The four fields' IdHash32 ids.
    static constexpr u32 position_field = 0x8bbeb160;
    static constexpr u32 rotation_field = 0x20605662;
    static constexpr u32 unit_name_field = 0x6061646f;
    static constexpr u32 synchronizer_id_field = 0x08dc0b54;
    // Frames a moved remote unit stays awake.
    static constexpr u32 wake_frames = 5;
    // Object storage up to this size is assembled in place; larger in temporary memory.
    static constexpr u32 scratch_size = 1200;

    UnitSynchronizer(GameSession& session, i32 tag = 0);
    ~UnitSynchronizer() override = default;
    UnitSynchronizer(const UnitSynchronizer&) = delete;
    UnitSynchronizer& operator=(const UnitSynchronizer&) = delete;

    void on_game_object_event(u32 object, u32 event, PeerId peer) override;
    // Sends the poses of the local units that are awake or physically active.
    void update(f32 dt) override;
    // Moves the units of the objects whose fields changed.
    void apply_received(f32 dt, const u32* objects, u32 count) override;

    // Null stops spawning.
    void set_world(World* world) { world_ = world; }
    World* world() const { return world_; }
    // Spawns the unit at pose and makes its object of type index type; null (logged) when there
    // is no World, the type lacks one of the four fields, or the unit or object cannot be made.
    Unit* spawn_unit(u64 unit_name, const Matrix4x4& pose, u32 type);
    // Destroys a unit of this synchronizer and its object; a unit it does not hold is left alone.
    void destroy_unit(Unit* unit);
    // Null when the id has no live unit.
    Unit* game_object_id_to_unit(u32 object);
    // 0 when the unit has no object here.
    u32 unit_to_game_object_id(const Unit* unit);
    const NetworkConfig* config() const { return config_; }
    i32 tag() const { return tag_; }
    // Whether the type has the four fields, of their kinds.
    static bool handles_type(const NetworkConfig& config, const GameObjectType& type);

    // For tests.
    u32 num_mapped() const { return unit_of_object_.size(); }
    u32 num_local() const { return local_units_.size(); }

private:
    // The unit of a mapped reference; a reference that no longer resolves loses its mappings.
    Unit* resolve(u32 object, u32 reference);
    void map(u32 object, Unit* unit);
    void unmap_object(u32 object);
    void remove_local(u32 reference);
    // The object's synchronizer_id, -1 when its type has none.
    i32 object_tag(u32 object);
    Unit* respawn(u32 object);
    void make_remote(Unit& unit);
    void destroy_in_world(Unit& unit);

    ProxyAllocator allocator_;
    GameSession* session_;
    const NetworkConfig* config_;
    World* world_ = nullptr;
    i32 tag_;
    HashMap<u32, u32> object_of_unit_; // unit reference to object id
    HashMap<u32, u32> unit_of_object_; // object id to unit reference
    PodArray<u32> local_units_;        // references of the units whose poses this peer sends
};

} // namespace korvalin
