// Flow graphs for tests: graphs written as text with their own instance data, "flow" resources
// loaded from memory, and a recorder that notes every run of a node of type 1.
#pragma once

#include "foundation/text/id_hash.h"
#include "resource/resource_manager.h"
#include "script/flow/flow_instance.h"
#include "script/flow/flow_node_table.h"
#include "script/flow/flow_world_access.h"
#include "tests/support/memory_resources.h"
#include "tools/data_writer/flow_writer.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace korvalin::test::flow {

using data_writer::flow_graph;

inline u32 id32(const char* name) {
    return IdHash32(name).id;
}

inline u32 word_at(const u8* data, u32 offset) {
    return flow_word(data, offset);
}

inline void set_word(std::string& data, u32 offset, u32 value) {
    std::memcpy(&data[offset], &value, 4);
}

// Nodes of type 1 record every run (node index and pin) while a test holds this.
struct RunRecorder {
    RunRecorder() {
        saved = flow_node_table[1];
        flow_node_table[1].run = [](FlowInstance&, const u8*, u32 target) {
            runs().push_back(target);
        };
        runs().clear();
    }
    ~RunRecorder() { flow_node_table[1] = saved; }
    static std::vector<u32>& runs() {
        static std::vector<u32> list;
        return list;
    }
    FlowNodeEntry saved;
};

// A top-level graph with its own instance data as a new owner starts it.
struct Graph {
    // A graph that passes its check gets its slot table after its bytes, as a loader places it.
    explicit Graph(const std::string& text)
        : bytes(flow_graph(text)), data(bytes.data),
          instance(bytes.defaults.begin(), bytes.defaults.end()) {
        if (resource().check(true))
            return;
        u32 table_at = (u32(data.size()) + 3) & ~3u;
        data.resize(table_at + resource().slot_table_bytes());
        resource().place_slot_table(reinterpret_cast<u8*>(data.data()) + table_at);
    }

    FlowResource resource() { return {reinterpret_cast<u8*>(data.data()), u32(data.size())}; }
    // unit is the owner word of a unit's graph, 0 for a level's.
    FlowInstance context(u64 unit = 0, LuaReferenceTable* state = nullptr) {
        return {reinterpret_cast<const u8*>(data.data()), instance.data(), state, unit,
                unit ? flow_owner_unit : flow_owner_level};
    }

    data_writer::FlowGraphBytes bytes;
    std::string data;
    std::vector<u8> instance;
};

// The world of graphs run outside any World: its Lua nodes' environment, the kept values of a
// level whose owner word is their address, and physics references resolved by the test's
// functions (to nothing without them).
struct WorldStub final : FlowWorldAccess {
    using Resolver = FlowPhysicsObject (*)(const void* reference);

    LuaEnvironment* environment() const override { return lua; }
    LuaReferenceTable* level_state(u64 level) const override {
        return reinterpret_cast<LuaReferenceTable*>(uintptr_t(level));
    }
    FlowPhysicsObject resolve_actor(const void* reference) const override {
        return actors ? actors(reference) : FlowPhysicsObject{nullptr, 0xFFFF};
    }
    FlowPhysicsObject resolve_mover(const void* reference) const override {
        return movers ? movers(reference) : FlowPhysicsObject{nullptr, 0xFFFF};
    }

    LuaEnvironment* lua = nullptr;
    Resolver actors = nullptr;
    Resolver movers = nullptr;
};

struct FlowResources {
    FlowResources() {
        ResourceType* type = resources.manager().add_type(IdHash64("flow").id);
        type->load = load_flow_resource;
        type->unload = unload_flow_resource;
    }
    void add(const char* name, const std::string& text) {
        resources.add("flow", name, flow_graph(text).data);
    }
    FlowResource* find(const char* name) {
        return static_cast<FlowResource*>(
            resources.manager().find(IdHash64("flow").id, IdHash64(name).id));
    }
    test::MemoryResources resources;
};

} // namespace korvalin::test::flow
