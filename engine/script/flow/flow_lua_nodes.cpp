/*
 * Runs Lua on behalf of flow nodes: a function found by its path (node 16), a function kept per
 * input that returns named outputs and events (node 17), and a piece of source text (node 18).
 * Each takes the Lua state from the context's owner world, pushes arguments read from the instance
 * data, calls through the environment, restores the stack top and then runs output lists. Node 16
 * looks its function up on each run, while 17 and 18 keep references in the owner state and
 * remember them in the instance data. The set of allowed tables is shared by all contexts.
 */
#include "script/flow/flow_lua_nodes.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "resource/resource_manager.h"
#include "script/flow/flow_instance.h"
#include "script/flow/flow_node_table.h"
#include "script/lua_environment.h"
#include "script/lua_reference_table.h"

#include <cstring>

namespace korvalin {

namespace {

constexpr u32 not_connected = 0xFFFFFFFFu;
// A kept-function slot: not resolved yet, or resolving failed.
constexpr i32 not_resolved = -2;
// Both marks are negative, so a single test for below zero separates them from usable references.
// A failed slot is not tried again on each run: node 18 leaves it so, and node 17 retries when the
// "lua" resource version changes.
constexpr i32 failed = -1;

// One set for the whole process, changed by the two setters below and read while nodes run.
FlowScriptSwitches switches;

// The offset is into the graph's constant data, unlike variable offsets, which are into the
// instance data.
const char* text_at(const FlowInstance& context, u32 offset) {
    return reinterpret_cast<const char*>(context.flow_data + offset);
}

i32 read_i32(const u8* at) {
    i32 value;
    std::memcpy(&value, at, 4);
    return value;
}

void write_i32(u8* at, i32 value) {
    std::memcpy(at, &value, 4);
}

// The five {type; var} argument pairs of nodes 16 and 18, pushed up to the last one with a
// non-zero type; an argument whose variable is not connected is nil. Returns how many.
i32 push_arguments(const FlowInstance& context, lua_State* L, const u8* pairs) {
    // Counts up to the last used pair rather than counting used pairs, so a gap keeps its place:
    // with types {3, 0, 4, 0, 0} three values are pushed and the third argument stays third.
    u32 count = 0;
    for (u32 i = 0; i < 5; ++i) {
        if (flow_word(pairs, 8 * i) != 0)
            count = i + 1;
    }
    LuaStack stack(L);
    for (u32 i = 0; i < count; ++i) {
        u32 offset = flow_word(pairs, 8 * i + 4);
        if (offset == not_connected)
            lua_pushnil(L);
        else
            stack.push_typed_value(i32(flow_word(pairs, 8 * i)), context.instance_data + offset);
    }
    return i32(count);
}

// Nodes 16 and 18: five argument pairs after two words, then the list.
constexpr u32 lua_node_arguments = 8;
// 8 bytes for the two leading words plus 5 pairs of 8 bytes.
constexpr u32 lua_node_list = 48;

// Node 17 compares this with the version stored beside each kept function to notice reloaded
// scripts. Without a resource manager it is constantly 0. The type id is hashed once, on the first
// call.
u32 lua_resource_version(LuaEnvironment& environment) {
    static const u64 lua_type = IdHash64("lua").id;
    return environment.resources() ? environment.resources()->type_version(lua_type) : 0;
}

// Node 17's data words.
enum ScriptNodeWord : u32 {
    script_argument_block = 0,
    script_function_slots = 4,
    script_input_count = 8,
    script_inputs = 12,
    script_argument_count = 16,
    script_arguments = 20,
    script_output_count = 24,
    script_outputs = 28,
    script_event_count = 32,
    script_events = 36,
    script_lists = 40,
};

// The IdHash32 of "out": the one output event that fires unless the function says otherwise.
constexpr u32 out_event = 0x685A9889;

// Entries vary in length, so reaching one means walking those before it: a kind byte, then two
// NUL-terminated strings for kind 1 or one for other kinds. Kind 1 with "a" and "bc" takes 1 + 2 +
// 3 = 6 bytes. The input must be below the node's input count; the walk does not check it.
const u8* script_input(const FlowInstance& context, const u8* data, u32 input) {
    const u8* at = context.flow_data + flow_word(data, script_inputs);
    for (u32 i = 0; i < input; ++i) {
        u32 strings = at[0] == 1 ? 2 : 1;
        ++at;
        for (u32 k = 0; k < strings; ++k)
            at += std::strlen(reinterpret_cast<const char*>(at)) + 1;
    }
    return at;
}

// Finds or makes the function of a script node's input and keeps it in the owner state; the
// reference, or failed (told under "Lua" unless the table is not allowed).
i32 resolve_script_function(const FlowInstance& context, LuaEnvironment& environment,
                            const u8* input) {
    // Kind 0 names a global function, kind 1 a table and a function in it, and kind 2 is source
    // text that must return the function when called.
    u8 kind = input[0];
    const char* first = reinterpret_cast<const char*>(input + 1);
    // For kinds other than 1 this points past the entry's end, so it may be read for kind 1 alone.
    const char* second = first + std::strlen(first) + 1;
    // Global functions and source text have no table and are checked as a null one.
    if (!flow_table_allowed(kind == 1 ? first : nullptr))
        return failed;
    lua_State* L = environment.state();
    i32 top = lua_gettop(L);
    bool found = false;
    if (kind == 2) {
        LuaStack chunk = environment.load_string(first, false);
        found = !chunk.error && chunk.call(false, 1);
    } else {
        found = LuaStack(L)
                    .push_function_by_path(kind == 1 ? first : nullptr, kind == 1 ? second : first)
                    .count() == 1;
    }
    // Exactly one value may have been added, and it must be a function; otherwise the stack is cut
    // back to where it was and the failure is logged.
    found = found && lua_gettop(L) == top + 1 && lua_isfunction(L, -1);
    if (!found) {
        lua_settop(L, top);
        if (kind == 0)
            log_info("Lua", "Flow Lua reference is not a function: %s", first);
        else if (kind == 1)
            log_info("Lua", "Flow Lua reference is not a function: %s.%s", first, second);
        else
            log_info("Lua", "Flow Lua code did not return a function:\n\n%s", first);
        return failed;
    }
    return context.owner_state->add(L);
}

// The arguments by name: entries {type; instance offset, -1 nil; name padded to 4 bytes}.
void push_argument_table(const FlowInstance& context, lua_State* L, const u8* data) {
    // An unconnected argument gets no field, which a script reads as nil. The count sizes the
    // table in advance and may therefore be more than it ends up holding.
    u32 count = flow_word(data, script_argument_count);
    const u8* entry = context.flow_data + flow_word(data, script_arguments);
    LuaStack stack(L);
    lua_createtable(L, 0, i32(count));
    for (u32 i = 0; i < count; ++i) {
        u32 offset = flow_word(entry, 4);
        const char* name = reinterpret_cast<const char*>(entry + 8);
        if (offset != not_connected) {
            stack.push_typed_value(i32(flow_word(entry, 0)), context.instance_data + offset);
            lua_setfield(L, -2, name);
        }
        // The name takes its length plus NUL, rounded up to 4: "speed" needs 6 bytes and fills 8,
        // so its entry is 16 bytes long.
        entry += 8 + ((std::strlen(name) + 1 + 3) & ~size_t(3));
    }
}

// Walks the function's result table once: the output variables by key id, and one boolean per
// output event (out defaults to true, the others to false).
void read_script_results(const FlowInstance& context, lua_State* L, const u8* data, bool* fire) {
    u32 outputs = flow_word(data, script_output_count);
    const u8* output = context.flow_data + flow_word(data, script_outputs);
    u32 events = flow_word(data, script_event_count);
    const u8* ids = context.flow_data + flow_word(data, script_events);
    // The defaults are set before the table test, so a function that returns nothing useful still
    // fires "out" and no other event.
    for (u32 i = 0; i < events; ++i)
        fire[i] = flow_word(ids, 4 * i) == out_event;
    if (!lua_istable(L, -1))
        return;
    i32 table = lua_gettop(L);
    // A nil key starts the traversal. Each step leaves a key and its value on the stack; the pop
    // at the end of the loop removes the value and keeps the key for the next step.
    lua_pushnil(L);
    u32 id;
    while (LuaStack(L).next_field_id(table, id)) {
        // There is no early exit: outputs that share an id all receive the value.
        for (u32 i = 0; i < outputs; ++i) {
            const u8* entry = output + 12 * i;
            if (flow_word(entry, 8) == id && flow_word(entry, 4) != not_connected)
                store_flow_value_from_lua(context, L, -1, flow_word(entry, 0), flow_word(entry, 4));
        }
        for (u32 i = 0; i < events; ++i) {
            // A result of {out = false, hit = true} silences "out" and fires "hit". By Lua's rules
            // any value but false and nil counts as true, so 0 fires too.
            if (flow_word(ids, 4 * i) == id)
                fire[i] = lua_toboolean(L, -1) != 0;
        }
        lua_pop(L, 1);
    }
}

} // namespace

// Strings are cut to the room their slot has: with room 8, a text of 10 bytes keeps 7 and a NUL.
// Other types are written straight into the slot by their type.
void store_flow_value_from_lua(const FlowInstance& context, lua_State* L, i32 index, u32 type,
                               u32 offset) {
    u8* slot = context.instance_data + offset;
    if (type != script_value_string) {
        LuaStack(L, 0).get_typed_value(index, i32(type), slot);
        return;
    }
    u32 room = flow_string_room(context, offset);
    // Must come before the length is limited: room - 1 is unsigned and would wrap to a huge value
    // at 0.
    if (room == 0)
        return;
    size_t length = 0;
    // Converts a number on the stack to a string in place. read_script_results passes the value
    // and not the key, since a converted key would upset its traversal.
    const char* text = lua_tolstring(L, index, &length);
    if (!text)
        length = 0;
    length = length < room - 1 ? length : room - 1;
    std::memcpy(slot, text, length);
    slot[length] = 0;
}

void set_flow_script_nodes_enabled(bool enabled) {
    switches.script_nodes_enabled = enabled;
}

// Replaces the whole list and copies the ids, so the caller's array need not outlive the call. A
// null pointer or a count of 0 empties the list, which lifts the restriction altogether instead of
// forbidding all tables.
void set_flow_allowed_tables(const u64* table_ids, u32 count) {
    if (!table_ids)
        count = 0;
    if (count > flow_allowed_table_capacity) {
        log_info("flow", "Only the first %u allowed script tables are kept; %u more are ignored.",
                 flow_allowed_table_capacity, count - flow_allowed_table_capacity);
        count = flow_allowed_table_capacity;
    }
    if (count)
        std::memcpy(switches.allowed_tables, table_ids, count * sizeof(u64));
    switches.allowed_table_count = count;
}

const FlowScriptSwitches& flow_script_switches() {
    return switches;
}

// An empty list allows everything. Otherwise the name's 64-bit id must be listed; null stands for
// "no table" and is looked up as the empty name.
bool flow_table_allowed(const char* table) {
    if (switches.allowed_table_count == 0)
        return true;
    u64 id = IdHash64(table ? table : "").id;
    for (u32 i = 0; i < switches.allowed_table_count; ++i) {
        if (switches.allowed_tables[i] == id)
            return true;
    }
    return false;
}

// Data: {table name offset, 0 for a global function; function name offset; 5 x {type; var};
// list}.
void run_lua_call_node(FlowInstance& context, const u8* data, u32) {
    LuaEnvironment* environment = flow_environment(context);
    if (!switches.script_nodes_enabled || !environment)
        return;
    // Offset 0 means a global function, so no table name can be stored at the start of the graph's
    // data.
    u32 table_offset = flow_word(data, 0);
    const char* table = table_offset ? text_at(context, table_offset) : nullptr;
    // Returns without running the output list, unlike a function that is not found, which skips
    // the call but lets the graph go on.
    if (!flow_table_allowed(table))
        return;
    lua_State* L = environment->state();
    i32 top = lua_gettop(L);
    LuaStack function =
        LuaStack(L).push_function_by_path(table, text_at(context, flow_word(data, 4)));
    if (function.count() != 0) {
        i32 count = push_arguments(context, L, data + lua_node_arguments);
        environment->pcall(L, false, count, 0);
    }
    // Drops whatever the lookup and the call left behind. The list runs after this, and regardless
    // of how the call ended.
    lua_settop(L, top);
    context.run_list(data + lua_node_list);
}

// Data: {source offset; state kept chunk (-2 not compiled yet, -1 failed); 5 x {type; var};
// list}. The text is compiled on the first run and kept; it gets the arguments as "...".
void run_lua_code_node(FlowInstance& context, const u8* data, u32) {
    LuaEnvironment* environment = flow_environment(context);
    if (!switches.script_nodes_enabled || !environment || !context.owner_state ||
        !flow_table_allowed(nullptr))
        return;
    lua_State* L = environment->state();
    i32 top = lua_gettop(L);
    u8* state = context.instance_data + flow_word(data, 4);
    i32 chunk = read_i32(state);
    if (chunk == not_resolved) {
        // The failure is stored, so a text that does not compile is tried once and not on each
        // run.
        if (environment->load_string(text_at(context, flow_word(data, 0)), false).error) {
            lua_settop(L, top);
            write_i32(state, failed);
            return;
        }
        // The slot keeps just the reference number; the compiled chunk itself is held by the owner
        // state.
        chunk = context.owner_state->add(L);
        write_i32(state, chunk);
    }
    // A chunk that failed to compile also stops the graph here: the output list does not run.
    if (chunk < 0)
        return;
    context.owner_state->push(L, chunk);
    i32 count = push_arguments(context, L, data + lua_node_arguments);
    environment->pcall(L, false, count, 0);
    lua_settop(L, top);
    context.run_list(data + lua_node_list);
}

void run_script_node(FlowInstance& context, const u8* data, u32 target) {
    // The pin number selects the input, and 0xFFFF stands for input 0.
    u32 input = target >> 16 == 0xFFFF ? 0 : target >> 16;
    LuaEnvironment* environment = flow_environment(context);
    if (input >= flow_word(data, script_input_count) || !environment || !context.owner_state)
        return;
    lua_State* L = environment->state();
    // Each input keeps {function reference; "lua" resource version it was resolved at}.
    u8* slot = context.instance_data + flow_word(data, script_function_slots) + 8 * input;
    i32 function = read_i32(slot);
    u32 version = lua_resource_version(*environment);
    // Scripts may have been reloaded, so the old function is given up and looked up anew. The
    // reference is removed first, since overwriting the slot would leave it in the owner state
    // with nothing naming it. A failed slot gets its new try here as well.
    if (flow_word(slot, 4) != version) {
        if (function >= 0)
            context.owner_state->remove(L, function);
        function = not_resolved;
        std::memcpy(slot + 4, &version, 4);
    }
    if (function == not_resolved)
        function =
            resolve_script_function(context, *environment, script_input(context, data, input));
    // Written back even when resolving failed, so that the lookup and its log message are not
    // repeated on each run.
    write_i32(slot, function);
    if (function < 0)
        return;

    i32 top = lua_gettop(L);
    context.owner_state->push(L, function);
    push_argument_table(context, L, data);
    // The function is called as f(arguments, block). The block is a bare pointer into this
    // context's instance data, so a script must not keep it beyond that data's life.
    lua_pushlightuserdata(L, context.instance_data + flow_word(data, script_argument_block));
    environment->pcall(L, false, 2, 1);
    // Has fixed room and is filled by the node's event count, which must therefore not exceed
    // flow_script_node_max_events.
    bool fire[flow_script_node_max_events];
    // Outputs are stored before any list runs, so the nodes that follow read the new values. The
    // stack is restored before the lists as well, because they may run further Lua nodes.
    read_script_results(context, L, data, fire);
    lua_settop(L, top);
    const u8* list = data + script_lists;
    for (u32 i = 0; i < flow_word(data, script_event_count); ++i) {
        if (fire[i])
            context.run_list(list);
        // Steps past lists whose event did not fire too, so that list i stays paired with event i.
        list += 4 + 4 * flow_word(list, 0);
    }
}

} // namespace korvalin
