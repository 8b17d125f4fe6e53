/*
 * Loads render configurations through a RenderInterface on a recording device and checks what is
 * left in the setting stores, the resource tables and the device's list of calls.
 * ConfiguredRenderer compiles a configuration text into an in-memory resource, hands the interface
 * pointers to its own members and leaves the load to the test; ShaderRenderer adds the shader
 * resource types and a small library on top. Taking the device's lines also empties its list, so
 * tests discard earlier lines before the step they measure. Where the render thread does the work,
 * a flush comes before the lines or the shader tables are read.
 */
#include "foundation/config/config_value.h"
#include "foundation/config/sjson_reader.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "platform/window/window_layer.h"
#include "renderer/core/render_config_resource.h"
#include "renderer/core/render_globals.h"
#include "renderer/core/render_settings.h"
#include "renderer/core/shader_pass_flags.h"
#include "renderer/d3d11/render_device_settings.h"
#include "renderer/device/render_context.h"
#include "renderer/device/viewport_template.h"
#include "renderer/render_interface.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/shader_library_resource.h"
#include "renderer/shading/shader_manager.h"
#include "resource/resource_manager.h"
#include "tests/support/compiled_config.h"
#include "tests/support/doubles/recording_render_device.h"
#include "tests/support/job_pool.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_resources.h"
#include "tests/support/name_ids.h"
#include "tests/support/render_globals_scope.h"
#include "tools/data_writer/config_writer.h"
#include "tools/data_writer/shader_library_writer.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvalin {
namespace {

using Calls = std::vector<std::string>;
using test::id32;

// The expected numbers below come from this text: "outline" is the first pass flag (mask 1) and
// "decal" the second (mask 2), "quality" starts at 2, and "hdr" and "depth" make two global render
// targets. Changing the order of the flags or the number of targets breaks those tests.
constexpr const char* full_config = R"(
    shader_pass_flags = ["outline", "decal"]
    render_settings = { shadows = true  quality = 2  mode = "forward"  size = [640, 360] }
    win_caps = { feature_level = ""  use_deferred_contexts = true  stereo = false }
    global_resources = [
        { name = "hdr"  type = "render_target"  width = 64  height = 64 }
        { name = "depth"  type = "render_target"  depends_on = "back_buffer"  format = "DEPTH16" }
    ]
    layer_configs = { forward = [{ name = "opaque"  render_targets = "hdr" }] }
    shader_libraries = ["core/shaders"]
    viewports = { default = { layer_config = "forward"  output_rt = "back_buffer" } }
    default_shading_environment = "core/default"
)";

// A main window that hands each display change to the test ("Window::set_display windowed").
class MainWindow final : public RenderWindow {
public:
    window::WindowHandle handle() const override { return window::no_window; }
    bool is_main() const override { return true; }
    void take_focus() override {}
    // The size is not reported, so the expected lines hold just the mode. With no listener set,
    // the change is dropped silently, which lets a renderer run without a test watching its
    // window.
    void set_display(bool borderless, i32 width, i32 height) override {
        if (on_display)
            on_display(borderless ? "Window::set_display borderless"
                                  : "Window::set_display windowed");
        (void)width, (void)height;
    }
    void pump_messages() override {}
    void set_resize_listener(WindowResizeListener*) override {}

    std::function<void(const std::string& call)> on_display;
};

// The parse report is thrown away, so a mistake in a test's text shows up as missing values and
// not as an error. An empty text gives a nil value.
ConfigValue parse_user(const char* text) {
    ConfigValue user(default_allocator());
    SjsonReport report;
    sjson_parse(TextRange{text, u32(std::strlen(text))}, user, report);
    return user;
}

// A render interface on the recording device over a loaded configuration, with the settings
// file's and the user's trees.
struct ConfiguredRenderer {
    // Builds everything up to a renderer with its window but loads no configuration, so a test can
    // attach a log capture or a dispatch hook first. With rendering off, "device" may stay null.
    explicit ConfiguredRenderer(const char* config, const char* settings_text = "",
                                const char* user_text = "", bool rendering = true)
        : settings(settings_text), user(parse_user(user_text)) {
        // The type gets its load and unload functions before a resource of that type is added, so
        // the blob cannot arrive ahead of its loader.
        ResourceType* type = resources.manager().add_type(IdHash64("render_config").id);
        type->load = load_render_config_resource;
        type->unload = unload_render_config_resource;
        resources.add("render_config", "core/renderer", data_writer::compile_config(config));
        services.rendering_enabled = rendering;
        services.jobs = &pool.jobs;
        services.threads = &pool.registry;
        services.resources = &resources.manager();
        services.make_device = test::RecordingRenderDevice::make;
        // The factory is given the address of the pointer, which is how the test gets hold of the
        // device that the interface makes for itself.
        services.make_device_user = &device;
        services.settings = this->settings.root();
        services.render_config_name = "core/renderer";
        // The interface keeps the address of the tree, not a copy made here. A test can therefore
        // assign a new tree to "user" and the next load or apply reads it.
        services.user_settings = &user;
        render = std::make_unique<RenderInterface>(services);
        RenderDeviceSettings device_settings;
        render->initialize_device(&device_settings);
        render->add_window(&window, false);
    }
    // The window must leave the interface while both still exist. A destructor's body runs before
    // the members go, so this is the last moment at which that holds.
    ~ConfiguredRenderer() { render->remove_window(&window, 0); }

