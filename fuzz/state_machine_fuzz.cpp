// Feeds arbitrary bytes, in either byte order (fuzz_archive.h), to the "state_machine" load and its
// checks. A machine it accepts is walked as machines walk it: every state's speed and weight
// programs run on a 32-entry stack over the machine's variables, every transition target, mask,
// time variable, actor set and constraint index is followed, and every constraint record read.
// Every read must stay inside the resource's lists.
#include "animation/expression_program.h"
#include "animation/state_machine_resource.h"
#include "fuzz/fuzz_archive.h"
#include "fuzz/fuzz_check.h"

#include <cstring>

using namespace korvalin;

namespace {

u32 table_word(const StateMachineResource& r, u32 offset) {
    check(u64(offset) + 4 <= r.constraint_table.size());
    u32 value;
    std::memcpy(&value, r.constraint_table.data() + offset, 4);
    return value;
}

void run(const StateDefinition& state, u32 start, const StateMachineResource& r) {
    check(start < state.program_words.size());
    f32 entries[32];
    ExpressionStack stack{entries, 0, 32};
    run_expression(state.program_words.data() + start, r.variable_defaults.data(), stack);
    check(stack.count <= 32);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    auto* r = fuzz_load_resource<StateMachineResource>(data, size, StateMachineResource::load);
    if (!r)
        return 0;
    u32 constraints = r->constraint_table.size() >= 4 ? table_word(*r, 0) : 0;
    for (u32 i = 0; i < constraints; ++i) {
        u32 record = table_word(*r, 4 + 4 * i);
        u32 kind = table_word(*r, record);
        check(table_word(*r, record + 4) < r->weight_tables.size());
        check(table_word(*r, record + 8) < r->constraint_target_names.size());
        if (kind == 1)
            table_word(*r, record + 12);
    }
    for (const LayerDefinition& layer : r->layers) {
        check(layer.initial_state == state_machine_none ||
              layer.initial_state < layer.states.size());
        for (const StateDefinition& state : layer.states) {
            check(state.animations.size() <= state_machine_max_clips);
            check(state.constraints.size() <= state_machine_max_constraints);
            for (const StateTransition& t : state.transitions)
                check(t.target < layer.states.size());
            check(state.mask == state_machine_none || state.mask < r->weight_tables.size());
            for (u32 c : state.constraints)
                check(c < constraints);
            if (state.kind == state_kind_driven_clip)
                check(state.time_variable < r->variable_defaults.size());
            if (state.kind == state_kind_physics && state.actor_set != state_machine_none)
                check(state.actor_set < r->actor_sets.size());
            if (!state.program_words.empty())
                run(state, state.speed_program, *r);
            for (u32 start : state.weight_programs)
                run(state, start, *r);
        }
    }
    StateMachineResource::unload(nullptr, r, fuzz_allocator(), nullptr);
    return 0;
}
