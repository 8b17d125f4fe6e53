/*
 * Loads a compiled configuration into one block, a small head followed by the blob's bytes, and
 * gives out a view of its root. The load checks the blob and leaves the verdict in the head's
 * size. render_config_root goes by that size alone, so bytes that failed the check are not looked
 * at again.
 */
#include "renderer/core/render_config_resource.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "resource/resource_manager.h"

namespace korvalin {

namespace {

// The loaded data: this head, then the blob. size is 0 for a configuration that failed its check.
struct RenderConfigData {
    u32 size;
    u32 reserved;
};

constexpr u32 max_render_config_size = 0x7FFFFFF0u;

} // namespace

void* load_render_config_resource(void*, const u64* name, InputArchive& archive,
                                  Allocator& allocator, RenderResourceContext*,
                                  const EntryProperties*) {
    u64 size = archive.bytes_left();
    // An oversized archive is treated as size 0 and so fails the check below; the limit also keeps
    // the later casts to u32 exact.
    if (size > max_render_config_size)
        size = 0;
    void* block = allocator.allocate(sizeof(RenderConfigData) + size, 8).pointer;
    if (!block)
        return nullptr;
    auto* data = static_cast<RenderConfigData*>(block);
    data->size = u32(size);
    data->reserved = 0;
    void* blob = data + 1;
    // The order matters: root may only interpret bytes that were read and then validated.
    bool valid = size != 0 && archive.read(blob, size) && validate_binary_config(blob, u32(size)) &&
                 BinaryConfigValue::root(blob).kind() == BinaryConfigKind::object;
    if (!valid) {
        log_info("RenderConfig", "The render configuration %s is damaged; it loads as empty",
                 IdHash64::to_string(IdHash64(name ? *name : 0)));
        data->size = 0;
    }
    return data;
}

void unload_render_config_resource(void*, void* data, Allocator& allocator,
                                   RenderResourceContext*) {
    allocator.deallocate(data);
}

BinaryConfigValue render_config_root(const void* data) {
    if (!resource_present(data))
        return {};
    const auto* head = static_cast<const RenderConfigData*>(data);
    return head->size ? BinaryConfigValue::root(head + 1) : BinaryConfigValue{};
}

} // namespace korvalin