    void load(RenderConfigLoad mode) {
        // No unload comes first: a reload has to release the previous configuration's resources by
        // itself, and the first test checks that it does.
        render->config().load_render_config(IdHash64("core/renderer").id, mode);
    }
    // The device's resource commands and display calls, without the pools' traffic.
    Calls device_calls() {
        Calls found;
        if (!device)
            return found;
        // Taking the lines empties the device's list, so each call returns what happened since the
        // last one. A line is left out when it contains "context" anywhere or starts with
        // "dispatch"; rfind with position 0 is a test for a prefix.
        for (const std::string& call : device->take()) {
            if (call.find("context") == std::string::npos && call.rfind("dispatch", 0) != 0)
                found.push_back(call);
        }
        return found;
    }
    // Looks in the global store and not in the configuration, so it shows the value after all
    // overrides. A name without a variable gives null, which several tests expect.
    RenderVariant* setting(const char* name) { return render_settings()->find(id32(name)); }
    RenderVariant* cap(const char* name) { return render_caps()->find(id32(name)); }

    // Members are destroyed from the last to the first. "render" goes first, while the window,
    // services, jobs, trees and resources it was given pointers to still exist, and "globals" goes
    // last. Keep this order when adding a member.
    test::RenderGlobalsScope globals;
    test::MemoryResources resources;
    test::CompiledConfig settings;
    ConfigValue user;
    test::JobPool pool{1};
    RenderServices services;
    test::RecordingRenderDevice* device = nullptr;
    MainWindow window;
    std::unique_ptr<RenderInterface> render;
};

TEST(RenderConfig, EachKindOfLoadReadsItsSections) {
    ConfiguredRenderer r(full_config);
    r.load(render_config_initial);
    // "decal" is the second name in the list, so it has bit 1: 1 << 1 = 2.
    EXPECT_EQ(shader_pass_flag_mask(id32("decal")), 2u);
    ASSERT_NE(r.cap("use_deferred_contexts"), nullptr);
    EXPECT_NE(r.render->resources().viewport_template(id32("default")), nullptr);
    EXPECT_NE(r.render->resources().resource_set().find(id32("hdr")), nullptr);
    EXPECT_NE(r.render->resources().layer_configs().find(id32("forward")), nullptr);
    // The configuration's text does not list this layer configuration. The load adds it by itself,
    // and does so for an empty configuration too.
    EXPECT_NE(r.render->resources().layer_configs().find(id32("velmor_debug")), nullptr);
    EXPECT_STREQ(
        r.render->config().render_config().get("default_shading_environment").to_string(nullptr),
        "core/default");
    EXPECT_NE(r.render->resources().resource_set().find(id32("hdr"))->handle, no_render_handle);
    // Discards the lines of the first load, so that the list taken after the reload holds the
    // reload's own calls and the search for the first "create_" cannot stop at an older one.
    r.device_calls();

    // A reload reads the settings, resources and layers again, but not the pass flags, the caps
    // or the templates: what was changed in them stays.
    render_shader_pass_flags()->names.clear();
    r.cap("use_deferred_contexts")->set_bool(false);
    // The address is kept to compare after the reload: the same pointer means the template was
    // left in place, where a mere null check would also pass for a new one.
    ViewportTemplate* templates = r.render->resources().viewport_template(id32("default"));
    r.setting("quality")->set_number(5);
    RenderResource* old_hdr = r.render->resources().resource_set().find(id32("hdr"));
    // The handle is copied out now because the reload releases this resource, and "old_hdr" must
    // not be read after that.
    u32 old_handle = old_hdr->handle;
    r.load(render_config_reload);
    // With the names cleared, "decal" is unknown, and an unknown flag answers with bit 63 alone
    // and not with 0. Had the reload read the flags again, this would be 2 as before.
    EXPECT_EQ(shader_pass_flag_mask(id32("decal")), u64(1) << 63);
    EXPECT_EQ(r.cap("use_deferred_contexts")->boolean, 0);
    EXPECT_EQ(r.render->resources().viewport_template(id32("default")), templates);
    // The 5 was written to the live store alone, so reading the settings again brings back the 2
    // from the configuration.
    EXPECT_EQ(r.setting("quality")->number, 2.0f);
    EXPECT_NE(r.render->resources().resource_set().find(id32("hdr")), nullptr);
    // The old global target is destroyed before the new one is created.
    Calls reload = r.device_calls();
    char destroyed[64];
    std::snprintf(destroyed, sizeof(destroyed), "destroy_render_target 0x%08x", old_handle);
    auto destroy = std::find(reload.begin(), reload.end(), destroyed);
    // Finds the first creation of any kind, not just of a render target. The order checked below
    // is therefore strict: the old "hdr" goes before the reload creates anything.
    auto create = std::find_if(reload.begin(), reload.end(),
                               [](const std::string& c) { return c.rfind("create_", 0) == 0; });
    // Both must be found before they are compared. A missing creation would be end(), which lies
    // after every line, and the comparison would pass without proving anything.
    ASSERT_NE(destroy, reload.end());
    ASSERT_NE(create, reload.end());
    EXPECT_LT(destroy, create);

    // An unload releases the resources and templates; settings, caps and layers stay.
    r.render->config().unload_render_config();
    EXPECT_EQ(r.render->resources().viewport_template(id32("default")), nullptr);
    EXPECT_EQ(r.render->resources().resource_set().find(id32("hdr")), nullptr);
    // The back buffer is not listed under "global_resources", so it does not belong to the
    // configuration and outlives the unload.
    EXPECT_NE(r.render->resources().resource_set().find(id32("back_buffer")), nullptr);
    EXPECT_NE(r.render->resources().layer_configs().find(id32("forward")), nullptr);
    EXPECT_NE(r.setting("shadows"), nullptr);
}

