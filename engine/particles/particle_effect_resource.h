// ParticleEffectResource: the compiled "particles" resource, read in place by the game side (ids,
// materials, variables) and the render side (instances, storages, programs). An effect is a
// header, its variables, then its components one after another; each component carries its
// channel layout, its SPAWN and UPDATE programs and its visualizers (billboard, light, mesh).
//
// Every field is a 32-bit word (the mesh record's names are two words each), so the records below
// are read through pointers into the data once the load has checked it.
//
// Ownership: the resource manager owns the bytes; every user keeps raw pointers, valid while the
// resource is loaded. Threads: read-only data, any thread.
//
// Failure: the bytes are outside input. The load validates them once (a reload is a new load and
// is validated again) and refuses an effect that any reader could read outside of, with a log
// naming it: the resource is then absent. Programs are checked for lying inside their component,
// and every SPAWN, UPDATE and RENDER program instruction by instruction against its opcode table
// (spawn_opcodes.h, update_opcodes.h, render_opcodes.h), the UPDATE states against the working
// area, the RENDER fields against the visualizer's output and scratch bytes.
#pragma once

#include "foundation/math/matrix.h"
#include "foundation/memory/allocator.h"

namespace korvalin {

class InputArchive;
class RenderResourceContext;
struct EntryProperties;

struct ParticleEffectHeader {
    u32 unused;
    f32 duration; // seconds of spawning
    u32 random_seed;
    u32 shadow_caster;
    u32 visible;
    u32 variable_count;
    u32 component_count;
    // variable_count names (IdHash32), then as many Vector3 defaults, then the components
};
static_assert(sizeof(ParticleEffectHeader) == 28);

constexpr u32 max_particle_channels = 16;
constexpr u32 max_particle_elements = 10;
// Bounds the render side's allocations for one component, whatever the data says.
constexpr u32 max_particle_capacity = 1u << 20;
constexpr u32 max_particle_working_bytes = 1u << 20;
// A visualizer's per-particle output and RENDER state, and what they come to over the capacity:
// the blocks a frame's draw asks of the render context and the scratch a visualizer keeps.
constexpr u32 max_particle_output_bytes = 1024;
constexpr u32 max_particle_scratch_bytes = 256;
constexpr u64 max_particle_output_block = u64(16) << 20;
// The value of a fixed channel offset that names no channel.
constexpr u32 no_particle_channel = 0xFFFFFFFFu;
constexpr u32 no_particle_variable = 0xFFFFFFFFu;

struct ParticleComponent {
    u32 capacity;
    // The channel table the programs receive as the view's layout: count, bytes per particle,
    // element sizes (4 or 16) in channel order.
    u32 channel_count;
    u32 bytes_per_particle;
    u32 element_sizes[max_particle_channels];
    u32 position_channel;           // 16-byte elements; no_particle_channel when none
    u32 collision_plane_channel;    // 16-byte elements
    u32 collision_distance_channel; // 4-byte elements
    Matrix4x4 transform;            // relative to the effect's pose
    f32 bounds_margin;
    u32 shadow_caster;
    u32 unused;
    u32 spawn_steps;
    u32 spawn_offset; // from the component start
    u32 update_steps;
    u32 update_offset;
    u32 working_bytes;
    u32 visualizer_count;
    u32 visualizer_offset;
    u32 size; // from this component to the next
};
static_assert(sizeof(ParticleComponent) == 196);

// Where a component's working area starts in its storage block: after the 64-byte header and the
// particle data, rounded up to 16 so that states can hold pointers and vectors in place. The load
// check places height grids by it, so the storage must use the same offset.
inline u64 particle_working_offset(const ParticleComponent& component) {
    return (64 + u64(component.capacity) * component.bytes_per_particle + 15) & ~u64(15);
}

enum ParticleVisualizerKind : u32 {
    particle_visualizer_billboard = 0,
    particle_visualizer_light = 1,
    particle_visualizer_mesh = 2,
};

// {semantic, format, semantic index, stream, flags}, as a vertex element description.
struct ParticleElement {
    u32 semantic;
    u32 format;
    u32 semantic_index;
    u32 stream;
    u32 flags;
};
static_assert(sizeof(ParticleElement) == 20);

// The fields every visualizer record has, wherever its kind puts them.
struct ParticleRenderProgram {
    u32 output_size; // one particle's output in bytes
    u32 steps;
    u32 offset; // from the record start
    u32 record_size;
    u32 scratch_bytes;
};

// Records start just after their kind word.
struct ParticleBillboardRecord {
    u32 material; // IdHash32 in the effect's material resource; 0: the built-in one
    u8 depth_sort;
    u8 padding[3];
    u32 element_count;
    ParticleElement elements[max_particle_elements];
    ParticleRenderProgram program;
};
static_assert(sizeof(ParticleBillboardRecord) == 232);

struct ParticleLightRecord {
    u32 element_count;
    ParticleElement elements[max_particle_elements];
    u32 light_type;
    u32 light_flags;
    f32 falloff_start;
    f32 falloff_end;
    f32 falloff_exponent;
    f32 spot_angle_start;
    f32 spot_angle_end;
    ParticleRenderProgram program;
};
static_assert(sizeof(ParticleLightRecord) == 252);

struct ParticleMeshRecord {
    u32 unit[2]; // u64 IdHash64 of the "unit" resource, low word first
    u32 mesh;    // IdHash32
    u32 padding;
    u32 material[2]; // u64 IdHash64 of the "material" resource
    u32 element_count;
    ParticleElement elements[max_particle_elements];
    ParticleRenderProgram program;

