/*
 * Loads a compiled effect as one block and decides whether that block may be read in place.
 * load_particle_effect_resource reads the bytes and hands them to validate_particle_effect, which
 * walks header, variables and components; check_component goes on into channels, programs and
 * visualizer records. Each check returns null for success or a text for the first fault it meets,
 * and that text ends up in the log. The checks work from the outside in: a size or count is tested
 * before it is used to reach further, so their order matters.
 */
#include "particles/particle_effect_resource.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "particles/render_opcodes.h"
#include "particles/spawn_opcodes.h"
#include "particles/update_opcodes.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace korvalin {

namespace {

// Bytes per element, indexed by its format number. With one byte per entry, sizeof is also the
// number of known formats, which check_elements tests against before it indexes.
constexpr u8 format_sizes[] = {4, 8, 12, 16, 4, 2, 4, 6, 8, 4, 8, 12, 16, 4, 2, 4, 6, 8};
constexpr u32 last_semantic = 7; // BLENDWEIGHTS
// The smallest instruction is its opcode word.
constexpr u64 min_instruction_bytes = 4;

// The program fields sit at a different place in each record type: 212 bytes in for billboards,
// 232 for lights, 228 for meshes. An unknown kind would be taken for a mesh, so check_visualizer
// tests the kind before it gets here.
u32 render_program_at(u32 kind) {
    switch (kind) {
    case particle_visualizer_billboard:
        return offsetof(ParticleBillboardRecord, program);
    case particle_visualizer_light:
        return offsetof(ParticleLightRecord, program);
    default:
        return offsetof(ParticleMeshRecord, program);
    }
}

u32 record_bytes(u32 kind) {
    switch (kind) {
    case particle_visualizer_billboard:
        return sizeof(ParticleBillboardRecord);
    case particle_visualizer_light:
        return sizeof(ParticleLightRecord);
    default:
        return sizeof(ParticleMeshRecord);
    }
}

// Whether steps instructions starting at offset can lie within size bytes.
bool program_fits(u32 steps, u32 offset, u64 size) {
    // A first, coarse bound that rejects absurd step counts; the instructions themselves are left
    // to the program validators. The sum is 64-bit because steps * 4 can exceed 32 bits. 10 steps
    // at offset 200 just fit in 240 bytes.
    return offset % 4 == 0 && u64(offset) + u64(steps) * min_instruction_bytes <= size;
}

const char* check_channels(const ParticleComponent& component) {
    if (component.channel_count > max_particle_channels)
        return "more than 16 channels";
    u32 sum = 0;
    for (u32 i = 0; i < component.channel_count; ++i) {
        if (component.element_sizes[i] != 4 && component.element_sizes[i] != 16)
            return "a channel element size other than 4 or 16";
        sum += component.element_sizes[i];
    }
    // particle_working_offset multiplies the capacity by bytes_per_particle, so that number has to
    // agree with the channels: sizes 16, 4 and 16 require 36.
    if (sum != component.bytes_per_particle)
        return "channel sizes that do not sum to the bytes per particle";
    const struct {
        u32 offset;
        u32 element_size;
    } fixed[] = {{component.position_channel, 16},
                 {component.collision_plane_channel, 16},
                 {component.collision_distance_channel, 4}};
    for (const auto& channel : fixed) {
        if (channel.offset != no_particle_channel &&
            !particle_channel_at(component, channel.offset, channel.element_size))
            return "a fixed channel offset outside the layout or of the wrong element size";
    }
    return nullptr;
}

const char* check_elements(u32 count, const ParticleElement* elements, u32& bytes) {
    if (count > max_particle_elements)
        return "more than 10 output elements";
    bytes = 0;
    for (u32 i = 0; i < count; ++i) {
        if (elements[i].format >= sizeof format_sizes)
            return "an output element of an unknown format";
        if (elements[i].semantic > last_semantic)
            return "an output element of an unknown semantic";
        bytes += format_sizes[elements[i].format];
    }
    return nullptr;
}

// record_room: the bytes from the record start to the component's end.
const char* check_visualizer(const ParticleComponent& component, u32 kind, const u8* record,
                             u64 record_room) {
    if (kind > particle_visualizer_mesh)
        return "a visualizer of an unknown kind";
    if (record_room < record_bytes(kind))
        return "a visualizer record past its component";
    const ParticleRenderProgram& program = particle_render_program(kind, record);
    // The record size leads to the next record's kind word, so it must cover the fixed part and
    // keep 4-byte alignment.
    if (program.record_size < record_bytes(kind) || program.record_size % 4 != 0 ||
        program.record_size > record_room)
        return "a visualizer record size outside its component";
    if (!program_fits(program.steps, program.offset, program.record_size))
        return "a render program outside its visualizer";
    u32 count;
    const ParticleElement* elements;
    if (kind == particle_visualizer_billboard) {
        auto* billboard = reinterpret_cast<const ParticleBillboardRecord*>(record);
        count = billboard->element_count;
        elements = billboard->elements;
    } else if (kind == particle_visualizer_light) {
        auto* light = reinterpret_cast<const ParticleLightRecord*>(record);
        count = light->element_count;
        elements = light->elements;
    } else {
        auto* mesh = reinterpret_cast<const ParticleMeshRecord*>(record);
        count = mesh->element_count;
        elements = mesh->elements;
    }
    u32 element_bytes;
    if (const char* fault = check_elements(count, elements, element_bytes))
        return fault;
    // A billboard's output is the instance vertex the declaration describes; lights and meshes
    // read their elements out of a larger record.
    if (kind == particle_visualizer_billboard ? program.output_size != element_bytes
                                              : program.output_size < element_bytes)
        return "an output size that does not hold its elements";
    // The second bound is over the full capacity, 16 MiB: a component of 1048576 particles may
    // have at most 16 bytes of output each, one of 16384 up to the full 1024.
    if (program.output_size > max_particle_output_bytes ||
        u64(program.output_size) * component.capacity > max_particle_output_block)
        return "an output size above the bound";
    if (program.scratch_bytes > max_particle_scratch_bytes ||
        u64(program.scratch_bytes) * component.capacity > max_particle_output_block)
        return "scratch bytes above the bound";
    return validate_render_program(component, program, record);
}

const char* check_component(const ParticleComponent& component, u64 room, u32 variable_count,
                            u32 component_count) {
    // The size moves the walk to the next component; at least 196 bytes keeps it going forward,
    // and a multiple of 4 keeps the next component aligned.
    if (component.size < sizeof(ParticleComponent) || component.size % 4 != 0 ||
        component.size > room)
        return "a component size outside the data";
    if (component.capacity > max_particle_capacity)
        return "a capacity above the bound";
    if (component.working_bytes > max_particle_working_bytes)
        return "working bytes above the bound";
    if (const char* fault = check_channels(component))
        return fault;
    if (!program_fits(component.spawn_steps, component.spawn_offset, component.size) ||
        !program_fits(component.update_steps, component.update_offset, component.size))
        return "a program outside its component";
    if (const char* fault = validate_spawn_program(component, variable_count))
        return fault;
    if (const char* fault = validate_update_program(component, variable_count, component_count))
        return fault;
    if (component.visualizer_offset % 4 != 0 ||
        (component.visualizer_count != 0 && component.visualizer_offset > component.size))
        return "visualizers outside their component";
    const u8* base = reinterpret_cast<const u8*>(&component);
    u64 at = component.visualizer_offset;
    for (u32 i = 0; i < component.visualizer_count; ++i) {
        if (at + 4 > component.size)
            return "a visualizer record past its component";
        u32 kind;
        std::memcpy(&kind, base + at, sizeof kind);
        // at + 4 is within the component by now, so the room left after the kind word cannot go
        // below zero. With a size of 1000 and at 700, the room is 296; a 232-byte record fits and
        // moves at to 936, where only 60 bytes remain for another.
        if (const char* fault =
                check_visualizer(component, kind, base + at + 4, component.size - at - 4))
            return fault;
        at += 4 + particle_render_program(kind, base + at + 4).record_size;
    }
    return nullptr;
}

} // namespace

