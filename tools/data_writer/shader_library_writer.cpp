#include "tools/data_writer/shader_library_writer.h"

#include "tools/data_writer/put_bytes.h"

namespace korvalin::data_writer {

namespace {

void put_u32(std::string& out, uint32_t value) {
    put(out, value);
}

void put_string(std::string& out, const std::string& text) {
    put_u32(out, uint32_t(text.size()));
    out += text;
}

// A count of records of n words, then the words.
void put_records(std::string& out, const std::vector<uint32_t>& words, uint32_t n) {
    put_u32(out, uint32_t(words.size() / n));
    for (uint32_t word : words)
        put_u32(out, word);
}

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
        put_records(out, buffer.variables, 4);
        put_u32(out, buffer.size);
        put_u32(out, buffer.offset);
    }
    put_u32(out, uint32_t(program.passes.size()));
    for (const ShaderProgramPassDesc& pass : program.passes) {
        put_u32(out, pass.layer.empty() ? 0 : id32_of(pass.layer));
        out.push_back(char(pass.instanced ? 1 : 0));
        put_u32(out, pass.pass_flag.empty() ? 0 : id32_of(pass.pass_flag));
    }
    put_u32(out, program.sort_word);
}

void put_variant(std::string& out, const ShaderVariantDesc& variant) {
    put_u32(out, uint32_t(variant.render_states.size() / 2));
    for (size_t i = 0; i + 1 < variant.render_states.size(); i += 2) {
        put_u32(out, variant.render_states[i]);
        out.push_back(0);
        put_u32(out, variant.render_states[i + 1]);
        put_u32(out, 0);
    }
    put_u32(out, 0); // sampler states
    for (const ShaderStageDesc& stage : variant.stages) {
        put_string(out, stage.bytecode);
        put_records(out, stage.constant_buffers, 4);
        put_records(out, stage.resource_views, 4);
        put_records(out, stage.unordered_access, 4);
        put_records(out, stage.samplers, 3);
    }
    put_records(out, variant.instancing_copies, 4);
    put_u32(out, variant.instance_record_size);
    put_u32(out, 0);
    put_u32(out, 0);
    put_u32(out, 0);
    put_records(out, variant.stream_output, 5);
}

void put_variants(std::string& out, const std::vector<std::vector<ShaderVariantDesc>>& lists) {
    put_u32(out, uint32_t(lists.size()));
    for (const std::vector<ShaderVariantDesc>& list : lists) {
        put_u32(out, uint32_t(list.size()));
        for (const ShaderVariantDesc& variant : list)
            put_variant(out, variant);
    }
}

void put_at(std::string& out, size_t offset, uint32_t value) {
    std::string word;
    put_u32(word, value);
    out.replace(offset, 4, word);
}

} // namespace

std::string shader_library_group_resource(const std::vector<std::string>& libraries) {
    std::string out;
    put_u32(out, 52);
    put_u32(out, uint32_t(libraries.size()));
    for (const std::string& library : libraries)
        put(out, id_of(library));
    return out;
}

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
                put_string(out, alternative.condition);
            }
        }
    }
    put_variants(out, library.variants);
    return out;
}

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
                put_u32(out, 0xFFFFFFFFu);
            } else {
                put_u32(out, uint32_t(strings.size()));
                strings += alternative.condition;
                strings.push_back('\0');
            }
        }
    }
    put_at(out, 16, uint32_t(out.size()));
    out += strings;
    while (out.size() % 4)
        out.push_back('\0');

    size_t block = out.size();
    put_at(out, 20, uint32_t(block));
    put_u32(out, 0);
    put_u32(out, uint32_t(defaults.size()));
    size_t values = out.size() + 12 * defaults.size();
    std::string value_bytes;
    for (const ShaderDefaultDesc& value : defaults) {
        put_u32(out, id32_of(value.variable));
        put_u32(out, uint32_t(value.value.size()));
        put_u32(out, uint32_t(values + value_bytes.size() - block));
        for (uint32_t word : value.value)
            put_u32(value_bytes, word);
    }
    out += value_bytes;

    put_at(out, 24, uint32_t(out.size()));
    put_at(out, 28, uint32_t(render_configs.size()));
    for (const std::string& config : render_configs)
        put(out, id_of(config));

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

} // namespace korvalin::data_writer