TEST(RenderConfig, WithoutRenderingOnlyPassFlagsAndTemplatesLoad) {
    ConfiguredRenderer r(full_config, "", "", false);
    r.load(render_config_initial);
    EXPECT_EQ(shader_pass_flag_mask(id32("outline")), 1u);
    EXPECT_NE(r.render->resources().viewport_template(id32("default")), nullptr);
    EXPECT_EQ(r.setting("shadows"), nullptr);
    EXPECT_EQ(r.cap("development"), nullptr);
    EXPECT_EQ(r.render->resources().layer_configs().find(id32("forward")), nullptr);
    // With rendering on, a load copies the default settings into the user's tree. Here the
    // settings are skipped, so the tree stays as the empty text left it.
    EXPECT_EQ(r.user.kind(), ConfigKind::nil);
    r.render->config().unload_render_config();
    EXPECT_EQ(r.render->resources().viewport_template(id32("default")), nullptr);
    // The unload takes the templates but not the pass flags, which keep the masks the load gave
    // them.
    EXPECT_EQ(shader_pass_flag_mask(id32("outline")), 1u);
}

// The values pass through three stages: the configuration's defaults, the settings file's
// overrides, then the user's tree with its gaps filled from the defaults. So "quality" goes from 2
// to the user's 3, while "shadows" goes from true to the file's false and back to true, because
// the user gave no value for it.
TEST(RenderConfig, SettingsEndWithTheUsersValuesElseTheDefaults) {
    ConfiguredRenderer r(full_config,
                         R"(render_settings = { shadows = false  mode = "deferred"  missing = 1 }
                            win_caps = { stereo = true })",
                         R"(render_settings = { quality = 3  unknown = 1 })");
    // Created after the renderer and before the load, so that the messages of the load itself are
    // captured.
    test::LogCapture log;
    r.load(render_config_initial);
    EXPECT_EQ(r.setting("quality")->number, 3.0f);
    // The settings file's overrides do not survive the user's copy of the defaults.
    EXPECT_EQ(r.setting("shadows")->boolean, 1);
    EXPECT_STREQ(r.setting("mode")->text(), "forward");
    // An override changes variables that the configuration declares; it does not create new ones.
    // "unknown" in the user's tree and "missing" in the file both name nothing.
    EXPECT_EQ(r.setting("unknown"), nullptr);
    EXPECT_TRUE(log.contains("Could not find variable: missing in RenderSettings"));
    // A cap override from the settings file holds; "development" is always there, false.
    EXPECT_EQ(r.cap("stereo")->boolean, 1);
    RenderSettingValue development =
        r.render->config().render_setting(render_store_caps, "development");
    EXPECT_EQ(development.type, RenderSettingValue::boolean);
    EXPECT_FALSE(development.bool_value);

    // Texts set from the game side convert by the setting's kind: only "true" is true.
    r.render->config().set_render_setting(render_store_settings, "shadows", "True");
    EXPECT_FALSE(r.render->config().render_setting(render_store_settings, "shadows").bool_value);
    r.render->config().set_render_setting(render_store_settings, "shadows", "true");
    EXPECT_TRUE(r.render->config().render_setting(render_store_settings, "shadows").bool_value);
    // An unknown name is answered with the type "none", so a caller can tell it from a setting
    // that is false or 0.
    EXPECT_EQ(r.render->config().render_setting(render_store_settings, "nothing").type,
              RenderSettingValue::none);
}

// A fraction is cut off, so 1.7 is stored as 1. A negative number and a text are stored as 0 and
// logged. Cutting -0.5 would give 0 as well, so it is the log line that shows the value was
// refused. A name that was never given reads as 0.
TEST(RenderConfig, TextureSettingsStoreWholeMipCounts) {
    ConfiguredRenderer r(full_config, "",
                         R"(texture_settings = { world = 1.7  ui = -0.5  sky = 2  name = "x" })");
    test::LogCapture log;
    r.load(render_config_initial);
    TextureSettings& textures = *render_texture_settings();
    EXPECT_EQ(textures.get(id32("world")), 1u);
    EXPECT_EQ(textures.get(id32("ui")), 0u);
    EXPECT_EQ(textures.get(id32("sky")), 2u);
    EXPECT_EQ(textures.get(id32("name")), 0u);
    EXPECT_EQ(textures.get(id32("unlisted")), 0u);
    EXPECT_TRUE(log.contains("texture_settings.ui is not a mip count"));
    EXPECT_TRUE(log.contains("texture_settings.name is not a mip count"));
}

TEST(RenderConfig, ADamagedOrAbsentConfigurationLoadsAsAnEmptyOne) {
    ConfiguredRenderer r(full_config);
    test::LogCapture log;
    // Half a blob: its tables point past its end.
    std::string blob = data_writer::compile_config(full_config);
    // Half the bytes are enough for a start that looks right, while offsets lead beyond what is
    // there. The loader has to notice this before anything reads through them.
    r.resources.add("render_config", "broken", blob.substr(0, blob.size() / 2));
    // Called directly because load() names the fixture's own configuration, which is intact.
    r.render->config().load_render_config(IdHash64("broken").id, render_config_initial);
    EXPECT_TRUE(log.contains("is damaged; it loads as empty"));
    // A damaged blob is replaced by a nil tree, so lookups in it find nothing and the rest of the
    // load runs as for a configuration without sections.
    EXPECT_EQ(r.render->config().render_config().kind(), BinaryConfigKind::nil);
    EXPECT_NE(r.render->resources().layer_configs().find(id32("velmor_debug")), nullptr);
    EXPECT_EQ(r.render->resources().resource_set().entries().size(), 1u); // "back_buffer"

    r.render->config().load_render_config(IdHash64("absent").id, render_config_reload);
    EXPECT_TRUE(log.contains("is not loaded; it loads as empty"));
}