bool particle_channel_at(const ParticleComponent& component, u32 offset, u32 element_size) {
    u32 at = 0;
    // Adds up element sizes to find where each channel starts: sizes 16, 4 and 16 start at 0, 16
    // and 20. Offset 16 thus matches only element size 4, and 36, the end, matches nothing.
    for (u32 i = 0; i < component.channel_count; ++i) {
        if (at == offset)
            return component.element_sizes[i] == element_size;
        at += component.element_sizes[i];
    }
    return false;
}

u32 find_particle_variable(const void* effect, u32 name) {
    const u32* names = particle_variable_names(effect);
    u32 count = particle_effect_header(effect).variable_count;
    // If two variables share a name, the first one is found.
    for (u32 i = 0; i < count; ++i) {
        if (names[i] == name)
            return i;
    }
    return no_particle_variable;
}

const ParticleRenderProgram& particle_render_program(u32 kind, const void* record) {
    return *reinterpret_cast<const ParticleRenderProgram*>(static_cast<const u8*>(record) +
                                                           render_program_at(kind));
}

const char* validate_particle_effect(const void* data, u64 size) {
    if (size < sizeof(ParticleEffectHeader))
        return "shorter than its header";
    if (reinterpret_cast<uintptr_t>(data) % 4 != 0)
        return "not 4-byte aligned";
    const ParticleEffectHeader& header = particle_effect_header(data);
    // A zero or negative duration passes; ParticleEffectInstance::normalized_time gives a value in
    // its range for both.
    if (!std::isfinite(header.duration))
        return "a duration that is not finite";
    // 16 bytes per variable, a 4-byte name and a 12-byte default: 3 variables put the first
    // component at 28 + 48 = 76.
    u64 at = sizeof(ParticleEffectHeader) + 16 * u64(header.variable_count);
    if (at > size)
        return "variables past the data";
    const u8* bytes = static_cast<const u8*>(data);
    for (u32 i = 0; i < header.component_count; ++i) {
        // at never exceeds size, by the test above and by check_component's bound on the component
        // size, so the subtraction cannot wrap. Bytes after the last component are accepted.
        if (size - at < sizeof(ParticleComponent))
            return "a component past the data";
        const auto& component = *reinterpret_cast<const ParticleComponent*>(bytes + at);
        if (const char* fault = check_component(component, size - at, header.variable_count,
                                                header.component_count))
            return fault;
        at += component.size;
    }
    return nullptr;
}

