/*
 * Turns a line-based text describing shader programs, variants and shaders into the binary
 * resources that hold them. read_shader_text runs in two phases: each statement adds to the newest
 * program, variant or shader, and a stage statement compiles its HLSL at once; after the last line
 * each program is laid out, stream output is declared, and instancing statements are resolved
 * against the finished layout. The descriptions that result are then written out by the put_
 * functions. Programs, their variant lists and their compiled stages are parallel vectors joined
 * by index, so they must grow together.
 */
#include "tools/data_writer/shader_library_writer.h"

#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/shader_compiler.h"
#include "tools/data_writer/statements.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <stdexcept>

namespace korvalin::data_writer {

namespace {

// Every count, id and offset goes through here at a fixed uint32_t width; put_at relies on that
// width when it overwrites a word in place.
void put_u32(std::string& out, uint32_t value) {
    put(out, value);
}

// The length goes first and no terminator follows, so bytecode with zero bytes inside is kept
// whole.
void put_string(std::string& out, const std::string& text) {
    put_u32(out, uint32_t(text.size()));
    out += text;
}

// A count of records of n words, then the words.
void put_records(std::string& out, const std::vector<uint32_t>& words, uint32_t n) {
    // The list must hold whole records. The count is a division, so seven words with n = 4 would
    // announce one record and still write all seven, shifting whatever is read after them.
    put_u32(out, uint32_t(words.size() / n));
    for (uint32_t word : words)
        put_u32(out, word);
}

// Each list is preceded by its count, and nothing marks the fields, so a reader depends on this
// exact order.
void put_program(std::string& out, const ShaderProgramDesc& program) {
    put_u32(out, id32_of(program.name));
    put_u32(out, program.instance_data_size);
    put_u32(out, uint32_t(program.resources.size()));
    for (const ShaderProgramResourceDesc& resource : program.resources) {
        put_u32(out, id32_of(resource.name));
        put_u32(out, resource.kind);
        put_u32(out, resource.slot_offset);
    }
    put_u32(out, uint32_t(program.constant_buffers.size()));
    for (const ShaderConstantBufferDescription& buffer : program.constant_buffers) {
        // Four words describe one variable: type, count, name id and offset, in the order
        // lay_out_program appends them.
        put_records(out, buffer.variables, 4);
        put_u32(out, buffer.size);
        put_u32(out, buffer.offset);
    }
    put_u32(out, uint32_t(program.passes.size()));
    for (const ShaderProgramPassDesc& pass : program.passes) {
        // A missing layer is written as 0 rather than as the id of an empty name; the pass flag
        // below follows the same rule.
        put_u32(out, pass.layer.empty() ? 0 : id32_of(pass.layer));
        // This is a single byte, so a pass takes nine bytes and the words after it need not lie on
        // a multiple of four.
        out.push_back(char(pass.instanced ? 1 : 0));
        put_u32(out, pass.pass_flag.empty() ? 0 : id32_of(pass.pass_flag));
    }
    put_u32(out, program.sort_word);
}

// A count of state entries, then each: id, binding byte 0, value, second value 0.
void put_states(std::string& out, const std::vector<uint32_t>& pairs) {
    put_u32(out, uint32_t(pairs.size() / 2));
    // A trailing odd word is dropped here and by the division above alike, so the count always
    // matches the entries: five words give a count of 2 and the loop stops after i = 2.
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        put_u32(out, pairs[i]);
        out.push_back(0);
        put_u32(out, pairs[i + 1]);
        put_u32(out, 0);
    }
}

// The record widths passed here (4 for constant buffers, views and copies, 3 for samplers, 5 for
// stream output) must match what lay_out_program, resolve_instancing and read_shader_text append
// to those lists. Changing one side alone corrupts everything written after it.
void put_variant(std::string& out, const ShaderVariantDesc& variant) {
    put_states(out, variant.render_states);
    put_u32(out, uint32_t(variant.sampler_states.size()));
    for (const ShaderSamplerStateDesc& sampler : variant.sampler_states) {
        put_u32(out, id32_of(sampler.name));
        put_states(out, sampler.states);
    }
    // The stages carry no count; their position, which is variant_stage's index, says which stage
    // they are. A stage without code must therefore still be written, as a zero length and four
    // zero counts.
    for (const ShaderStageDesc& stage : variant.stages) {
        put_string(out, stage.bytecode);
        put_records(out, stage.constant_buffers, 4);
        put_records(out, stage.resource_views, 4);
        put_records(out, stage.unordered_access, 4);
        put_records(out, stage.samplers, 3);
    }
    put_records(out, variant.instancing_copies, 4);
    put_u32(out, variant.instance_record_size);
    put_u32(out, variant.instance_buffer_offset);
    put_u32(out, variant.first_element_variable);
    put_u32(out, variant.first_element_offset);
    put_records(out, variant.stream_output, 5);
}

// The outer list has one entry per program, in the order of the programs, which is how a variant
// is matched to its program.
void put_variants(std::string& out, const std::vector<std::vector<ShaderVariantDesc>>& lists) {
    put_u32(out, uint32_t(lists.size()));
    for (const std::vector<ShaderVariantDesc>& list : lists) {
        put_u32(out, uint32_t(list.size()));
        for (const ShaderVariantDesc& variant : list)
            put_variant(out, variant);
    }
}

// Overwrites a word reserved earlier. The four bytes at offset must already exist, since the
// replacement is meant to leave the string's length, and so every offset taken from it, unchanged.
void put_at(std::string& out, size_t offset, uint32_t value) {
    std::string word;
    put_u32(word, value);
    out.replace(offset, 4, word);
}

} // namespace

