// Feeds arbitrary bytes to a scatter system as a level's scatter block, placed by a level pose
// and a density taken from the input's first bytes. A block that is accepted places its
// instances; observers then walk through them for a few frames, and the group goes again. The
// system has no source of units here, so it hands out none: what is exercised is the block's
// bounds, the brush checks, the grids and the observers' budgets over whatever the block holds.
#include "foundation/containers/hash_set.h"
#include "fuzz/fuzz_archive.h"
#include "fuzz/fuzz_check.h"
#include "render_objects/scatter_block.h"
#include "render_objects/scatter_grid.h"
#include "render_objects/scatter_system.h"

#include <cstring>

using namespace korvalin;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 8 || size > 1 << 20)
        return 0;
    Allocator& allocator = fuzz_allocator();
    f32 density;
    u32 excluded_id;
    std::memcpy(&density, data, 4);
    std::memcpy(&excluded_id, data + 4, 4);
    data += 8;
    size -= 8;

    BrushSystem system(nullptr);
    HashSet<u32> excluded(allocator);
    excluded.get_or_insert(excluded_id);
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[3][0] = 10.0f;

    ScatterBlock reader;
    bool accepted = reader.open(data, size) == nullptr;
    u32 group = system.make_brush_group(pose, data, u32(size), excluded, density);
    check(accepted == (group != ScatterSystem::no_id));
    if (!accepted)
        return 0;
    check(system.group_size(group) <= reader.brush_count());
    for (u32 i = 0; i < system.group_size(group); ++i) {
        u32 brush = system.group_brushes(group)[i];
        check(system.is_live(ScatterIdKind::brush, brush));
        check(system.brush_grid(brush) < system.grid_count());
    }
    check(system.grid_count() <= ScatterObserver::max_grids);

    // Observers at the first instances of the first brushes, walking along x.
    u32 observers[2] = {ScatterSystem::no_id, ScatterSystem::no_id};
    for (u32 b = 0, made = 0; b < reader.brush_count() && made < 2; ++b) {
        ScatterBlockBrush brush = reader.brush(b);
        if (brush.instance_count != 0)
            observers[made++] =
                system.make_observer(brush.instance(0).position, Quaternion{0, 0, 0, 1});
    }
    for (u32 frame = 0; frame < 4; ++frame) {
        for (u32 observer : observers) {
            if (observer == ScatterSystem::no_id)
                continue;
            Vector3 position = system.observer(observer).position;
            position.x += 1.5f;
            system.move_observer(observer, position, Quaternion{0, 0, 0, 1});
        }
        system.update(0.0f);
    }
    system.destroy_brush_group(group);
    check(!system.is_live(ScatterIdKind::group, group));
    return 0;
}
