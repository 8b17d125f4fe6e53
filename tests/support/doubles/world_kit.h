// WorldKit: a World for tests with every neighbour it needs: an in-memory resource manager that
// loads "unit" resources written from text, a render-world pair whose writer the world posts to,
// a job pool, and one ordered log of the render world's messages: "create mesh" for every twin
// registered, "destroy mesh" for every destroy posted (named after the type the handle was
// created with). Unit references resolve while a kit lives,
// as they do once the application has started. A physics SDK given to the kit makes the world's
// physics (fake_physics_world.h has one for tests).
//
// Header-only, so that only suites that link the world library pull it in. Build, use and destroy
// a kit on one thread. The world goes first, then the written stream is applied so that no twin
// outlives the kit.
#pragma once

#include "animation/animation_resource.h"
#include "animation/bones_resource.h"
#include "animation/state_machine_resource.h"
#include "renderer/core/command_buffer.h"
#include "renderer/shading/material_manager.h"
#include "resource/resource_manager.h"
#include "tests/support/job_pool.h"
#include "tests/support/memory_resources.h"
#include "tests/support/render_world_pair.h"
#include "tools/data_writer/animation_writer.h"
#include "tools/data_writer/bones_writer.h"
#include "tools/data_writer/material_writer.h"
#include "tools/data_writer/state_machine_writer.h"
#include "tools/data_writer/unit_writer.h"
#include "world/unit.h"
#include "world/unit_resource.h"
#include "world/world.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvalin::test {

class WorldLog {
public:
    explicit WorldLog(StateReflectionWriter* writer) : writer_(writer) {}
    WorldLog(const WorldLog&) = delete;
    WorldLog& operator=(const WorldLog&) = delete;

    // Everything so far, which is then forgotten.
    std::vector<std::string> take() {
        read_messages();
        std::vector<std::string> taken;
        taken.swap(calls_);
        return taken;
    }
    // Only the entries that start with prefix.
    std::vector<std::string> take(const std::string& prefix) {
        std::vector<std::string> kept;
        for (std::string& call : take()) {
            if (call.compare(0, prefix.size(), prefix) == 0)
                kept.push_back(call);
        }
        return kept;
    }
    // Around an apply: the old stream's messages are read before it goes, and the new one is
    // read from its start.
    void before_apply() { read_messages(); }
    void after_apply() { create_read_ = destroy_read_ = 0; }

private:
    static const char* type_name(u32 type_id) {
        static const char* names[render_type_count] = {"world",
                                                       "scene_graph",
                                                       "mesh",
                                                       "camera",
                                                       "line_object_set",
                                                       "material",
                                                       "light",
                                                       "particle_world",
                                                       "gui",
                                                       "viewport",
                                                       "shading_environment",
                                                       "lod_object",
                                                       "terrain",
                                                       "custom",
                                                       "particle_effect"};
        for (u32 i = 0; i < render_type_count; ++i) {
            if (render_object_type_ids[i] == type_id)
                return names[i];
        }
        return "unknown";
    }

    // Appends the records of buffer past read, as create or destroy entries. Both buffers also
    // carry object messages (a mesh's visibility, a terrain leaving the decoration), which the
    // log leaves out: only the render world's own records are creations and destructions.
    void read_buffer(CommandBuffer& buffer, u32& read) {
        while (read < buffer.size()) {
            CommandRecordHeader header;
            std::memcpy(&header, buffer.data() + read, sizeof header);
            // Records start on 4-byte boundaries, as the buffer's own reader steps.
            u32 next = (read + header.size + 3) & ~3u;
            ReflectionCreatePayload payload;
            std::memcpy(&payload, buffer.data() + read + header.payload_offset, sizeof payload);
            if (payload.receiver_type != render_object_type_ids[render_type_world] ||
                (header.kind != reflection_create && header.kind != reflection_destroy)) {
                read = next;
                continue;
            }
            if (header.kind == reflection_create) {
                handle_types_[payload.handle] = type_name(payload.type_id);
                calls_.push_back(std::string("create ") + handle_types_[payload.handle]);
            } else {
                calls_.push_back(std::string("destroy ") + handle_types_[payload.handle]);
            }
            read = next;
        }
    }
    void read_messages() {
        StateReflectionStream* stream = writer_ ? writer_->stream() : nullptr;
        if (!stream)
            return;
        read_buffer(stream->create_buffer(), create_read_);
        read_buffer(stream->destroy_buffer(), destroy_read_);
    }

    StateReflectionWriter* writer_;
    u32 create_read_ = 0;
    u32 destroy_read_ = 0;
    std::map<u32, std::string> handle_types_;
    std::vector<std::string> calls_;
};

// A unit resource made in memory: root nodes whose authored worlds are the given ones, and a
// mesh template for each of the caller's meshes on its node. The meshes must outlive it and the
// units made from it.
struct MemoryUnitResource {
    struct Placed {
        const MeshData* mesh;
        u32 node;
    };

