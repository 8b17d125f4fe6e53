// VectorField: one named field of a world's VectorFieldWorld (wind, currents): a list of entries,
// each a vector-field program (a "vector_field" blob) with its own parameters, an axis-aligned box
// where it applies and a lifetime. Evaluating the field at points runs, as one program, the
// programs of every entry whose box meets the points' box.
//
// Ownership: the VectorFieldWorld owns its fields; a field owns its entries and a private copy of
// each entry's blob, all from the world's "vector_fields" allocator. Scripts hold fields as
// pointers for the world's life.
//
// Threads: main thread only. An evaluation writes the "time" variable into the entries' blob
// copies, so two evaluations of one field must not overlap.
//
// Failure: a blob is checked when an entry is added or changed (validate_variable_blob with the two
// channels the field's programs get); a refused blob, or no memory for its copy, is logged and adds
// or changes nothing. An evaluation without temporary memory leaves every result zero.
#pragma once

#include "foundation/containers/array.h"
#include "particles/variable_blob.h"
#include "script/script_handle.h"

namespace korvalin {

class InputArchive;
class RenderResourceContext;
struct EntryProperties;

struct VectorFieldEntry {
    u32 id;
    f32 centre[3];
    f32 half_extent[3];
    VariableBlob* blob;
    u32 blob_size;
    f64 start; // the field's time when the entry was added
    f32 duration;
};

struct VectorFieldSettings {
    const void* blob;
    u32 blob_size;
    f32 min[3];
    f32 max[3];
    f32 duration; // seconds; 1e37 never runs out in practice
};

// What add returns for a refused blob.
constexpr u32 no_vector_field_entry = 0xFFFFFFFFu;

class VectorField {
public:
    static constexpr u32 type_tag = 0x8A933B4E;

    explicit VectorField(Allocator& allocator);
    // Frees every entry's blob and clears the tag.
    ~VectorField();
    VectorField(const VectorField&) = delete;
    VectorField& operator=(const VectorField&) = delete;

    // The new entry's id (ids count up and are never reused), or no_vector_field_entry.
    u32 add(const VectorFieldSettings& settings);
    // Replaces entry id's blob, box and duration; its start time stays. False, with the entry
    // unchanged, for an unknown id or a refused blob.
    bool change(u32 id, const VectorFieldSettings& settings);
    // An unknown id changes nothing.
    void remove(u32 id);
    // Advances the field's time by dt and removes the entries whose time has run out (start +
    // duration below the new time).
    void advance(f32 dt);

    u32 tag = type_tag;
    u32 script_handle = no_script_handle; // script_handle.h: right after the tag
    Allocator* allocator;
    u32 next_entry_id = 0;
    f64 time = 0.0;
    Array<VectorFieldEntry> entries;

private:
    bool fill(VectorFieldEntry& entry, const VectorFieldSettings& settings);
    void remove_at(u32 index);
};

// Evaluates field at n points into n results. min and max bound the points (x, y, z of four
// floats; w is not read); points and results are n vectors of four floats, 16-byte aligned. Every
// result is written: zero where no entry applies. The points are not changed.
void evaluate_vector_fields(VectorField* field, const f32* min, const f32* max, u32 n,
                            const f32* points, f32* results);

// The "vector_field" type's load callback: the blob as it is, or null, logged, when it cannot be
// read or a field would refuse it. A loaded blob is whole: its size() bytes lie inside the data,
// which is what lets scripts copy one without knowing how many bytes the bundle held.
void* load_vector_field_resource(void* user, const u64* name, InputArchive& archive,
                                 Allocator& allocator, RenderResourceContext* context,
                                 const EntryProperties* properties);

} // namespace korvalin
