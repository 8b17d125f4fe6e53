/*
 * Shares one built instance per program id and one shader per name among the resources that
 * register them, counting references and freeing each at its last release. Registration evaluates
 * the alternatives' conditions, builds the programs that qualify and fills the shader's pass slots
 * with their instances. Bound caches hold constant blocks made from an instance's layout, so the
 * manager keeps those caches in a linked list and rebuilds or detaches their blocks when the
 * instance changes or goes. Some paths lock the mutex again while already holding it, so it must
 * be recursive.
 */
#include "renderer/shading/shader_manager.h"

#include "foundation/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/render_globals.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_library_resource.h"

#include <algorithm>

namespace korvalin {

namespace {

// Bisects, so the records must already be ascending by the given field. The result points into the
// array and is stale after the next insertion or erase.
template <class Record> Record* bisect(PodArray<Record>& records, u32 key, u32 Record::*field) {
    Record* end = records.data() + records.size();
    Record* at = std::lower_bound(records.data(), end, key,
                                  [field](const Record& r, u32 k) { return r.*field < k; });
    return at != end && (*at).*field == key ? at : nullptr;
}

template <class Record> void sort_by(PodArray<Record>& records, u32 Record::*field) {
    std::sort(records.data(), records.data() + records.size(),
              [field](const Record& a, const Record& b) { return a.*field < b.*field; });
}

// Closes the gap by shifting, which keeps the sorted tables in order and the registrants oldest
// first, as release_programs needs to find the newest.
template <class Record> void erase(PodArray<Record>& records, Record* at) {
    u32 index = u32(at - records.data());
    for (u32 i = index + 1; i < records.size(); ++i)
        records[i - 1] = records[i];
    records.pop_back();
}

const ShaderProgram* program_by_id(const ShaderProgram* programs, u32 count, u32 id) {
    for (u32 i = 0; i < count; ++i) {
        if (programs[i].id == id)
            return &programs[i];
    }
    return nullptr;
}

// The new block takes its values from the previous one, so that block must still be alive here;
// the caller frees it afterwards. Null means there is nothing to carry over.
ShaderConstantBlock* new_constant_block(const ShaderProgramInstance& instance,
                                        const ShaderConstantBlock* previous) {
    auto* block = make_object<ShaderConstantBlock>(*instance.allocator);
    block->init(instance, previous);
    return block;
}

void free_constant_block(ShaderConstantBlock* block, Allocator& allocator) {
    if (block->data)
        allocator.deallocate(block->data);
    delete_object(allocator, block);
}

} // namespace

ShaderManager::ShaderManager(Allocator& allocator)
    : allocator_(&allocator), programs_(allocator), registrants_(allocator),
      shader_registrants_(allocator), pass_names_(allocator), shaders_(allocator),
      shared_buffers_(allocator), conditions_(allocator) {
    conditions_.init(render_settings(), render_caps(), render_shader_profiles());
}

ShaderManager::~ShaderManager() {
    // clear takes the cache off the list through forget_cache, so the head moves on each turn and
    // the loop ends. It comes before the instances are freed because the blocks were made from
    // them, and because the caches would otherwise keep a pointer to a manager that is gone.
    while (bound_caches_)
        bound_caches_->clear();
    RenderResourceContext* context = open_ ? open_(user_) : nullptr;
    for (ProgramRecord& record : programs_) {
        if (context)
            context->release(&record.instance->resource);
        free_instance(record.instance);
    }
    if (close_)
        close_(user_, context);
    for (SharedConstantBuffer& buffer : shared_buffers_)
        allocator_->deallocate(const_cast<void*>(buffer.resource.data));
    for (ShaderRecord& record : shaders_)
        delete_object(*allocator_, record.shader);
}

bool ShaderManager::qualifies(const char* condition) {
    return condition[0] == 0 || evaluate_render_condition(condition, conditions_).value;
}

ShaderManager::ProgramRecord* ShaderManager::find_program_record(u32 id) {
    return bisect(programs_, id, &ProgramRecord::id);
}

ShaderManager::ShaderRecord* ShaderManager::find_shader_record(u32 name) {
    return bisect(shaders_, name, &ShaderRecord::name);
}

void ShaderManager::free_instance(ShaderProgramInstance* instance) {
    delete_object(*allocator_, instance);
}

// Pushes at the head, so the cache must not be in the list already; bind calls this only for a
// cache that is not bound.
void ShaderManager::track_cache(ShaderInstanceCache& cache) {
    ScopedLock lock(mutex_);
    cache.previous_bound = nullptr;
    cache.next_bound = bound_caches_;
    if (bound_caches_)
        bound_caches_->previous_bound = &cache;
    bound_caches_ = &cache;
}

// A cache without a previous link is either the head or not in the list. The comparison with the
// head tells which, so an unlinked cache leaves the list alone.
void ShaderManager::forget_cache(ShaderInstanceCache& cache) {
    ScopedLock lock(mutex_);
    if (cache.previous_bound)
        cache.previous_bound->next_bound = cache.next_bound;
    else if (bound_caches_ == &cache)
        bound_caches_ = cache.next_bound;
    if (cache.next_bound)
        cache.next_bound->previous_bound = cache.previous_bound;
    cache.previous_bound = cache.next_bound = nullptr;
}

// Replaces the constant block of each cache entry that uses the instance. The new block is made
// while the old one is still there to copy from, and the entry is switched before the old one is
// freed.
void ShaderManager::rebuild_bound_blocks(ShaderProgramInstance* instance) {
    ScopedLock lock(mutex_);
    for (ShaderInstanceCache* cache = bound_caches_; cache; cache = cache->next_bound) {
        for (ShaderInstanceEntry& entry : cache->entries) {
            if (entry.instance != instance || !entry.constants)
                continue;
            ShaderConstantBlock* old = entry.constants;
            entry.constants = new_constant_block(*instance, old);
            free_constant_block(old, *allocator_);
        }
    }
}

// Called when the instance is about to be freed: besides freeing the block, it resets the whole
// entry, so that no bound cache keeps a pointer to the instance.
void ShaderManager::detach_bound_blocks(ShaderProgramInstance* instance) {
    ScopedLock lock(mutex_);
    for (ShaderInstanceCache* cache = bound_caches_; cache; cache = cache->next_bound) {
        for (ShaderInstanceEntry& entry : cache->entries) {
            if (entry.instance != instance)
                continue;
            if (entry.constants)
                free_constant_block(entry.constants, *allocator_);
            entry = ShaderInstanceEntry{};
        }
    }
}

void ShaderManager::bind_shared_buffers(const ShaderProgram& program,
                                        RenderResourceContext* context) {
    // The bindings are the manager's view of the program; the program itself stays read-only to
    // every other reader.
    auto& bindings = const_cast<PodArray<RenderConstantBuffer>&>(program.bindings);
    bindings.resize(program.constant_buffers.size());
    for (RenderConstantBuffer& resource : bindings)
        resource = RenderConstantBuffer{};
    // Counts only resources of a kind up to shader_resource_shared_constants, since the others
    // have no description. With a lower kind, a higher kind and the shared kind in that order, the
    // shared one uses description 1, not 2.
    u32 description = 0;
    for (const ShaderProgramResource& resource : program.resources) {
        if (resource.kind > shader_resource_shared_constants)
            continue;
        if (description >= program.constant_buffers.size())
            break;
        const ShaderConstantBufferDesc& desc = program.constant_buffers[description];
        if (resource.kind == shader_resource_shared_constants) {
            ScopedLock lock(mutex_);
            SharedConstantBuffer* buffer = nullptr;
            for (SharedConstantBuffer& b : shared_buffers_) {
                if (b.name == resource.name)
                    buffer = &b;
            }
            // The name alone decides sharing: the first program to use it sets the description and
            // size, and later ones take the buffer as it is.
            if (buffer) {
                ++buffer->references;
            } else {
                SharedConstantBuffer& made = *shared_buffers_.insert(std::lower_bound(
                    shared_buffers_.begin(), shared_buffers_.end(), resource.name,
                    [](const SharedConstantBuffer& b, u32 name) { return b.name < name; }));
                made.name = resource.name;
                made.references = 1;
                made.description = desc;
                // Cleared, so that a variable no camera binding writes is never uploaded as
                // whatever the memory held.
                void* data = allocator_->allocate(desc.size ? desc.size : 16, 16).pointer;
                std::memset(data, 0, desc.size ? desc.size : 16);
                made.resource.data = data;
                made.resource.size = desc.size;
                made.bindings.bind(made.description);
                if (context)
                    context->allocate(&made.resource);
                buffer = &made;
            }
            bindings[description] = buffer->resource;
        }
        ++description;
    }
}

void ShaderManager::release_shared_buffers(const ShaderProgram& program,
                                           RenderResourceContext* context) {
    ScopedLock lock(mutex_);
    for (const ShaderProgramResource& resource : program.resources) {
        if (resource.kind != shader_resource_shared_constants)
            continue;
        for (u32 i = 0; i < shared_buffers_.size(); ++i) {
            SharedConstantBuffer& buffer = shared_buffers_[i];
            // The count is lowered only when the name matches, because the test stops at the first
            // true half. A count still above zero leaves the buffer to the other programs. After
            // the erase the break ends the walk, as the elements behind the erased one have new
            // places.
            if (buffer.name != resource.name || --buffer.references != 0)
                continue;
            if (context)
                context->release(&buffer.resource);
            allocator_->deallocate(const_cast<void*>(buffer.resource.data));
            shared_buffers_.erase(&buffer);
            break;
        }
    }
}

// Returns the one instance for the program's id, after making it, moving it to this program or
// leaving its program as it is. Registrants are told apart by address, so two resources with the
// same id count twice, while one registered twice counts once: A, B, then A again gives 2
// references.
ShaderProgramInstance* ShaderManager::build_program(const ShaderProgram& program,
                                                    const void* defaults, OpenResourceContext open,
                                                    CloseResourceContext close, void* user) {
    RenderResourceContext* context = open ? open(user) : nullptr;
    ShaderProgramInstance* instance;
    {
        ScopedLock lock(mutex_);
        ProgramRecord* record = find_program_record(program.id);
        instance = record ? record->instance : nullptr;
        auto registrant =
            std::find_if(registrants_.begin(), registrants_.end(),
                         [&program](const ProgramRegistrant& r) { return r.program == &program; });
        // A program registered again holds its one reference: only its defaults are new.
        if (registrant != registrants_.end()) {
            registrant->defaults = defaults;
        } else {
            if (record)
                ++record->references;
            registrants_.push_back({program.id, &program, defaults});
        }
    }
    bool added = !instance;
    if (added) {
        bind_shared_buffers(program, context);
        instance = make_object<ShaderProgramInstance>(*allocator_, *allocator_);
        instance->program = &program;
        if (context)
            context->allocate(&instance->resource);
    } else if (instance->program != &program) {
        // Only another program is made anew. The one the instance draws with already (a library
        // group registered again after a settings change) keeps its GPU resource: made again,
        // its shaders would be new to the device, which keeps the pipelines it made for them.
        retarget_program(instance, program, context);
    }
    if (close)
        close(user, context);
    if (added) {
        ScopedLock lock(mutex_);
        programs_.push_back({program.id, instance, 1});
        sort_by(programs_, &ProgramRecord::id);
    }
    instance->build_defaults(defaults);
    instance->bindings.bind(*instance);
    // Blocks made from the instance's previous program point at that program's layout, which
    // goes when its resource does: they take the new layout now, while the old is still there.
    if (!added)
        rebuild_bound_blocks(instance);
    return instance;
}

// Defaults, bindings and cache blocks still belong to the old program when this returns; both
// callers renew them straight afterwards.
void ShaderManager::retarget_program(ShaderProgramInstance* instance, const ShaderProgram& program,
                                     RenderResourceContext* context) {
    if (context)
        context->release(&instance->resource);
    // This reads the old program through the instance, so it must run before the pointer changes,
    // with the old program still in memory. A shared buffer that only the old program used is
    // freed here and, if the new program names it too, made again with zeroed contents.
    release_shared_buffers(*instance->program, context);
    bind_shared_buffers(program, context);
    instance->program = &program;
    if (context)
        context->allocate(&instance->resource);
}

// Fills a local array and assigns it in one step under the mutex. Slots follow pass_names_, which
// all shaders share, so a shader has null in the slots of passes it does not list.
void ShaderManager::rebuild_shader(Shader& shader, const ShaderEntry& entry) {
    PodArray<ShaderProgramInstance*> passes(*allocator_);
    passes.resize(pass_names_.size());
    for (ShaderProgramInstance*& instance : passes)
        instance = nullptr;
    for (const ShaderPassEntry& pass : entry.passes) {
        // A pass name added here can have a slot past the array sized above: with 3 names known, a
        // new pass gets slot 3 and the array grows to 4.
        u32 slot = pass_index(pass.pass, true);
        if (slot >= passes.size()) {
            u32 old = passes.size();
            passes.resize(slot + 1);
            for (u32 i = old; i < passes.size(); ++i)
                passes[i] = nullptr;
        }
        for (const ShaderAlternative& alternative : pass.alternatives) {
            if (!qualifies(alternative.condition.c_str()))
                continue;
            ScopedLock lock(mutex_);
            // The first alternative that qualifies decides the slot even when its program is not
            // registered; the slot is then null and later alternatives are not tried.
            ProgramRecord* record = find_program_record(alternative.program);
            passes[slot] = record ? record->instance : nullptr;
            break;
        }
    }
    ScopedLock lock(mutex_);
    shader.passes = passes;
}

// Each qualifying alternative gets its program built here, not just the first, which is the one
// rebuild_shader picks. An alternative whose condition fails or whose program is not in the given
// array is skipped, and an entry with none left makes no shader and takes no reference.
void ShaderManager::register_shaders(const ShaderEntry* entries, u32 entry_count,
                                     const ShaderProgram* programs, u32 program_count,
                                     const void* defaults, OpenResourceContext open,
                                     CloseResourceContext close, void* user) {
    PodArray<ShaderProgramInstance*> referenced(*allocator_);
    for (u32 e = 0; e < entry_count; ++e) {
        const ShaderEntry& entry = entries[e];
        bool rebuilt = false;
        for (const ShaderPassEntry& pass : entry.passes) {
            for (const ShaderAlternative& alternative : pass.alternatives) {
                if (!qualifies(alternative.condition.c_str()))
                    continue;
                const ShaderProgram* program =
                    program_by_id(programs, program_count, alternative.program);
                if (!program)
                    continue;
                // One reference per call however many passes select the program: a program
                // already built in this call is not built again.
                ShaderProgramInstance* built = nullptr;
                {
                    ScopedLock lock(mutex_);
                    ProgramRecord* record = find_program_record(program->id);
                    if (record && std::find(referenced.begin(), referenced.end(),
                                            record->instance) != referenced.end())
                        built = record->instance;
                }
                if (!built)
                    referenced.push_back(build_program(*program, defaults, open, close, user));

                Shader* shader;
                {
                    ScopedLock lock(mutex_);
                    ShaderRecord* record = find_shader_record(entry.name);
                    if (!record) {
                        // The record starts at 0 references; the registrant check after the passes
                        // adds the first one.
                        shaders_.push_back(
                            {entry.name, make_object<Shader>(*allocator_, *allocator_), 0});
                        // Sorting can move the new record, so it is looked up again rather than
                        // taken from the end.
                        sort_by(shaders_, &ShaderRecord::name);
                        record = find_shader_record(entry.name);
                    }
                    shader = record->shader;
                }
                // Runs after each build because rebuild_shader finds programs through their
                // records; the last run sees all the programs this entry had built.
                rebuild_shader(*shader, entry);
                rebuilt = true;
            }
        }
        // One reference for every shader this call built or rebuilt that the program array had
        // not registered yet.
        ScopedLock lock(mutex_);
        ShaderRecord* record = rebuilt ? find_shader_record(entry.name) : nullptr;
        if (record && !find_shader_registrant(entry.name, programs)) {
            ++record->references;
            shader_registrants_.push_back({entry.name, programs});
        }
    }
}

void ShaderManager::release_programs(const ShaderProgram* programs, u32 count) {
    RenderResourceContext* context = open_ ? open_(user_) : nullptr;
    release_programs(programs, count, context);
    if (close_)
        close_(user_, context);
}

void ShaderManager::release_programs(const ShaderProgram* programs, u32 count,
                                     RenderResourceContext* context) {
    // Each program is settled under the mutex with one of three outcomes: nothing more to do, a
    // move to another registered program, or the freeing of the instance.
    for (u32 i = 0; i < count; ++i) {
        ShaderProgramInstance* instance;
        ProgramRegistrant remaining{0, nullptr, nullptr};
        {
            ScopedLock lock(mutex_);
            ProgramRecord* record = find_program_record(programs[i].id);
            auto registrant =
                std::find_if(registrants_.begin(), registrants_.end(),
                             [&](const ProgramRegistrant& r) { return r.program == &programs[i]; });
            // A program the array never registered (its alternative did not qualify) holds no
            // reference of its own: another registrant's reference to the id stays.
            if (!record || registrant == registrants_.end())
                continue;
            // Erased before the search below, so that the program being released cannot be chosen
            // as its own replacement.
            erase(registrants_, registrant);
            instance = record->instance;
            if (--record->references != 0) {
                // Another resource still registers this id: an instance drawing with the program
                // being released moves to the newest one still loaded.
                if (instance->program != &programs[i])
                    continue;
                // The loop does not stop at a match: registrants are appended, so the last one
                // with the id is the newest. If A, B and C registered the same id in that order,
                // the instance draws with C, and releasing C moves it to B.
                for (const ProgramRegistrant& registrant : registrants_) {
                    if (registrant.id == programs[i].id)
                        remaining = registrant;
                }
                if (!remaining.program)
                    continue;
            } else {
                // The record goes now, but the instance lives until the end of this turn, since
                // its cache blocks, shared buffers and GPU resource still have to be let go
                // through it.
                erase(programs_, record);
                // A shader still registered must not hand out the instance about to be freed.
                for (ShaderRecord& shader : shaders_) {
                    for (ShaderProgramInstance*& pass : shader.shader->passes) {
                        if (pass == instance)
                            pass = nullptr;
                    }
                }
            }
        }
        if (remaining.program) {
            // The instance still points at the program being released, which retarget_program
            // reads to drop its shared buffers, so the caller must keep the programs array in
            // memory until this returns.
            retarget_program(instance, *remaining.program, context);
            instance->build_defaults(remaining.defaults);
            instance->bindings.bind(*instance);
            rebuild_bound_blocks(instance);
            continue;
        }
        detach_bound_blocks(instance);
        release_shared_buffers(*instance->program, context);
        if (context)
            context->release(&instance->resource);
        free_instance(instance);
    }
}

// The name alone is not enough, since several libraries can register a shader of the same name;
// the address of the program array tells them apart.
ShaderManager::ShaderRegistrant*
ShaderManager::find_shader_registrant(u32 name, const ShaderProgram* programs) {
    for (ShaderRegistrant& registrant : shader_registrants_) {
        if (registrant.name == name && registrant.programs == programs)
            return &registrant;
    }
    return nullptr;
}

// A name and array that were never registered together are ignored, so releasing an entry whose
// alternatives did not qualify changes nothing. The shader is deleted only when its last
// registrant has gone.
void ShaderManager::release_shader(u32 name, const ShaderProgram* programs) {
    ScopedLock lock(mutex_);
    ShaderRecord* record = find_shader_record(name);
    ShaderRegistrant* registrant = find_shader_registrant(name, programs);
    if (!record || !registrant)
        return;
    erase(shader_registrants_, registrant);
    if (--record->references != 0)
        return;
    delete_object(*allocator_, record->shader);
    erase(shaders_, record);
}

void ShaderManager::release_shaders(const ShaderEntry* entries, u32 count,
                                    const ShaderProgram* programs) {
    for (u32 i = 0; i < count; ++i)
        release_shader(entries[i].name, programs);
}

// The lock is held across bind, so another thread cannot release the shader between the lookup and
// the copying of its passes. A miss is logged and leaves the cache as it was.
bool ShaderManager::find_shader(u32 name, ShaderInstanceCache& cache) {
    ScopedLock lock(mutex_);
    ShaderRecord* record = find_shader_record(name);
    if (!record) {
        log_info("Shaders", "Can't find shader: %s", IdHash32::to_string(IdHash32{name}));
        return false;
    }
    cache.bind(*record->shader, *this);
    return true;
}

ShaderProgramInstance* ShaderManager::find_program(u32 id) {
    ScopedLock lock(mutex_);
    ProgramRecord* record = find_program_record(id);
    return record ? record->instance : nullptr;
}

// Compares addresses without reading through the argument, so the pointer asked about may belong
// to an instance that is already freed.
bool ShaderManager::has_instance(const ShaderProgramInstance* instance) {
    ScopedLock lock(mutex_);
    for (const ProgramRecord& record : programs_) {
        if (record.instance == instance)
            return true;
    }
    return false;
}

// A pass's slot is its place in pass_names_, where names are appended, so earlier slots keep their
// meaning as passes are added. 0xFFFFFFFF reports an unknown pass when add is false.
u32 ShaderManager::pass_index(u32 pass_id, bool add) {
    ScopedLock lock(mutex_);
    for (u32 i = 0; i < pass_names_.size(); ++i) {
        if (pass_names_[i] == pass_id)
            return i;
    }
    if (!add)
        return 0xFFFFFFFFu;
    pass_names_.push_back(pass_id);
    return pass_names_.size() - 1;
}

u32 ShaderManager::program_count() {
    ScopedLock lock(mutex_);
    return programs_.size();
}

u32 ShaderManager::shader_count() {
    ScopedLock lock(mutex_);
    return shaders_.size();
}

u32 ShaderManager::program_references(u32 id) {
    ScopedLock lock(mutex_);
    ProgramRecord* record = find_program_record(id);
    return record ? record->references : 0;
}

u32 ShaderManager::shader_references(u32 name) {
    ScopedLock lock(mutex_);
    ShaderRecord* record = find_shader_record(name);
    return record ? record->references : 0;
}

// The pointer is into shared_buffers_, where inserting or erasing a buffer can move it, so it
// should not be kept across a registration or release.
const SharedConstantBuffer* ShaderManager::find_shared_buffer(u32 name) {
    ScopedLock lock(mutex_);
    for (const SharedConstantBuffer& buffer : shared_buffers_) {
        if (buffer.name == name)
            return &buffer;
    }
    return nullptr;
}

// Every shared buffer is written, whichever programs use it. Without a context the memory copy is
// updated but nothing is uploaded.
void ShaderManager::update_camera_constants(const CameraShaderContext& holder,
                                            RenderContext* context) {
    ScopedLock lock(mutex_);
    for (SharedConstantBuffer& buffer : shared_buffers_) {
        buffer.bindings.apply(buffer.resource, holder);
        if (context)
            context->update_resource(&buffer.resource);
    }
}

// Makes one entry per pass slot of the shader, with a fresh constant block where the slot has an
// instance. Binding again carries values over by slot index: slot 2 takes them from the old slot 2
// even if its program has changed, and a slot beyond the old count starts with no previous block.
void ShaderInstanceCache::bind(const Shader& shader, ShaderManager& shader_manager) {
    // Another manager's blocks carry nothing over: that manager lets go of the cache first.
    if (state == 2 && manager != &shader_manager)
        clear();
    ScopedLock lock(shader_manager.mutex_);
    // State 2 means the cache is bound and already in the manager's list; linking it a second time
    // would corrupt the links.
    if (state != 2)
        shader_manager.track_cache(*this);
    // The blocks of the previous binding stay until the new ones have taken their values.
    PodArray<ShaderInstanceEntry> kept(shader_manager.allocator());
    if (state == 2)
        kept = entries;
    entries.resize(shader.passes.size());
    for (u32 i = 0; i < entries.size(); ++i) {
        ShaderProgramInstance* instance = shader.passes[i];
        const ShaderConstantBlock* previous = i < kept.size() ? kept[i].constants : nullptr;
        entries[i] = {instance, instance ? new_constant_block(*instance, previous) : nullptr};
    }
    // manager is still the one from the previous binding here. For a cache that was not bound,
    // kept is empty, so the pointer is not used.
    for (ShaderInstanceEntry& entry : kept) {
        if (entry.instance && entry.constants)
            free_constant_block(entry.constants, manager->allocator());
    }
    manager = &shader_manager;
    state = 2;
}

// Does nothing for a cache that is not bound, so it can be called twice. A later bind sees state
// 0, carries no values over and links the cache into the list again.
void ShaderInstanceCache::clear() {
    if (state != 2)
        return;
    ScopedLock lock(manager->mutex_);
    manager->forget_cache(*this);
    for (ShaderInstanceEntry& entry : entries) {
        if (entry.instance && entry.constants)
            free_constant_block(entry.constants, manager->allocator());
        entry.constants = nullptr;
    }
    state = 0;
}

} // namespace korvalin