    MemoryUnitResource(const std::vector<Matrix4x4>& node_worlds,
                       std::initializer_list<Placed> meshes, const char* name = "units/memory") {
        geometry.name = IdHash64(name).id;
        SceneGraph& graph = geometry.scene_graph;
        graph.set_node_count(u32(node_worlds.size()));
        for (u32 i = 0; i < graph.node_count; ++i) {
            graph.locals[i].set_identity();
            graph.worlds[i] = node_worlds[i];
            graph.links[i] = {node_root, 0};
            graph.names[i] = IdHash32(("node" + std::to_string(i)).c_str()).id;
        }
        for (const Placed& placed : meshes) {
            auto* mesh_template = make_object<MeshTemplate>(geometry.proxy, geometry.proxy);
            mesh_template->geometry = const_cast<MeshData*>(placed.mesh);
            mesh_template->node = placed.node;
            geometry.mesh_templates.push_back(mesh_template);
        }
    }
    // A unit of world built from it at the identity, without its spawn event.
    Unit* spawn(World& world) {
        return world.spawn_unit_from_resource(&geometry, nullptr, nullptr, 0, nullptr, false);
    }

    MeshGeometry geometry{default_allocator()};
};

struct WorldKit {
    // shaders: the render world's shader manager (for what draws), or none.
    explicit WorldKit(const WorldConfig& config = {}, PhysicsSdk* physics = nullptr,
                      u32 workers = 1, ShaderManager* shaders = nullptr)
        : config(config), physics(physics), jobs(workers), render(true, nullptr, shaders) {
        ResourceType* units = resources.manager().add_type(IdHash64("unit").id);
        units->load = load_unit_resource;
        units->unload = unload_unit_resource;
        rebuild();
    }
    ~WorldKit() {
        world.reset();
        apply();
    }

    // A new world in place of the one there, for resources added since.
    void rebuild() {
        world.reset();
        world = std::make_unique<World>(&resources.manager(), jobs.jobs, &render.writer, physics,
                                        "", sound_system, environment, &config);
    }

    // A "unit" resource from the unit writer's text.
    void add_unit(const char* name, const std::string& text) {
        resources.add("unit", name, data_writer::unit_resource(text));
    }
    // A "material" resource from the material writer's text, loaded and brought online as the
    // application's registered type does.
    void add_material(const char* name, const std::string& text) {
        u64 type = IdHash64("material").id;
        if (!resources.manager().has_type(type)) {
            ResourceType* materials = resources.manager().add_type(type);
            materials->load = load_material_resource;
            materials->unload = unload_material_resource;
            materials->online = material_resource_online;
        }
        resources.add("material", name, data_writer::write_material(text));
        resources.manager().online(type, IdHash64(name).id);
    }
    // "animation", "bones" and "state_machine" resources from their writers' text, loaded as the
    // application's registered types load them.
    void add_animation(const char* name, const std::string& text) {
        add_checked("animation", load_animation_resource, nullptr, name,
                    data_writer::write_animation(text));
    }
    void add_bones(const char* name, const std::string& text) {
        add_checked("bones", load_bones_resource, nullptr, name, data_writer::write_bones(text));
    }
    void add_state_machine(const char* name, const std::string& text) {
        add_checked("state_machine", StateMachineResource::load, StateMachineResource::unload,
                    name, data_writer::write_state_machine(text));
    }
    void add_checked(const char* type_name, ResourceLoadFunction load,
                     ResourceUnloadFunction unload, const char* name, std::string bytes) {
        u64 type = IdHash64(type_name).id;
        if (!resources.manager().has_type(type)) {
            ResourceType* record = resources.manager().add_type(type);
            record->load = load;
            record->unload = unload;
            record->alignment = 16;
        }
        resources.add(type_name, name, std::move(bytes));
    }
    MeshGeometry* resource(const char* name) {
        return static_cast<MeshGeometry*>(
            resources.manager().find(IdHash64("unit").id, IdHash64(name).id));
    }
    Unit* spawn(const char* name, const Matrix4x4& pose = Matrix4x4::identity()) {
        u64 id = IdHash64(name).id;
        return world->spawn_unit_simple(&id, &pose);
    }
    // The written stream goes to the render world.
    void apply() {
        log.before_apply();
        render.apply();
        log.after_apply();
    }

    WorldConfig config;
    PhysicsSdk* physics;
    // The Lua environment the next rebuild's world releases its script references in.
    LuaEnvironment* environment = nullptr;
    // The sound system the next rebuild's world plays on; null: a muted world.
    SoundSystem* sound_system = nullptr;
    MemoryResources resources;
    JobPool jobs;
    RenderWorldPair render;
    WorldLog log{&render.writer};
    std::unique_ptr<World> world;
};

} // namespace korvalin::test
