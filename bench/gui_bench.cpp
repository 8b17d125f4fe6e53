// Guis at the scale of a busy frame, in DejaVu Sans baked at 16 pixels over printable ASCII:
// - Batching: an immediate screen gui of 10,000 rectangles and 10,000 glyphs (100 lines of 100)
//   a frame, from the Gui calls through the state-reflection stream to the render side's batches
//   and their recorded draws (BM_gui_frame), against Dear ImGui's ImDrawList filling the same
//   rectangles and text (BM_imgui_draw_list; Debian's libimgui-dev, for this benchmark only).
//   The same frame where every primitive changes (BM_gui_changed_frame: the ratio line says how
//   much a frame like the last saves), or every tenth, and a retained gui given its primitives
//   again under the same ids.
//   Counters: microseconds per frame, and the bytes each frame makes (the engine's message
//   stream and the vertex bytes its render side copies to the device, also apart as
//   upload_bytes; ImGui's vertices, indices and commands).
// - Text: laying out 10,000 glyphs into quads with kerning (glyphs per second) and word wrapping
//   the same text (characters per second), against stb_truetype's baked quads with its kerning
//   and a greedy wrap over them (Debian's libstb-dev), from the same font file at the same size.
// Ratios: the reference's time over the engine's (above 1, the engine is faster).
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "foundation/text/string_helpers.h"
#include "render_objects/font_resource.h"
#include "render_objects/gui.h"
#include "render_objects/gui_world.h"
#include "render_objects/text_layout.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_gui.h"
#include "resource/resource_manager.h"
#include "tests/support/data_fixture.h"
#include "tests/support/doubles/recording_render_device.h"
#include "tests/support/job_pool.h"
#include "tests/support/memory_resources.h"
#include "tests/support/render_world_pair.h"
#include "tests/support/sample_shader_library.h"
#include "tools/data_writer/font_writer.h"

#include "bench/bench_ratios.h"

#include <benchmark/benchmark.h>
#include <imgui/imgui.h>
#include <stb/stb_truetype.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvalin {
namespace {

const bool rules = bench::add_ratio_rules({{"BM_imgui_draw_list", "BM_gui_frame"},
                                           {"BM_gui_changed_frame", "BM_gui_frame"},
                                           {"BM_stb_baked_layout", "BM_text_layout"},
                                           {"BM_stb_baked_wrap", "BM_text_wrap"}});

const char* const font_file = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr f32 pixel_size = 16.0f;
constexpr u32 rect_count = 10000;
constexpr u32 line_count = 100;
constexpr u32 line_length = 100;
constexpr f32 wrap_width = 400.0f;

// 100 lines of 100 characters: words of 2 to 9 letters, a space after each.
std::vector<std::string> text_lines() {
    std::vector<std::string> lines;
    u32 seed = 7;
    for (u32 l = 0; l < line_count; ++l) {
        std::string line;
        while (line.size() < line_length) {
            seed = seed * 1664525u + 1013904223u;
            u32 word = 2 + (seed >> 24) % 8;
            for (u32 i = 0; i < word && line.size() < line_length; ++i)
                line += char((i == 0 ? 'A' : 'a') + (seed >> (i * 3)) % 26);
            if (line.size() < line_length)
                line += ' ';
        }
        lines.push_back(line);
    }
    return lines;
}

std::string all_text() {
    std::string text;
    for (const std::string& line : text_lines())
        text += line;
    return text;
}

struct Rect {
    f32 x, y, w, h;
    u32 colour;
};

std::vector<Rect> rects() {
    std::vector<Rect> out(rect_count);
    for (u32 i = 0; i < rect_count; ++i)
        out[i] = {f32(i % 100) * 12.0f, f32(i / 100) * 7.0f, 10.0f, 5.0f,
                  0x80000000u | (i * 2654435761u >> 8)};
    return out;
}

std::string baked_font_text() {
    return std::string("ttf ") + font_file + "\nsize 16\ncharacters 32-126\ntexture 256 256\n";
}

// The font as the engine loads it.
struct EngineFont {
    EngineFont() : bytes(data_writer::write_font(baked_font_text(), "")) {
        InputArchive archive = test::memory_archive(bytes, default_allocator());
        error = font.read(archive);
    }
    std::string bytes;
    FontResource font{default_allocator()};
    const char* error;
};

// An immediate screen gui of a world whose stream reaches its render world, drawn with the
// sample's gui shaders into a render context on a device that only records.
class GuiFrame {
public:
    explicit GuiFrame(bool immediate = true)
        : render(true, nullptr, &shaders), lines(text_lines()), boxes(rects()),
          resource_context(device.new_resource_context()) {
        ResourceType* fonts = resources.manager().add_type(IdHash64("font").id);
        fonts->load = load_font_resource;
        fonts->unload = unload_font_resource;
        resources.add("font", "fonts/dejavu", data_writer::write_font(baked_font_text(), ""));

        PodArray<Layer> layers(default_allocator());
        Layer gui_layer;
        gui_layer.name = IdHash32("gui").id;
        gui_layer.sort_mode = layer_sort_back_front;
        gui_layer.sort_key = u64(1) << sort_key::layer_shift;
        layers.push_back(gui_layer);
        configs.add(IdHash32("forward").id, layers);
        library = std::make_unique<test::SampleShaderLibrary>(
            KORVALIN_SAMPLE_SHADERS "/gui.shader_library", KORVALIN_SAMPLE_SHADERS, configs,
            shaders, device);
        context.set_layer_config(configs.find(IdHash32("forward").id), nullptr);
        context.set_pass_slot(shaders.pass_index(IdHash32("default").id, false));
        camera.width = 1280.0f, camera.height = 720.0f, camera.aspect = 1280.0f / 720.0f;

        GuiSettings settings;
        settings.screen = 1;
        settings.immediate = immediate ? 1 : 0;
        settings.output_width = camera.width;
        settings.output_height = camera.height;
        Array<void*> no_materials(default_allocator());
        gui = guis.create_gui(settings, no_materials);
        render.apply();
        twin = static_cast<RenderGui*>(render.world.object_for_handle(gui->link.handle));
        // The first frame makes the batches' streams; later frames reuse them.
        frame(0, resource_context);
        device.dispatch_resource_contexts(1, &resource_context);
        device.release_resource_context(resource_context);
    }
    ~GuiFrame() {
        RenderResourceContext* release = device.new_resource_context();
        guis.destroy_gui(gui);
        render.apply(release);
        library->release(*release);
        device.dispatch_resource_contexts(1, &release);
        device.release_resource_context(release);
    }

