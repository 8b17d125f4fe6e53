// Feeds arbitrary bytes to the "level" resource loader, which checks the block once and reads its
// embedded geometries. A block it accepts is then read the way levels and scripts read it: every
// unit with its overrides and data entries, every light override, box, link, effect, spline,
// volume (inside tests, random points, centres), object-set list, nested level and story. A read
// outside the block is a fault. The render and physics steps around the geometry reader are not
// linked: they only run on what the reader accepted.
#include "fuzz/fuzz_archive.h"
#include "fuzz/mesh_geometry_stubs.h"
#include "world/level_volumes.h"
#include "world/unit.h"
#include "world/unit_resource.h"

using namespace korvalin;

namespace {

volatile u64 sink;

u64 entries(const u8* list, const u8* end) {
    u64 checksum = 0;
    u32 count = flow_word(list, 0);
    const u8* at = list + 4;
    for (u32 i = 0; i < count; ++i) {
        LevelDataEntry entry;
        if (!read_level_data_entry(at, u64(end - at), entry))
            __builtin_trap(); // the check let a damaged entry through
        for (u32 k = 0; k < entry.depth; ++k)
            checksum += entry.key(k);
        if (entry.value)
            checksum += entry.value[entry.value_size - 1];
        at += entry.size;
    }
    return checksum;
}

u64 read_everything(const LevelResource& level) {
    const u8* end = reinterpret_cast<const u8*>(&level) + level.size();
    u64 checksum = entries(level.level_data(), end);
    for (u32 i = 0; i < level.unit_count(); ++i) {
        const LevelUnitRecord& unit = level.unit(i);
        checksum += unit.unit;
        for (u32 k = 0; k < unit.override_count; ++k)
            checksum += level.orientation_overrides(i)[k].node_name;
        if (const u8* data = level.unit_data(i))
            checksum += entries(data, end);
        ObjectSetList sets = level.unit_object_sets(i);
        checksum += sets.count ? sets.ids[sets.count - 1] : 0;
    }
    for (u32 i = 0; i < level.light_override_count(); ++i)
        checksum += level.unit(level.light_overrides()[i].unit).id;
    for (u32 i = 0; i < level.static_box_count(); ++i) {
        checksum += level.static_boxes()[i].flow_node;
        checksum += level.static_box_object_sets(i).count;
    }
    for (u32 i = 0; i < level.unit_link_count(); ++i)
        checksum += level.unit(level.unit_links()[i].unit).id;
    for (u32 i = 0; i < level.particle_effect_count(); ++i)
        checksum += level.particle_effects()[i].effect + level.particle_effect_object_sets(i).count;
    for (u32 i = 0; i < level.sound_scape_entry_count(); ++i)
        checksum += level.sound_scape_object_sets(i).count;
    for (u32 i = 0; i < level.nested_level_count(); ++i)
        checksum += level.nested_levels()[i].level;
    for (u32 i = 0; i < level.object_set_count(); ++i)
        checksum += u8(level.object_set_name(i)[0]);
    for (u32 i = 0; i < level.spline_count(); ++i) {
        LevelSpline spline = level.spline_by_index(i);
        checksum += spline.point_count ? u32(spline.points[spline.point_count - 1].x) : 0;
    }
    Matrix4x4 pose = Matrix4x4::identity();
    level.each_volume([&](const LevelVolume& volume) {
        checksum += volume_contains_point(volume, {0.5f, 0.5f, 0.5f}, pose);
        u32 state = volume.name;
        VolumeRandom random(state);
        Vector3 point;
        if (random_point_inside_volume(level, volume.name, pose, random, point))
            checksum += u32(point.x);
        if (volume_center(level, volume.name, pose, point))
            checksum += u32(point.y);
    });
    if (level.word(132)) {
        for (u32 i = 0; i < level.word(level.word(132)); ++i) {
            LevelBytes story = level.story(level.word(level.word(132) + 4 + 8 * i));
            checksum += story.data ? story.data[story.size - 1] : 0;
        }
    }
    for (LevelBytes bytes : {level.navigation_data(), level.scatter(), level.sound_scape()})
        checksum += bytes.data ? bytes.data[bytes.size - 1] : 0;
    const u8* instance = level.flow_instance_template();
    u32 own = level.flow().own_instance_size();
    checksum += own ? instance[own - 1] : 0;
    checksum += level.prototype()->scene_graph.node_count;
    return checksum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    auto* level = fuzz_load_resource<LevelResource>(data, size, load_level_resource);
    if (!level)
        return 0;
    sink = read_everything(*level);
    unload_level_resource(nullptr, level, fuzz_allocator(), nullptr);
    return 0;
}
