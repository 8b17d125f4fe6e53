// Drives the script handle table with arbitrary bytes, as scripts and owners would: records made,
// pushed to Lua, freed and made again at the same place, values kept by scripts and values forged
// from the input. Whatever the order, a value resolves only to the live record it was pushed for:
// never to a record made later at the same place, never under another kind, never when forged.
#include "foundation/memory/memory_globals.h"
#include "fuzz/fuzz_check.h"
#include "script/lua_environment.h"
#include "script/script_handle.h"
#include "script/script_type_tag.h"

#include <cstring>
#include <iterator>

using namespace korvalin;

namespace {

// What the handle table needs of a record: its tag, then its handle field.
struct Record {
    u32 tag;
    u32 script_handle;
};

constexpr u32 record_count = 8;
constexpr u32 kept_count = 16;
constexpr u32 kinds[] = {script_type_tag::actor,        script_type_tag::mover,
                         script_type_tag::vehicle,      script_type_tag::level,
                         script_type_tag::vector_field, script_type_tag::camera,
                         script_type_tag::light,        script_type_tag::mesh_object,
                         script_type_tag::line_object,  script_type_tag::shading_environment,
                         script_type_tag::gui,          script_type_tag::viewport};

struct Kept {
    void* value;
    u32 record;
    u32 life; // the record's life the value was pushed in
};

LuaEnvironment* environment = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    environment = new LuaEnvironment(default_allocator(), nullptr, LuaEnvironmentSettings{});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    lua_State* L = environment->state();
    Record records[record_count];
    for (Record& record : records)
        record = {0, no_script_handle};
    u32 lives[record_count] = {};
    Kept kept[kept_count] = {};
    for (size_t at = 0; at + 2 <= size; at += 2) {
        u32 op = data[at] % 5;
        u32 i = data[at + 1] % record_count;
        Record& record = records[i];
        switch (op) {
        case 0: // made, where a freed record of any kind may have been
            if (record.tag == 0)
                record = {kinds[data[at + 1] / record_count % std::size(kinds)], no_script_handle};
            break;
        case 1: // pushed, and the value kept
            if (record.tag != 0) {
                push_script_record(L, &record);
                kept[data[at + 1] % kept_count] = {lua_touserdata(L, -1), i, lives[i]};
                lua_pop(L, 1);
            }
            break;
        case 2: // freed
            if (record.tag != 0) {
                retire_script_handle(record.script_handle);
                record.tag = 0;
                ++lives[i];
            }
            break;
        case 3: { // a kept value resolves only while its record lives the life it was pushed in
            const Kept& k = kept[data[at + 1] % kept_count];
            if (!k.value)
                break;
            bool current = lives[k.record] == k.life && records[k.record].tag != 0;
            for (u32 kind : kinds) {
                void* found = script_handle_record(k.value, kind);
                check(found ==
                      (current && kind == records[k.record].tag ? &records[k.record] : nullptr));
            }
            break;
        }
        case 4: { // a forged value resolves only when it is some live record's handle
            if (at + 7 > size)
                break;
            u64 bits = 0;
            std::memcpy(&bits, data + at + 2, 5);
            void* value = reinterpret_cast<void*>(uintptr_t(bits << 2 | 2));
            for (u32 kind : kinds) {
                void* found = script_handle_record(value, kind);
                if (!found)
                    continue;
                auto* owner = static_cast<Record*>(found);
                check(owner >= records && owner < records + record_count && owner->tag == kind);
                push_script_record(L, owner);
                check(lua_touserdata(L, -1) == value);
                lua_pop(L, 1);
            }
            at += 5;
            break;
        }
        }
    }
    for (Record& record : records)
        retire_script_handle(record.script_handle);
    return 0;
}