// Starts with the same first word as shader_library_resource, then a count and one id per library.
// These ids come from id_of, not from the id32_of used for names inside a library.
std::string shader_library_group_resource(const std::vector<std::string>& libraries) {
    std::string out;
    put_u32(out, 52);
    put_u32(out, uint32_t(libraries.size()));
    for (const std::string& library : libraries)
        put(out, id_of(library));
    return out;
}

// The same bytes serve as the start of a library's body and as a section of a stand-alone shader,
// so a change here affects both.
std::string shader_programs_archive(const std::vector<ShaderProgramDesc>& programs) {
    std::string out;
    put_u32(out, uint32_t(programs.size()));
    for (const ShaderProgramDesc& program : programs)
        put_program(out, program);
    return out;
}

std::string shader_variants_archive(const std::vector<std::vector<ShaderVariantDesc>>& variants) {
    std::string out;
    put_variants(out, variants);
    return out;
}

// Holds the programs, then the shaders that refer to them by name id, then the variants. Unlike
// shader_resource it has no offset table, so it can only be read from front to back.
std::string shader_library_resource(const ShaderLibraryDesc& library) {
    std::string out;
    put_u32(out, 52);
    out += shader_programs_archive(library.programs);
    put_u32(out, uint32_t(library.shaders.size()));
    for (const ShaderEntryDesc& shader : library.shaders) {
        put_u32(out, id32_of(shader.name));
        put_u32(out, uint32_t(shader.passes.size()));
        for (const ShaderPassDesc& pass : shader.passes) {
            put_u32(out, id32_of(pass.pass));
            put_u32(out, uint32_t(pass.alternatives.size()));
            for (const ShaderAlternativeDesc& alternative : pass.alternatives) {
                put_u32(out, id32_of(alternative.program));
                // An alternative without a condition is written as a zero length here, whereas
                // shader_resource marks it with a special offset.
                put_string(out, alternative.condition);
            }
        }
    }
    put_variants(out, library.variants);
    return out;
}

