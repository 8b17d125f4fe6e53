/*
 * Answers script queries about display adapters from an array of DisplayAdapterInfo whose address
 * each bound function carries as its first upvalue. A call wraps that address in AdapterList, then
 * goes down from adapter to output to mode, checking each index against the size of the array it
 * is about to read. Registration stores only the address, so a call sees the array as it is at
 * that moment.
 */
#include "renderer/d3d11/display_adapter_script.h"

#include "script/lua_environment.h"
#include "script/math/math_arguments.h"

namespace korvalin {

namespace {

// The list's size and element i, for a list that may be absent.
struct AdapterList {
    explicit AdapterList(lua_State* L)
        : list(static_cast<const Array<DisplayAdapterInfo>*>(
              lua_touserdata(L, lua_upvalueindex(1)))) {}
    u32 size() const { return list ? list->size() : 0; }

    const Array<DisplayAdapterInfo>* list;
};

// The argument as an index below count, else a Lua error naming the function.
u32 index_argument(const MathArguments& arguments, i32 at, u32 count, const char* expected) {
    lua_Number value = lua_tonumber(arguments.L, at);
    // The type test is needed because lua_tonumber also converts strings such as "1". Writing
    // !(value >= 0) refuses NaN along with negatives, and a count of 0 refuses every number. With
    // count 3, the value 2.7 passes and is cut to 2, while 3 is refused.
    if (lua_type(arguments.L, at) != LUA_TNUMBER || !(value >= 0) || value >= lua_Number(count))
        arguments.refuse(at, expected);
    return u32(value);
}

const DisplayAdapterInfo& adapter_argument(const MathArguments& arguments,
                                           const AdapterList& list) {
    u32 index = index_argument(arguments, 1, list.size(), "an adapter index");
    // A null list has size 0, so index_argument has refused the call before this dereference. The
    // reference points into the registered array, not into the AdapterList, which callers may
    // therefore pass as a temporary.
    return (*list.list)[index];
}

const PodArray<DisplayMode>& output_argument(const MathArguments& arguments,
                                             const DisplayAdapterInfo& adapter) {
    return adapter.outputs[index_argument(arguments, 2, adapter.outputs.size(),
                                          "an output index of the adapter")];
}

int num_adapters(lua_State* L) {
    lua_pushinteger(L, lua_Integer(AdapterList(L).size()));
    return 1;
}

int num_outputs(lua_State* L) {
    MathArguments arguments(L, "DisplayAdapter.num_outputs");
    lua_pushinteger(L, lua_Integer(adapter_argument(arguments, AdapterList(L)).outputs.size()));
    return 1;
}

int num_modes(lua_State* L) {
    MathArguments arguments(L, "DisplayAdapter.num_modes");
    const DisplayAdapterInfo& adapter = adapter_argument(arguments, AdapterList(L));
    lua_pushinteger(L, lua_Integer(output_argument(arguments, adapter).size()));
    return 1;
}

int mode(lua_State* L) {
    MathArguments arguments(L, "DisplayAdapter.mode");
    const DisplayAdapterInfo& adapter = adapter_argument(arguments, AdapterList(L));
    const PodArray<DisplayMode>& modes = output_argument(arguments, adapter);
    const DisplayMode& chosen =
        modes[index_argument(arguments, 3, modes.size(), "a mode index of the output")];
    lua_pushinteger(L, lua_Integer(chosen.width));
    lua_pushinteger(L, lua_Integer(chosen.height));
    return 2;
}

int name(lua_State* L) {
    MathArguments arguments(L, "DisplayAdapter.name");
    const DisplayAdapterInfo& adapter = adapter_argument(arguments, AdapterList(L));
    lua_pushlstring(L, adapter.name.c_str(), adapter.name.length());
    return 1;
}

struct Binding {
    const char* name;
    lua_CFunction function;
};

constexpr Binding bindings[] = {
    {"num_adapters", num_adapters},
    {"num_outputs", num_outputs},
    {"num_modes", num_modes},
    {"mode", mode},
    {"name", name},
};

} // namespace

void register_display_adapter_script_api(LuaEnvironment& environment,
                                         const Array<DisplayAdapterInfo>* adapters) {
    environment.register_table("DisplayAdapter");
    // The const_cast only fits the parameter type: AdapterList reads the array back as const.
    for (const Binding& binding : bindings)
        environment.register_function("DisplayAdapter", binding.name, binding.function,
                                      const_cast<Array<DisplayAdapterInfo>*>(adapters));
}

} // namespace korvalin