    u64 unit_name() const { return u64(unit[0]) | u64(unit[1]) << 32; }
    u64 material_name() const { return u64(material[0]) | u64(material[1]) << 32; }
};
static_assert(sizeof(ParticleMeshRecord) == 248);

inline const ParticleEffectHeader& particle_effect_header(const void* effect) {
    return *static_cast<const ParticleEffectHeader*>(effect);
}
inline const u32* particle_variable_names(const void* effect) {
    return reinterpret_cast<const u32*>(static_cast<const u8*>(effect) + 28);
}
// The defaults, three floats per variable.
inline const f32* particle_variable_defaults(const void* effect) {
    return reinterpret_cast<const f32*>(particle_variable_names(effect) +
                                        particle_effect_header(effect).variable_count);
}
inline const ParticleComponent* first_particle_component(const void* effect) {
    return reinterpret_cast<const ParticleComponent*>(
        static_cast<const u8*>(effect) + 28 + 16 * particle_effect_header(effect).variable_count);
}
inline const ParticleComponent* next_particle_component(const ParticleComponent* component) {
    return reinterpret_cast<const ParticleComponent*>(reinterpret_cast<const u8*>(component) +
                                                      component->size);
}

// Whether offset starts a channel of that element size (4 or 16) in the component's layout.
bool particle_channel_at(const ParticleComponent& component, u32 offset, u32 element_size);

// The index of the variable of that name; no_particle_variable when the effect has none.
u32 find_particle_variable(const void* effect, u32 name);

// The render program fields of a visualizer record of a known kind.
const ParticleRenderProgram& particle_render_program(u32 kind, const void* record);

// Calls visit(kind, record) for each visualizer of the component, in order.
template <class Visit>
void for_each_particle_visualizer(const ParticleComponent* component, Visit visit) {
    const u8* at = reinterpret_cast<const u8*>(component) + component->visualizer_offset;
    for (u32 i = 0; i < component->visualizer_count; ++i) {
        u32 kind = *reinterpret_cast<const u32*>(at);
        const u8* record = at + 4;
        visit(kind, static_cast<const void*>(record));
        at = record + particle_render_program(kind, record).record_size;
    }
}

// Null when every reader can read the effect in place; otherwise what is wrong with it.
const char* validate_particle_effect(const void* data, u64 size);

// The type's load callback: the bytes as they are (16-byte aligned), or null, logged, when they
// are refused or cannot be read. The default unload frees them.
void* load_particle_effect_resource(void* user, const u64* name, InputArchive& archive,
                                    Allocator& allocator, RenderResourceContext* context,
                                    const EntryProperties* properties);

} // namespace korvalin