    bool ready() const { return library->loaded() && twin; }

    // One frame of the gui: the rectangles and lines drawn, the stream applied, the batches
    // rendered. changed: every how manyth rectangle and line differs from the last frame (0:
    // none does): a rectangle moves by a pixel, a line's text turns by a character. An
    // immediate gui draws under new ids, a retained one under the same ids again.
    void frame(u32 changed = 0, RenderResourceContext* resources_for_new_batches = nullptr) {
        ++count;
        if (!gui->settings.immediate)
            gui->next_id = 0;
        for (u32 i = 0; i < boxes.size(); ++i) {
            const Rect& r = boxes[i];
            f32 x = r.x + (changed && i % changed == 0 ? f32(count % 2) : 0.0f);
            gui->rect(gui->next_id++, GuiRect{x, r.y, 0.0f, r.w, r.h, 0, r.colour});
        }
        GuiText text;
        text.font = IdHash64("fonts/dejavu").id;
        text.size = pixel_size;
        text.rect.layer = 1;
        for (u32 l = 0; l < line_count; ++l) {
            text.rect.x = 10.0f;
            text.rect.y = 700.0f - f32(l) * 18.0f;
            text.text = lines[l].c_str();
            if (changed && l % changed == 0) {
                turned = lines[l].substr(count % lines[l].size()) +
                         lines[l].substr(0, count % lines[l].size());
                text.text = turned.c_str();
            }
            gui->text(gui->next_id++, text);
        }
        render.apply();
        stream_bytes = render.update_bytes;
        context.reset();
        u64 uploaded = twin->uploaded_bytes();
        twin->render(context, resources_for_new_batches, camera, &device, nullptr, nullptr);
        upload_bytes = twin->uploaded_bytes() - uploaded;
        draws = 0;
        for (const GuiBatch* batch : twin->batches())
            draws += batch->draw.primitive_count != 0;
        twin->end_frame();
    }