// The generators' GPU resources and the lookup-table runs, in the order the device sees them: a
// load makes the fullscreen pass's vertex stream and declaration, then runs the lookup-table
// generator once (its mips of "hdr" at the command's key); a reload destroys the old pair before
// it makes the new one and runs the lookup table again; an unload destroys the pair.
TEST(RenderConfig, GeneratorsMakeTheirResourcesThenRunTheLookupTablesAfterEachLoad) {
    ConfiguredRenderer r(R"(
        global_resources = [ { name = "hdr"  type = "render_target"  width = 64  height = 64 } ]
        resource_generators = {
            post = { modifiers = [ { type = "fullscreen_pass"  output = "hdr" } ] }
            tables = { modifiers = [ { type = "generate_mips"  target = "hdr" } ] }
        }
        lookup_tables = ["tables"]
    )");
    // The device's lines and, in their place among them, the generator runs the device executes.
    Calls seen;
    // Runs when the device executes a context. The lines recorded so far are moved to "seen" first
    // and the context's own commands are added after them, which keeps creations and generator
    // runs in their true order in one list.
    r.device->on_dispatch = [&](RenderContext& context) {
        for (std::string& line : r.device->take())
            seen.push_back(std::move(line));
        CommandRecord record;
        // The command list keeps a read position, so it is set back to the start before the
        // records are walked.
        context.commands().rewind();
        while (context.commands().next_record(record)) {
            if (record.kind != render_command_generate_mips)
                continue;
            u32 handle;
            // The payload begins with the target's handle in four bytes. It is copied out, since a
            // byte payload need not be aligned for reading a u32 in place.
            std::memcpy(&handle, record.payload, 4);
            u64 key = 0;
            // The sort key is not in the record. It is in the sort entry that points at the
            // record's offset, so the entries are searched for that offset; if none matches, the
            // key stays 0 and the expected line cannot match.
            for (const SortEntry& entry : context.entries())
                key = entry.offset == record.offset ? entry.key : key;
            char line[64];
            std::snprintf(line, sizeof line, "generate_mips 0x%08x at key 0x%llx", handle,
                          static_cast<unsigned long long>(key));
            seen.push_back(line);
        }
    };
    auto order = [&] {
        // Lines recorded after the last dispatch have not been moved by the hook yet, so they are
        // collected here.
        for (std::string& line : r.device->take())
            seen.push_back(std::move(line));
        Calls calls;
        // The exchange leaves "seen" empty, so the next call reports just the following load or
        // unload. The prefix "create_vertex" covers both the stream and the declaration.
        for (const std::string& call : std::exchange(seen, {})) {
            for (const char* prefix : {"create_vertex", "destroy_vertex", "generate_mips"}) {
                if (call.rfind(prefix, 0) == 0)
                    calls.push_back(call);
            }
        }
        return calls;
    };
    // Looked up again on each call, because a reload makes the target anew and its handle may
    // differ.
    auto hdr = [&] {
        char line[64];
        // The command's layer key and step 1 are both bit 46.
        std::snprintf(line, sizeof line, "generate_mips 0x%08x at key 0x400000000000",
                      r.render->resources().resource_set().find(id32("hdr"))->handle);
        return std::string(line);
    };

    r.load(render_config_initial);
    Calls first = order();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].rfind("create_vertex_stream ", 0), 0u);
    EXPECT_EQ(first[1].rfind("create_vertex_declaration ", 0), 0u);
    EXPECT_EQ(first[2], hdr());
    // Keeps the rest of the line from the space on, which is the handle. Put behind
    // "destroy_vertex_stream", it gives the exact line expected when this very stream is
    // destroyed.
    std::string stream = first[0].substr(first[0].find(' '));
    std::string declaration = first[1].substr(first[1].find(' '));

    r.load(render_config_reload);
    Calls reload = order();
    ASSERT_EQ(reload.size(), 5u);
    EXPECT_EQ(reload[0], "destroy_vertex_stream" + stream);
    EXPECT_EQ(reload[1], "destroy_vertex_declaration" + declaration);
    EXPECT_EQ(reload[2].rfind("create_vertex_stream ", 0), 0u);
    EXPECT_EQ(reload[3].rfind("create_vertex_declaration ", 0), 0u);
    EXPECT_EQ(reload[4], hdr());
    // From here on the reloaded pair is the live one. The unload has to destroy these handles and
    // not those of the first load.
    stream = reload[2].substr(reload[2].find(' '));
    declaration = reload[3].substr(reload[3].find(' '));

    r.render->config().unload_render_config();
    // The whole list is compared, so an unload that created something or ran the lookup tables
    // once more would fail here.
    EXPECT_EQ(order(), (Calls{"destroy_vertex_stream" + stream,
                              "destroy_vertex_declaration" + declaration}));
    // "seen" was declared after "r" and is destroyed before it. The hook refers to "seen", so it
    // is removed before the renderer's own shutdown can dispatch again.
    r.device->on_dispatch = nullptr;
}

