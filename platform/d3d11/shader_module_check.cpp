/*
 * Validates a blob's SPIR-V with SPIRV-Tools, then holds the variables the module declares against
 * the blob's own tables and the limits of its stage. read_module gathers types, constants,
 * decorations and variables into a Module in one pass, and check_shader_interface looks them up by
 * id afterwards. Resources must match a listed binding, and stage inputs and outputs must fit the
 * locations allowed, which locations_of counts from their types. The first mismatch ends the check
 * with a message in the caller's buffer.
 */
#include "platform/d3d11/shader_module_check.h"

#include <spirv-tools/libspirv.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <vector>

namespace korvalin::d3d11 {

namespace {

// SPIR-V opcodes, decorations and storage classes the interface walk reads.
namespace op {
constexpr uint32_t type_int = 21, type_float = 22, type_vector = 23, type_matrix = 24,
                   type_array = 28, type_runtime_array = 29, type_struct = 30, type_pointer = 32,
                   constant = 43, variable = 59, decorate = 71, member_decorate = 72;
}
namespace decoration {
constexpr uint32_t patch = 15, builtin = 11, location = 30, binding = 33, descriptor_set = 34;
}
namespace storage {
constexpr uint32_t uniform_constant = 0, input = 1, uniform = 2, output = 3, push_constant = 9,
                   storage_buffer = 12;
}

// More than any limit: a count past it is refused whatever the limit.
constexpr uint64_t too_many = uint64_t(1) << 32;

// Operand indexes are two below the instruction's word indexes. A vector has its component type at
// 0 and its component count at 1; a pointer has its storage class at 0 and the type it points to
// at 1.
struct Type {
    uint32_t opcode = 0;
    std::vector<uint32_t> operands; // the words after the result id
};

// The has_ flags tell an explicit 0 from a missing decoration. The set has no flag, so a variable
// without one reads as set 0.
struct Decorations {
    bool builtin = false, patch = false;
    bool has_location = false, has_binding = false;
    uint32_t location = 0, binding = 0, set = 0;
};

// Filled by read_module and only read afterwards; every key is a SPIR-V id, or is built from one.
struct Module {
    std::unordered_map<uint32_t, Type> types;
    std::unordered_map<uint32_t, uint32_t> constants; // the low word of integer constants
    std::unordered_map<uint32_t, Decorations> decorations;
    // (struct id << 32 | member) -> decorations
    std::unordered_map<uint64_t, Decorations> members;
    struct Variable {
        uint32_t id, type, storage;
    };
    std::vector<Variable> variables;

