/*
 * Turns archive bytes into a bones resource that readers use in place, with no parsing afterwards.
 * The load callback passes check to load_checked_block, which runs it on the filled block. The
 * order of tests matters: the counts, the tables and the names are each read after the size is
 * known to cover them.
 */
#include "animation/bones_resource.h"

#include "animation/checked_block.h"

namespace korvalin {

const char* BonesResource::check(const void* data, u64 size) {
    if (size < 8)
        return "it is shorter than its counts";
    const auto& bones = *static_cast<const BonesResource*>(data);
    // Summed in 64 bits so huge counts cannot wrap; 3 bones and 2 LOD levels need 4 * (2 + 3 + 2)
    // = 28 bytes.
    u64 tables = 4 * (2 + u64(bones.bone_count) + bones.lod_count);
    if (tables > size)
        return "its tables run past its end";
    for (u32 level = 0; level < bones.lod_count; ++level)
        if (bones.lod_bones(level) > bones.bone_count)
            return "a LOD level names more bones than it has";
    // Every name must end inside the bytes, so readers may walk them with strlen.
    const char* name = bones.names();
    const char* end = static_cast<const char*>(data) + size;
    for (u32 i = 0; i < bones.bone_count; ++i) {
        const void* nul = std::memchr(name, 0, size_t(end - name));
        if (!nul)
            return "its names run past its end";
        name = static_cast<const char*>(nul) + 1;
    }
    return nullptr;
}

void* load_bones_resource(void*, const u64* name, InputArchive& archive, Allocator& allocator,
                          RenderResourceContext*, const EntryProperties*) {
    return load_checked_block(name, archive, allocator, BonesResource::check, "Bones");
}

} // namespace korvalin
