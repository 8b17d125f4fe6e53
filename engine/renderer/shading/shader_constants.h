// Shader constants: how a program's constant data is laid out and written by name.
//
// ShaderConstantBlock: one copy of a program instance's data block (resource slots, then the
// values of its local constant buffers) per pass and per user, made by ShaderInstanceCache::bind
// and handed to the device with every draw. ShaderConstantSet: a small block of named variables
// built at run time, which its owner fills and which is copied by name into the blocks of
// whatever program draws it; it embeds a block view, so every block operation works on a set.
// ShaderVariableCursor: up to four places of one variable, found once, for callers that write the
// same variable every draw.
//
// Slots by resource kind: 0 (local buffer) {u32 4, u32 handle -1, u64 offset of the values in
// this block, u32 size, 4 unused}; 1 (shared buffer) a copy of the shared buffer's
// RenderConstantBuffer; 2 to 4 {u32 handle (-1 none), 4 unused}.
//
// Ownership: a block's data belongs to the cache that made it (the instance's allocator); its
// layout and descriptions belong to the program. A set owns its variables, resources and data.
// Threads: one owner at a time, on the render thread; nothing locks. Failure: names that are not
// found are skipped (lookups give null or an empty cursor). Every writer writes at most the
// declared size of the variable it found, so a name declared smaller than the caller's value
// cannot overrun the block. Out of memory ends the process through the fatal path.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "renderer/shading/shader_program.h"

namespace korvalin {

struct ShaderProgramInstance;
class ObjectShaderBindings;

struct ShaderConstantBlock {
    const PodArray<ShaderProgramResource>* layout = nullptr;
    u8* data = nullptr;
    u32 description_count = 0;
    const ShaderConstantBufferDesc* descriptions = nullptr;

    // Takes the instance's layout and a new data block (the instance's defaults, or zeros) from
    // the instance's allocator, writes the constant-buffer slots and, when previous has data,
    // carries its values over. The caller frees data through the same allocator.
    void init(const ShaderProgramInstance& instance, const ShaderConstantBlock* previous);
    // Writes the slots of kinds 0 and 1; shared (may be null) holds one element per description.
    void init_slots(const PodArray<RenderConstantBuffer>* shared);
    // Copies what this block and previous have in common by name: local values of the same type
    // and count, and the handles of kinds 2 to 4. Shared buffers are filled per camera instead.
    void carry_over(const ShaderConstantBlock& previous);

    // The description of the resource at index, or null (a kind above 1, or none left).
    const ShaderConstantBufferDesc* description_of(u32 resource_index) const;
};

// Up to four absolute offsets of one variable in a block (-1 after the last), its type (none when
// nothing was found) and element count. A caller writes its value at each offset, at most
// shader_variable_size bytes.
struct ShaderVariableCursor {
    static constexpr u32 none = 0xFFFFFFFFu;

    u32 offsets[4] = {none, none, none, none};
    u16 type = shader_variable_none;
    u16 count = 1;
    u8* data = nullptr;

    // Every place of the name in the block's local constant buffers, in resource and variable
    // order, at most four, that has the type and count of the first.
    void init(u32 name, const ShaderConstantBlock& block);
    // The first variable of that name inside the local constant buffer of that name.
    void init_in_buffer(const char* buffer, const char* variable, const ShaderConstantBlock& block);
    bool found() const { return type != shader_variable_none; }
    // Bytes a write at one offset may take.
    u32 size() const;
};

// The address of the slot of the first resource of that name in the block's data; null when
// there is none.
u8* find_shader_variable(const char* name, const ShaderConstantBlock& block);

// Writes a program's defaults into data (the program's data size, zeroed by the caller): the
// kind-0 slots, then each entry of the default-values block at every place of its name in the
// local constant buffers (at most four), by value kind 1 to 4 (4 to 16 bytes); other kinds and
// names without a place are skipped. The block comes from a checked "shader" resource.
void write_shader_defaults(const ShaderProgram& program, const void* defaults, u8* data);

class ShaderConstantSet {
public:
    explicit ShaderConstantSet(Allocator& allocator);
    ~ShaderConstantSet();
    ShaderConstantSet(const ShaderConstantSet&) = delete;
    ShaderConstantSet& operator=(const ShaderConstantSet&) = delete;

    // Append; offsets are recomputed by the next rebuild.
    void add_variable(const ShaderVariable& variable);
    void add_resource(const ShaderProgramResource& resource);
    // Every variable of other and every resource of it but its "default".
    void add_all(const ShaderConstantSet& other);
    // Lays out the slots (in resource order), then the values 16-aligned after them, and gives
    // the set a new zero-filled data block; variable offsets then count from the block's start.
    void rebuild();

    // Each writer acts on every variable of that name and writes at most its declared size;
    // before the first rebuild they do nothing.
    void set_scalar(u32 name, f32 value);
    void set_pointer(u32 name, u64 value);
    // The 64 bytes as given (no transpose).
    void set_matrix(u32 name, const Matrix4x4& matrix);
    // Up to the declared count of matrices, each transposed; the number written to the last
    // variable of that name (0 when none matched).
    u32 set_matrix_array(u32 name, const Matrix4x4* matrices, u32 count);
    // The handle of header into the slot of the resource at index.
    void set_resource_handle(u32 index, const RenderResource& header);
    // data + the offset of the variable at index; null before the first rebuild.
    u8* variable_data(u32 index) const;

    // From the first variable of other with the same name: types 0 to 4 and 9 by this variable's
    // size, bounded by the other's; then the handles of texture resources of the same name.
    void copy_values(const ShaderConstantSet& other);
    // Into a program's block through its material-variable table: types 0 to 3 as they are, 4
    // transposed, 9 as stored; then the handle of each texture resource into every slot of that
    // name in the block's layout.
    void apply_to_block(ShaderConstantBlock& block, const ObjectShaderBindings& bindings) const;

    // The first variable of that name; null when there is none.
    const ShaderVariable* find_variable(u32 name) const;

    const PodArray<ShaderVariable>& variables() const { return values_.variables; }
    const PodArray<ShaderProgramResource>& resources() const { return resources_; }
    u8* data() const { return data_; }
    u32 data_size() const { return data_size_; }
    u32 value_size() const { return values_.size; }
    u32 value_offset() const { return values_.offset; }
    // The view that block operations take: the resources, the data and the one description.
    // Made on demand, so that a set stays valid when its owner moves it bytewise.
    ShaderConstantBlock block() const { return {&resources_, data_, 1, &values_}; }

private:
    Allocator* allocator_;
    ShaderConstantBufferDesc values_; // the set's one local buffer: variables, size, offset
    PodArray<ShaderProgramResource> resources_;
    u32 data_size_ = 0;
    u8* data_ = nullptr;
};

} // namespace korvalin