TEST(RendererSettings, UserSettingsReceiveTheRenderersDefaults) {
    struct Case {
        const char* what;
        const char* settings;
        const char* user;
        const char* expected; // the user settings afterwards, compared as compiled values
    };
    // In the second case "yes" is no boolean, so "fullscreen" keeps its default, and the
    // one-element resolution takes its height from the desktop. In the third, the user's
    // fullscreen = 1 stays an integer, since present values are not converted, but the text
    // "1280x720" is not parsed: it is replaced by the desktop's size. The user's quality 7 stays
    // and the settings beside it are filled in.
    const Case cases[] = {
        {"nothing given: defaults and the desktop size", "", "",
         R"(aspect_ratio = -1.0  adapter_index = 0  fullscreen_output = 0  fullscreen = false
            screen_resolution = [W, H]  borderless_fullscreen = false  vsync = false
            render_settings = { shadows = true  quality = 2  mode = "forward"  size = [640, 360] })"},
        {"the settings file's values of the right type",
         R"(win32 = { renderer = { aspect_ratio = 2  adapter_index = 1  vsync = true
                                   fullscreen = "yes"  screen_resolution = [800] } })",
         "",
         R"(aspect_ratio = 2.0  adapter_index = 1  fullscreen_output = 0  fullscreen = false
            screen_resolution = [800, H]  borderless_fullscreen = false  vsync = true
            render_settings = { shadows = true  quality = 2  mode = "forward"  size = [640, 360] })"},
        {"the user's values stay, a string resolution is rebuilt", "",
         R"(fullscreen = 1  screen_resolution = "1280x720"  render_settings = { quality = 7 })",
         R"(aspect_ratio = -1.0  adapter_index = 0  fullscreen_output = 0  fullscreen = 1
            screen_resolution = [W, H]  borderless_fullscreen = false  vsync = false
            render_settings = { shadows = true  quality = 7  mode = "forward"  size = [640, 360] })"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfiguredRenderer r(full_config, c.settings, c.user, false);
        r.load(render_config_initial);
        // A second tree is parsed from the same text and handed over directly, so the result shows
        // what this one call adds, apart from the tree that the renderer was built with.
        ConfigValue user = parse_user(c.user);
        r.render->config().read_renderer_settings(user);
        // Checked apart from the loop, because -1.0 compiles to an integer in the expected tree
        // and the loop accepts either kind of number.
        EXPECT_EQ(user.member("aspect_ratio").kind(), ConfigKind::number);
        // W and H stand for the desktop's size.
        std::string text = c.expected;
        for (auto [mark, metric] : {std::pair{"W", window::SystemMetric::screen_width},
                                    std::pair{"H", window::SystemMetric::screen_height}}) {
            // The mark is sought together with the "]" or "," behind it, and just the letter is
            // replaced. On a desktop 1920 wide, "[W, H]" becomes "[1920, H]" in the first round. A
            // case that gives its own width has no W and is left alone.
            size_t at = text.find(std::string(mark) + "]");
            if (at == std::string::npos)
                at = text.find(std::string(mark) + ",");
            if (at != std::string::npos)
                text.replace(at, 1, std::to_string(window::system_metric(metric)));
        }
        test::CompiledConfig expected(text.c_str());
        BinaryConfigValue wanted = expected.root();
        ASSERT_NE(user.object(), nullptr);
        // Equal sizes, together with every expected key being present, mean that no further key
        // was added. These are assertions because member access below relies on them.
        ASSERT_EQ(user.object()->size(), wanted.size());
        for (u32 i = 0; i < wanted.size(); ++i) {
            const char* key = wanted.key_at(i);
            SCOPED_TRACE(key);
            ASSERT_TRUE(user.has_key(key));
            ConfigValue& value = user.member(key);
            BinaryConfigValue want = wanted.member_at(i);
            switch (want.kind()) {
            case BinaryConfigKind::object:
                ASSERT_NE(value.object(), nullptr);
                EXPECT_EQ(value.object()->size(), want.size());
                // "quality" is the one setting that differs between the cases; the others are
                // covered by the number of members.
                EXPECT_EQ(value.member("quality").as_int(), want.get("quality").to_int(0));
                break;
            case BinaryConfigKind::array:
                ASSERT_EQ(value.size(), 2u);
                EXPECT_EQ(value.element(0).as_int(), want.element(0).to_int(0));
                EXPECT_EQ(value.element(1).as_int(), want.element(1).to_int(0));
                break;
            case BinaryConfigKind::number:
            case BinaryConfigKind::integer: // -1.0 compiles as an integer
                // Both sides are compared as floats, whichever kind they were stored as. The
                // user's fullscreen = 1 also arrives here and not at the boolean branch.
                EXPECT_EQ(value.kind() == ConfigKind::number ? value.as_float()
                                                             : f32(value.as_int()),
                          want.to_float(0));
                break;
            default:
                EXPECT_EQ(value.as_bool(), want.to_bool(false));
            }
        }
    }
}

