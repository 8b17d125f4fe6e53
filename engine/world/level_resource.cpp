/*
 * Loads a level resource as one block of bytes in which header words name the tables by offset.
 * Loading reads the block behind a size prefix and has BlockCheck walk its tables, then copies it
 * into a larger allocation with room for the flow graph's slot table, and finally builds the
 * embedded geometries and stores their pointers in two header slots. The accessors do no bounds
 * checks of their own: they rely on the check having passed and on the prefix holding the size.
 * Bringing in and out adds and releases the geometries' physics meshes between load and unload,
 * and unloading frees the geometries before the block whose header names them.
 */
#include "world/level_resource.h"

#include "foundation/containers/array.h"
#include "foundation/io/input_archive.h"
#include "foundation/io/memory_input_stream.h"
#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "world/story_curve.h"
#include "world/unit.h"
#include "world/unit_resource.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace korvalin {

namespace {

constexpr u32 unit_record_bytes = sizeof(LevelUnitRecord);
// A sub-flow node's data holds its resolved graph address at 8 and its block offset at 16: the
// bytes the graph's owner writes after load.
constexpr u32 subflow_written_begin = 8;
// Exclusive end: the 4-byte block offset at 16 takes up bytes 16 to 19.
constexpr u32 subflow_written_end = 20;
// The load keeps the block's size just before it, in a prefix that keeps the block 16-aligned.
constexpr u32 size_prefix = 16;

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
u64 padded4(u64 n) {
    return (n + 3) & ~u64(3);
}

// Half-open: begin belongs to the range, end does not. Both are byte offsets from the start of the
// block.
struct Range {
    u64 begin, end;
};

// Walks a block once, table by table. Each table is claimed: it must lie inside the block, past
// the header, aligned, and clear of every range written after load; the first failure is kept.
class BlockCheck {
public:
    BlockCheck(u8* block, u64 size, Allocator& allocator)
        : block_(block), size_(size), written_(allocator) {}

    // Null when the block passed; else a phrase that follows the level's name in the log line.
    const char* run();
    // What the flow graph's own check found; "" when it passed.
    const char* flow_problem() const { return flow_problem_; }

private:
    // Does not test the offset, so a word has to be claimed, or lie in the header, before it is
    // read. Narrowing to u32 loses nothing inside the block, because run() refuses blocks larger
    // than 0xFFFFFFFF bytes.
    u32 word(u64 offset) const { return flow_word(block_, u32(offset)); }
    u32 header(u32 offset) const { return word(offset); }

    // Returns false so that a check can end with "return fail(...)". A later, more general message
    // from a caller does not replace the first one.
    bool fail(const char* problem) {
        if (!problem_)
            problem_ = problem;
        return false;
    }

    // count records of bytes each at offset; nothing to claim when count is 0.
    bool claim(u64 offset, u64 count, u64 bytes, u32 alignment, const char* problem) {
        // The offset of an empty table is not looked at and may be anything, so readers must test
        // the count before they follow it.
        if (count == 0 || bytes == 0)
            return true;
        // Dividing the room left, instead of multiplying the count, keeps a huge count from
        // overflowing; offset > size_ is tested first so that the subtraction cannot wrap. In a
        // block of 1000 bytes, 12 records of 8 bytes fit at offset 900 (100 / 8 = 12) and 13 are
        // refused.
        if (offset < LevelResource::header_size || offset % alignment != 0 || offset > size_ ||
            count > (size_ - offset) / bytes)
            return fail(problem);
        u64 end = offset + count * bytes;
        // The written ranges are sorted and disjoint: only the last one that begins before end
        // can reach into [offset, end).
        auto after = std::upper_bound(written_.begin(), written_.end(), end,
                                      [](u64 at, const Range& r) { return at <= r.begin; });
        // Touching is allowed: with a written range [400, 404), a table may end at 400 or begin at
        // 404.
        if (after != written_.begin() && (after - 1)->end > offset)
            return fail(problem);
        return true;
    }
    // A u32 count at offset, then count records.
    bool counted(u32 offset, u64 bytes, u32 alignment, const char* problem) {
        // The count word is claimed before it is read, since word() would read past the block
        // without complaint.
        if (!claim(offset, 1, 4, 4, problem))
            return false;
        return claim(u64(offset) + 4, word(offset), bytes, alignment, problem);
    }
    // Bytes of another subsystem's format, which checks them itself: 0 (absent) or a start
    // inside the block.
    bool optional(u32 header_offset, u32 bytes, const char* problem) {
        // Claims bytes at the start only; how far the data reaches is left to the subsystem that
        // reads it.
        u32 offset = header(header_offset);
        return offset == 0 || claim(offset, 1, bytes, 4, problem);
    }

