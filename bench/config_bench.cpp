// The configuration text reader and writers against RapidJSON's DOM on the same JSON documents
// (a settings-sized one and a generated 8 MB one), and compiled-configuration lookups against
// RapidJSON's member search, for objects of 4 to 64 members.
#include "foundation/config/binary_config.h"
#include "foundation/config/json_writer.h"
#include "foundation/config/sjson_reader.h"
#include "foundation/config/sjson_writer.h"
#include "foundation/memory/memory_globals.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <random>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <string>

namespace korvalin {
namespace {

// A settings file: a few dozen members in nested blocks, as a game's settings.ini holds.
std::string settings_document() {
    // The fixed seed makes mt19937 give the same sequence on every run, so results from different
    // runs are measured on the same settings text.
    std::mt19937 random(1);
    std::string text = "{\n";
    const char* blocks[] = {"renderer", "window", "physics", "sound", "network", "input", "win32"};
    // The literal 7 must match the number of names in blocks. With eight settings each, the
    // document holds 56 settings besides the two boot strings.
    for (int b = 0; b < 7; ++b) {
        text += std::string("\t\"") + blocks[b] + "\": {\n";
        for (int i = 0; i < 8; ++i) {
            text += "\t\t\"setting_" + std::to_string(i) + "\": ";
            switch (random() % 5) {
            case 0:
                text += std::to_string(random() % 4096);
                break;
            case 1:
                // to_string prints six decimals and substr keeps six characters, so a draw of 1234
                // becomes 12.34, then "12.340000", then "12.340", while 507 ends as "5.0700". Both
                // are still valid JSON numbers.
                text += std::to_string((random() % 10000) / 100.0).substr(0, 6);
                break;
            case 2:
                text += random() % 2 ? "true" : "false";
                break;
            case 3:
                text += "\"core/content/" + std::to_string(random()) + "\"";
                break;
            default:
                text += "[1280, 720, 60]";
                break;
            }
            // Strict JSON allows no comma after the last member, and RapidJSON parses this text
            // too, so the eighth setting (i == 7) gets only a newline.
            text += i < 7 ? ",\n" : "\n";
        }
        // The last block may keep its comma because the boot strings always follow it.
        text += "\t},\n";
    }
    text += "\t\"boot_script\": \"scripts/boot\",\n\t\"boot_package\": \"packages/boot\"\n}\n";
    return text;
}

// Generated records, pretty-printed, until the text passes 8 MB.
std::string large_document() {
    std::mt19937 random(2);
    std::string text = "{\"units\": [\n";
    // The size is tested before a record is added, so the text stops at the first record that
    // takes it to 8 << 20 = 8388608 bytes or beyond, plus the closing brackets.
    for (int id = 0; text.size() < 8u << 20; ++id) {
        if (id)
            text += ",\n";
        char record[512];
        // The first two coordinates run from -1000.00 to 999.99: a draw of 123456 gives 1234.56 -
        // 1000 and prints as 234.5600. The third runs from 0 to 199.99.
        std::snprintf(record, sizeof record,
                      "  {\"id\": %d, \"name\": \"unit_%08x\", \"position\": [%.4f, %.4f, %.4f], "
                      "\"health\": %u, \"tags\": [\"enemy\", \"group_%u\"], "
                      "\"flags\": {\"visible\": %s, \"layer\": %u, \"scale\": %.3f}}",
                      id, unsigned(random()), (random() % 200000) / 100.0 - 1000.0,
                      (random() % 200000) / 100.0 - 1000.0, (random() % 20000) / 100.0,
                      unsigned(random() % 1000), unsigned(random() % 16),
                      random() % 2 ? "true" : "false", unsigned(random() % 8),
                      (random() % 3000) / 1000.0);
        text += record;
    }
    text += "\n]}\n";
    return text;
}

// Both texts are built on the first call, whichever is asked for, and live until the program
// exits. Callers fetch their reference before the timed loop, so generation is not measured.
const std::string& document(int which) {
    static const std::string settings = settings_document();
    static const std::string large = large_document();
    return which == 0 ? settings : large;
}

void name_document(benchmark::State& state) {
    state.SetLabel(state.range(0) == 0 ? "settings" : "large");
}

void BM_sjson_parse(benchmark::State& state) {
    const std::string& text = document(int(state.range(0)));
    for (auto _ : state) {
        // The tree is created and destroyed inside the loop, so the time covers allocating and
        // freeing it as well as parsing, as it does for the RapidJSON document.
        ConfigValue value(default_allocator());
        SjsonReport report;
        if (sjson_parse({text.data(), u32(text.size())}, value, report))
            state.SkipWithError(report.text);
        benchmark::DoNotOptimize(value.object());
    }
    // Throughput counts input bytes, so both parsers are rated against the same text length.
    state.SetBytesProcessed(i64(state.iterations()) * i64(text.size()));
    name_document(state);
}
BENCHMARK(BM_sjson_parse)->Arg(0)->Arg(1);

void BM_rapidjson_parse(benchmark::State& state) {
    const std::string& text = document(int(state.range(0)));
    for (auto _ : state) {
        // This local hides the document() function, which is why the text is fetched before the
        // loop.
        rapidjson::Document document;
        document.Parse(text.data(), text.size());
        if (document.HasParseError())
            state.SkipWithError("rapidjson parse error");
        benchmark::DoNotOptimize(document.MemberCount());
    }
    state.SetBytesProcessed(i64(state.iterations()) * i64(text.size()));
    name_document(state);
}
BENCHMARK(BM_rapidjson_parse)->Arg(0)->Arg(1);

// Writers: the same tree, printed again and again into one builder.
template <class Write> void run_writer(benchmark::State& state, Write write) {
    const std::string& text = document(int(state.range(0)));
    ConfigValue value(default_allocator());
    SjsonReport report;
    // The tree is built once, ahead of the loop, so only the writing is timed.
    sjson_parse({text.data(), u32(text.size())}, value, report);
    StringBuilder out(default_allocator());
    for (auto _ : state) {
        // Without the clear, each pass would append to the previous one, and the size read after
        // the loop would cover every pass instead of one printed document.
        out.clear();
        write(value, out);
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput here counts the bytes produced, not the source text, because each writer lays out
    // the same tree at a different length.
    state.SetBytesProcessed(i64(state.iterations()) * i64(out.size()));
    name_document(state);
}

void BM_sjson_write(benchmark::State& state) {
    run_writer(state,
               [](const ConfigValue& value, StringBuilder& out) { sjson_write(value, out, true); });
}
BENCHMARK(BM_sjson_write)->Arg(0)->Arg(1);

void BM_json_write_single_line(benchmark::State& state) {
    run_writer(state,
               [](const ConfigValue& value, StringBuilder& out) { json_write(value, out, true); });
}
BENCHMARK(BM_json_write_single_line)->Arg(0)->Arg(1);

void BM_json_write_indented(benchmark::State& state) {
    run_writer(state,
               [](const ConfigValue& value, StringBuilder& out) { json_write(value, out, false); });
}
BENCHMARK(BM_json_write_indented)->Arg(0)->Arg(1);

template <class Writer> void run_rapidjson_writer(benchmark::State& state) {
    const std::string& text = document(int(state.range(0)));
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    rapidjson::StringBuffer out;
    for (auto _ : state) {
        out.Clear();
        // A RapidJSON writer keeps nesting state and accepts a single root unless it is reset, so
        // each pass constructs a new one over the cleared buffer.
        Writer writer(out);
        document.Accept(writer);
        benchmark::DoNotOptimize(out.GetString());
    }
    state.SetBytesProcessed(i64(state.iterations()) * i64(out.GetSize()));
    name_document(state);
}

void BM_rapidjson_write(benchmark::State& state) {
    run_rapidjson_writer<rapidjson::Writer<rapidjson::StringBuffer>>(state);
}
BENCHMARK(BM_rapidjson_write)->Arg(0)->Arg(1);

void BM_rapidjson_write_pretty(benchmark::State& state) {
    run_rapidjson_writer<rapidjson::PrettyWriter<rapidjson::StringBuffer>>(state);
}
BENCHMARK(BM_rapidjson_write_pretty)->Arg(0)->Arg(1);

// Objects of n members "member_00"...; every iteration looks up each key once.
std::vector<std::string> member_keys(int n) {
    std::vector<std::string> keys;
    char key[24];
    for (int i = 0; i < n; ++i) {
        // Two-digit padding gives all keys the same nine characters up to n = 100, so key length
        // does not vary with the object's size.
        std::snprintf(key, sizeof key, "member_%02d", i);
        keys.push_back(key);
    }
    return keys;
}

void BM_binary_config_get(benchmark::State& state) {
    std::vector<std::string> keys = member_keys(int(state.range(0)));
    ConfigValue value(default_allocator());
    for (size_t i = 0; i < keys.size(); ++i)
        value.member(keys[i].c_str()).set_int(i32(i));
    BinaryConfigBlob blob = write_binary_config(default_allocator(), value, false);
    BinaryConfigValue root = BinaryConfigValue::root(blob.data);
    for (auto _ : state) {
        // Member i holds i, so the sum is n(n - 1) / 2: 6 for four members and 2016 for 64, far
        // from overflowing. Passing it to DoNotOptimize keeps the lookups from being removed.
        i32 sum = 0;
        for (const std::string& key : keys)
            sum += root.get(key.c_str()).to_int(0);
        benchmark::DoNotOptimize(sum);
    }
    // One iteration makes n lookups, so the item rate is lookups per second and can be compared
    // between object sizes.
    state.SetItemsProcessed(i64(state.iterations()) * i64(keys.size()));
    // The blob must outlast the timed loop and goes back to the allocator that write_binary_config
    // was given.
    default_allocator().deallocate(blob.data);
}
// The sizes run 4, 8, 16, 32 and 64.
BENCHMARK(BM_binary_config_get)->RangeMultiplier(2)->Range(4, 64);

void BM_rapidjson_find_member(benchmark::State& state) {
    // StringRef stores only a pointer to the characters, so the keys must outlive the document and
    // the vector must not change once members are added. Declaring it first also makes it the last
    // destroyed.
    std::vector<std::string> keys = member_keys(int(state.range(0)));
    rapidjson::Document document;
    document.SetObject();
    for (size_t i = 0; i < keys.size(); ++i)
        document.AddMember(rapidjson::StringRef(keys[i].c_str()), int(i), document.GetAllocator());
    for (auto _ : state) {
        int sum = 0;
        // FindMember's result is dereferenced without a check against MemberEnd, which holds only
        // because every key was added above. By default the search walks the members in order, so
        // one pass compares 1 + 2 + 3 + 4 = 10 names for four members and 2080 for 64.
        for (const std::string& key : keys)
            sum += document.FindMember(key.c_str())->value.GetInt();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(i64(state.iterations()) * i64(keys.size()));
}
BENCHMARK(BM_rapidjson_find_member)->RangeMultiplier(2)->Range(4, 64);

// The rules are registered during static initialisation. They refer to benchmarks by name, so
// renaming one means changing its entry here. RapidJSON's side comes first in each pair, and
// BM_sjson_write has no counterpart.
const bool ratios = bench::add_ratio_rules({
    {"BM_rapidjson_parse", "BM_sjson_parse"},
    {"BM_rapidjson_write_pretty", "BM_json_write_indented"},
    {"BM_rapidjson_write", "BM_json_write_single_line"},
    {"BM_rapidjson_find_member", "BM_binary_config_get"},
});

} // namespace
} // namespace korvalin