TEST(RendererSettings, ApplyingSwitchesTheDisplayInOrderThenReloads) {
    ConfiguredRenderer r(full_config);
    r.load(render_config_initial);
    // The window's display changes among the device's display calls; a reload shows as the
    // resource contexts it takes to release the global resources and make them again.
    auto apply = [&](const DisplayChoice& display) {
        // Starts empty for each apply. "device_lines" is called at each window call and once at
        // the end, so window and device calls come out in the order they happened.
        Calls seen;
        auto device_lines = [&] {
            for (const std::string& line : r.device->take()) {
                // A reload takes several resource contexts. A repeated line is dropped when the
                // last kept line is the same, so one run of them shows as a single entry, even if
                // other, unlisted calls lay between them.
                bool reload = line == "new_resource_context";
                if (line.rfind("set_", 0) == 0 || (reload && (seen.empty() || seen.back() != line)))
                    seen.push_back(line);
            }
        };
        // Throws away what earlier steps recorded, which would otherwise be counted as part of
        // this apply.
        r.device->take();
        r.window.on_display = [&](const std::string& call) {
            device_lines();
            seen.push_back(call);
        };
        r.render->apply_renderer_settings(0, display);
        device_lines();
        r.window.on_display = nullptr;
        return seen;
    };
    // On the way into full screen, the window becomes a plain one and the resolution is set before
    // the output is taken over. The reload comes last, once the display is settled.
    EXPECT_EQ(apply({true, true, false, 1024, 768}),
              (Calls{"Window::set_display windowed", "set_resolution 1024 768",
                     "set_fullscreen 1 0", "set_vsync 0 1", "new_resource_context"}));
    // On the way out, the device leaves full screen before the window changes its shape. No
    // resolution is set on the device here, although a size is passed.
    EXPECT_EQ(apply({false, false, true, 1920, 1080}),
              (Calls{"set_fullscreen 0 0", "Window::set_display borderless", "set_vsync 0 0",
                     "new_resource_context"}));
    // An output the adapter lacks leaves everything as it is, and nothing is reloaded.
    r.device->output_count = 0;
    // The choice differs from the current state, so the empty list shows a refusal and not an
    // apply that had nothing to change.
    EXPECT_EQ(apply({true, true, false, 640, 480}), Calls{});
}

// The shader types over a configured renderer, and a library whose "default" pass draws with
// "sharp" while the setting "shadows" holds, else with "soft".
struct ShaderRenderer : ConfiguredRenderer {
    // The base has already made the interface when this body runs, but no configuration is loaded
    // yet. The types and libraries are thus in place when the first load follows the name
    // "core/shaders".
    explicit ShaderRenderer(const char* user_text = "", bool rendering = true)
        : ConfiguredRenderer(full_config, "", user_text, rendering) {
        ResourceManager& manager = resources.manager();
        auto add = [&](const char* name, auto load, auto unload, void* user) {
            ResourceType* type = manager.add_type(IdHash64(name).id);
            type->load = load;
            type->unload = unload;
            type->user = user;
        };
        add("shader_library_group", load_shader_library_group, unload_shader_library_group,
            nullptr);
        add("shader_library", load_shader_library, unload_shader_library, nullptr);
        // The address of "field" is registered, not its value, which is still null here. A test
        // sets it to the interface before it adds a "shader" resource, and the loader finds it
        // through this address.
        add("shader", load_shader_resource, unload_shader_resource, &field);
        add_libraries();
    }

    // The configuration's group and its one library, loaded (again after they were removed).
    void add_libraries() {
        data_writer::ShaderLibraryDesc library;
        data_writer::ShaderProgramDesc sharp, soft;
        sharp.name = "sharp";
        soft.name = "soft";
        // "opaque" is the layer that the "forward" configuration declares, so the passes can be
        // resolved to a real layer when the library is registered.
        sharp.passes = soft.passes = {{"opaque", false, ""}};
        library.programs = {sharp, soft};
        library.shaders = {
            {"mesh", {{"default", {{"sharp", "render_setting(shadows)"}, {"soft", ""}}}}}};
        // One list of variants for each program, in the order of "programs"; here each list has a
        // single default variant.
        library.variants = {{data_writer::ShaderVariantDesc{}}, {data_writer::ShaderVariantDesc{}}};
        // The library is added before the group that names it, and remove_libraries takes them
        // away in the opposite order, so the group never stands without its library.
        resources.add("shader_library", "core/mesh", data_writer::shader_library_resource(library));
        resources.add("shader_library_group", "core/shaders",
                      data_writer::shader_library_group_resource({"core/mesh"}));
    }

    void remove_libraries() {
        resources.remove("shader_library_group", "core/shaders");
        resources.remove("shader_library", "core/mesh");
    }

    // Answers which program the shader's "default" pass would draw with now, or null if the shader
    // is not registered. The instance belongs to the manager, not to the local cache, so it can be
    // compared with what find_program returns after the cache is gone.
    ShaderProgramInstance* drawn(const char* shader) {
        ShaderInstanceCache cache(default_allocator());
        ShaderManager& shaders = *render->shader_manager();
        if (!shaders.find_shader(id32(shader), cache))
            return nullptr;
        return cache.entry(shaders.pass_index(id32("default"), false)).instance;
    }

    RenderInterface* field = nullptr;
};

