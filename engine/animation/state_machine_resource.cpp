/*
 * Reads a state machine stream front to back into arrays, then checks the result as a whole before
 * load hands it out. The read helpers fill the lists and stop at the first failure; the check
 * helpers return null for success or a fixed text that load logs. Checking waits for the end of
 * reading because layers come first in the stream, while their states index variables, weight
 * tables, constraints and actor sets that come later.
 */
#include "animation/state_machine_resource.h"

#include "animation/expression_program.h"
#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"

#include <cstring>

namespace korvalin {

namespace {

// The smallest a state can be in the stream: its fixed words and its nine empty lists.
constexpr u32 min_state_bytes = 8 + 4 * 11 + 1 + 4 * 9;
// The count of its states and its initial state, 4 bytes each.
constexpr u32 min_layer_bytes = 8;
// The counts of its two lists.
constexpr u32 min_actor_set_bytes = 8;

// A list of records made of 4-byte fields, each swapped on its own.
template <class T> bool read_records(InputArchive& archive, PodArray<T>& out) {
    static_assert(sizeof(T) % 4 == 0 && std::is_trivially_copyable_v<T>);
    u32 count = archive.read_u32();
    // The count is checked against the bytes left before it sizes anything, so a damaged count
    // cannot ask for a huge array. Three transitions of five fields need 60 bytes and are read as
    // 15 words.
    if (!archive.fits(count, sizeof(T)) || !out.resize(count)) {
        out.clear();
        return archive.fail();
    }
    return count == 0 ||
           archive.read_values(reinterpret_cast<u32*>(out.data()), count * u32(sizeof(T) / 4));
}

// For lists of single values, 64-bit ids among them: read_records would swap the two halves of an
// id separately.
template <class T> bool read_list(InputArchive& archive, PodArray<T>& out) {
    return archive.read_array(out);
}

// The order of these reads is the stream's format. Single values are not tested as they are read;
// the archive's failure flag, looked at on return, covers them.
bool read_state(InputArchive& archive, StateDefinition& state) {
    state.id = archive.read_value<u64>();
    state.kind = archive.read_u32();
    if (!read_list(archive, state.animations) || !read_list(archive, state.cumulative_weights))
        return false;
    state.random_mode = archive.read_u32();
    state.loop = archive.read_value<u8>();
    state.blend_mode = archive.read_u32();
    if (!read_records(archive, state.transitions) || !read_records(archive, state.timed_events))
        return false;
    state.end_event = archive.read_u32();
    state.end_lead_time = archive.read_value<f32>();
    if (!read_list(archive, state.program_words) || !read_list(archive, state.weight_programs))
        return false;
    state.speed_program = archive.read_u32();
    state.root_mode = archive.read_u32();
    state.mask = archive.read_u32();
    if (!read_list(archive, state.constraints))
        return false;
    state.time_variable = archive.read_u32();
    state.layer_suppression_mask = archive.read_u32();
    state.actor_set = archive.read_u32();
    return !archive.failed();
}

bool read_layer(InputArchive& archive, LayerDefinition& layer) {
    if (!archive.read_array(layer.states, min_state_bytes, read_state))
        return false;
    layer.initial_state = archive.read_u32();
    return !archive.failed();
}

bool read_actor_set(InputArchive& archive, ActorSet& set) {
    return read_list(archive, set.dynamic_actors) && read_list(archive, set.kinematic_actors);
}

bool read_weight_table(InputArchive& archive, PodArray<f32>& table) {
    return read_list(archive, table);
}

// Copies the bytes because a record's offset need not be a multiple of 4. The caller must have
// checked that offset + 4 lies inside the table.
u32 table_word(const PodArray<u8>& table, u32 offset) {
    u32 value;
    std::memcpy(&value, table.data() + offset, 4);
    return value;
}

// An index into a list of count entries, or none when allowed.
bool index_inside(u32 index, u32 count, bool none_allowed) {
    return index < count || (none_allowed && index == state_machine_none);
}

// The table starts with a count and that many offsets, each leading to a record of a kind, a
// weight table index and a target index, with a fourth word for kind 1. A table with one kind 0
// record can take 20 bytes: count 1, offset 8, then three words at 8, 12 and 16.
const char* check_constraint_table(const StateMachineResource& r) {
    const PodArray<u8>& table = r.constraint_table;
    if (table.size() == 0)
        return nullptr;
    if (table.size() < 4)
        return "its constraint table is shorter than its count";
    u32 count = table_word(table, 0);
    // Computed in 64 bits: a count of 0x40000000 times 4 would wrap to 0 in 32 bits and pass.
    if (u64(count) * 4 + 4 > table.size())
        return "its constraint offsets run past the table";
    for (u32 i = 0; i < count; ++i) {
        u32 offset = table_word(table, 4 + 4 * i);
        // Makes sure the kind word can be read; the record's full length is known only after that.
        if (u64(offset) + 4 > table.size())
            return "a constraint record lies outside the table";
        u32 kind = table_word(table, offset);
        if (kind > 1)
            return "a constraint record has an unknown kind";
        u64 words = kind == 0 ? 3 : 4;
        if (u64(offset) + 4 * words > table.size())
            return "a constraint record lies outside the table";
        if (table_word(table, offset + 4) >= r.weight_tables.size())
            return "a constraint names a weight table the machine does not have";
        if (table_word(table, offset + 8) >= r.constraint_target_names.size())
            return "a constraint names a target the machine does not have";
    }
    return nullptr;
}

u32 constraint_count(const StateMachineResource& r) {
    return r.constraint_table.size() >= 4 ? table_word(r.constraint_table, 0) : 0;
}

const char* check_state(const StateMachineResource& r, const LayerDefinition& layer,
                        const StateDefinition& s) {
    u32 variables = r.variable_defaults.size();
    // Relies on the physics kind having the highest value in StateKind.
    if (s.kind > state_kind_physics)
        return "a state has an unknown kind";
    bool plays_clips = s.kind == state_kind_clip || s.kind == state_kind_blend_set ||
                       s.kind == state_kind_driven_clip;
    // The limit holds for every kind, also for those that play no clips.
    if (s.animations.size() > state_machine_max_clips)
        return "a state plays more than 18 clips";
    if (plays_clips && s.animations.empty())
        return "a state that plays clips lists none";
    // One weight per clip is demanded of plain clip states alone; the lists of other kinds are not
    // compared.
    if (s.kind == state_kind_clip && s.cumulative_weights.size() != s.animations.size())
        return "a state's random weights do not match its clips";
    if (s.constraints.size() > state_machine_max_constraints)
        return "a state lists more than 4 constraints";
    if (s.blend_mode > 1 || s.root_mode > 3)
        return "a state has an unknown blend or root mode";
    for (const StateTransition& t : s.transitions)
        if (t.target >= layer.states.size())
            return "a transition targets a state outside its layer";
    if (!index_inside(s.mask, r.weight_tables.size(), true))
        return "a state's mask names a weight table the machine does not have";
    if (s.kind == state_kind_driven_clip && s.time_variable >= variables)
        return "a driven state's time variable is not one of the machine's";
    if (s.kind == state_kind_physics && !index_inside(s.actor_set, r.actor_sets.size(), true))
        return "a physics state names an actor set the machine does not have";
    u32 constraints = constraint_count(r);
    for (u32 c : s.constraints)
        if (c >= constraints)
            return "a state names a constraint the table does not have";
    if (s.kind == state_kind_blend_set && s.weight_programs.size() != s.animations.size())
        return "a blend set's weight programs do not match its clips";
    // A state without words and without clips runs no program.
    if (plays_clips || !s.program_words.empty()) {
        if (const char* fault = check_expression(s.program_words.data(), s.program_words.size(),
                                                 s.speed_program, variables))
            return fault;
    }
    // Weight programs share the state's word list with the speed program and differ by their start
    // index. They are checked for every kind, not just for blend sets.
    for (u32 start : s.weight_programs)
        if (const char* fault =
                check_expression(s.program_words.data(), s.program_words.size(), start, variables))
            return fault;
    return nullptr;
}

} // namespace

StateMachineResource::StateMachineResource(Allocator& allocator)
    : layers(allocator), event_ids(allocator), variable_names(allocator),
      variable_defaults(allocator), weight_tables(allocator), constraint_target_names(allocator),
      constraint_target_positions(allocator), constraint_table(allocator), actor_sets(allocator) {}

const char* StateMachineResource::read(InputArchive& archive) {
    const char* damaged = "its lists run past its end";
    if (!archive.read_array(layers, min_layer_bytes, read_layer))
        return damaged;
    if (!read_list(archive, event_ids) || !read_list(archive, variable_names) ||
        !read_list(archive, variable_defaults))
        return damaged;
    if (!archive.read_array(weight_tables, 4, read_weight_table))
        return damaged;
    if (!read_list(archive, constraint_target_names) ||
        !read_records(archive, constraint_target_positions))
        return damaged;
    // The table is bytes: the archive swaps nothing in it.
    u32 table_bytes = archive.read_u32();
    if (!archive.fits(table_bytes, 1) || !constraint_table.resize(table_bytes) ||
        (table_bytes != 0 && !archive.read(constraint_table.data(), table_bytes)))
        return damaged;
    if (!archive.read_array(actor_sets, min_actor_set_bytes, read_actor_set) || archive.failed())
        return damaged;
    return check();
}

const char* StateMachineResource::check() const {
    if (variable_names.size() != variable_defaults.size())
        return "its variable names and defaults differ in count";
    if (constraint_target_names.size() != constraint_target_positions.size())
        return "its constraint target names and positions differ in count";
    // Comes before the states, because check_state takes the number of constraints from the
    // table's first word.
    if (const char* fault = check_constraint_table(*this))
        return fault;
    for (const LayerDefinition& layer : layers) {
        // A layer may have no initial state; a layer without states must have none.
        if (!index_inside(layer.initial_state, layer.states.size(), true))
            return "a layer's initial state is outside the layer";
        for (const StateDefinition& state : layer.states)
            if (const char* fault = check_state(*this, layer, state))
                return fault;
    }
    return nullptr;
}

bool StateMachineResource::has_event(u32 event) const {
    if (event_ids.empty())
        return true;
    // Finds the first id not below event, which needs the ids in ascending order. For 7 in {3, 7,
    // 9}, middle 1 sets high to 1, middle 0 sets low to 1, and entry 1 matches. An event above all
    // ids leaves low at the size, hence the bound in the return.
    u32 low = 0;
    u32 high = event_ids.size();
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        if (event_ids[middle] < event)
            low = middle + 1;
        else
            high = middle;
    }
    return low < event_ids.size() && event_ids[low] == event;
}

void* StateMachineResource::load(void*, const u64* name, InputArchive& archive,
                                 Allocator& allocator, RenderResourceContext*,
                                 const EntryProperties*) {
    // The first argument is where the object is made, the second goes to its constructor for the
    // lists.
    auto* resource = make_object<StateMachineResource>(allocator, allocator);
    const char* fault = resource ? resource->read(archive) : "no memory is left for it";
    if (fault) {
        log_info("animation", "State machine %s refused: %s",
                 IdHash64::to_string(IdHash64(name ? *name : 0)), fault);
        // The lists read before the fault go with the object.
        delete_object(allocator, resource);
        return nullptr;
    }
    return resource;
}

// The allocator must be the one load was given.
void StateMachineResource::unload(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    delete_object(allocator, static_cast<StateMachineResource*>(data));
}

} // namespace korvalin