// Begins with a 48-byte header of twelve words, reserved as zeros and filled in as each section is
// appended. A section's offset must be taken from out.size() just before its first byte is added.
// Offsets in the header count from the start of the resource, but those inside the sections count
// from the string table or the defaults block.
std::string shader_resource(const ShaderEntryDesc& shader, const ShaderLibraryDesc& programs,
                            const std::vector<ShaderDefaultDesc>& defaults,
                            const std::vector<std::string>& render_configs) {
    std::string out(48, '\0');
    put_at(out, 0, 1);
    put_at(out, 4, id32_of(shader.name));

    std::string strings;
    put_at(out, 8, uint32_t(out.size()));
    put_at(out, 12, uint32_t(shader.passes.size()));
    for (const ShaderPassDesc& pass : shader.passes) {
        put_u32(out, id32_of(pass.pass));
        put_u32(out, uint32_t(pass.alternatives.size()));
        for (const ShaderAlternativeDesc& alternative : pass.alternatives) {
            put_u32(out, id32_of(alternative.program));
            if (alternative.condition.empty()) {
                // Offset 0 belongs to the first condition in the table, so an alternative without
                // one needs a value that no string can have.
                put_u32(out, 0xFFFFFFFFu);
            } else {
                // The offset counts from the start of the string table and is taken before the
                // text is added. With conditions "A" and "BC" the offsets are 0 and 2, because "A"
                // and its terminator fill two bytes.
                put_u32(out, uint32_t(strings.size()));
                strings += alternative.condition;
                strings.push_back('\0');
            }
        }
    }
    put_at(out, 16, uint32_t(out.size()));
    out += strings;
    // The strings can end anywhere; padding brings the defaults block back to a multiple of four.
    while (out.size() % 4)
        out.push_back('\0');

    size_t block = out.size();
    put_at(out, 20, uint32_t(block));
    put_u32(out, 0);
    put_u32(out, uint32_t(defaults.size()));
    // Must be computed before the loop adds records: it is where the values will start once the
    // table of 12-byte records is complete. For two defaults of one and four words the table
    // starts at block + 8 and the values at block + 32, so the stored offsets are 32 and 36.
    size_t values = out.size() + 12 * defaults.size();
    std::string value_bytes;
    for (const ShaderDefaultDesc& value : defaults) {
        put_u32(out, id32_of(value.variable));
        put_u32(out, uint32_t(value.value.size()));
        put_u32(out, uint32_t(values + value_bytes.size() - block));
        // Values gather in their own string because the records have to stay contiguous; they are
        // appended after the last record, where the stored offsets expect them.
        for (uint32_t word : value.value)
            put_u32(value_bytes, word);
    }
    out += value_bytes;

    put_at(out, 24, uint32_t(out.size()));
    put_at(out, 28, uint32_t(render_configs.size()));
    for (const std::string& config : render_configs)
        put(out, id_of(config));

    // Both archives are built apart so that their byte sizes can go into the header beside their
    // offsets. The single bytes inside the program archive mean that the variant archive may start
    // at an offset that is not a multiple of four.
    std::string program_archive = shader_programs_archive(programs.programs);
    put_at(out, 32, uint32_t(out.size()));
    put_at(out, 36, uint32_t(program_archive.size()));
    out += program_archive;
    std::string variant_archive = shader_variants_archive(programs.variants);
    put_at(out, 40, uint32_t(out.size()));
    put_at(out, 44, uint32_t(variant_archive.size()));
    out += variant_archive;
    return out;
}

