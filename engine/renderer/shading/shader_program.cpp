/*
 * Turns archived shader data into checked programs and variants, then prepares them for use with
 * the layer configurations. The two public readers fill whole arrays from count-prefixed records,
 * then run range and layout checks over the result, and a failure at either step is logged under
 * the data's name and returned as false. Linking comes after both reads, since it pairs the two
 * arrays by index. Resolving passes needs only a program's own passes and sort word plus the layer
 * configurations, so it does not depend on the variants.
 */
#include "renderer/shading/shader_program.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "platform/d3d11/shader_module_check.h"
#include "renderer/core/shader_pass_flags.h"
#include "renderer/shading/layer_config.h"

#include <cstdio>

namespace korvalin {

namespace {

// Gives back false so that a caller can log and fail in one return statement; name serves the log
// line only.
bool refuse(u64 name, const char* what) {
    log_info("Shaders", "The shader data %016llx is refused: %s", (unsigned long long)name, what);
    return false;
}

// A count, then records of N 4-byte fields each.
template <class T> bool read_words(InputArchive& archive, PodArray<T>& out) {
    // Records are read as whole 4-byte words, so a type with an odd-sized tail could not be
    // filled; RenderStateEntry, with its single-byte binding in the archive, has its own reader.
    static_assert(sizeof(T) % 4 == 0);
    u32 count = archive.read_u32();
    // The count comes from the data, so it is held against the archive before it sizes an
    // allocation.
    if (!archive.fits(count, sizeof(T)) || !out.resize(count)) {
        out.clear();
        return archive.fail();
    }
    for (u32 i = 0; i < count; ++i) {
        u32 fields[sizeof(T) / 4];
        archive.read_values(fields, sizeof(T) / 4);
        // The words land in memory order, so T's members must be 4 bytes each and declared in the
        // archive's order; reordering them would compile and silently swap values.
        std::memcpy(static_cast<void*>(&out[i]), fields, sizeof(T));
    }
    return !archive.failed();
}

// The fields are packed in the archive: 4 + 1 + 4 + 4 = 13 bytes, the record size that read_states
// passes to fits.
bool read_state(InputArchive& archive, RenderStateEntry& state) {
    state.id = archive.read_u32();
    state.binding = archive.read_value<u8>();
    state.value = archive.read_u32();
    state.second_value = archive.read_u32();
    return !archive.failed();
}

bool read_states(InputArchive& archive, PodArray<RenderStateEntry>& out) {
    u32 count = archive.read_u32();
    if (!archive.fits(count, 13) || !out.resize(count)) {
        out.clear();
        return archive.fail();
    }
    // Single results are dropped here because a failed read stays recorded in the archive and is
    // picked up by the check after the loop.
    for (u32 i = 0; i < count; ++i)
        read_state(archive, out[i]);
    return !archive.failed();
}

bool read_program(InputArchive& archive, ShaderProgram& program) {
    program.id = archive.read_u32();
    program.instance_data_size = archive.read_u32();
    if (!read_words(archive, program.resources))
        return false;
    // The least a description can take is 12 bytes: an empty variable count, the size and the
    // offset.
    bool buffers = archive.read_array(program.constant_buffers, 12,
                                      [](InputArchive& a, ShaderConstantBufferDesc& desc) {
                                          if (!read_words(a, desc.variables))
                                              return false;
                                          desc.size = a.read_u32();
                                          desc.offset = a.read_u32();
                                          return !a.failed();
                                      });
    if (!buffers)
        return false;
    u32 count = archive.read_u32();
    // A pass is 9 bytes in the archive: layer name (4), instanced (1) and flag name (4).
    if (!archive.fits(count, 9) || !program.passes.resize(count)) {
        program.passes.clear();
        return archive.fail();
    }
    for (ShaderPass& pass : program.passes) {
        // The archive carries three of the fields; the rest, such as the per-layer data that
        // resolve_passes fills, start from their defaults.
        pass = ShaderPass{};
        pass.layer_name = archive.read_u32();
        pass.instanced = archive.read_value<u8>();
        pass.pass_flag_name = archive.read_u32();
    }
    program.sort_word = archive.read_u32();
    return !archive.failed();
}

// The operand order is the archive's order, and the first table that fails stops the reads after
// it.
bool read_stage(InputArchive& archive, ShaderStageCode& stage) {
    return archive.read_array(stage.bytecode) && read_words(archive, stage.constant_buffers) &&
           read_words(archive, stage.resource_views) &&
           read_words(archive, stage.unordered_access) && read_words(archive, stage.samplers);
}

bool read_variant(InputArchive& archive, ShaderVariant& variant) {
    if (!read_states(archive, variant.render_states))
        return false;
    bool samplers =
        archive.read_array(variant.sampler_states, 8, [](InputArchive& a, SamplerStates& sampler) {
            sampler.name = a.read_u32();
            return read_states(a, sampler.states);
        });
    if (!samplers)
        return false;
    for (ShaderStageCode& stage : variant.stages) {
        if (!read_stage(archive, stage))
            return false;
    }
    if (!read_words(archive, variant.instancing.copies))
        return false;
    variant.instancing.record_size = archive.read_u32();
    variant.instancing.buffer_offset = archive.read_u32();
    variant.instancing.first_element_variable = archive.read_u32();
    variant.instancing.first_element_offset = archive.read_u32();
    return read_words(archive, variant.stream_output);
}

// The limit is exclusive: with a limit of 16, slot 15 passes and slot 16 does not. An empty table
// passes.
template <class T> bool slots_below(const PodArray<T>& bindings, u32 limit) {
    for (const T& binding : bindings) {
        if (binding.slot >= limit)
            return false;
    }
    return true;
}

// Null when the variant's tables fit the device, else what breaks them.
const char* variant_fault(const ShaderVariant& variant) {
    for (const ShaderStageCode& stage : variant.stages) {
        if (!slots_below(stage.constant_buffers, max_constant_buffer_slots))
            return "a constant-buffer slot out of range";
        if (!slots_below(stage.resource_views, max_resource_view_slots))
            return "a shader-resource slot out of range";
        if (!slots_below(stage.samplers, max_sampler_slots))
            return "a sampler slot out of range";
        if (!slots_below(stage.unordered_access, max_unordered_access_slots))
            return "an unordered-access slot out of range";
    }
    for (const StreamOutputEntry& entry : variant.stream_output) {
        if (entry.semantic > max_stream_output_semantic || entry.slot >= max_stream_output_slots)
            return "a stream-output entry out of range";
    }
    const ShaderInstancing& instancing = variant.instancing;
    for (const InstancingCopy& copy : instancing.copies) {
        // In 64 bits, so that large words cannot wrap round into range.
        if (u64(copy.destination_offset) + copy.size > instancing.record_size)
            return "an instancing copy outside its record";
    }
    return nullptr;
}

// A stage's code goes to the driver as it is: it must be a whole shader blob holding a valid
// module. False with message saying what is wrong.
bool stage_code_valid(const ShaderStageCode& stage, char* message, size_t capacity) {
    // A stage without code is accepted, so a variant need not fill every stage.
    if (stage.bytecode.empty())
        return true;
    d3d11::ShaderBlob blob;
    const char* error = nullptr;
    if (!d3d11::read_shader_blob(stage.bytecode.data(), stage.bytecode.size(), blob, &error)) {
        std::snprintf(message, capacity, "a stage's code: %s", error);
        return false;
    }
    // At most 399 characters of this text follow a 25-character prefix, so the whole message fits
    // the 512 bytes that read_shader_variant_lists provides.
    char check[400];
    if (!d3d11::check_shader_module(blob, check, sizeof check)) {
        std::snprintf(message, capacity, "a stage's SPIR-V module: %s", check);
        return false;
    }
    return true;
}

// Null when every slot, every local buffer and every variable lies inside what holds it, else
// what breaks the layout. Sums are in 64 bits, so that large words cannot wrap round into range.
const char* layout_fault(const ShaderProgram& program) {
    for (const ShaderConstantBufferDesc& desc : program.constant_buffers) {
        for (const ShaderVariable& variable : desc.variables) {
            if (shader_element_size(variable.type) == 0)
                return "a constant variable of unknown type";
            if (variable.offset + shader_variable_size(variable) > desc.size)
                return "a constant variable outside its buffer";
        }
    }
    // Index of the next constant-buffer description. Descriptions carry no link to their resource:
    // the nth resource of a constant-buffer kind takes the nth description, so the order of both
    // arrays matters.
    u32 description = 0;
    for (const ShaderProgramResource& resource : program.resources) {
        u32 slot = shader_slot_size(resource.kind);
        if (slot == 0)
            return "a resource of unknown kind";
        if (u64(resource.slot_offset) + slot > program.instance_data_size)
            return "a resource slot outside the instance data";
        // Kinds above the shared constants use up no description, so they must not advance the
        // index.
        if (resource.kind > shader_resource_shared_constants)
            continue;
        // A buffer without a description has no values to place.
        if (description < program.constant_buffers.size()) {
            const ShaderConstantBufferDesc& desc = program.constant_buffers[description];
            // Only local buffers are placed inside the instance data, so a shared one is not held
            // against its size. With 64 bytes of instance data, a local buffer at offset 16 may
            // have 48 bytes (16 + 48 = 64); 52 would end at 68 and be refused.
            if (resource.kind == shader_resource_local_constants &&
                u64(desc.offset) + desc.size > program.instance_data_size)
                return "a constant buffer outside the instance data";
        }
        ++description;
    }
    return nullptr;
}

} // namespace

bool read_shader_programs(InputArchive& archive, Array<ShaderProgram>& programs, u64 name) {
    // id, size, four counts and the sort word at the least.
    if (!archive.read_array(programs, 28, read_program))
        return refuse(name, "its programs are damaged");
    for (const ShaderProgram& program : programs) {
        if (const char* fault = layout_fault(program)) {
            // One faulty program empties the whole array, so the caller is not left with a partly
            // checked set.
            programs.clear();
            return refuse(name, fault);
        }
    }
    return true;
}

bool read_shader_variant_lists(InputArchive& archive, Array<ShaderVariantList>& lists, u64 name) {
    bool read = archive.read_array(lists, 4, [](InputArchive& a, ShaderVariantList& list) {
        // Two state counts, five counts per stage, the instancing block and stream output.
        return a.read_array(list.variants, 4 * (2 + 5 * shader_stage_count + 5 + 1), read_variant);
    });
    if (!read)
        return refuse(name, "its variants are damaged");
    // Declared outside the loops because fault may point into it until refuse has logged the
    // message.
    char fault_text[512];
    for (const ShaderVariantList& list : lists) {
        for (const ShaderVariant& variant : list.variants) {
            const char* fault = variant_fault(variant);
            // Code is checked only once the variant's tables have passed, and the loop ends at the
            // first bad stage, so the log names the first fault found.
            for (u32 i = 0; !fault && i < shader_stage_count; ++i) {
                if (!stage_code_valid(variant.stages[i], fault_text, sizeof fault_text))
                    fault = fault_text;
            }
            if (fault) {
                // The message stays valid after this: fault points at a literal or at fault_text,
                // not into the lists.
                lists.clear();
                return refuse(name, fault);
            }
        }
    }
    return true;
}

// Pairs program i with list i. Surplus lists are ignored, and with too few no program is touched.
// The programs keep plain pointers into lists, so that array must outlive them and must not be
// resized or moved afterwards.
bool link_shader_variants(Array<ShaderProgram>& programs, const Array<ShaderVariantList>& lists,
                          u64 name) {
    if (lists.size() < programs.size())
        return refuse(name, "it has fewer variant lists than programs");
    for (u32 i = 0; i < programs.size(); ++i)
        programs[i].variants = &lists[i];
    return true;
}

void ShaderProgram::resolve_passes(const LayerConfigs& layer_configs) {
    for (u32 i = 0; i < passes.size(); ++i) {
        ShaderPass& pass = passes[i];
        // The pass number counts from one. With a sort word it fills the top 12 bits, so pass
        // order outweighs everything below it: pass 0 gives 0x0010000000000000. Without one it
        // sits in the lowest bits, so pass 2 gives 3 and the layer's higher key bits weigh more.
        // The 12 bits tell apart at most 4095 passes.
        u64 base_key = sort_word ? u64(i + 1) << 52 : u64(i + 1);
        for (const LayerConfig& config : layer_configs.configs()) {
            // The index addresses the pass's per-configuration table, so one past its limit is
            // skipped rather than written.
            if (config.index >= max_layer_configs)
                continue;
            ShaderPassLayerData& data = pass.layer_configs[config.index];
            u64 key = base_key;
            // A pass that names no layer takes part in every configuration, with a key made of its
            // pass number and the instanced bit.
            if (pass.layer_name != 0) {
                const Layer* found = nullptr;
                for (const Layer& layer : config.layers) {
                    if (layer.name == pass.layer_name) {
                        found = &layer;
                        break;
                    }
                }
                if (!found) {
                    // Resetting the entry keeps a second resolve from leaving the old key and mask
                    // behind when the configuration no longer has the layer.
                    data = ShaderPassLayerData{};
                    continue;
                }
                // The layer's key is merged by OR, so its bits must not overlap the pass number's,
                // or different passes could end up with equal keys.
                key |= found->sort_key;
                data.layer_word = found->sort_mode;
            }
            data.mask = pass.pass_flag_name ? shader_pass_flag_mask(pass.pass_flag_name) : 0;
            data.key = pass.instanced ? key | shader_pass_instanced_bit : key;
        }
    }
}

} // namespace korvalin