    test::RecordingRenderDevice device;
    ShaderManager shaders{default_allocator()};
    LayerConfigs configs{default_allocator()};
    std::unique_ptr<test::SampleShaderLibrary> library;
    test::RenderWorldPair render;
    test::MemoryResources resources;
    test::JobPool pool{1};
    GuiWorld guis{default_allocator(), &render.writer, &resources.manager(), pool.jobs};
    std::vector<std::string> lines;
    std::vector<Rect> boxes;
    RenderResourceContext* resource_context;
    RenderContext context{default_allocator()};
    RenderCamera camera{CameraProjection{}, Matrix4x4::identity()};
    Gui* gui = nullptr;
    RenderGui* twin = nullptr;
    u64 stream_bytes = 0, upload_bytes = 0, draws = 0;
    u32 count = 0;
    std::string turned;
};

void gui_frames(benchmark::State& state, u32 changed, bool immediate = true) {
    GuiFrame frame(immediate);
    if (!frame.ready()) {
        state.SkipWithError("the gui shaders or the gui's twin are missing");
        return;
    }
    frame.frame(changed); // the frame before holds the same primitives
    for (auto _ : state)
        frame.frame(changed);
    state.counters["bytes"] = double(frame.stream_bytes + frame.upload_bytes);
    state.counters["stream_bytes"] = double(frame.stream_bytes);
    state.counters["upload_bytes"] = double(frame.upload_bytes);
    state.counters["draws"] = double(frame.draws);
}

// The busy frame as an immediate gui draws it: every rectangle and line again, as the last
// frame had them (what the reference list rebuilds every frame).
void BM_gui_frame(benchmark::State& state) {
    gui_frames(state, 0);
}

// Every rectangle and line differs from the last frame's: each frame costs what every frame
// cost when guis sent their batches whole.
void BM_gui_changed_frame(benchmark::State& state) {
    gui_frames(state, 1);
}

// Every tenth rectangle and line differs from the last frame's.
void BM_gui_tenth_changed_frame(benchmark::State& state) {
    gui_frames(state, 10);
}

// A retained gui given the same primitives under the same ids again.
void BM_gui_retained_unchanged_frame(benchmark::State& state) {
    gui_frames(state, 0, false);
}

void BM_imgui_draw_list(benchmark::State& state) {
    ImGuiContext* imgui = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    ImFont* font = io.Fonts->AddFontFromFileTTF(font_file, pixel_size);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    io.DisplaySize = ImVec2(1280.0f, 720.0f);
    io.IniFilename = nullptr;
    ImGui::NewFrame(); // fills the shared data (font, white pixel, full-screen clip) a list reads
    std::vector<std::string> lines = text_lines();
    std::vector<Rect> boxes = rects();
    ImDrawList list(ImGui::GetDrawListSharedData());
    for (auto _ : state) {
        list._ResetForNewFrame();
        list.PushClipRectFullScreen();
        list.PushTextureID(io.Fonts->TexID);
        for (const Rect& r : boxes)
            list.AddRectFilled(ImVec2(r.x, 720.0f - r.y - r.h), ImVec2(r.x + r.w, 720.0f - r.y),
                               r.colour);
        for (u32 l = 0; l < line_count; ++l)
            list.AddText(font, pixel_size, ImVec2(10.0f, f32(l) * 18.0f), 0xFFFFFFFFu,
                         lines[l].c_str(), lines[l].c_str() + lines[l].size());
        benchmark::DoNotOptimize(list.VtxBuffer.Data);
    }
    state.counters["bytes"] = double(list.VtxBuffer.Size * sizeof(ImDrawVert) +
                                     list.IdxBuffer.Size * sizeof(ImDrawIdx) +
                                     list.CmdBuffer.Size * sizeof(ImDrawCmd));
    state.counters["draws"] = double(list.CmdBuffer.Size);
    ImGui::EndFrame();
    ImGui::DestroyContext(imgui);
}

void BM_text_layout(benchmark::State& state) {
    EngineFont engine;
    if (engine.error) {
        state.SkipWithError(engine.error);
        return;
    }
    const std::string text = all_text();
    std::vector<GuiVertex> out(6 * text.size());
    Array<u32> code_points(default_allocator());
    TextPlacement placement;
    placement.size = pixel_size;
    for (auto _ : state) {
        code_points.clear();
        utf8_to_code_points(text.c_str(), code_points);
        write_text_vertices(engine.font, code_points.data(), code_points.size(), placement,
                            out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["glyphs"] =
        benchmark::Counter(double(state.iterations()) * double(text.size()),
                           benchmark::Counter::kIsRate);
}

// stb_truetype's baked font of the same file, size and characters.
struct StbFont {
    StbFont() {
        std::ifstream in(font_file, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const auto* data = reinterpret_cast<const unsigned char*>(file.data());
        bitmap.resize(256 * 256);
        ok = !file.empty() && stbtt_InitFont(&info, data, stbtt_GetFontOffsetForIndex(data, 0)) &&
             stbtt_BakeFontBitmap(data, 0, pixel_size, bitmap.data(), 256, 256, 32, 95, chars) > 0;
        scale = ok ? stbtt_ScaleForPixelHeight(&info, pixel_size) : 0.0f;
    }
    // The pen's advance for c after previous (0: none), kerning included.
    f32 kerning(int previous, int c) const {
        return previous ? scale * f32(stbtt_GetCodepointKernAdvance(&info, previous, c)) : 0.0f;
    }

    std::string file;
    std::vector<unsigned char> bitmap;
    stbtt_fontinfo info{};
    stbtt_bakedchar chars[95]{};
    f32 scale = 0.0f;
    bool ok = false;
};

void put_quad(const stbtt_aligned_quad& q, u32 colour, GuiVertex* out) {
    const f32 corners[6][4] = {{q.x0, q.y1, q.s0, q.t1}, {q.x0, q.y0, q.s0, q.t0},
                               {q.x1, q.y1, q.s1, q.t1}, {q.x1, q.y1, q.s1, q.t1},
                               {q.x0, q.y0, q.s0, q.t0}, {q.x1, q.y0, q.s1, q.t0}};
    for (u32 i = 0; i < 6; ++i)
        out[i] = {{corners[i][0], 0.0f, corners[i][1]},
                  {0.0f, -1.0f, 0.0f},
                  colour,
                  {corners[i][2], corners[i][3]}};
}

void BM_stb_baked_layout(benchmark::State& state) {
    StbFont stb;
    if (!stb.ok) {
        state.SkipWithError("the font file does not bake");
        return;
    }
    const std::string text = all_text();
    std::vector<GuiVertex> out(6 * text.size());
    for (auto _ : state) {
        f32 x = 0.0f, y = 0.0f;
        int previous = 0;
        GuiVertex* v = out.data();
        for (char ch : text) {
            int c = (unsigned char)ch;
            if (c < 32 || c > 126)
                c = '?';
            x += stb.kerning(previous, c);
            stbtt_aligned_quad q;
            stbtt_GetBakedQuad(stb.chars, 256, 256, c - 32, &x, &y, &q, 1);
            put_quad(q, 0xFFFFFFFFu, v);
            v += 6;
            previous = c;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["glyphs"] =
        benchmark::Counter(double(state.iterations()) * double(text.size()),
                           benchmark::Counter::kIsRate);
}

void count_line(void* user, const u32*, u32, bool) {
    ++*static_cast<u32*>(user);
}

void BM_text_wrap(benchmark::State& state) {
    EngineFont engine;
    if (engine.error) {
        state.SkipWithError(engine.error);
        return;
    }
    const std::string text = all_text();
    Array<u32> code_points(default_allocator());
    const u32 space = ' ', line_feed = '\n';
    WrapRules rules;
    rules.preferred_breaks = {&space, 1};
    rules.line_breaks = {&line_feed, 1};
    TextPlacement placement;
    placement.size = pixel_size;
    u32 lines = 0;
    for (auto _ : state) {
        code_points.clear();
        utf8_to_code_points(text.c_str(), code_points);
        lines = 0;
        wrap_text(engine.font, code_points.data(), code_points.size(), placement, wrap_width,
                  rules, count_line, &lines);
    }
    state.counters["lines"] = double(lines);
    state.counters["characters"] =
        benchmark::Counter(double(state.iterations()) * double(text.size()),
                           benchmark::Counter::kIsRate);
}

// A greedy wrap as one writes it over stb's baked advances and kerning: a line ends after its
// last space once the next glyph would pass the width, or at the glyph when it has no space.
void BM_stb_baked_wrap(benchmark::State& state) {
    StbFont stb;
    if (!stb.ok) {
        state.SkipWithError("the font file does not bake");
        return;
    }
    const std::string text = all_text();
    u32 lines = 0;
    for (auto _ : state) {
        lines = 0;
        size_t start = 0;
        while (start < text.size()) {
            f32 x = 0.0f, y = 0.0f;
            int previous = 0;
            size_t end = start, last_space = std::string::npos;
            for (; end < text.size(); ++end) {
                int c = (unsigned char)text[end];
                if (c < 32 || c > 126)
                    c = '?';
                f32 before = x + stb.kerning(previous, c);
                f32 after = before;
                stbtt_aligned_quad q;
                stbtt_GetBakedQuad(stb.chars, 256, 256, c - 32, &after, &y, &q, 1);
                if (end > start && q.x1 > wrap_width)
                    break;
                x = after;
                if (c == ' ')
                    last_space = end;
                previous = c;
            }
            if (end < text.size() && last_space != std::string::npos)
                end = last_space + 1;
            ++lines;
            start = end;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.counters["lines"] = double(lines);
    state.counters["characters"] =
        benchmark::Counter(double(state.iterations()) * double(text.size()),
                           benchmark::Counter::kIsRate);
}

BENCHMARK(BM_gui_frame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gui_changed_frame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gui_tenth_changed_frame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gui_retained_unchanged_frame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_imgui_draw_list)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_text_layout)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_stb_baked_layout)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_text_wrap)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_stb_baked_wrap)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace korvalin
