// ShaderManager: the registry of shaders, their program instances, the pass slots and the shared
// constant buffers, and the shader instance caches that materials and generators bind.
//
// The render interface owns the one manager and hands it the callbacks through which it opens
// and submits resource contexts. Registration and release run on the main thread (library
// groups) or the render thread ("shader" resources); find_shader, find_program and pass_index run
// on any thread. Every change of a registry takes the manager's lock, so those readers never see
// a table half-sorted. Failure: a shader that is not registered is logged by find_shader and
// reported as false; releasing what is not registered does nothing; out of memory ends the
// process through the fatal path.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/threads/mutex.h"
#include "renderer/core/render_condition.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/camera_shader_bindings.h"
#include "renderer/shading/object_shader_bindings.h"
#include "renderer/shading/shader_program.h"

namespace korvalin {

class RenderContext;
class RenderResourceContext;
struct ShaderConstantBlock;
struct ShaderEntry;
struct ShaderProgram;
class ShaderManager;

// One registered program as the device knows it (a resource of kind 10). The allocator owns the
// default data and the constant blocks made from the instance.
struct ShaderProgramInstance {
    explicit ShaderProgramInstance(Allocator& allocator)
        : allocator(&allocator), bindings(allocator) {}
    ~ShaderProgramInstance() { free_defaults(); }
    ShaderProgramInstance(const ShaderProgramInstance&) = delete;
    ShaderProgramInstance& operator=(const ShaderProgramInstance&) = delete;

    // Replaces the default data: none without a default-values block (blocks then start from
    // zeros), else the program's data size with the kind-0 slots and the default values written.
    void build_defaults(const void* defaults);
    void free_defaults();

    RenderResource resource{render_resource_shader_program};
    const ShaderProgram* program = nullptr;
    u8* default_data = nullptr;
    Allocator* allocator;
    ObjectShaderBindings bindings;
};

// One entry of a shader instance cache, by pass slot: the program that draws in that slot and
// its constants; a null instance draws nothing there.
struct ShaderInstanceEntry {
    ShaderProgramInstance* instance = nullptr;
    ShaderConstantBlock* constants = nullptr;
};

// A registered shader: for every pass slot the program instance chosen for it (null: none).
struct Shader {
    explicit Shader(Allocator& allocator) : passes(allocator) {}

    PodArray<ShaderProgramInstance*> passes;
};

// One constant buffer that every program declaring its name shares, filled per camera. Its
// description is the first declaring program's; resource.data is the block of description.size
// bytes that the camera bindings write and update_camera_constants uploads.
struct SharedConstantBuffer {
    explicit SharedConstantBuffer(Allocator& allocator)
        : description(allocator), bindings(allocator, true) {}

    u32 name = 0;
    u32 references = 0;
    ShaderConstantBufferDesc description;
    RenderConstantBuffer resource;
    CameraShaderBindings bindings;
};

// The per-pass constants a user (a render-side material, a generator) holds for one shader.
// Owned by that user; bind and clear run on the user's thread. A bound cache is known to its
// manager until it is cleared: when a registration refreshes an instance with a new program, the
// cache's blocks of that instance are rebuilt from the new layout (values carried over while the
// old program is still loaded), and when an instance is freed, its entries are emptied. Both
// happen on the registering thread, so the owner must not use the cache during a registration
// from another thread (library groups are refreshed between frames). A manager destroyed first
// empties the caches still bound to it.
struct ShaderInstanceCache {
    explicit ShaderInstanceCache(Allocator& allocator) : entries(allocator) {}
    ~ShaderInstanceCache() { clear(); }
    ShaderInstanceCache(const ShaderInstanceCache&) = delete;
    ShaderInstanceCache& operator=(const ShaderInstanceCache&) = delete;

    // Takes the shader's pass table, with a fresh constant block for every slot that draws; a
    // bound cache carries its values over from the block it had in the same slot.
    void bind(const Shader& shader, ShaderManager& manager);
    // Frees the blocks; the entries keep their storage.
    void clear();
    // The slot's entry; "no program" for a slot past the entries or 0xFFFFFFFF.
    ShaderInstanceEntry entry(u32 slot) const {
        return slot < entries.size() ? entries[slot] : ShaderInstanceEntry{};
    }

    u32 state = 0; // 0 empty, 2 bound
    ShaderManager* manager = nullptr;
    PodArray<ShaderInstanceEntry> entries;
    // The manager's list of bound caches.
    ShaderInstanceCache* previous_bound = nullptr;
    ShaderInstanceCache* next_bound = nullptr;
};

// open gives a resource context (null without a device); close dispatches and releases it.
using OpenResourceContext = RenderResourceContext* (*)(void* user);
using CloseResourceContext = void (*)(void* user, RenderResourceContext* context);

class ShaderManager {
public:
    explicit ShaderManager(Allocator& allocator);
    ~ShaderManager();
    ShaderManager(const ShaderManager&) = delete;
    ShaderManager& operator=(const ShaderManager&) = delete;