    bool flow();
    bool data_entries(u32 offset);
    bool units();
    bool lights();
    bool embedded(u64 offset, u64 size);
    bool boxes_and_links();
    bool splines();
    bool volumes();
    bool object_sets();
    bool object_set_lists(u32 header_offset, u32 objects);
    bool stories();
    bool story_contents(u64 story);
    bool navigation();
    bool sound_scape();

    u8* block_;
    u64 size_;
    // Filled by flow(), which leaves it sorted and merged before the first claim; claim() depends
    // on that order.
    PodArray<Range> written_;
    // Set by flow(); the bound for the node indices in static boxes and unit links, so flow() has
    // to run before boxes_and_links().
    u32 flow_nodes_ = 0;
    const char* problem_ = nullptr;
    const char* flow_problem_ = "";
};

const char* BlockCheck::run() {
    // Offsets are 32-bit words, so a larger block could not be addressed. The lower bound lets
    // header() read without a claim from here on.
    if (size_ < LevelResource::header_size || size_ > 0xFFFFFFFFu)
        return "has no room for its header";
    // The flow first: its sub-flow fields are written after load, so every later table must
    // keep clear of them. The header's pointer slots are kept clear by starting tables past it.
    if (!flow())
        return problem_;
    u32 n = header(4);
    if (u64(n) > (size_ - LevelResource::header_size) / unit_record_bytes)
        return "has more unit records than bytes";
    // Background units are the last ones of the unit records, so a larger count would begin before
    // the first record.
    if (header(8) > n)
        return "has more background units than units";
    // The order matters: sound_scape() claims the source count at header(128) before
    // object_set_lists(112, ...) is given that count. The chain stops at the first failure, so a
    // later check can build on the earlier ones.
    bool whole = units() && lights() && embedded(header(20), header(24)) && boxes_and_links() &&
                 data_entries(header(56)) && splines() && volumes() && object_sets() &&
                 navigation() && optional(124, 1, "has its scatter block outside it") &&
                 sound_scape() && object_set_lists(100, n) && object_set_lists(104, header(60)) &&
                 object_set_lists(108, header(36)) &&
                 object_set_lists(112, header(128) ? word(header(128)) : 0) &&
                 claim(header(120), header(116), sizeof(LevelNestedLevel), 8,
                       "has nested level records outside it") &&
                 claim(header(64), header(60), sizeof(LevelParticleEffect), 8,
                       "has particle effects outside it") &&
                 stories();
    return whole ? nullptr : problem_;
}

// The navigation mesh reads its polygon, vertex and tree tables in place.
bool BlockCheck::navigation() {
    u32 at = header(52);
    if (at == 0)
        return true;
    if (!claim(at, 1, 12, 4, "has its navigation data outside it"))
        return false;
    // Computed in 64 bits, where three 32-bit counts times 24, 12 and 20 cannot overflow. Counts
    // of 10, 20 and 5 need 240 + 240 + 100 = 580 bytes after the 12 bytes of counts.
    u64 tables = 24 * u64(word(at)) + 12 * u64(word(at + 4)) + 20 * u64(word(at + 8));
    return claim(u64(at) + 12, 1, tables, 4, "has navigation tables outside it");
}

// The sound scape reads the level's 108-byte source descriptions in place.
bool BlockCheck::sound_scape() {
    u32 at = header(128);
    return at == 0 || counted(at, 108, 4, "has sound scape sources outside it");
}

// The graph runs over the bytes from its start to the end of the block; its own check covers
// its tables. Its sub-flow fields are written later, so they join the written ranges.
bool BlockCheck::flow() {
    u32 offset = header(28);
    // A level must have a flow graph: an offset of 0, which means absent for other tables, lies
    // inside the header and is refused here.
    if (offset < LevelResource::header_size || offset % 4 != 0 || offset >= size_)
        return fail("has its flow graph outside it");
    FlowResource graph{block_ + offset, u32(size_ - offset)};
    // The graph has to pass its own check before its node table is read below. Its message is kept
    // apart, and the log line joins it to "has a flow graph that".
    if (const char* problem = graph.check_loaded(false)) {
        flow_problem_ = problem;
        return fail("has a flow graph that");
    }
    // The loader names the graph's slot table in two header words.
    for (u32 word : {flow_header_slot_table, flow_header_slot_count}) {
        // The size before and after tells whether push_back found memory. Going on without a range
        // would let a later table lie under bytes that are overwritten after load.
        u32 before = written_.size();
        written_.push_back({u64(offset) + word, u64(offset) + word + 4});
        if (written_.size() == before)
            return fail("could not be checked: no memory");
    }
    flow_nodes_ = flow_word(graph.data, flow_header_node_count);
    u32 node_table = flow_word(graph.data, flow_header_node_table);
    for (u32 i = 0; i < flow_nodes_; ++i) {
        // Node table entries count from the start of the graph, so the graph's offset is added to
        // get a place in the block.
        u64 node = u64(offset) + flow_word(graph.data, node_table + 4 * i);
        if (word(node) != flow_subflow_node_type)
            continue;
        u32 before = written_.size();
        // A node's data begins 8 bytes into the node. For a sub-flow node at 1000 the written
        // range is [1016, 1028).
        written_.push_back({node + 8 + subflow_written_begin, node + 8 + subflow_written_end});
        if (written_.size() == before)
            return fail("could not be checked: no memory");
    }
    std::sort(written_.begin(), written_.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    // Merged, so that each claim needs to look at one range only.
    u32 kept = 0;
    // Merges in place: kept never passes i, so no range is overwritten before it is read. Touching
    // ranges join too: [200, 220), [220, 230), [240, 250) become [200, 230), [240, 250). The max
    // keeps the longer end when one range lies inside another.
    for (u32 i = 0; i < written_.size(); ++i) {
        if (kept != 0 && written_[i].begin <= written_[kept - 1].end)
            written_[kept - 1].end = std::max(written_[kept - 1].end, written_[i].end);
        else
            written_[kept++] = written_[i];
    }
    written_.resize(kept);
    // The header of the graph itself must stay clear too (check_loaded keeps the fields off the
    // rest of the graph).
    u32 own = graph.own_instance_size();
    return claim(header(32), own ? 1 : 0, own, 4, "has its flow instance template outside it");
}

// Walks a list of entries of varying size: a count, then the entries back to back. The offset must
// name a list even if it is empty, so callers with an optional list test for 0 first.
bool BlockCheck::data_entries(u32 offset) {
    if (!claim(offset, 1, 4, 4, "has data entries outside it"))
        return false;
    u32 count = word(offset);
    u64 at = u64(offset) + 4;
    for (u32 i = 0; i < count; ++i) {
        LevelDataEntry entry;
        // at > size_ comes first, so that the room left cannot wrap. An entry takes at least 4
        // bytes, so an absurd count ends at the first entry that does not fit instead of looping
        // on.
        if (at > size_ || !read_level_data_entry(block_ + at, size_ - at, entry) ||
            !claim(at, 1, entry.size, 4, "has a damaged data entry"))
            return fail("has a damaged data entry");
        at += entry.size;
    }
    return true;
}

bool BlockCheck::units() {
    u32 n = header(4);
    if (!claim(LevelResource::header_size, n, unit_record_bytes, 8,
               "has unit records outside it") ||
        !claim(header(12), n, 4, 4, "has its per-unit data table outside it"))
        return false;
    for (u32 i = 0; i < n; ++i) {
        u64 record = LevelResource::header_size + u64(i) * unit_record_bytes;
        // The record holds the number of overrides at 64 and their block offset at 68.
        if (!claim(word(record + 68), word(record + 64), sizeof(OrientationOverride), 4,
                   "has orientation overrides outside it"))
            return false;
        // 0 means that the unit has no data list; unit_data() returns null for it.
        u32 data = word(u64(header(12)) + 4 * u64(i));
        if (data != 0 && !data_entries(data))
            return false;
    }
    return true;
}

bool BlockCheck::lights() {
    u32 offset = header(16);
    if (!counted(offset, sizeof(LevelLightOverride), 4, "has light overrides outside it"))
        return false;
    for (u32 i = 0; i < word(offset); ++i) {
        // The first word of a light override is the index of its unit.
        if (word(u64(offset) + 4 + u64(i) * sizeof(LevelLightOverride)) >= header(4))
            return fail("has a light override for a unit it does not have");
    }
    return true;
}

bool BlockCheck::embedded(u64 offset, u64 size) {
    // Size 0 stands for no geometry bytes, whatever the offset: embedded_geometry() then makes an
    // empty geometry without reading the block.
    if (size == 0)
        return true;
    if (offset < LevelResource::header_size || offset > size_ || size > size_ - offset)
        return fail("has an embedded geometry outside it");
    return true;
}

bool BlockCheck::boxes_and_links() {
    u32 boxes = header(36), links = header(44);
    if (!claim(header(40), boxes, sizeof(LevelStaticBox), 4, "has static boxes outside it") ||
        !claim(header(48), links, sizeof(LevelUnitLink), 4, "has flow unit links outside it"))
        return false;
    for (u32 i = 0; i < boxes; ++i) {
        // The word at 76 of a box names its flow node.
        if (word(header(40) + u64(i) * sizeof(LevelStaticBox) + 76) >= flow_nodes_)
            return fail("has a static box for a flow node it does not have");
    }
    for (u32 i = 0; i < links; ++i) {
        u64 link = header(48) + u64(i) * sizeof(LevelUnitLink);
        // A link is a unit index followed by a flow node index; both are used as indices, so both
        // are bounded here.
        if (word(link) >= header(4))
            return fail("has a flow unit link for a unit it does not have");
        if (word(link + 4) >= flow_nodes_)
            return fail("has a flow unit link for a flow node it does not have");
    }
    return true;
}

bool BlockCheck::splines() {
    u64 at = header(72);
    for (u32 i = 0; i < header(68); ++i) {
        // The 8 bytes of name and point count are claimed first, because the count in them sizes
        // the second claim.
        if (!claim(at, 1, 8, 4, "has splines outside it") ||
            !claim(at + 8, word(at + 4), sizeof(Vector3), 4, "has splines outside it"))
            return false;
        // Splines are packed without an offset table, so one is found by stepping over those
        // before it: 5 points take 8 + 60 = 68 bytes. The accessors take the same steps and must
        // change together with this one.
        at += 8 + 12 * u64(word(at + 4));
    }
    return true;
}

bool BlockCheck::volumes() {
    u64 at = header(80);
    for (u32 i = 0; i < header(76); ++i) {
        if (!claim(at, 1, sizeof(LevelVolume), 4, "has volumes outside it"))
            return false;
        LevelVolume volume;
        std::memcpy(&volume, block_ + at, sizeof volume);
        // Vertices follow the volume record directly, while triangles are found through an offset
        // from the start of the volume.
        if (!claim(at + sizeof(LevelVolume), volume.vertex_count, sizeof(VolumeVertex), 4,
                   "has volume vertices outside it") ||
            !claim(at + volume.triangle_offset, volume.triangle_count, sizeof(VolumeTriangle), 4,
                   "has volume triangles outside it"))
            return false;
        const u8* triangles = block_ + at + volume.triangle_offset;
        for (u32 t = 0; t < volume.triangle_count; ++t) {
            for (u32 k = 1; k <= 3; ++k) {
                // A triangle is 16 bytes, and its words 1 to 3 are vertex indices.
                if (flow_word(triangles, 16 * t + 4 * k) >= volume.vertex_count)
                    return fail("has a volume triangle naming a vertex it does not have");
            }
        }
        u64 stride =
            sizeof(LevelVolume) + 8 * u64(volume.vertex_count) + 16 * u64(volume.triangle_count);
        // The next volume is found by the counts and not by triangle_offset, so the whole stride
        // is claimed as well. With 4 vertices and 2 triangles it is the record plus 32 + 32 bytes.
        if (!claim(at, 1, stride, 4, "has volumes outside it"))
            return false;
        at += stride;
    }
    u32 geometries = header(84);
    if (!claim(header(88), geometries, 8, 4, "has its volume geometry table outside it"))
        return false;
    for (u32 i = 0; i < geometries; ++i) {
        // An entry is a geometry's offset followed by its size, as load_level_resource() reads it.
        u64 entry = header(88) + 8 * u64(i);
        if (!embedded(word(entry), word(entry + 4)))
            return false;
    }
    return true;
}

bool BlockCheck::object_sets() {
    u32 sets = header(92);
    if (!claim(header(96), sets, 4, 4, "has its object set names outside it"))
        return false;
    for (u32 i = 0; i < sets; ++i) {
        u32 name = word(header(96) + 4 * u64(i));
        // The search for the NUL stops at the end of the block, and a name offset past the block
        // gives null instead of a wrapped length. The claim then covers the string with its NUL.
        const void* end = name < size_ ? std::memchr(block_ + name, 0, size_ - name) : nullptr;
        if (!end || !claim(name, 1, static_cast<const u8*>(end) - (block_ + name) + 1, 1,
                           "has an object set name that does not end inside it"))
            return fail("has an object set name that does not end inside it");
    }
    return true;
}

// header_offset picks the table for one kind of object, and objects is how many of that kind the
// level has: entry i is the set count and list offset of object i, which object_sets() later reads
// unchecked.
bool BlockCheck::object_set_lists(u32 header_offset, u32 objects) {
    u32 table = header(header_offset);
    if (!claim(table, objects, 8, 4, "has object-set lists outside it"))
        return false;
    for (u32 i = 0; i < objects; ++i) {
        u64 entry = table + 8 * u64(i);
        if (!claim(word(entry + 4), word(entry), 4, 4, "has object-set lists outside it"))
            return false;
    }
    return true;
}

bool BlockCheck::stories() {
    u32 table = header(132);
    // No story table is allowed; the level then has no stories to check.
    if (table == 0)
        return true;
    if (!counted(table, 8, 4, "has its story table outside it"))
        return false;
    u64 count = word(table);
    u64 first = table + 4 + 8 * count;
    for (u64 i = 0; i < count; ++i) {
        // Table entries are a name and an offset, and the offset counts from the end of the table.
        // With a table at 200 and 3 stories, the stories begin at 200 + 4 + 24 = 228, and an
        // offset of 12 names the story at 240.
        u64 story = first + word(table + 4 + 8 * i + 4);
        if (story >= size_ || story % 4 != 0)
            return fail("has a story outside it");
        if (!story_contents(story))
            return false;
    }
    return true;
}

// The storyteller trusts a story: every channel's keys, with the values its interpolation
// reads, and every event track with its cursor lie inside the block, and each curve has a key.
bool BlockCheck::story_contents(u64 story) {
    if (!claim(story, 1, StoryData::header_size, 4, "has a story outside it"))
        return false;
    u64 channels = word(story + 4);
    if (!claim(story + StoryData::header_size, channels, sizeof(StoryChannel), 4,
               "has story channels outside it"))
        return false;
    // Keys begin right after the last channel, and a channel's key_offset counts 4-byte words from
    // here, not bytes.
    u64 keys = story + StoryData::header_size + channels * sizeof(StoryChannel);
    for (u64 c = 0; c < channels; ++c) {
        StoryChannel channel;
        std::memcpy(&channel, block_ + story + StoryData::header_size + c * sizeof(StoryChannel),
                    sizeof channel);
        const StoryCurveDescription& curve = channel.curve;
        if (curve.key_count == 0)
            return fail("has a story curve without keys");
        if (curve.values_per_key < story_values_needed(curve.interpolation))
            return fail("has a story curve whose keys are too short");
        // A key is one word plus its values, so 10 keys of 3 values take 10 * 16 = 160 bytes.
        if (!claim(keys + 4 * u64(channel.key_offset), curve.key_count,
                   4 * (1 + u64(curve.values_per_key)), 4, "has story keys outside it"))
            return false;
    }
    // The event tracks' offset counts from the start of the story; the tracks then follow one
    // another, with a track's cursor at 4 and its event count at 8.
    u64 at = story + word(story + 12);
    for (u32 e = word(story + 8), i = 0; i < e; ++i) {
        if (!claim(at, 1, sizeof(StoryEventTrack), 4, "has story events outside it"))
            return false;
        u32 n = word(at + 8);
        i32 cursor = i32(word(at + 4));
        if (!claim(at + sizeof(StoryEventTrack), n, 4, 4, "has story events outside it"))
            return false;
        // The cursor may stand one before the first event (-1) or one past the last (n). Counts
        // above the i32 range are refused, since i32(n) would turn negative.
        if (cursor < -1 || cursor > i32(n) || n > 0x7FFFFFFFu)
            return fail("has a story event cursor outside its track");
        at += sizeof(StoryEventTrack) + 4 * u64(n);
    }
    return true;
}

InputArchive range_archive(const u8* data, u32 size, Allocator& allocator) {
    SharedHandle<InputStream> stream = SharedHandle<InputStream>::adopt(
        allocator, make_object<MemoryInputStream>(allocator, data, size));
    return InputArchive(stream, 0, size);
}

void destroy_geometry(MeshGeometry* geometry, Allocator& allocator,
                      RenderResourceContext* context) {
    // Null is accepted because a load that failed halfway leaves null entries for
    // unload_level_resource() to pass here.
    if (!geometry)
        return;
    // Render resources go first, while the geometry that holds them still exists.
    geometry->release_render_resources(context);
    geometry->~MeshGeometry();
    allocator.deallocate(geometry);
}

// A geometry read from the block's range, with its render resources; null when it is refused or
// there is no memory (logged by the reader).
MeshGeometry* embedded_geometry(const u8* block, u32 offset, u32 size, const char* name,
                                const char* level_name, Allocator& allocator,
                                RenderResourceContext* context) {
    void* memory = allocator.allocate(sizeof(MeshGeometry), 8).pointer;
    if (!memory)
        return nullptr;
    auto* geometry = new (memory) MeshGeometry(allocator);
    geometry->name = IdHash64(name).id;
    // With size 0 the geometry stays empty and has no render resources, but it is not null, so a
    // level without such bytes still loads as complete.
    if (size != 0) {
        // A fresh archive per range: each geometry has its own object table.
        InputArchive archive = range_archive(block + offset, size, allocator);
        if (!geometry->read(archive, level_name)) {
            // Nothing was created for rendering yet, so the object is destroyed directly and not
            // through destroy_geometry().
            geometry->~MeshGeometry();
            allocator.deallocate(memory);
            return nullptr;
        }
        geometry->create_render_resources(context);
    }
    return geometry;
}

PhysicsSdk* physics_sdk(void* user) {
    // user points at the place that holds the SDK pointer, not at the SDK, and is read again at
    // each call. A null user and a null SDK both mean no physics.
    return user ? *static_cast<PhysicsSdk**>(user) : nullptr;
}

// Dereferences without null tests. That holds for a level that load_level_resource() returned,
// because one with a missing geometry is unloaded there instead.
template <class F> void each_geometry(const LevelResource& level, F f) {
    f(*level.prototype());
    if (MeshGeometry* const* volumes = level.volume_geometries()) {
        for (u32 i = 0; i < level.volume_geometry_count(); ++i)
            f(*volumes[i]);
    }
}

} // namespace

// Reads one entry: a depth word, that many key words, a kind word and the kind's value. Keys and
// value point into data, so they last as long as it does. Depth 2 with a 5-byte string takes 4 + 8
// + 4 + 4 + 8 = 28 bytes. When it returns false, out may be partly filled and must not be used.
bool read_level_data_entry(const u8* data, u64 available, LevelDataEntry& out) {
    out = LevelDataEntry{};
    if (available < 4)
        return false;
    out.depth = flow_word(data, 0);
    // An entry of depth 0 is its depth word alone, without kind or value.
    if (out.depth == 0) {
        out.size = 4;
        return true;
    }
    // Depth words, then the kind.
    if (available < 8 || out.depth > (available - 8) / 4)
        return false;
    u64 at = 4 + 4 * u64(out.depth);
    out.keys = data + 4;
    out.kind = flow_word(data, u32(at));
    at += 4;
    // Kinds 1 and 2 carry one 4-byte value.
    if (out.kind == 1 || out.kind == 2) {
        if (available - at < 4)
            return false;
        out.value = data + at;
        out.value_size = 4;
        at += 4;
    } else if (out.kind == 3) {
        if (available - at < 4)
            return false;
        u64 length = flow_word(data, u32(at));
        at += 4;
        // The store reads strings back up to their NUL, which must be the last byte.
        if (length == 0 || padded4(length) > available - at || data[at + length - 1] != 0)
            return false;
        out.value = data + at;
        // The size counts the NUL but not the padding: a length of 5 gives value_size 5, while at
        // moves on by 8.
        out.value_size = u32(length);
        at += padded4(length);
    }
    // A kind other than 1, 2 and 3 is accepted without a value, and the entry ends after its kind
    // word.
    out.size = u32(at);
    return true;
}

bool ObjectSetList::contains(u32 id) const {
    for (u32 i = 0; i < count; ++i) {
        if (flow_word(reinterpret_cast<const u8*>(ids), 4 * i) == id)
            return true;
    }
    return false;
}

// The allocator serves the check's temporary list of written ranges. detail may be null; otherwise
// it is set, to "" when the flow graph is not what failed.
const char* LevelResource::check(u8* block, u64 size, const char** detail) {
    BlockCheck check(block, size, default_allocator());
    const char* problem = check.run();
    if (detail)
        *detail = check.flow_problem();
    return problem;
}

// For a unit without overrides the offset was never checked, so the result must not be read unless
// the record's count is above 0.
const OrientationOverride* LevelResource::orientation_overrides(u32 i) const {
    return reinterpret_cast<const OrientationOverride*>(bytes() + unit(i).overrides);
}

const u8* LevelResource::unit_data(u32 i) const {
    u32 offset = word(word(12) + 4 * i);
    return offset ? bytes() + offset : nullptr;
}

FlowResource LevelResource::flow() const {
    // The graph's size runs to the end of the block, just as BlockCheck::flow() measured it; the
    // slot table placed after the block is not counted.
    return FlowResource{const_cast<u8*>(bytes()) + word(28), u32(size() - word(28))};
}

LevelBytes LevelResource::optional_bytes(u32 header_offset) const {
    u32 offset = word(header_offset);
    if (offset == 0)
        return {};
    // The size is all that remains of the block, an upper limit and not the length of the data.
    return {bytes() + offset, u32(size() - offset)};
}

ObjectSetList LevelResource::object_sets(u32 header_offset, u32 i) const {
    u32 entry = word(header_offset) + 8 * i;
    return {word(entry), reinterpret_cast<const u32*>(bytes() + word(entry + 4))};
}

// Steps through the splines from the first one, so the cost grows with i. An index past the last
// gives an empty spline.
LevelSpline LevelResource::spline_by_index(u32 i) const {
    u32 at = word(72);
    for (u32 k = 0; k < spline_count(); ++k) {
        u32 points = word(at + 4);
        if (k == i)
            return {points, reinterpret_cast<const Vector3*>(bytes() + at + 8)};
        at += 8 + 12 * points;
    }
    return {};
}

// When two splines share a name, the first one is found. A name that is not there gives an empty
// spline.
LevelSpline LevelResource::spline(u32 name) const {
    u32 at = word(72);
    for (u32 k = 0; k < spline_count(); ++k) {
        u32 points = word(at + 4);
        if (word(at) == name)
            return {points, reinterpret_cast<const Vector3*>(bytes() + at + 8)};
        at += 8 + 12 * points;
    }
    return {};
}

LevelBytes LevelResource::story(u32 name) const {
    u32 table = word(132);
    for (u32 i = 0; i < story_count(); ++i) {
        // The first story with the name is taken; the table is not assumed to be sorted.
        if (word(table + 4 + 8 * i) == name)
            return story_by_index(i);
    }
    return {};
}

LevelBytes LevelResource::story_by_index(u32 i) const {
    u32 count = story_count();
    if (i >= count)
        return {};
    u32 table = word(132);
    // The same sum as in BlockCheck::stories(): the entry's second word, counted from the end of
    // the table.
    u32 at = table + 4 + 8 * count + word(table + 8 + 8 * i);
    return {bytes() + at, u32(size() - at)};
}

u64 LevelResource::size() const {
    u64 size;
    // Works only on a block that has its prefix in front, which is why check() is handed the size
    // instead.
    std::memcpy(&size, bytes() - size_prefix, sizeof size);
    return size;
}

// Returns the block, which lies size_prefix bytes into its allocation, so it has to be freed
// through unload_level_resource(). A failure returns null with the memory made so far released.
void* load_level_resource(void*, const u64* name, InputArchive& archive, Allocator& allocator,
                          RenderResourceContext* context, const EntryProperties*) {
    u64 size = archive.bytes_left();
    const char* level_name = IdHash64::to_string(IdHash64(name ? *name : 0));
    if (size > 0xFFFFFFFFu) {
        log_info("level", "Resource damaged: %s.level is larger than 4 GiB", level_name);
        return nullptr;
    }
    void* memory = allocator.allocate(size_prefix + size, 16).pointer;
    if (!memory)
        return nullptr;
    // The prefix has to be in place before flow() is called below, because flow() asks size().
    std::memcpy(memory, &size, sizeof size);
    u8* block = static_cast<u8*>(memory) + size_prefix;
    const char* detail = "";
    // The check runs only once the bytes have been read in full; otherwise it would judge
    // uninitialised memory.
    const char* problem = archive.read(block, size) ? LevelResource::check(block, size, &detail)
                                                    : "ends before its bytes do";
    if (problem) {
        log_info("level", "Resource damaged: %s.level %s%s%s", level_name, problem,
                 *detail ? " " : "", detail);
        allocator.deallocate(memory);
        return nullptr;
    }
    // The flow graph's slot table goes after the block, whose checked size tells its room.
    u64 table_at = (size + 15) & ~u64(15);
    // Taken from the first copy just to learn how many bytes the slot table needs, which can be
    // asked only after the check.
    FlowResource graph = reinterpret_cast<LevelResource*>(block)->flow();
    // A block of 1000 bytes gets its slot table at 1008, the next multiple of 16. The copy below
    // takes the prefix along, so size() works on the new block too.
    void* placed = allocator.allocate(size_prefix + table_at + graph.slot_table_bytes(), 16).pointer;
    if (placed)
        std::memcpy(placed, memory, size_prefix + size);
    // Freed whether or not the second allocation succeeded. graph still points into this memory,
    // so it is fetched again from the new block before the table is placed.
    allocator.deallocate(memory);
    if (!placed)
        return nullptr;
    block = static_cast<u8*>(placed) + size_prefix;
    auto* level = reinterpret_cast<LevelResource*>(block);
    graph = level->flow();
    graph.place_slot_table(block + table_at);
    MeshGeometry* prototype = embedded_geometry(block, level->word(20), level->word(24),
                                                "prototype", level_name, allocator, context);
    // Overwrites whatever the file had in the slot, even with null, so that prototype() gives a
    // pointer made here.
    std::memcpy(block + LevelResource::prototype_slot, &prototype, sizeof prototype);
    MeshGeometry** volumes = nullptr;
    u32 count = level->volume_geometry_count();
    bool complete = prototype != nullptr;
    if (complete && count != 0) {
        volumes = static_cast<MeshGeometry**>(
            allocator.allocate(u64(count) * sizeof(MeshGeometry*), 4).pointer);
        complete = volumes != nullptr;
        // If entry 2 of 4 fails, entries 0 and 1 hold geometries, and 2 and 3 are set to null.
        // Without the fill, unloading would take uninitialised entries for pointers.
        for (u32 i = 0; complete && i < count; ++i) {
            u32 entry = level->word(88) + 8 * i;
            volumes[i] = embedded_geometry(block, level->word(entry), level->word(entry + 4),
                                           "volume", level_name, allocator, context);
            complete = volumes[i] != nullptr;
            if (!complete)
                std::fill(volumes + i, volumes + count, nullptr);
        }
    }
    // Stored before complete is tested, because unload_level_resource() reads both slots to clean
    // up a load that failed. It is null when the level has no volume geometries, when the
    // prototype failed or when the array got no memory.
    std::memcpy(block + LevelResource::volume_geometry_slot, &volumes, sizeof volumes);
    if (!complete) {
        log_info("level", "Resource damaged: %s.level has an embedded geometry that cannot be read",
                 level_name);
        unload_level_resource(nullptr, block, allocator, context);
        return nullptr;
    }
    return block;
}

void unload_level_resource(void*, void* data, Allocator& allocator,
                           RenderResourceContext* context) {
    auto* level = static_cast<LevelResource*>(data);
    destroy_geometry(level->prototype(), allocator, context);
    if (MeshGeometry* const* volumes = level->volume_geometries()) {
        // The count and the array are both reached through the block, so the block is freed last.
        for (u32 i = 0; i < level->volume_geometry_count(); ++i)
            destroy_geometry(volumes[i], allocator, context);
        allocator.deallocate(const_cast<MeshGeometry**>(volumes));
    }
    // The allocation begins at the prefix, not at the block.
    allocator.deallocate(static_cast<u8*>(data) - size_prefix);
}

void bring_in_level_resource(void* user, void* data) {
    PhysicsSdk* physics = physics_sdk(user);
    each_geometry(*static_cast<LevelResource*>(data), [&](MeshGeometry& geometry) {
        // Physics meshes need an SDK; the mesh extra data is attached either way.
        if (physics)
            geometry.create_physics_meshes(*physics);
        geometry.attach_mesh_extra_data();
    });
}

void bring_out_level_resource(void* user, void* data) {
    // Without an SDK there are no physics meshes to release. The geometries themselves stay until
    // the level is unloaded.
    if (PhysicsSdk* physics = physics_sdk(user)) {
        each_geometry(*static_cast<LevelResource*>(data),
                      [&](MeshGeometry& geometry) { geometry.release_physics_meshes(*physics); });
    }
}

} // namespace korvalin