TEST(ShaderRegistration, GroupsRegisterAndChooseAgainAfterASettingsChange) {
    ShaderRenderer r("render_settings = { shadows = false }");
    r.load(render_config_initial);
    ShaderManager& shaders = *r.render->shader_manager();
    ASSERT_NE(r.drawn("mesh"), nullptr);
    EXPECT_EQ(r.drawn("mesh"), shaders.find_program(id32("soft")));
    // Resolved against the configuration's layers: "opaque" is layer 1 of "forward".
    const ShaderProgram& soft = *shaders.find_program(id32("soft"))->program;
    // The index is looked up because "forward" is not the only layer configuration: the load adds
    // one of its own.
    u32 forward = r.render->resources().layer_configs().find(id32("forward"))->index;
    EXPECT_EQ(soft.passes[0].layer_configs[forward].key, (u64(1) << 55) | 1);

    // One unload releases one registration.
    r.render->config().unload_render_config();
    EXPECT_EQ(shaders.shader_count(), 0u);
    EXPECT_EQ(shaders.program_count(), 0u);

    ShaderRenderer changed("render_settings = { shadows = false }");
    changed.load(render_config_initial);
    // Without a user's value the setting falls back to the configuration's shadows = true. The
    // reload must then choose "sharp" for a shader that was registered with "soft".
    changed.user = parse_user("");
    changed.load(render_config_reload);
    EXPECT_EQ(changed.drawn("mesh"), changed.render->shader_manager()->find_program(id32("sharp")));
}

// Holds a program but no shader entry. The tests below supply the entry that draws with it, so the
// same programs can be offered under different shader names.
data_writer::ShaderLibraryDesc decal_programs() {
    data_writer::ShaderLibraryDesc programs;
    data_writer::ShaderProgramDesc decal;
    decal.name = "decal_program";
    decal.passes = {{"opaque", false, ""}};
    programs.programs = {decal};
    programs.variants = {{data_writer::ShaderVariantDesc{}}};
    return programs;
}

// The device's resources, each "kind handle", that the lines create and do not destroy.
void follow_live_resources(const Calls& calls, std::set<std::string>& live) {
    // The prefix is cut off and the rest kept as the name: "create_render_target 0x10" adds
    // "render_target 0x10", and "destroy_render_target 0x10" removes it again. Fences are left
    // out, and removing a name that was never added does nothing.
    for (const std::string& call : calls) {
        size_t space = call.find(' ');
        if (space == std::string::npos)
            continue;
        std::string kind = call.substr(0, space);
        if (kind.rfind("create_", 0) == 0 && kind != "create_gpu_fence")
            live.insert(kind.substr(7) + call.substr(space));
        else if (kind.rfind("destroy_", 0) == 0)
            live.erase(kind.substr(8) + call.substr(space));
    }
}

// Each application of the settings reloads the configuration, which replaces the global
// resources with a set alike. However often settings are applied, with frames between them or
// all within one, the device holds one set: the render thread makes the GPU pass the old set's
// release before the new set is made (the device frees GPU memory only once the GPU is past its
// release), and the programs the settings leave chosen keep their GPU resources (made again, the
// device would make and keep their pipelines again).
TEST(RendererSettings, RepeatedAppliesHoldOneSetOfTheDevicesResources) {
    ShaderRenderer r("render_settings = { shadows = false }");
    r.load(render_config_initial);
    // The render thread may still be working when the load returns, so its calls are waited for
    // before the starting set is counted.
    r.render->flush();
    std::set<std::string> live;
    follow_live_resources(r.device->take(), live);
    ASSERT_EQ(std::count_if(live.begin(), live.end(),
                            [](const std::string& resource) {
                                return resource.rfind("render_target", 0) == 0;
                            }),
              2);
    // The starting set is the measure for all later rounds; a set that was leaked or released
    // twice over would change this number.
    const size_t held = live.size();
    for (u32 apply = 0; apply < 6; ++apply) {
        SCOPED_TRACE(apply);
        // The first three within one frame, the others each after a frame.
        if (apply >= 3) {
            r.render->present(0);
            r.render->end_frame();
            r.render->flush();
            // Lines of the frame itself are followed too. Releases may happen during it, and
            // skipping them would leave dead handles in "live".
            follow_live_resources(r.device->take(), live);
        }
        r.render->apply_renderer_settings(0, {false, false, false, 1280, 720});
        r.render->flush();
        Calls calls = r.device->take();
        follow_live_resources(calls, live);
        EXPECT_EQ(live.size(), held);
        auto starts = [](const char* prefix) {
            return [prefix](const std::string& call) { return call.rfind(prefix, 0) == 0; };
        };
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), starts("create_shader_program")), 0);
        // Searched from the back, this finds the last destroyed target, while "made" below is the
        // first created one. All the old targets have to be gone before any new one appears.
        auto destroyed =
            std::find_if(calls.rbegin(), calls.rend(), starts("destroy_render_target"));
        auto made = std::find_if(calls.begin(), calls.end(), starts("create_render_target"));
        ASSERT_NE(destroyed, calls.rend());
        ASSERT_NE(made, calls.end());
        // base() of a reverse iterator points just behind the element it stands for, so the search
        // starts after the last destruction. If there is no wait, the result is end(), which lies
        // behind "made", and the comparison fails as it should.
        auto wait = std::find_if(destroyed.base(), calls.end(), starts("wait_gpu_fence"));
        EXPECT_LT(wait - calls.begin(), made - calls.begin()) << "no GPU wait between the sets";
    }
}