    // Null for ids read_module does not record as types, which include images and samplers;
    // callers must test for it.
    const Type* type(uint32_t id) const {
        auto found = types.find(id);
        return found == types.end() ? nullptr : &found->second;
    }
    // An undecorated id gives the defaults, so callers need no test for a missing entry.
    Decorations decorated(uint32_t id) const {
        auto found = decorations.find(id);
        return found == decorations.end() ? Decorations{} : found->second;
    }
};

// Called once per decoration instruction, so the decorations of one id add up in the same record.
// The literal is read only when there is one, since the pointer may otherwise stand at the
// instruction's end.
void note(Decorations& d, uint32_t what, const uint32_t* literal, uint32_t literals) {
    uint32_t value = literals ? literal[0] : 0;
    switch (what) {
    case decoration::builtin:
        d.builtin = true;
        break;
    case decoration::patch:
        d.patch = true;
        break;
    case decoration::location:
        d.has_location = literals != 0;
        d.location = value;
        break;
    case decoration::binding:
        d.has_binding = literals != 0;
        d.binding = value;
        break;
    case decoration::descriptor_set:
        d.set = value;
        break;
    default:
        break;
    }
}

// False when an instruction runs past the module.
bool read_module(const uint32_t* words, uint32_t count, Module& module) {
    // Starts after the five-word module header. An instruction's first word holds its length in
    // words in the high half and its opcode in the low half: 0x00040015 is four words of opcode
    // 21, an integer type.
    for (uint32_t at = 5; at < count;) {
        uint32_t length = words[at] >> 16, opcode = words[at] & 0xFFFF;
        // A zero length would never advance the loop. Comparing with the words left, rather than
        // adding to the position, cannot overflow.
        if (length == 0 || length > count - at)
            return false;
        const uint32_t* w = words + at;
        switch (opcode) {
        case op::type_int:
        case op::type_float:
        case op::type_vector:
        case op::type_matrix:
        case op::type_array:
        case op::type_runtime_array:
        case op::type_struct:
        case op::type_pointer:
            if (length >= 2)
                module.types[w[1]] = {opcode, std::vector<uint32_t>(w + 2, w + length)};
            break;
        case op::constant:
            // A constant has its result type in word 1, its id in word 2 and its value from word
            // 3; types have their id in word 1 instead.
            if (length >= 4)
                module.constants[w[2]] = w[3];
            break;
        case op::variable:
            if (length >= 4)
                module.variables.push_back({w[2], w[1], w[3]});
            break;
        case op::decorate:
            if (length >= 3)
                note(module.decorations[w[1]], w[2], w + 3, length - 3);
            break;
        // The struct's id goes in the high half of the key and the member's index in the low half:
        // member 2 of struct 7 is 0x700000002.
        case op::member_decorate:
            if (length >= 4)
                note(module.members[uint64_t(w[1]) << 32 | w[2]], w[3], w + 4, length - 4);
            break;
        default:
            break;
        }
        at += length;
    }
    return true;
}

// The locations a value of the type takes: one per scalar or vector (two for a 64-bit vector of
// more than two components), times the columns of a matrix and the elements of an array, summed
// over a struct's members. too_many for what cannot be counted.
uint64_t locations_of(const Module& module, uint32_t id, int depth = 0) {
    // The depth bound ends the recursion even if types refer to each other in a circle.
    const Type* type = module.type(id);
    if (!type || depth > 16)
        return too_many;
    const std::vector<uint32_t>& o = type->operands;
    switch (type->opcode) {
    case op::type_int:
    case op::type_float:
        return 1;
    case op::type_vector: {
        const Type* component = o.size() >= 2 ? module.type(o[0]) : nullptr;
        // Operand 0 of an integer or float type is its width in bits. A vector of three 64-bit
        // components thus takes 2 locations, and one of two takes 1.
        bool wide = component && !component->operands.empty() && component->operands[0] == 64;
        return wide && o[1] > 2 ? 2 : 1;
    }
    case op::type_matrix:
        // The inner count is at most 2^32 and the factor is below 2^32, so the product fits 64
        // bits before it is clamped. A matrix of four float columns gives 4, and an array of three
        // such matrices 12.
        return o.size() >= 2 ? std::min(too_many, locations_of(module, o[0], depth + 1) * o[1])
                             : too_many;
    case op::type_array: {
        // An array's length is the id of a constant, not a literal number. A length given by a
        // specialization constant is not in the table, so it cannot be counted.
        auto length = o.size() >= 2 ? module.constants.find(o[1]) : module.constants.end();
        if (length == module.constants.end())
            return too_many;
        return std::min(too_many, locations_of(module, o[0], depth + 1) * length->second);
    }
    case op::type_struct: {
        uint64_t sum = 0;
        // Clamping at each step keeps the sum from wrapping, however many members there are.
        for (uint32_t member : o)
            sum = std::min(too_many, sum + locations_of(module, member, depth + 1));
        return sum;
    }
    default:
        // Runtime arrays and pointers end here, and so does a type with no location count of its
        // own.
        return too_many;
    }
}

// The text is itself the format and may take value through one %u, so pass only fixed texts. A
// message longer than the buffer is cut short.
bool fail(char* message, size_t capacity, const char* text, uint32_t value) {
    std::snprintf(message, capacity, text, value);
    return false;
}

} // namespace

bool check_shader_module(const ShaderBlob& blob, char* message, size_t capacity) {
    spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_3);
    if (!context) {
        std::snprintf(message, capacity, "the SPIR-V validator could not start");
        return false;
    }
    // Only points at the blob's words; nothing is copied.
    spv_const_binary_t binary{blob.spirv, blob.spirv_word_count};
    spv_diagnostic diagnostic = nullptr;
    spv_result_t result = spvValidate(context, &binary, &diagnostic);
    // The text must be copied before the diagnostic that owns it is destroyed below.
    if (result != SPV_SUCCESS)
        std::snprintf(message, capacity, "%s",
                      diagnostic && diagnostic->error ? diagnostic->error
                                                      : "the SPIR-V module is not valid");
    spvDiagnosticDestroy(diagnostic);
    spvContextDestroy(context);
    // The interface walk runs only on a module that passed validation, with the default limits;
    // otherwise the validator's message stays in the buffer.
    return result == SPV_SUCCESS && check_shader_interface(blob, {}, message, capacity);
}

