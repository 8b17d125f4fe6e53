// Configurations for network tests: written by the data writer from text and loaded through the
// resource type's callbacks, in either byte order.
#pragma once

#include "foundation/io/input_archive.h"
#include "foundation/text/id_hash.h"
#include "network/network_config.h"
#include "tests/support/data_fixture.h"
#include "tests/support/test_allocator.h"
#include "tools/data_writer/network_config_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalin::test {

// The loaded configuration, or null when the loader refused the bytes.
inline NetworkConfig* load_network_config_bytes(const std::string& bytes, Allocator& allocator,
                                                bool swap = false) {
    InputArchive archive = memory_archive(bytes, allocator, swap);
    u64 name = IdHash64("session").id;
    return static_cast<NetworkConfig*>(
        load_network_config(nullptr, &name, archive, allocator, nullptr, nullptr));
}

// A configuration loaded from writer text for the whole of a test; it fails the test when the
// loader refuses it, and checks on destruction that unloading gave every block back.
class LoadedConfig {
public:
    explicit LoadedConfig(const std::string& text, bool big_endian = false) {
        std::string bytes = data_writer::write_network_config(
            big_endian ? "byte_order big\n" + text : text);
        config_ = load_network_config_bytes(bytes, allocator_, big_endian);
        EXPECT_NE(config_, nullptr) << "the loader refused:\n" << text;
    }
    ~LoadedConfig() {
        unload_network_config(nullptr, config_, allocator_, nullptr);
        EXPECT_EQ(allocator_.live_blocks, 0u);
    }
    LoadedConfig(const LoadedConfig&) = delete;
    LoadedConfig& operator=(const LoadedConfig&) = delete;

    const NetworkConfig& operator*() const { return *config_; }
    const NetworkConfig* operator->() const { return config_; }
    bool loaded() const { return config_ != nullptr; }

    // The type declared under name (by its IdHash32 id).
    const NetworkFieldType& type(const char* name) const {
        u32 id = IdHash32(name).id;
        for (const NetworkFieldType& type : config_->types) {
            if (type.id == id)
                return type;
        }
        ADD_FAILURE() << "no type " << name;
        return config_->types[0];
    }
    const GameObjectType& object(const char* name) const {
        const GameObjectType* object = config_->find_object_type(IdHash32(name).id);
        EXPECT_NE(object, nullptr) << name;
        return *object;
    }
    const RpcMessageType& message(const char* name) const {
        const RpcMessageType* message = config_->find_message(IdHash32(name).id);
        EXPECT_NE(message, nullptr) << name;
        return *message;
    }

private:
    TestAllocator allocator_;
    NetworkConfig* config_ = nullptr;
};

} // namespace korvalin::test