// However often the settings are applied, the library's shader and the programs it chose hold
// the configuration load's one registration, so the unload releases them whole: it destroys
// their device programs and makes none, and nothing is left pointing into the libraries that
// go with the configuration's package. Applies in the middle choose "sharp", which the later
// ones stop choosing.
TEST(RendererSettings, AppliesKeepOneRegistrationThatTheUnloadReleases) {
    ShaderRenderer r("render_settings = { shadows = false }");
    r.load(render_config_initial);
    ShaderManager& shaders = *r.render->shader_manager();
    for (u32 apply = 0; apply < 12; ++apply) {
        SCOPED_TRACE(apply);
        // Rounds 0 to 3 choose "soft", 4 to 7 "sharp", and 8 to 11 "soft" again.
        bool shadows = apply >= 4 && apply < 8;
        // The tree is parsed anew each round, because a load fills the tree's gaps with defaults
        // and the next one would find them there as if the user had set them.
        r.user = parse_user(shadows ? "render_settings = { shadows = true }"
                                    : "render_settings = { shadows = false }");
        r.render->apply_renderer_settings(0, {false, false, false, 1280, 720});
        EXPECT_EQ(r.drawn("mesh"), shaders.find_program(id32(shadows ? "sharp" : "soft")));
        EXPECT_EQ(shaders.shader_references(id32("mesh")), 1u);
        EXPECT_EQ(shaders.program_references(id32("soft")), 1u);
        // "sharp" gets its one reference when round 4 first chooses it and keeps it after round 8
        // drops it; "soft" likewise stays at 1 while it is not chosen. Choosing a program again
        // must not count it twice.
        EXPECT_EQ(shaders.program_references(id32("sharp")), apply >= 4 ? 1u : 0u);
    }
    r.render->flush();
    // The lines of the twelve rounds are discarded, so the counts below belong to the unload
    // alone.
    r.device->take();
    // Read before the unload, which brings it to 0. By now it covers "soft" and "sharp".
    const u32 programs = shaders.program_count();
    r.render->config().unload_render_config();
    r.render->flush();
    EXPECT_EQ(shaders.program_count(), 0u);
    EXPECT_EQ(shaders.shader_count(), 0u);
    Calls calls = r.device->take();
    auto count = [&](const char* prefix) {
        return std::count_if(calls.begin(), calls.end(), [prefix](const std::string& call) {
            return call.rfind(prefix, 0) == 0;
        });
    };
    EXPECT_EQ(count("create_shader_program"), 0);
    EXPECT_EQ(count("destroy_shader_program"), programs);

    // The package's unload frees the libraries; a lookup finds nothing, and the configuration
    // loads again over libraries loaded anew.
    r.remove_libraries();
    // The shader was unregistered by the unload, so the lookup ends at the missing name and does
    // not reach into the removed library.
    EXPECT_EQ(r.drawn("mesh"), nullptr);
    r.add_libraries();
    r.load(render_config_initial);
    EXPECT_EQ(r.drawn("mesh"), shaders.find_program(id32("soft")));
    EXPECT_EQ(shaders.program_references(id32("soft")), 1u);
    EXPECT_EQ(shaders.shader_references(id32("mesh")), 1u);
}

TEST(ShaderRegistration, WithoutRenderingAShaderResourceRegistersOnTheLoadingThread) {
    ShaderRenderer r("", false);
    // Must be set before the resource is added, because the loader reads the interface from here
    // while add() runs.
    r.field = r.render.get();
    r.load(render_config_initial);
    data_writer::ShaderEntryDesc decal{"decal", {{"default", {{"decal_program", ""}}}}};
    r.resources.add("shader", "decal",
                    data_writer::shader_resource(decal, decal_programs(), {}, {"core/renderer"}));
    // No flush comes before this check or the one after the removal: without rendering, both take
    // effect before the call returns.
    EXPECT_NE(r.render->shader_manager()->find_program(id32("decal_program")), nullptr);
    r.resources.remove("shader", "decal");
    EXPECT_EQ(r.render->shader_manager()->find_program(id32("decal_program")), nullptr);
}

TEST(ShaderRegistration, AShaderResourceRegistersOnlyForItsConfigurations) {
    ShaderRenderer r;
    r.field = r.render.get();
    r.load(render_config_initial);
    ShaderManager& shaders = *r.render->shader_manager();
    data_writer::ShaderEntryDesc decal{"decal", {{"default", {{"decal_program", ""}}}}};

    // The resource lists a configuration other than the loaded one, so neither its shader nor its
    // program is registered, although it is loaded like any other.
    r.resources.add("shader", "other",
                    data_writer::shader_resource({"elsewhere", decal.passes}, decal_programs(), {},
                                                 {"another/config"}));
    EXPECT_EQ(r.drawn("elsewhere"), nullptr);

    r.resources.add("shader", "decal",
                    data_writer::shader_resource(decal, decal_programs(), {{"tint", {1, 2}}},
                                                 {"core/renderer"}));
    // Registered by the render thread before the load returned.
    EXPECT_EQ(r.drawn("decal"), shaders.find_program(id32("decal_program")));

    // Readers on this thread while the render thread releases and registers again.
    std::thread reader([&] {
        // The result is not checked, since a lookup may come before or after the release and
        // either answer is right. What counts is that the lookups and the release can run side by
        // side.
        for (int i = 0; i < 200; ++i)
            r.drawn("decal");
    });
    r.resources.remove("shader", "decal");
    r.resources.remove("shader", "other");
    // The release is done by the render thread, so the checks below have to wait for it. The
    // reader is joined before "r" can go out of scope, as it still uses it.
    r.render->flush();
    reader.join();
    EXPECT_EQ(r.drawn("decal"), nullptr);
    // "other" brought a program of the same name but took no reference on it, so releasing "decal"
    // alone is enough to remove it.
    EXPECT_EQ(shaders.find_program(id32("decal_program")), nullptr);
}

} // namespace
} // namespace korvalin
