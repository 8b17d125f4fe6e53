/*
 * Lays out blocks of shader constants and copies values into them by name. A program's block is
 * filled by init; a run-time set gets its offsets and data from rebuild, collects values through
 * its writers, and passes them to a program's block in apply_to_block. Resources are walked in
 * layout order with a separate count of constant buffers, since only those have descriptions.
 * Copies between blocks match by name because the same variable can have different offsets in two
 * layouts.
 */
#include "renderer/shading/shader_constants.h"

#include "foundation/text/id_hash.h"
#include "renderer/core/shader_matrix.h"
#include "renderer/shading/object_shader_bindings.h"
#include "renderer/shading/shader_manager.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

namespace {

constexpr u32 set_value_alignment = 16;

// alignment must be a power of two, as the mask relies on it: align_up(40, 16) is 55 with the low
// four bits cleared, 48.
u32 align_up(u32 value, u32 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

u32 min_size(u64 a, u64 b) {
    return u32(a < b ? a : b);
}

void write_u32(u8* at, u32 value) {
    std::memcpy(at, &value, 4);
}

// Fills all 24 bytes. The handle is none because the values sit in this same block: a buffer of 20
// bytes at offset 32 gives offset 32 and size 20.
void write_local_slot(u8* slot, const ShaderConstantBufferDesc& desc) {
    u64 values = desc.offset;
    write_u32(slot, render_resource_constant_buffer);
    write_u32(slot + 4, no_render_handle);
    std::memcpy(slot + 8, &values, 8);
    write_u32(slot + 16, desc.size);
    write_u32(slot + 20, 0);
}

// Calls visit(absolute offset, variable) for every variable of that name in the block's local
// constant buffers, in resource and variable order, until visit returns false.
template <class Visit>
void for_each_local_place(const ShaderConstantBlock& block, u32 name, Visit visit) {
    if (!block.layout)
        return;
    u32 description = 0;
    for (const ShaderProgramResource& resource : *block.layout) {
        if (resource.kind > shader_resource_shared_constants)
            continue;
        if (description >= block.description_count)
            return;
        // The counter moves for shared buffers too, before they are skipped, because descriptions
        // cover both kinds in layout order.
        const ShaderConstantBufferDesc& desc = block.descriptions[description++];
        if (resource.kind != shader_resource_local_constants)
            continue;
        for (const ShaderVariable& variable : desc.variables) {
            if (variable.name == name && !visit(desc.offset + variable.offset, variable))
                return;
        }
    }
}

// Gives the first match as a pointer into layout itself; carry_over subtracts the array's start
// from it to get the index back.
const ShaderProgramResource* find_resource(const PodArray<ShaderProgramResource>& layout,
                                           u32 name) {
    for (const ShaderProgramResource& resource : layout) {
        if (resource.name == name)
            return &resource;
    }
    return nullptr;
}

} // namespace

// Order matters: defaults or zeros fill the block, slots are written over them, and carried values
// come last so that they win over the defaults. A former data pointer is overwritten without being
// freed, which is left to the caller. layout and descriptions point into the program, so it must
// outlive the block.
void ShaderConstantBlock::init(const ShaderProgramInstance& instance,
                               const ShaderConstantBlock* previous) {
    const ShaderProgram& program = *instance.program;
    layout = &program.resources;
    description_count = program.constant_buffers.size();
    descriptions = program.constant_buffers.data();
    u32 size = program.instance_data_size;
    data = size ? static_cast<u8*>(instance.allocator->allocate(size, 16).pointer) : nullptr;
    if (data) {
        if (instance.default_data)
            std::memcpy(data, instance.default_data, size);
        else
            std::memset(data, 0, size);
    }
    init_slots(&program.bindings);
    if (previous && previous->data)
        carry_over(*previous);
}

// Counts the constant buffers ahead of resource_index, which must lie within the layout. With
// kinds 0, 2, 1, 0 the resource at index 3 has two before it and takes descriptions[2].
const ShaderConstantBufferDesc* ShaderConstantBlock::description_of(u32 resource_index) const {
    u32 description = 0;
    for (u32 i = 0; i < resource_index; ++i) {
        if ((*layout)[i].kind <= shader_resource_shared_constants)
            ++description;
    }
    if ((*layout)[resource_index].kind > shader_resource_shared_constants ||
        description >= description_count)
        return nullptr;
    return &descriptions[description];
}

void ShaderConstantBlock::init_slots(const PodArray<RenderConstantBuffer>* shared) {
    if (!layout || !data)
        return;
    u32 description = 0;
    for (const ShaderProgramResource& resource : *layout) {
        if (resource.kind > shader_resource_shared_constants)
            continue;
        if (description >= description_count)
            return;
        u8* slot = data + resource.slot_offset;
        if (resource.kind == shader_resource_local_constants)
            write_local_slot(slot, descriptions[description]);
        else if (shared && description < shared->size())
            std::memcpy(slot, &(*shared)[description], sizeof(RenderConstantBuffer));
        ++description;
    }
}

void ShaderConstantBlock::carry_over(const ShaderConstantBlock& previous) {
    if (!layout || !data || !previous.layout || !previous.data)
        return;
    for (u32 i = 0; i < layout->size(); ++i) {
        const ShaderProgramResource& resource = (*layout)[i];
        const ShaderProgramResource* old = find_resource(*previous.layout, resource.name);
        // A name whose kind changed carries nothing over, since a buffer's slot and a texture's
        // slot are laid out differently.
        if (!old || old->kind != resource.kind)
            continue;
        if (resource.kind > shader_resource_shared_constants) {
            std::memcpy(data + resource.slot_offset, previous.data + old->slot_offset, 8);
            continue;
        }
        if (resource.kind != shader_resource_local_constants)
            continue;
        const ShaderConstantBufferDesc* to = description_of(i);
        const ShaderConstantBufferDesc* from =
            previous.description_of(u32(old - previous.layout->data()));
        if (!to || !from)
            continue;
        for (const ShaderVariable& variable : to->variables) {
            // The variable may have moved, so each side uses its own offset. Equal type and count
            // make the sizes equal, so one size bounds both the read and the write.
            for (const ShaderVariable& before : from->variables) {
                if (before.name != variable.name || before.type != variable.type ||
                    before.count != variable.count)
                    continue;
                std::memcpy(data + to->offset + variable.offset,
                            previous.data + from->offset + before.offset,
                            size_t(shader_variable_size(variable)));
                break;
            }
        }
    }
}

void ShaderVariableCursor::init(u32 name, const ShaderConstantBlock& block) {
    *this = ShaderVariableCursor{};
    // The address is kept, not the block, so the cursor has to be set up again when the block gets
    // new data.
    data = block.data;
    u32 found = 0;
    for_each_local_place(block, name, [&](u32 offset, const ShaderVariable& variable) {
        // Callers write one value of size() bytes at every offset: a place of another type or
        // count (a smaller one may end at the end of the block) is left out.
        if (found == 0) {
            type = u16(variable.type);
            count = u16(variable.count);
        } else if (u16(variable.type) != type || u16(variable.count) != count) {
            return true;
        }
        offsets[found++] = offset;
        return found < 4;
    });
}

void ShaderVariableCursor::init_in_buffer(const char* buffer, const char* variable,
                                          const ShaderConstantBlock& block) {
    *this = ShaderVariableCursor{};
    data = block.data;
    if (!block.layout)
        return;
    u32 buffer_name = IdHash32(buffer).id;
    u32 variable_name = IdHash32(variable).id;
    for (u32 i = 0; i < block.layout->size(); ++i) {
        const ShaderProgramResource& resource = (*block.layout)[i];
        if (resource.name != buffer_name || resource.kind != shader_resource_local_constants)
            continue;
        const ShaderConstantBufferDesc* desc = block.description_of(i);
        if (!desc)
            return;
        for (const ShaderVariable& v : desc->variables) {
            if (v.name == variable_name) {
                offsets[0] = desc->offset + v.offset;
                type = u16(v.type);
                count = u16(v.count);
                return;
            }
        }
        // The search ends at the first local buffer of that name, even if the variable is not in
        // it, and leaves the cursor empty.
        return;
    }
}

u32 ShaderVariableCursor::size() const {
    return u32(shader_variable_size({type, count, 0, 0}));
}

u8* find_shader_variable(const char* name, const ShaderConstantBlock& block) {
    if (!block.layout || !block.data)
        return nullptr;
    // The name is looked up among resources, not variables, and the result points at the slot; a
    // local buffer's values lie elsewhere in the block.
    const ShaderProgramResource* resource = find_resource(*block.layout, IdHash32(name).id);
    return resource ? block.data + resource->slot_offset : nullptr;
}

void write_shader_defaults(const ShaderProgram& program, const void* defaults, u8* data) {
    // A temporary view over the caller's memory, so that init_slots and the walk by name can run
    // on it; it owns nothing.
    ShaderConstantBlock block;
    block.layout = &program.resources;
    block.data = data;
    block.description_count = program.constant_buffers.size();
    block.descriptions = program.constant_buffers.data();
    block.init_slots(nullptr);

    const u8* base = static_cast<const u8*>(defaults);
    u32 skip, count;
    std::memcpy(&skip, base, 4);
    std::memcpy(&count, base + 4, 4);
    // Two leading words are followed by skip records of 16 bytes, then count entries of 12: name,
    // kind, and the value's offset from base. With skip 2 the entries start at 8 + 2 * 16 = 40.
    const u8* entries = base + 8 + u64(skip) * 16;
    for (u32 i = 0; i < count; ++i) {
        u32 entry[3];
        std::memcpy(entry, entries + 12 * i, sizeof entry);
        if (entry[1] < 1 || entry[1] > 4)
            continue;
        u32 bytes = entry[1] * 4;
        u32 places = 0;
        for_each_local_place(block, entry[0], [&](u32 offset, const ShaderVariable& variable) {
            std::memcpy(data + offset, base + entry[2],
                        min_size(bytes, shader_variable_size(variable)));
            return ++places < 4;
        });
    }
}

// Freeing first lets this run more than once. After an early return default_data is null and init
// fills new blocks with zeros. Blocks made earlier hold their own copies and do not change.
void ShaderProgramInstance::build_defaults(const void* defaults) {
    free_defaults();
    u32 size = program ? program->instance_data_size : 0;
    if (!defaults || size == 0)
        return;
    default_data = static_cast<u8*>(allocator->allocate(size, 16).pointer);
    std::memset(default_data, 0, size);
    write_shader_defaults(*program, defaults, default_data);
}

void ShaderProgramInstance::free_defaults() {
    if (default_data)
        allocator->deallocate(default_data);
    default_data = nullptr;
}

// The "default" entry must stay at index 0: it describes the set's own values, and add_all,
// copy_values and apply_to_block start at 1 to pass over it.
ShaderConstantSet::ShaderConstantSet(Allocator& allocator)
    : allocator_(&allocator), values_(allocator), resources_(allocator) {
    resources_.push_back({IdHash32("default").id, shader_resource_local_constants, 0});
}

ShaderConstantSet::~ShaderConstantSet() {
    if (data_)
        allocator_->deallocate(data_);
}

// The offset given here is replaced by rebuild. Until then data_ keeps its old size, so call
// rebuild before writing values.
void ShaderConstantSet::add_variable(const ShaderVariable& variable) {
    values_.variables.push_back(variable);
}

void ShaderConstantSet::add_resource(const ShaderProgramResource& resource) {
    resources_.push_back(resource);
}

// A name present in both sets ends up twice: the writers fill both places, while find_variable
// gives the first.
void ShaderConstantSet::add_all(const ShaderConstantSet& other) {
    for (const ShaderVariable& variable : other.values_.variables)
        values_.variables.push_back(variable);
    for (u32 i = 1; i < other.resources_.size(); ++i)
        resources_.push_back(other.resources_[i]);
}

// Values are first placed relative to their own start, which is known only once the slots are laid
// out. A scalar, a vector3 and one texture give 16 bytes of values and 24 + 8 = 32 of slots, so
// the block is 48 bytes and the vector3 ends up at 32 + 4 = 36. Old contents are dropped, and
// addresses taken from the old data no longer hold.
void ShaderConstantSet::rebuild() {
    u32 end = 0;
    for (ShaderVariable& variable : values_.variables) {
        // Every type aligns to 4.
        variable.offset = align_up(end, 4);
        end = variable.offset + u32(shader_variable_size(variable));
    }
    values_.size = end;

    end = 0;
    for (ShaderProgramResource& resource : resources_) {
        u32 slot = shader_slot_size(resource.kind);
        // A 24-byte slot holds a 64-bit offset at its byte 8, hence the 8-byte alignment.
        resource.slot_offset = align_up(end, slot == 24 ? 8 : 4);
        end = resource.slot_offset + slot;
    }
    // Only the "default" resource has values; any other local buffer of a set describes none.
    end = align_up(end, set_value_alignment);
    values_.offset = end;
    end += values_.size;
    data_size_ = end;

    if (data_)
        allocator_->deallocate(data_);
    data_ = static_cast<u8*>(allocator_->allocate(data_size_, 16).pointer);
    std::memset(data_, 0, data_size_);
    block().init_slots(nullptr);
    // The writers add the offset straight to data_, so the start of the values is folded in last.
    for (ShaderVariable& variable : values_.variables)
        variable.offset += values_.offset;
}

// Four bytes go to the variable's start, so in a vector or an array only the first element
// changes.
void ShaderConstantSet::set_scalar(u32 name, f32 value) {
    if (!data_)
        return;
    for (const ShaderVariable& variable : values_.variables) {
        if (variable.name == name)
            std::memcpy(data_ + variable.offset, &value, 4);
    }
}

void ShaderConstantSet::set_pointer(u32 name, u64 value) {
    if (!data_)
        return;
    for (const ShaderVariable& variable : values_.variables) {
        if (variable.name == name)
            std::memcpy(data_ + variable.offset, &value,
                        min_size(8, shader_variable_size(variable)));
    }
}

// Stored untransposed because apply_to_block transposes a shader_matrix4x4 on the way out; doing
// it here as well would undo that.
void ShaderConstantSet::set_matrix(u32 name, const Matrix4x4& matrix) {
    if (!data_)
        return;
    for (const ShaderVariable& variable : values_.variables) {
        if (variable.name == name)
            std::memcpy(data_ + variable.offset, &matrix,
                        min_size(64, shader_variable_size(variable)));
    }
}

u32 ShaderConstantSet::set_matrix_array(u32 name, const Matrix4x4* matrices, u32 count) {
    u32 written = 0;
    if (!data_)
        return 0;
    for (const ShaderVariable& variable : values_.variables) {
        if (variable.name != name)
            continue;
        // Room is counted in whole matrices: a variable of 256 bytes offered 6 takes 4. They are
        // transposed here because apply_to_block copies matrix arrays as stored.
        written = std::min(u32(shader_variable_size(variable) / 64), count);
        for (u32 i = 0; i < written; ++i)
            write_transposed(data_ + variable.offset + 64 * i, matrices[i]);
    }
    return written;
}

void ShaderConstantSet::set_resource_handle(u32 index, const RenderResource& header) {
    if (!data_ || index >= resources_.size())
        return;
    const ShaderProgramResource& resource = resources_[index];
    if (shader_slot_size(resource.kind) == 0)
        return;
    // The handle is a constant-buffer slot's second word and any other slot's first.
    u32 at = resource.kind <= shader_resource_shared_constants ? 4 : 0;
    write_u32(data_ + resource.slot_offset + at, header.handle);
}

u8* ShaderConstantSet::variable_data(u32 index) const {
    if (!data_ || index >= values_.variables.size())
        return nullptr;
    return data_ + values_.variables[index].offset;
}

const ShaderVariable* ShaderConstantSet::find_variable(u32 name) const {
    for (const ShaderVariable& variable : values_.variables) {
        if (variable.name == name)
            return &variable;
    }
    return nullptr;
}

void ShaderConstantSet::copy_values(const ShaderConstantSet& other) {
    if (!data_ || !other.data_)
        return;
    for (const ShaderVariable& variable : values_.variables) {
        if (variable.type >= shader_scalar_array && variable.type != shader_matrix4x4_array)
            continue;
        const ShaderVariable* source = other.find_variable(variable.name);
        if (!source)
            continue;
        // The smaller size guards both the read and the write: a vector4 fed from a vector3 takes
        // 12 bytes and keeps its own last component.
        std::memcpy(data_ + variable.offset, other.data_ + source->offset,
                    min_size(shader_variable_size(variable), shader_variable_size(*source)));
    }
    for (u32 i = 1; i < resources_.size(); ++i) {
        const ShaderProgramResource& resource = resources_[i];
        if (resource.kind != shader_resource_texture)
            continue;
        for (u32 j = 1; j < other.resources_.size(); ++j) {
            const ShaderProgramResource& source = other.resources_[j];
            if (source.name == resource.name) {
                std::memcpy(data_ + resource.slot_offset, other.data_ + source.slot_offset, 4);
                break;
            }
        }
    }
}

// bindings must belong to the program the block was made for, since its offsets are added to
// block.data directly. The set is not changed, so it can be applied to several blocks in turn.
void ShaderConstantSet::apply_to_block(ShaderConstantBlock& block,
                                       const ObjectShaderBindings& bindings) const {
    if (!data_ || !block.data)
        return;
    for (const ShaderVariable& variable : values_.variables) {
        if (variable.type >= shader_scalar_array && variable.type != shader_matrix4x4_array)
            continue;
        const MaterialVariable* target = bindings.find_material_variable(variable.name);
        if (!target)
            continue;
        u32 room = u32(shader_variable_size({target->type, target->count, 0, 0}));
        u8* to = block.data + target->offset;
        const u8* from = data_ + variable.offset;
        u8 transposed[64];
        if (variable.type == shader_matrix4x4) {
            Matrix4x4 matrix;
            std::memcpy(&matrix, from, 64);
            write_transposed(transposed, matrix);
            from = transposed;
        }
        // A variable the program declares smaller gets the leading bytes, and one it declares
        // larger keeps its tail.
        std::memcpy(to, from, min_size(shader_variable_size(variable), room));
    }
    if (!block.layout)
        return;
    for (u32 i = 1; i < resources_.size(); ++i) {
        const ShaderProgramResource& resource = resources_[i];
        if (resource.kind != shader_resource_texture)
            continue;
        // A constant-buffer slot of the same name keeps its description.
        for (const ShaderProgramResource& slot : *block.layout) {
            // The loop goes on after a match, so a name found in several slots gets the handle in
            // each.
            if (slot.name == resource.name && slot.kind > shader_resource_shared_constants)
                std::memcpy(block.data + slot.slot_offset, data_ + resource.slot_offset, 4);
        }
    }
}

} // namespace korvalin
