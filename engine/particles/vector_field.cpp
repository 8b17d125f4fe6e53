/*
 * Keeps a field's list of boxed, timed programs and evaluates them together at a set of points.
 * Adding and changing both go through one routine that checks and copies the blob, while advancing
 * the clock drops entries that have run out. An evaluation picks the entries whose boxes meet the
 * query box, stamps each one's age into its blob, joins their programs into one and runs that once
 * over the points. The resource loader applies the same blob check, with the same two channels.
 */
#include "particles/vector_field.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/id_hash.h"
#include "foundation/running_clock.h"
#include "particles/vector_field_program.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// A field's programs get the points as register 0 and the results as register 1.
constexpr u32 field_channels = 2;

} // namespace

VectorField::VectorField(Allocator& allocator) : allocator(&allocator), entries(allocator) {}

VectorField::~VectorField() {
    retire_script_handle(script_handle);
    for (VectorFieldEntry& entry : entries)
        allocator->deallocate(entry.blob);
    tag = 0;
}

bool VectorField::fill(VectorFieldEntry& entry, const VectorFieldSettings& settings) {
    if (const char* fault =
            validate_variable_blob(settings.blob, settings.blob_size, field_channels)) {
        log_info("particles", "Vector field program refused: %s", fault);
        return false;
    }
    // The new copy is made before the old blob is freed, so a refusal or a failed allocation
    // leaves the entry as it was.
    auto* copy = static_cast<VariableBlob*>(allocator->allocate(settings.blob_size, 4).pointer);
    if (!copy) {
        log_info("particles", "No memory for a vector field program of %u bytes",
                 settings.blob_size);
        return false;
    }
    std::memcpy(copy, settings.blob, settings.blob_size);
    allocator->deallocate(entry.blob);
    entry.blob = copy;
    entry.blob_size = settings.blob_size;
    for (int axis = 0; axis < 3; ++axis) {
        entry.centre[axis] = (settings.min[axis] + settings.max[axis]) * 0.5f;
        entry.half_extent[axis] = (settings.max[axis] - settings.min[axis]) * 0.5f;
    }
    entry.duration = settings.duration;
    return true;
}

u32 VectorField::add(const VectorFieldSettings& settings) {
    VectorFieldEntry entry{};
    entry.start = time;
    if (!fill(entry, settings))
        return no_vector_field_entry;
    // push_back reports no failure here, so an unchanged size is the sign of one. The blob copy
    // then belongs to no entry and has to be freed at once.
    u32 size = entries.size();
    entries.push_back(entry);
    if (entries.size() == size) {
        allocator->deallocate(entry.blob);
        return no_vector_field_entry;
    }
    entries.back().id = next_entry_id++;
    return entries.back().id;
}

bool VectorField::change(u32 id, const VectorFieldSettings& settings) {
    for (VectorFieldEntry& entry : entries) {
        // The start time is kept, so the new duration counts from when the entry was added: added
        // at 10 and changed at 12 to a duration of 5, it ends after 15, not 17.
        if (entry.id == id)
            return fill(entry, settings);
    }
    return false;
}

void VectorField::remove(u32 id) {
    for (u32 i = 0; i < entries.size(); ++i) {
        if (entries[i].id == id) {
            remove_at(i);
            return;
        }
    }
}

void VectorField::remove_at(u32 index) {
    // Freed first, because the next line overwrites the only pointer to the blob. Filling the gap
    // with the last entry changes the order of the list, and so the order in which programs are
    // joined.
    allocator->deallocate(entries[index].blob);
    entries[index] = entries.back();
    entries.pop_back();
}

void VectorField::advance(f32 dt) {
    time += f64(dt);
    for (u32 i = 0; i < entries.size();) {
        // Strictly below: an entry started at 0 with duration 2 is still there at exactly 2.
        if (entries[i].start + f64(entries[i].duration) < time)
            remove_at(i); // the last entry now sits here: look at the slot again
        else
            ++i;
    }
}

void evaluate_vector_fields(VectorField* field, const f32* min, const f32* max, u32 n,
                            const f32* points, f32* results) {
    // Cleared before anything can return, so each early exit leaves zeros, and the programs find
    // register 1 zero when they start.
    std::memset(results, 0, u64(n) * 16);
    if (n == 0)
        return;
    f32 query_centre[3], query_half[3];
    for (int axis = 0; axis < 3; ++axis) {
        query_centre[axis] = (min[axis] + max[axis]) * 0.5f;
        query_half[axis] = (max[axis] - min[axis]) * 0.5f;
    }

    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<u8> program(temp);
    u32 register_count = 0;
    const u32 time_id = IdHash32("time").id;
    for (VectorFieldEntry& entry : field->entries) {
        bool meets = true;
        // Boxes meet when, on each axis, the centres are no further apart than the half extents
        // together; touching counts. Spans 0 to 2 and 3 to 5 have centres 3 apart and half extents
        // summing to 2, so they do not meet. The test is for the whole group: once it passes, the
        // program runs on all n points.
        for (int axis = 0; axis < 3; ++axis)
            meets = meets && std::fabs(query_centre[axis] - entry.centre[axis]) <=
                                 query_half[axis] + entry.half_extent[axis];
        if (!meets)
            continue;
        f32 since = program_time(field->time - entry.start);
        const f32 time[4] = {since, since, since, since};
        // Has to come before the append, which copies the program bytes with the constants they
        // hold at that moment.
        VariableBlob::set_vector4(entry.blob, time_id, time);
        if (!VectorFieldProgram::append(program, entry.blob->program(), entry.blob->program_size))
            return;
        // The joined programs share one set of registers, so the largest count covers them all.
        if (entry.blob->register_count > register_count)
            register_count = entry.blob->register_count;
    }
    if (program.empty() || !VectorFieldProgram::end(program))
        return;

    // The programs run on a copy of the points: register 0 is an ordinary register that a program
    // may write, and the callers read their points again afterwards.
    auto* scratch = static_cast<u8*>(temp.allocate(vector_field_scratch_bytes, 16).pointer);
    auto* copy = static_cast<f32*>(temp.allocate(u64(n) * 16, 16).pointer);
    if (!scratch || !copy)
        return;
    std::memcpy(copy, points, u64(n) * 16);
    f32* const bases[field_channels] = {copy, results};
    const u32 strides[field_channels] = {16, 16};
    evaluate_vector_field_program(reinterpret_cast<const u32*>(program.data()), register_count, n,
                                  {field_channels, bases, strides},
                                  {vector_field_scratch_bytes, scratch});
}

void* load_vector_field_resource(void*, const u64* name, InputArchive& archive,
                                 Allocator& allocator, RenderResourceContext*,
                                 const EntryProperties*) {
    u64 size = archive.bytes_left();
    // Each later step runs only while fault is null, so the first failure is the one logged and
    // the block is released in one place.
    const char* fault = size == 0 || size > 0xFFFFFFFFu ? "no readable data" : nullptr;
    void* block = fault ? nullptr : allocator.allocate(size, 16).pointer;
    if (!fault && (!block || !archive.read(block, size)))
        fault = "its bytes cannot be read";
    if (!fault)
        fault = validate_variable_blob(block, size, field_channels);
    if (fault) {
        log_info("particles", "Vector field %s refused: %s", IdHash64::to_string(IdHash64(*name)),
                 fault);
        allocator.deallocate(block);
        return nullptr;
    }
    return block;
}

} // namespace korvalin