    void set_resource_context_callbacks(void* user, OpenResourceContext open,
                                        CloseResourceContext close) {
        user_ = user;
        open_ = open;
        close_ = close;
    }

    // Builds the programs the entries' qualifying alternatives select (defaults may be null)
    // and registers the entries. The program array is the registrant: it holds one reference to
    // each program and shader it registered, however often it registers them again. Registering
    // again (a library group after a settings change) evaluates the conditions again, refreshes
    // the programs and pass tables, and adds a reference only for what the array had not
    // registered yet.
    void register_shaders(const ShaderEntry* entries, u32 entry_count,
                          const ShaderProgram* programs, u32 program_count, const void* defaults,
                          OpenResourceContext open, CloseResourceContext close, void* user);
    // With the manager's own callbacks and no default values.
    void register_shaders(const ShaderEntry* entries, u32 entry_count,
                          const ShaderProgram* programs, u32 program_count) {
        register_shaders(entries, entry_count, programs, program_count, nullptr, open_, close_,
                         user_);
    }
    // Drop the references the arrays registered; a program or shader they did not register is
    // left alone.
    void release_programs(const ShaderProgram* programs, u32 count);
    void release_programs(const ShaderProgram* programs, u32 count, RenderResourceContext* context);
    void release_shader(u32 name, const ShaderProgram* programs);
    void release_shaders(const ShaderEntry* entries, u32 count, const ShaderProgram* programs);

    // Per viewport, on the render thread: writes the camera variables of every shared constant
    // buffer and, with a context, records their uploads into it, in buffer-name order.
    void update_camera_constants(const CameraShaderContext& holder, RenderContext* context);

    // Binds the cache to the named shader; false (logged, cache untouched) when it is unknown.
    bool find_shader(u32 name, ShaderInstanceCache& cache);
    ShaderProgramInstance* find_program(u32 id);
    // Whether the instance is still registered.
    bool has_instance(const ShaderProgramInstance* instance);
    // The slot of a pass id; with add, a new slot for an id not seen yet. 0xFFFFFFFF when absent.
    u32 pass_index(u32 pass_id, bool add);

    // For tests and tools: registry sizes and references.
    u32 program_count();
    u32 shader_count();
    u32 program_references(u32 id);
    u32 shader_references(u32 name);
    const SharedConstantBuffer* find_shared_buffer(u32 name);

    Allocator& allocator() { return *allocator_; }
    ConditionContext& condition_context() { return conditions_; }

private:
    friend struct ShaderInstanceCache;

    struct ProgramRecord {
        u32 id;
        ShaderProgramInstance* instance;
        u32 references;
    };
    struct ShaderRecord {
        u32 name;
        Shader* shader;
        u32 references;
    };
    // One reference to a program id and the program and defaults it came with, so that a release
    // can point a shared instance back at a program that is still loaded. One per program.
    struct ProgramRegistrant {
        u32 id;
        const ShaderProgram* program;
        const void* defaults;
    };
    // One reference to a shader, by the program array its entry came with.
    struct ShaderRegistrant {
        u32 name;
        const ShaderProgram* programs;
    };

    bool qualifies(const char* condition);
    ProgramRecord* find_program_record(u32 id);
    ShaderRecord* find_shader_record(u32 name);
    ShaderRegistrant* find_shader_registrant(u32 name, const ShaderProgram* programs);
    ShaderProgramInstance* build_program(const ShaderProgram& program, const void* defaults,
                                         OpenResourceContext open, CloseResourceContext close,
                                         void* user);
    void rebuild_shader(Shader& shader, const ShaderEntry& entry);
    // Moves the instance's device resource and shared buffers to program.
    void retarget_program(ShaderProgramInstance* instance, const ShaderProgram& program,
                          RenderResourceContext* context);
    void bind_shared_buffers(const ShaderProgram& program, RenderResourceContext* context);
    void release_shared_buffers(const ShaderProgram& program, RenderResourceContext* context);
    void free_instance(ShaderProgramInstance* instance);
    // The bound caches: linked at bind, unlinked at clear, under the lock.
    void track_cache(ShaderInstanceCache& cache);
    void forget_cache(ShaderInstanceCache& cache);
    // Rebuilds (refreshed) or empties (freed) every bound block of the instance.
    void rebuild_bound_blocks(ShaderProgramInstance* instance);
    void detach_bound_blocks(ShaderProgramInstance* instance);

    Allocator* allocator_;
    void* user_ = nullptr;
    OpenResourceContext open_ = nullptr;
    CloseResourceContext close_ = nullptr;
    Mutex mutex_;
    PodArray<ProgramRecord> programs_;
    PodArray<ProgramRegistrant> registrants_; // in registration order
    PodArray<ShaderRegistrant> shader_registrants_;
    PodArray<u32> pass_names_;
    PodArray<ShaderRecord> shaders_;
    Array<SharedConstantBuffer> shared_buffers_;
    ConditionContext conditions_;
    ShaderInstanceCache* bound_caches_ = nullptr;
};

} // namespace korvalin