void* load_particle_effect_resource(void*, const u64* name, InputArchive& archive,
                                    Allocator& allocator, RenderResourceContext*,
                                    const EntryProperties*) {
    u64 size = archive.bytes_left();
    // The limit also protects later 32-bit arithmetic: once the variables are known to lie within
    // 4 GiB, 16 * variable_count in first_particle_component cannot wrap.
    if (size == 0 || size > 0xFFFFFFFFu) {
        log_info("particles", "Particle effect %s has no readable data",
                 IdHash64::to_string(IdHash64(*name)));
        return nullptr;
    }
    void* block = allocator.allocate(size, 16).pointer;
    if (!block || !archive.read(block, size)) {
        log_info("particles", "Cannot read the %llu bytes of particle effect %s",
                 (unsigned long long)size, IdHash64::to_string(IdHash64(*name)));
        allocator.deallocate(block);
        return nullptr;
    }
    // The block goes to the caller only after it has passed; a refused one is freed here, so no
    // reader gets to see it.
    if (const char* fault = validate_particle_effect(block, size)) {
        log_info("particles", "Particle effect %s refused: %s",
                 IdHash64::to_string(IdHash64(*name)), fault);
        allocator.deallocate(block);
        return nullptr;
    }
    return block;
}

} // namespace korvalin
