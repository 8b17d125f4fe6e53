// CompiledConfig: a compiled configuration blob made from SJSON text, for tests that read
// BinaryConfigValue views. Owns the blob; views of root() live no longer than it.
#pragma once

#include "foundation/config/binary_config.h"
#include "foundation/config/sjson_reader.h"
#include "foundation/memory/memory_globals.h"

#include <cstring>

namespace korvalin::test {

class CompiledConfig {
public:
    explicit CompiledConfig(const char* text) : tree_(default_allocator()) {
        SjsonReport report;
        sjson_parse(TextRange{text, u32(std::strlen(text))}, tree_, report);
        blob_ = write_binary_config(default_allocator(), tree_, false);
    }
    ~CompiledConfig() { default_allocator().deallocate(blob_.data); }
    CompiledConfig(const CompiledConfig&) = delete;
    CompiledConfig& operator=(const CompiledConfig&) = delete;

    BinaryConfigValue root() const { return BinaryConfigValue::root(blob_.data); }

private:
    ConfigValue tree_;
    BinaryConfigBlob blob_;
};

} // namespace korvalin::test