bool check_shader_interface(const ShaderBlob& blob, const ShaderInterfaceLimits& limits,
                            char* message, size_t capacity) {
    Module module;
    if (blob.spirv_word_count < 5 || !read_module(blob.spirv, blob.spirv_word_count, module))
        return fail(message, capacity, "an instruction runs past the module (%u words)",
                    blob.spirv_word_count);
    const ShaderStage stage = blob.stage;
    for (const Module::Variable& variable : module.variables) {
        const Type* pointer = module.type(variable.type);
        if (!pointer || pointer->opcode != op::type_pointer || pointer->operands.size() < 2)
            continue; // the validator has seen to it
        uint32_t pointee = pointer->operands[1];
        const Decorations d = module.decorated(variable.id);
        switch (variable.storage) {
        case storage::push_constant:
            return fail(message, capacity,
                        "push constants (variable %u), which the layer never binds", variable.id);
        // Images and samplers, uniform blocks and storage buffers are all bound through
        // descriptors, so they share these checks.
        case storage::uniform_constant:
        case storage::uniform:
        case storage::storage_buffer: {
            const Type* value = module.type(pointee);
            // An image or sampler has no recorded type, so a null here means the variable is not
            // an array and goes on to the binding checks.
            if (value &&
                (value->opcode == op::type_array || value->opcode == op::type_runtime_array))
                return fail(message, capacity,
                            "an array of resources (variable %u): one descriptor each",
                            variable.id);
            if (!d.has_binding || d.set != 0)
                return fail(message, capacity,
                            "a resource (variable %u) outside descriptor set 0 or unbound",
                            variable.id);
            // The binding number is enough to match on, because binding_of gives each class and
            // slot of a stage its own.
            bool listed = false;
            for (uint32_t i = 0; i < blob.resource_count && !listed; ++i)
                listed = blob.resources[i].binding == d.binding;
            if (!listed)
                return fail(message, capacity,
                            "a resource at binding %u, which the blob's resources lack", d.binding);
            break;
        }
        case storage::input:
        case storage::output: {
            // Built-in values take no location, so there is nothing to count.
            if (d.builtin)
                break;
            bool input = variable.storage == storage::input;
            // Per-vertex values of these stages are arrays over the primitive's vertices: the
            // element is what takes locations.
            bool arrayed = !d.patch &&
                           ((input && (stage == ShaderStage::hull || stage == ShaderStage::domain ||
                                       stage == ShaderStage::geometry)) ||
                            (!input && stage == ShaderStage::hull));
            uint32_t value = pointee;
            // Only the outermost array is taken off: a hull input of float4[3] at location 2 takes
            // one location, not three. A patch value keeps its array, since that is part of the
            // value itself.
            if (arrayed) {
                const Type* outer = module.type(pointee);
                if (outer && outer->opcode == op::type_array && !outer->operands.empty())
                    value = outer->operands[0];
            }
            // Vertex inputs and pixel outputs have limits of their own; what passes between stages
            // shares the third.
            uint32_t limit = input && stage == ShaderStage::vertex   ? limits.vertex_inputs
                             : !input && stage == ShaderStage::pixel ? limits.colour_outputs
                                                                     : limits.stage_locations;
            // Either the variable has a location and its whole value follows it, or each member
            // of its block has one.
            struct Place {
                uint32_t location;
                uint64_t count;
            };
            std::vector<Place> places;
            // A location on the variable wins, and its members' own are then not looked at.
            // Without one, a block with a float4 at location 0 and a four-column matrix at 1 gives
            // the places {0, 1} and {1, 4}.
            if (d.has_location) {
                places.push_back({d.location, locations_of(module, value)});
            } else if (const Type* block = module.type(value);
                       block && block->opcode == op::type_struct) {
                for (uint32_t m = 0; m < block->operands.size(); ++m) {
                    auto found = module.members.find(uint64_t(value) << 32 | m);
                    if (found == module.members.end() || found->second.builtin ||
                        !found->second.has_location)
                        continue;
                    places.push_back(
                        {found->second.location, locations_of(module, block->operands[m])});
                }
            }
            for (const Place& place : places) {
                // The count makes the sum 64-bit, so it cannot wrap, and too_many exceeds every
                // 32-bit limit. With a limit of 32, location 31 passes with a count of 1 and fails
                // with 2. This also bounds the loop below.
                if (place.location + place.count > limit)
                    return fail(message, capacity,
                                input ? "an input at location %u, past what the stage may use"
                                      : "an output at location %u, past what the stage may use",
                                place.location);
                // Other inputs come from an earlier stage and outputs go onwards, so the blob's
                // input table says nothing of them.
                if (!input || stage != ShaderStage::vertex)
                    continue;
                // The input layout feeds exactly the locations the blob's table lists.
                for (uint64_t l = place.location; l < place.location + place.count; ++l) {
                    bool listed = false;
                    for (uint32_t i = 0; i < blob.input_count && !listed; ++i)
                        listed = blob.inputs[i].location == l;
                    if (!listed)
                        return fail(message, capacity,
                                    "a vertex input at location %u, which the blob's input table "
                                    "does not list",
                                    uint32_t(l));
                }
            }
            break;
        }
        default:
            break;
        }
    }
    // Reached when no variable was refused, also for a module that declares none; the message
    // buffer has not been written.
    return true;
}

} // namespace korvalin::d3d11
