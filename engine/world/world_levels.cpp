/*
 * Loads levels into a World and takes them away again. A load makes the Level, puts it in the
 * World's list and only then spawns its units. Both ways of destroying start by taking the level
 * out of that list: one tears it down at once, the other retires its script handles and queues it
 * in levels_to_destroy. The teardown stops the level's stories and cancels its flow events before
 * the level itself is deleted.
 */
#include "foundation/log.h"
#include "sound/orvella_world.h"
#include "world/level.h"
#include "world/storyteller.h"
#include "world/world.h"

namespace korvalin {

namespace {

// A nested level's flow can play stories too; they end with the level that holds it.
void stop_level_stories(Storyteller& storyteller, const Level* level) {
    storyteller.stop_owner(level);
    for (const Level* nested : level->nested_levels)
        stop_level_stories(storyteller, nested);
}

} // namespace

Level* World::load_level(const LevelResource* resource, const Matrix4x4* pose, const u64* name) {
    return load_level_with_object_sets(resource, pose, name, nullptr, nullptr);
}

Level* World::load_level_with_object_sets(const LevelResource* resource, const Matrix4x4* pose,
                                          const u64* name, const ObjectSetFilter* included,
                                          const ObjectSetFilter* second) {
    if (!resource) {
        log_info("World", "Cannot load a level that is not loaded and has no default.");
        return nullptr;
    }
    Matrix4x4 identity = Matrix4x4::identity();
    Level* level = make_object<Level>(world_allocator, world_allocator, resource, this,
                                      pose ? *pose : identity, name ? *name : 0);
    if (!level)
        return nullptr;
    u32 count = levels.size();
    levels.push_back(level);
    // A list that could not grow keeps its old size. The level is then deleted here, before any
    // unit has been spawned for it.
    if (levels.size() == count) {
        delete_object(world_allocator, level);
        return nullptr;
    }
    level->spawn_units(included, second);
    return level;
}

namespace {

// Takes the level out of the list, keeping the order; false when it is not there.
bool take_out(Array<Level*>& levels, Level* level) {
    u32 count = levels.size();
    u32 at = 0;
    while (at < count && levels[at] != level)
        ++at;
    if (at == count)
        return false;
    for (u32 i = at; i + 1 < count; ++i)
        levels[i] = levels[i + 1];
    levels.pop_back();
    return true;
}

} // namespace

void World::defer_destroy_level(Level* level) {
    // A level already deferred is no longer listed, so asking for its destruction a second time
    // ends here.
    if (!take_out(levels, level))
        return;
    level->retire_script_handles();
    levels_to_destroy.push_back(level);
}

void World::destroy_level(Level* level) {
    if (!take_out(levels, level))
        return;
    destroy_level_now(level);
}

void World::destroy_level_now(Level* level) {
    // The nested levels' stories are reached through the level, so this has to come before it is
    // deleted.
    if (services_.storyteller)
        stop_level_stories(*services_.storyteller, level);
    cancel_level_flow_events(level);
    delete_object(world_allocator, level);
    // The level's units are gone: their sound sources go with them.
    if (services_.orvella_world)
        services_.orvella_world->update_unit_sources();
}

} // namespace korvalin
