// GlobalPhysicsProperties: the process's global physics properties, made from the data writer's
// text, for as long as the object lives. One at a time; main thread.
#pragma once

#include "foundation/io/input_archive.h"
#include "foundation/memory/memory_globals.h"
#include "physics/physics_properties.h"
#include "tests/support/data_fixture.h"
#include "tools/data_writer/physics_properties_writer.h"

#include <string>

namespace korvalin::test {

// The process's physics properties from the writer's text while this lives.
class GlobalPhysicsProperties {
public:
    explicit GlobalPhysicsProperties(const std::string& text)
        : data_(data_writer::write_physics_properties(text)) {
        InputArchive archive = memory_archive(data_, default_allocator());
        u64 name = 1;
        properties_ = static_cast<PhysicsProperties*>(load_physics_properties_resource(
            nullptr, &name, archive, default_allocator(), nullptr, nullptr));
        set_global_physics_properties(properties_);
    }
    ~GlobalPhysicsProperties() {
        set_global_physics_properties(nullptr);
        if (properties_)
            unload_physics_properties_resource(nullptr, properties_, default_allocator(), nullptr);
    }
    GlobalPhysicsProperties(const GlobalPhysicsProperties&) = delete;
    GlobalPhysicsProperties& operator=(const GlobalPhysicsProperties&) = delete;

private:
    std::string data_;
    PhysicsProperties* properties_ = nullptr;
};

} // namespace korvalin::test