namespace {

// The variant's stage index of a stage name: vertex, domain, hull, geometry, pixel, compute.
uint32_t variant_stage(const std::string& stage) {
    // The result indexes ShaderVariantDesc's stages and is separate from the number
    // shader_stage_number gives for the blob, so the two must not be interchanged.
    // declare_stream_output depends on vertex being 0 and geometry being 3.
    const char* names[] = {"vertex", "domain", "hull", "geometry", "pixel", "compute"};
    for (uint32_t i = 0; i < 6; ++i) {
        if (stage == names[i])
            return i;
    }
    throw std::invalid_argument("unknown shader stage '" + stage + "'");
}

// The macros of a stage's define option: NAME or NAME=VALUE, several separated by commas. A
// compiler handed "A,B" as one macro defines neither, so a malformed name is refused here.
std::vector<std::string> stage_defines(const std::string& option) {
    std::vector<std::string> defines = split(option, ',');
    for (const std::string& define : defines) {
        // Without an "=" find returns npos and substr keeps the whole text, so "DEBUG" and
        // "SIZE=4" give the names DEBUG and SIZE, while "=4" gives an empty name and is refused.
        // Since the option is split at commas first, a value cannot contain one.
        const std::string name = define.substr(0, define.find('='));
        const bool identifier = !name.empty() &&
                                !std::isdigit(static_cast<unsigned char>(name[0])) &&
                                std::all_of(name.begin(), name.end(), [](char c) {
                                    // The cast is needed because the character functions are
                                    // undefined for negative values, which a plain char can hold
                                    // for bytes above 127.
                                    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                                });
        if (!identifier)
            throw std::invalid_argument("define=NAME[=VALUE][,NAME[=VALUE]...]: '" + define +
                                        "' is not a macro");
    }
    return defines;
}

// One HLSL source compiled into a variant's stage; the slot tables wait for the program's
// layout, which every stage of every variant contributes to.
struct CompiledStage {
    // The index of the variant in its program's list. An index stays valid while later variant
    // statements make that vector grow, which a pointer or reference would not.
    size_t variant;
    uint32_t stage;
    ShaderReflection reflection;
    // Kept after the blob is built, since declare_stream_output may still have to change the
    // module and build the blob again.
    std::vector<uint32_t> spirv;
};

// Fills in only the bytecode of the stage; its binding tables need the indices that
// lay_out_program assigns later. The reference to the stage is used only during this call and is
// not stored in the result.
CompiledStage compile_stage(size_t variant, uint32_t stage, ShaderStageDesc& out,
                            const std::string& path, const std::string& kind,
                            const std::string& entry, const std::vector<std::string>& defines,
                            const std::string& include_folder) {
    HlslShader shader{read_file(path), entry, kind, defines, include_folder};
    std::vector<uint32_t> spirv;
    try {
        spirv = compile_to_spirv(shader);
    } catch (const std::invalid_argument& error) {
        // Compiler messages gain the source's path here. Only std::invalid_argument is caught, so
        // a compiler that cannot run still surfaces as std::runtime_error.
        throw std::invalid_argument(path + ": " + error.what());
    }
    // Has to come before reflection and the blob, so that both are made from the module in its
    // final form.
    make_write_only_images_formatless(spirv);
    ShaderReflection reflection = reflect(spirv, shader_stage_number(kind));
    out.bytecode = shader_blob(reflection, spirv);
    return {variant, stage, std::move(reflection), std::move(spirv)};
}

// The result is a position in program.resources, so it may be asked for only once that list is
// complete, and the list must not be reordered afterwards. A miss is a logic_error because the
// layout pass adds every texture, buffer and view it finds, so the input cannot be the cause.
uint32_t resource_index(const ShaderProgramDesc& program, const std::string& name) {
    for (uint32_t i = 0; i < program.resources.size(); ++i) {
        if (program.resources[i].name == name)
            return i;
    }
    throw std::logic_error("a reflected resource was not laid out");
}

// A program whose stages were compiled from text gets the layout its code declares: every
// constant buffer, texture and unordered-access view the code uses becomes a resource of that
// name (a local constant buffer, or a handle slot of kind 2 or 4) unless a resource statement named
// it first, which keeps its kind and offset (kind 1 makes a constant buffer shared). New slots
// follow the declared ones, each local buffer's values follow the slots aligned to 16, and every
// constant buffer is described by its members, so that automatic variables and material constants
// find them. The stages' binding tables then name their resources by index.
void lay_out_program(ShaderProgramDesc& program, std::vector<ShaderVariantDesc>& variants,
                     const std::vector<CompiledStage>& stages) {
    if (stages.empty())
        return;
    // Holds the first reflected buffer of each name, pointing into the stages' reflections, which
    // stay unchanged during this call.
    std::vector<const ShaderResource*> buffers;
    auto declared = [&](const std::string& name) {
        for (const ShaderProgramResourceDesc& resource : program.resources) {
            if (resource.name == name)
                return true;
        }
        return false;
    };
    uint32_t next = 0;
    // Finds the end of the furthest declared slot rather than the sum of the slots, since
    // statements may leave gaps. Kinds 0 and 1 take 24 bytes and the others 8: a kind 2 resource
    // at offset 40 moves next to 48.
    for (const ShaderProgramResourceDesc& resource : program.resources)
        next = std::max(next, resource.slot_offset + (resource.kind <= 1 ? 24u : 8u));
    next = (next + 7) / 8 * 8;
    for (const CompiledStage& stage : stages) {
        for (const ShaderResource& resource : stage.reflection.resources) {
            if (resource.resource_class == 1) // samplers are bound by name, not by slot
                continue;
            if (resource.resource_class == 2) {
                // This runs before the test for declared names on purpose: a buffer named by a
                // resource statement still needs its code recorded here, or its description below
                // would stay empty.
                auto same =
                    std::find_if(buffers.begin(), buffers.end(),
                                 [&](const ShaderResource* r) { return r->name == resource.name; });
                if (same == buffers.end()) {
                    // One description serves all stages, and it is taken from the first stage that
                    // uses the buffer, so a later stage that disagrees on size or member count is
                    // refused.
                    buffers.push_back(&resource);
                } else if ((*same)->size != resource.size ||
                           (*same)->constants.size() != resource.constants.size()) {
                    throw std::invalid_argument("program " + program.name + ": constant buffer " +
                                                resource.name + " differs between its stages");
                }
            }
            // Also true for names added by an earlier stage in this loop, so a texture read by
            // both the vertex and the pixel stage gets one slot.
            if (declared(resource.name))
                continue;
            // Constant buffers are local, textures kind 2 and unordered-access views kind 4, the
            // kinds the stage bindings read them by.
            uint32_t kind = resource.resource_class == 2 ? 0 : resource.resource_class == 3 ? 4 : 2;
            program.resources.push_back({resource.name, kind, next});
            next += kind == 0 ? 24 : 8;
        }
    }
    // For example, with nothing declared, an 80-byte constant buffer and two textures take slots
    // 0, 24 and 32, leaving next at 40. It is rounded to 48, the buffer's values fill bytes 48 to
    // 127, and the instance data needs 128 bytes.
    next = (next + 15) / 16 * 16;
    program.constant_buffers.clear();
    // Walks the program's resources rather than the reflected buffers, so descriptions follow
    // resource order. A buffer that no stage uses still gets an empty one; without it
    // constant_place would pair later buffers with the wrong description.
    for (const ShaderProgramResourceDesc& resource : program.resources) {
        if (resource.kind > 1)
            continue;
        ShaderConstantBufferDescription description;
        auto code = std::find_if(buffers.begin(), buffers.end(),
                                 [&](const ShaderResource* r) { return r->name == resource.name; });
        if (code != buffers.end()) {
            for (const ShaderConstant& constant : (*code)->constants)
                description.variables.insert(
                    description.variables.end(),
                    {constant.type, constant.count, id32_of(constant.name), constant.offset});
            description.size = (*code)->size;
            // Only a local buffer reserves room for its values in the instance data. A shared one
            // gets its variables and size but no place there.
            if (resource.kind == 0) {
                description.offset = next;
                next += description.size;
            }
        }
        program.constant_buffers.push_back(description);
    }
    // The size given in the text acts as a minimum: it can enlarge the instance data but not cut
    // it below what the layout needs.
    program.instance_data_size = std::max(program.instance_data_size, next);

    // A second pass over the stages, because a resource's index and offset are settled only after
    // every stage has contributed.
    for (const CompiledStage& compiled : stages) {
        ShaderStageDesc& stage = variants[compiled.variant].stages[compiled.stage];
        for (const ShaderResource& resource : compiled.reflection.resources) {
            switch (resource.resource_class) {
            case 0: // t
                stage.resource_views.insert(stage.resource_views.end(),
                                            {id32_of(resource.name),
                                             resource_index(program, resource.name), resource.slot,
                                             0});
                break;
            case 1: // s
                // A sampler has three words and no resource index. Its name id is formed the same
                // way as the one put_variant writes for a sampler statement.
                stage.samplers.insert(stage.samplers.end(),
                                      {id32_of(resource.name), resource.slot, 0});
                break;
            case 2: // b
                stage.constant_buffers.insert(
                    stage.constant_buffers.end(),
                    {resource_index(program, resource.name), resource.size, resource.slot, 0});
                break;
            default: // u
                stage.unordered_access.insert(
                    stage.unordered_access.end(),
                    {0, resource_index(program, resource.name), resource.slot, 0});
                break;
            }
        }
    }
}

// Stream output is captured by a variant's geometry stage, or by its vertex stage when it has no
// geometry code: that stage's compiled code declares the transform feedback of its entries.
void declare_stream_output(const std::string& program, std::vector<ShaderVariantDesc>& variants,
                           std::vector<CompiledStage>& stages) {
    for (CompiledStage& compiled : stages) {
        ShaderVariantDesc& variant = variants[compiled.variant];
        // An empty bytecode means that no geometry stage was compiled. The choice is sound only
        // after the whole text has been read, which also lets stream_output and stage statements
        // come in either order.
        uint32_t capturing = variant.stages[3].bytecode.empty() ? 0 : 3;
        if (variant.stream_output.empty() || compiled.stage != capturing)
            continue;
        try {
            add_transform_feedback(compiled.spirv, variant.stream_output);
        } catch (const std::invalid_argument& error) {
            throw std::invalid_argument("program " + program + ": " + error.what());
        }
        // Replaces the blob that compile_stage stored, which was built from the module before the
        // feedback was added. The reflection is reused as it was.
        variant.stages[capturing].bytecode = shader_blob(compiled.reflection, compiled.spirv);
    }
}

// An instancing statement of a variant, resolved once the program is laid out.
struct InstancingText {
    // Program and variant are indices because both vectors may still grow while the text is read.
    // The line number is kept so that an error found after reading can still name its statement.
    size_t program;
    size_t variant;
    int line;
    bool block; // "instancing": size, buffer and first; else "instance_copy": constant and at
    uint32_t size = 0;
    std::string buffer;
    std::string constant; // BUFFER.VARIABLE
    uint32_t at = 0;
};

// The local constant buffer and the byte offset and size in its values of "BUFFER.VARIABLE".
struct ConstantPlace {
    // The resource is an index into the program's resources, and the offset counts from the start
    // of that buffer, not from the start of the instance data.
    uint32_t resource;
    uint32_t offset;
    uint32_t size;
};

// Needs a program that has been laid out: the variables it searches are the ones lay_out_program
// took from the compiled code.
ConstantPlace constant_place(const ShaderProgramDesc& program, const std::string& constant) {
    size_t dot = constant.find('.');
    if (dot == std::string::npos)
        throw std::invalid_argument("'" + constant + "' is not BUFFER.VARIABLE");
    std::string buffer = constant.substr(0, dot), variable = constant.substr(dot + 1);
    // Counts the kind 0 and 1 resources passed so far, which is this buffer's position in
    // constant_buffers, where the other kinds have no entry. With a texture first and then two
    // buffers, the second buffer is resource 2 but description 1.
    uint32_t description = 0;
    for (uint32_t i = 0; i < program.resources.size(); ++i) {
        const ShaderProgramResourceDesc& resource = program.resources[i];
        if (resource.kind > 1)
            continue;
        if (resource.name == buffer) {
            if (resource.kind != 0)
                throw std::invalid_argument("constant buffer " + buffer + " is not local");
            const std::vector<uint32_t>& words = program.constant_buffers[description].variables;
            for (size_t w = 0; w + 3 < words.size(); w += 4) {
                if (words[w + 2] != id32_of(variable))
                    continue;
                // Bytes of one element by type number; types 5 to 9 repeat the sizes of 0 to 4.
                // The whole size multiplies by the count, with a count of 0 taken as 1, so type 8
                // with a count of 3 gives 48 bytes. A type outside the table gives size 0.
                const uint32_t sizes[] = {4, 8, 12, 16, 64, 4, 8, 12, 16, 64};
                uint32_t element = words[w] < 10 ? sizes[words[w]] : 0;
                return {i, words[w + 3], element * std::max(words[w + 1], 1u)};
            }
            throw std::invalid_argument("constant buffer " + buffer + " has no constant " +
                                        variable);
        }
        ++description;
    }
    throw std::invalid_argument("program " + program.name + " has no constant buffer " + buffer);
}

// Fills the variants' instancing blocks from their statements, against the laid-out programs.
void resolve_instancing(ShaderLibraryDesc& library, const std::vector<InstancingText>& texts) {
    for (const InstancingText& text : texts) {
        try {
            const ShaderProgramDesc& program = library.programs[text.program];
            ShaderVariantDesc& variant = library.variants[text.program][text.variant];
            if (text.block) {
                auto slot = std::find_if(
                    program.resources.begin(), program.resources.end(),
                    [&](const ShaderProgramResourceDesc& r) { return r.name == text.buffer; });
                // The instance buffer is bound through a handle slot, so the constant buffer kinds
                // 0 and 1 are refused along with unknown names.
                if (slot == program.resources.end() || slot->kind < 2)
                    throw std::invalid_argument("program " + program.name +
                                                " has no resource slot " + text.buffer);
                ConstantPlace first = constant_place(program, text.constant);
                variant.instance_record_size = text.size;
                variant.instance_buffer_offset = slot->slot_offset;
                variant.first_element_variable = first.resource;
                variant.first_element_offset = first.offset;
            } else {
                ConstantPlace source = constant_place(program, text.constant);
                // Four words per copy: the source buffer's resource index, the offset in it, the
                // offset in the instance record, and the byte count taken from the constant's
                // type.
                variant.instancing_copies.insert(
                    variant.instancing_copies.end(),
                    {source.resource, source.offset, text.at, source.size});
            }
        } catch (const std::invalid_argument& error) {
            throw std::invalid_argument("line " + std::to_string(text.line) + ": " + error.what());
        }
    }
    // Checked after all statements have been applied, since an instance_copy may stand before the
    // instancing line that sets the record size. A variant without that line has no record for its
    // copies to fit in.
    for (size_t p = 0; p < library.programs.size(); ++p) {
        for (const ShaderVariantDesc& variant : library.variants[p]) {
            const std::vector<uint32_t>& copies = variant.instancing_copies;
            for (size_t c = 0; c + 3 < copies.size(); c += 4) {
                // The sum is made in 64 bits because the offset comes from the text: 64 bytes at
                // 0xFFFFFFF0 would wrap to 48 in 32 bits and pass. A copy of 64 bytes at 16 needs
                // a record of at least 80.
                if (uint64_t(copies[c + 2]) + copies[c + 3] > variant.instance_record_size)
                    throw std::invalid_argument(
                        "program " + library.programs[p].name + ": an instance_copy of " +
                        std::to_string(copies[c + 3]) + " bytes at " +
                        std::to_string(copies[c + 2]) + " does not fit a record of " +
                        std::to_string(variant.instance_record_size) + " bytes");
            }
        }
    }
}

// Everything one text yields. The configs and defaults are filled only for a stand-alone shader,
// because a library has nowhere to store them.
struct ShaderText {
    ShaderLibraryDesc library;
    std::vector<std::vector<CompiledStage>> compiled; // one list per program
    std::vector<InstancingText> instancing;
    std::vector<std::string> configs;
    std::vector<ShaderDefaultDesc> defaults;
};

ShaderText read_shader_text(const std::string& text, const std::string& base_directory,
                            bool stand_alone) {
    ShaderText out;
    std::filesystem::path base(base_directory);
    auto last_program = [&]() -> ShaderProgramDesc& {
        if (out.library.programs.empty())
            throw std::invalid_argument("no program yet");
        return out.library.programs.back();
    };
    // Calls last_program only for its check. The two back() calls are then valid because a program
    // is created with one variant already in its list.
    auto last_variant = [&]() -> ShaderVariantDesc& {
        last_program();
        return out.library.variants.back().back();
    };
    for_each_statement(text, [&](Statement& line, int number) {
        const std::string& k = line.keyword;
        if (k == "program") {
            line.allow({"size", "sort"});
            line.no_more_words();
            ShaderProgramDesc program;
            program.name = line.name;
            program.instance_data_size = uint32_t(whole(line.option("size", "0"), 0xFFFFFFFFu));
            program.sort_word = uint32_t(whole(line.option("sort", "0"), 0xFFFFFFFFu));
            // These three lines keep the parallel vectors in step. The new program already has its
            // first variant, so state, sampler and stage lines may follow directly, and a variant
            // statement is needed only from the second variant on.
            out.library.programs.push_back(program);
            out.library.variants.push_back({ShaderVariantDesc{}});
            out.compiled.emplace_back();
        } else if (k == "pass") {
            line.allow({"flag"});
            bool instanced = line.flag("instanced");
            line.no_more_words();
            last_program().passes.push_back({line.name, instanced, line.option("flag")});
        } else if (k == "resource") {
            line.allow({"kind", "offset"});
            line.no_more_words();
            last_program().resources.push_back(
                {line.name, uint32_t(whole(line.option("kind", "0"), 4)),
                 uint32_t(whole(line.option("offset", "0"), 0xFFFFFFFFu))});
        } else if (k == "variant") {
            last_program();
            out.library.variants.back().push_back(ShaderVariantDesc{});
        } else if (k == "state") {
            if (line.words.size() != 1)
                throw std::invalid_argument("state ID VALUE");
            ShaderVariantDesc& variant = last_variant();
            variant.render_states.push_back(uint32_t(whole(line.name, 0xFFFFFFFFu)));
            variant.render_states.push_back(uint32_t(whole(line.words[0], 0xFFFFFFFFu)));
        } else if (k == "sampler") {
            // The words must pair up as id and value, because put_states writes them two at a
            // time.
            if (line.name.empty() || line.words.size() % 2 != 0 || !line.options.empty())
                throw std::invalid_argument("sampler NAME [ID VALUE]...");
            ShaderSamplerStateDesc sampler{line.name, {}};
            for (const std::string& word : line.words)
                sampler.states.push_back(uint32_t(whole(word, 0xFFFFFFFFu)));
            last_variant().sampler_states.push_back(sampler);
        } else if (k == "stream_output") {
            line.allow({"index", "start", "count", "slot"});
            line.no_more_words();
            // A name's position is the semantic number that add_transform_feedback expects, so the
            // order matters. Each statement appends five words: "stream_output normal count=3"
            // gives 1, 0, 0, 3, 0.
            const char* semantics[] = {"position", "normal", "texcoord"};
            auto semantic = std::find(std::begin(semantics), std::end(semantics), line.name);
            if (semantic == std::end(semantics))
                throw std::invalid_argument("stream_output SEMANTIC: position, normal or texcoord");
            std::vector<uint32_t>& entries = last_variant().stream_output;
            entries.push_back(uint32_t(semantic - std::begin(semantics)));
            entries.push_back(uint32_t(whole(line.option("index", "0"), 0xFFFFFFFFu)));
            entries.push_back(uint32_t(whole(line.option("start", "0"), 3)));
            entries.push_back(uint32_t(whole(line.option("count", "4"), 4)));
            entries.push_back(uint32_t(whole(line.option("slot", "0"), 3)));
        } else if (k == "instancing") {
            line.allow({"buffer", "first"});
            line.no_more_words();
            if (!line.has("buffer") || !line.has("first"))
                throw std::invalid_argument(
                    "instancing SIZE buffer=RESOURCE first=BUFFER.VARIABLE");
            // Called for its check alone: without a program the size() - 1 below would wrap
            // around. The constant and buffer names are stored as text, since nothing is laid out
            // yet.
            last_variant();
            out.instancing.push_back({out.library.programs.size() - 1,
                                      out.library.variants.back().size() - 1, number, true,
                                      uint32_t(whole(line.name, 0xFFFFFFFFu)),
                                      line.option("buffer"), line.option("first"), 0});
        } else if (k == "instance_copy") {
            line.allow({"at"});
            line.no_more_words();
            if (line.name.empty() || !line.has("at"))
                throw std::invalid_argument("instance_copy BUFFER.VARIABLE at=OFFSET");
            last_variant();
            out.instancing.push_back({out.library.programs.size() - 1,
                                      out.library.variants.back().size() - 1, number, false, 0, "",
                                      line.name, uint32_t(whole(line.option("at"), 0xFFFFFFFFu))});
        } else if (k == "stage") {
            line.allow({"entry", "define"});
            if (line.words.size() != 1 || !line.has("entry"))
                throw std::invalid_argument("stage STAGE PATH entry=NAME");
            std::vector<std::string> defines;
            if (line.has("define"))
                defines = stage_defines(line.option("define"));
            // A relative path is taken from the base directory, not from the process's working
            // directory. The same directory is passed on as the include folder.
            std::filesystem::path path(line.words[0]);
            if (path.is_relative())
                path = base / path;
            uint32_t stage = variant_stage(line.name);
            // Also makes sure that a program exists before out.compiled.back() is used. The
            // reference stays valid through the compile, as no variant is added meanwhile.
            ShaderVariantDesc& variant = last_variant();
            out.compiled.back().push_back(compile_stage(out.library.variants.back().size() - 1,
                                                        stage, variant.stages[stage], path.string(),
                                                        line.name, line.option("entry"), defines,
                                                        base.string()));
        } else if (k == "shader") {
            line.no_more_words();
            out.library.shaders.push_back({line.name, {}});
        } else if (k == "alternative") {
            if (out.library.shaders.empty())
                throw std::invalid_argument("no shader yet");
            if (line.all.empty())
                throw std::invalid_argument("alternative PASS PROGRAM [CONDITION]");
            std::string condition;
            // Starts at 1 because word 0 is the program. The rest is joined with single spaces, so
            // the words "a", "&&" and "b" give "a && b", and no further words give an empty
            // condition.
            for (size_t i = 1; i < line.all.size(); ++i)
                condition += (i > 1 ? " " : "") + line.all[i];
            std::vector<ShaderPassDesc>& passes = out.library.shaders.back().passes;
            // Only neighbouring alternatives of the same pass are grouped. Statements for passes
            // A, A, B make two records, while A, B, A make three, so the order of the text is
            // preserved.
            if (passes.empty() || passes.back().pass != line.name)
                passes.push_back({line.name, {}});
            passes.back().alternatives.push_back({line.all[0], condition});
        } else if (stand_alone && k == "config") {
            line.no_more_words();
            out.configs.push_back(line.name);
        } else if (stand_alone && k == "default") {
            if (line.words.empty() || line.words.size() > 4)
                throw std::invalid_argument("default VARIABLE WORD... (one to four words)");
            ShaderDefaultDesc value{line.name, {}};
            for (const std::string& word : line.words)
                value.value.push_back(uint32_t(whole(word, 0xFFFFFFFFu)));
            out.defaults.push_back(value);
        } else {
            throw std::invalid_argument("unknown statement '" + k + "'");
        }
    });
    // Instancing is resolved last because it reads the slot offsets and constant descriptions that
    // the layout produces.
    for (size_t i = 0; i < out.library.programs.size(); ++i) {
        lay_out_program(out.library.programs[i], out.library.variants[i], out.compiled[i]);
        declare_stream_output(out.library.programs[i].name, out.library.variants[i],
                              out.compiled[i]);
    }
    resolve_instancing(out.library, out.instancing);
    return out;
}

} // namespace

std::string write_shader_library(const std::string& text, const std::string& base_directory) {
    return shader_library_resource(read_shader_text(text, base_directory, false).library);
}

std::string write_shader_library_group(const std::string& names) {
    std::vector<std::string> libraries;
    // Empty pieces are skipped, so repeated, leading or trailing spaces do not turn into library
    // ids.
    for (const std::string& name : split(names, ' ')) {
        if (!name.empty())
            libraries.push_back(name);
    }
    return shader_library_group_resource(libraries);
}

std::string write_shader_resource(const std::string& text, const std::string& base_directory) {
    ShaderText shader = read_shader_text(text, base_directory, true);
    // The resource's header has room for one shader name and one pass table, so none or several
    // are refused. All programs and variants of the text are embedded with it, whether or not an
    // alternative names them.
    if (shader.library.shaders.size() != 1)
        throw std::invalid_argument("a stand-alone shader holds exactly one shader");
    return shader_resource(shader.library.shaders[0], shader.library, shader.defaults,
                           shader.configs);
}

} // namespace korvalin::data_writer
