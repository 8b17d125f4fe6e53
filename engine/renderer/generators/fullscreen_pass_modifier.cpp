/*
 * Draws a screen-covering triangle or a quad with a chosen shader, reading named textures and
 * writing named targets. parse() has to come first: it turns names into ids and has
 * build_geometry() fill the vertex array. run() picks the shader, checks that the named targets
 * exist, records the state, submits the draw and then fills its constants. It also edits the
 * texture coordinates in that same vertex array when the camera's viewport changes, and uploads
 * them again. The vertex stream and declaration are handed back through release(), not by the
 * destructor.
 */
#include "renderer/generators/fullscreen_pass_modifier.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/object_shader_bindings.h"
#include "renderer/shading/render_material.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_program.h"
#include "renderer/twins/render_shading_environment.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace korvalin {

namespace {

constexpr u32 triangle_list = 0;
// The stream has to be updatable because run() rewrites its texture coordinates.
constexpr u32 updatable_stream = 1;
constexpr u32 semantic_position = 0, semantic_texcoord = 4;
constexpr u32 format_float2 = 1, format_float3 = 2;

// Calls take(piece, length) for each piece of text between separators; empty pieces are skipped.
template <class Take> void split(const char* text, char separator, Take&& take) {
    // A piece points into the text and has no terminating zero, so take() must go by the length.
    while (*text) {
        const char* end = std::strchr(text, separator);
        u32 length = end ? u32(end - text) : u32(std::strlen(text));
        if (length)
            take(text, length);
        // Steps over the piece and then over one separator. At the end of the text there is none
        // to step over, and the loop stops.
        text += length;
        if (*text)
            ++text;
    }
}

// A bound value is a material only when it is one of the environment's: a binding may hold any
// address a loop wrote.
const RenderMaterial* bound_material(const ResourceGeneratorParams& params, u32 name) {
    if (!params.bindings || !params.shading_environment)
        return nullptr;
    auto bound = params.bindings->find(name);
    if (bound == params.bindings->end())
        return nullptr;
    // The addresses are compared as numbers and the bound value itself is not dereferenced. The
    // null test keeps a bound 0 from matching an empty entry.
    for (const auto& entry : params.shading_environment->materials) {
        if (entry.object && u64(reinterpret_cast<uintptr_t>(entry.object)) == bound->value)
            return static_cast<const RenderMaterial*>(entry.object);
    }
    return nullptr;
}

} // namespace

FullscreenPassModifier::FullscreenPassModifier(ResourceGenerators& owner)
    : GeneratorModifier(modifier_fullscreen_pass), vertex_data(owner.allocator()),
      inputs(owner.allocator()), shader(owner.allocator()), batch(owner.allocator()) {}

FullscreenPassModifier::~FullscreenPassModifier() {
    shader.clear();
}

// Returns false for a "dest_rect" that is too short; no geometry has been built or allocated by
// then. Other settings that are absent fall back to defaults.
bool FullscreenPassModifier::parse(const BinaryConfigValue& config, ShaderManager* shaders,
                                   RenderResourceContext* create) {
    draw_as_quad = config.get("draw_as_quad").to_bool(false);
    material = IdHash32(config.get("material").to_string("")).id;
    // A material takes precedence: when its id is set, the "shader" setting is not read.
    if (!material) {
        if (const char* name = config.get("shader").to_string(nullptr))
            if (shaders)
                shaders->find_shader(IdHash32(name).id, shader);
    }
    if (const char* output = config.get("output").to_string(nullptr)) {
        u32 slot = 0;
        // Names fill the slots from left to right, so "a b" puts a in slot 0 and b in slot 1.
        // Names past max_outputs are dropped.
        split(output, ' ', [&](const char* text, u32 length) {
            if (slot < max_outputs)
                outputs[slot++] = generator_name_of(text, length);
        });
    }
    // The order matters: the first name becomes input_texture0 in run(), the second
    // input_texture1.
    if (const char* input = config.get("input").to_string(nullptr))
        split(input, ' ', [&](const char* text, u32 length) {
            inputs.push_back(generator_name_of(text, length));
        });
    if (const char* depth = config.get("depth_stencil_target").to_string(nullptr))
        depth_stencil_target = IdHash32(depth).id;
    respect_dest_viewport = config.get("respect_dest_viewport").to_bool(true);
    respect_src_viewport = config.get("respect_src_viewport").to_bool(true);
    BinaryConfigValue rect = config.get("dest_rect");
    if (rect.kind() != BinaryConfigKind::nil) {
        if (rect.size() < 4) {
            log_info("ResourceGenerator",
                     "A fullscreen pass whose \"dest_rect\" has fewer than four numbers is left "
                     "out");
            return false;
        }
        // The rectangle is a share of the whole target, so the camera's viewport must not apply on
        // top of it, and it takes a quad to fill it. This overrides the settings read above and
        // has to be settled before build_geometry().
        has_dest_rect = true;
        respect_dest_viewport = false;
        draw_as_quad = true;
        for (u32 i = 0; i < 4; ++i)
            dest_rect[i] = rect.element(i).to_float(0.0f);
    }
    if (const char* flags = config.get("clear_flags").to_string(nullptr))
        split(flags, '|', [&](const char* text, u32 length) {
            auto is = [&](const char* name) {
                return std::strlen(name) == length && std::memcmp(text, name, length) == 0;
            };
            // The words combine as bits: "SURFACE|DEPTH" gives 1 | 2 = 3. An unknown word adds
            // nothing, and since the length must match, a space beside the bar makes a word
            // unknown.
            clear_flags |= is("SURFACE") ? 1 : is("DEPTH") ? 2 : is("STENCIL") ? 4 : 0;
        });
    // Has to precede allocate(), which is given the stream and declaration that this fills in.
    build_geometry();
    if (create) {
        create->allocate(&vertex_stream);
        create->allocate(&vertex_declaration);
    }
    batch.resources.clear();
    // The ids are taken after the allocation, so that they carry the handles the two objects have
    // by then.
    batch.resources.push_back(render_resource_id(vertex_stream.kind, vertex_stream.handle));
    batch.resources.push_back(
        render_resource_id(vertex_declaration.kind, vertex_declaration.handle));
    BinaryConfigValue count = config.get("instances");
    // An integer is a fixed count. Anything else is read as a name and hashed, and run() looks up
    // its value in the bindings.
    if (count.kind() == BinaryConfigKind::integer) {
        instances = u32(count.to_int(0));
    } else {
        instances = IdHash32(count.to_string("")).id;
        instances_named = instances != 0;
    }
    return true;
}

// Writes three or six vertices of five floats: position, then texture coordinate. It converts
// dest_rect to clip space in place, so a second call on the same rectangle would convert it twice.
void FullscreenPassModifier::build_geometry() {
    u32 vertices = draw_as_quad ? 6 : 3;
    vertex_data.resize(vertices * 5);
    f32* v = vertex_data.data();
    auto put = [&](u32 i, f32 x, f32 y, f32 u, f32 t) {
        f32* at = v + 5 * i;
        at[0] = x, at[1] = y, at[2] = 0.0f, at[3] = u, at[4] = t;
    };
    if (!draw_as_quad) {
        // One triangle that reaches beyond the screen. The clip square from -1 to 1 lies inside
        // it, and the coordinates of 2 at the far corners come out as 0 to 1 across the visible
        // part.
        put(0, -1, -3, 0, 2);
        put(1, 3, 1, 2, 0);
        put(2, -1, 1, 0, 0);
    } else {
        f32 x = -1, y = -1, w = 2, h = 2;
        if (has_dest_rect) {
            // y counts from the top: the rectangle's bottom edge in clip space.
            f32 height = dest_rect[3];
            dest_rect[0] = 2.0f * dest_rect[0] - 1.0f;
            // The rectangle (0.5, 0, 0.5, 0.5), the top right quarter, gives x = 0, y = (1 - 0 -
            // 0.5) * 2 - 1 = 0 and a width and height of 1, so it spans 0 to 1 on both axes.
            dest_rect[1] = (1.0f - dest_rect[1] - height) * 2.0f - 1.0f;
            dest_rect[2] *= 2.0f;
            dest_rect[3] *= 2.0f;
            x = dest_rect[0], y = dest_rect[1], w = dest_rect[2], h = dest_rect[3];
        }
        // Two triangles without indices, so the top left and bottom right corners are written
        // twice. run() rewrites the coordinates by these same vertex numbers, so both places must
        // keep one order.
        put(0, x + w, y, 1, 1);
        put(1, x + w, y + h, 1, 0);
        put(2, x, y + h, 0, 0);
        put(3, x, y + h, 0, 0);
        put(4, x, y, 0, 1);
        put(5, x + w, y, 1, 1);
    }
    vertex_stream.mode = updatable_stream;
    vertex_stream.vertex_count = vertices;
    vertex_stream.stride = vertex_size;
    vertex_stream.source_kind = stream_source_data;
    // The stream is given a pointer into vertex_data. Resizing the array later without setting
    // this again would leave the pointer dangling.
    vertex_stream.source = vertex_data.data();
    // The channels follow the order put() writes: three floats of position, then two of texture
    // coordinate. The stride has to match them, 5 * 4 = 20 bytes.
    vertex_declaration.channels[0] = {semantic_position, format_float3, 0, 0, 0};
    vertex_declaration.channels[1] = {semantic_texcoord, format_float2, 0, 0, 0};
    vertex_declaration.channel_count = 2;
    batch.primitive_type = triangle_list;
    batch.start_vertex = 0;
    batch.primitive_count = draw_as_quad ? 2 : 1;
    batch.start_index = 0;
    batch.vertex_count = vertices;
    batch.instance_count = 1;
}

// One flag serves all targets of the pass: after the first message, other missing names are
// skipped silently.
void FullscreenPassModifier::skip_missing(u32 name) {
    if (!missing_logged)
        log_info("ResourceGenerator",
                 "fullscreen_pass: no render target %08x in the set; the pass is skipped", name);
    missing_logged = true;
}

// A null context leaves both objects unreleased.
void FullscreenPassModifier::release(RenderResourceContext* context) {
    if (!context)
        return;
    context->release(&vertex_stream);
    context->release(&vertex_declaration);
}

void FullscreenPassModifier::run(RenderContext& context, u64 key,
                                 ResourceGeneratorParams& params) {
    // 1, 2: the material's shader, or the pass's own.
    const RenderMaterial* found = nullptr;
    // The shading environment is asked first, and the bindings when it has no such material.
    if (material) {
        if (params.shading_environment)
            found = params.shading_environment->find_resource(material);
        if (!found)
            found = bound_material(params, material);
    }
    // A named material that was not found leads to the pass's own shader, which parse() did not
    // look up in that case. The draw below is made only if the entry has both an instance and
    // constants.
    const ShaderInstanceCache& cache = found ? found->cache : shader;
    ShaderInstanceEntry pass = cache.entry(context.pass_slot());

    // Every named target first: one the set lacks would leave the pass drawing into, or reading
    // from, nothing it was written for.
    RenderResource* targets[max_outputs] = {};
    for (u32 slot = 0; slot < max_outputs; ++slot) {
        if (outputs[slot] && !(targets[slot] = generator_render_target(params, outputs[slot])))
            return skip_missing(outputs[slot]);
    }
    RenderResource* depth = generator_render_target(params, depth_stencil_target);
    if (depth_stencil_target && !depth)
        return skip_missing(depth_stencil_target);
    for (u32 input : inputs) {
        if (!generator_render_target(params, input))
            return skip_missing(input);
    }

    // 4: targets, clear and viewport.
    context.begin_state_block(key);
    // Takes the size of the first output that reports a width, or else of the depth target. A
    // width of 0 means that no size has been found yet.
    u32 source[3] = {};
    for (u32 slot = 0; slot < max_outputs; ++slot) {
        RenderResource* target = targets[slot];
        context.set_render_target(slot, target, 0);
        if (respect_src_viewport && target && !source[0])
            generator_resource_size(target, source);
    }
    context.set_depth_stencil_target(depth, 0);
    if (respect_src_viewport && !source[0])
        generator_resource_size(depth, source);
    const u32 source_width = source[0], source_height = source[1];
    // Recorded after the targets are set and in the same block, so that it clears this pass's
    // targets and not those bound before.
    if (clear_flags)
        context.clear(clear_flags);
    const RenderViewportRect camera_rect = {params.viewport[0],    params.viewport[1],
                                            params.viewport[2],    params.viewport[3],
                                            params.depth_range[0], params.depth_range[1]};
    const RenderViewportRect whole = {0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
    context.set_viewports(1, respect_dest_viewport ? &camera_rect : &whole);
    context.end_state_block();

    // 5: texture coordinates that cover the viewport's part of the source, rewritten only when
    // the rectangle changed.
    if (respect_src_viewport && source_width && source_height &&
        std::memcmp(cached_viewport, params.viewport, sizeof params.viewport) != 0) {
        std::memcpy(cached_viewport, params.viewport, sizeof params.viewport);
        std::memcpy(cached_viewport + 4, params.depth_range, sizeof params.depth_range);
        f32 W = f32(source_width), H = f32(source_height);
        // Edges are rounded down to whole pixels: a width of 1001 and a share of 0.5 give 500, so
        // the coordinate is 500 / 1001 and does not fall inside a pixel.
        f32 px0 = std::floor(W * params.viewport[0]);
        f32 px1 = px0 + std::floor(W * params.viewport[2]);
        f32 py0 = std::floor(H * params.viewport[1]);
        f32 py1 = py0 + std::floor(H * params.viewport[3]);
        f32* v = vertex_data.data();
        auto uv = [&](u32 i, f32 u, f32 t) { v[5 * i + 3] = u, v[5 * i + 4] = t; };
        if (!draw_as_quad) {
            // The far corners lie twice the viewport's size away. With W = 100, px0 = 25 and px1 =
            // 75, u runs from 0.25 to (150 - 25) / 100 = 1.25, which makes 0.75 at the screen's
            // right edge.
            uv(0, px0 / W, (2.0f * py1 - py0) / H);
            uv(1, (2.0f * px1 - px0) / W, py0 / H);
            uv(2, px0 / W, py0 / H);
        } else {
            uv(0, px1 / W, py1 / H);
            uv(1, px1 / W, py0 / H);
            uv(2, px0 / W, py0 / H);
            uv(3, px0 / W, py0 / H);
            uv(4, px0 / W, py1 / H);
            uv(5, px1 / W, py1 / H);
        }
        // The lines above changed the array in memory; without this the draw would keep the old
        // coordinates.
        context.update_resource(&vertex_stream);
    }

    // 6: the instance count, from the bindings when they hold the name.
    if (instances) {
        // A name nothing is bound to draws one instance.
        batch.instance_count = instances_named ? 1 : instances;
        if (params.bindings) {
            auto bound = params.bindings->find(instances);
            if (bound != params.bindings->end())
                batch.instance_count = u32(bound->value);
        }
    }

    // 3, 7: the draw, then its copied constants: the per-object values and the inputs.
    u8* data = pass.instance && pass.constants ? context.submit_draw(batch, pass, key, 0, 0.0f)
                                               : nullptr;
    // The draw is already submitted, and data is the memory for its constants. When it is null
    // just the filling is left out; the viewport is still put back below.
    if (data) {
        // The vertices are in clip space already, hence the identity view and projection.
        ShaderConstantBlock block = generator_object_constants(
            pass, data, params, found, Matrix4x4::identity(), Matrix4x4::identity());
        char name[48];
        for (u32 i = 0; i < inputs.size(); ++i) {
            RenderResource* input = generator_render_target(params, inputs[i]);
            u32 input_size[3];
            generator_resource_size(input, input_size);
            const u32 width = input_size[0], height = input_size[1];
            std::snprintf(name, sizeof name, "input_texture%i", i32(i));
            // A shader without a variable of this name gets no handle for the input.
            if (u8* slot = find_shader_variable(name, block)) {
                u32 handle = input ? input->handle : no_render_handle;
                std::memcpy(slot, &handle, 4);
            }
            ShaderVariableCursor cursor;
            std::snprintf(name, sizeof name, "inv_input_texture%i_size", i32(i));
            cursor.init(IdHash32(name).id, block);
            // The share of the texture that one texel covers: 1920 by 1080 gives about 0.00052 and
            // 0.00093. A size of 0 gives 0 and avoids the division.
            const f32 inverse[2] = {width ? 1.0f / f32(width) : 0.0f,
                                    height ? 1.0f / f32(height) : 0.0f};
            generator_write_floats(cursor, inverse, 2);
            std::snprintf(name, sizeof name, "input_texture%i_size", i32(i));
            cursor.init(IdHash32(name).id, block);
            const f32 extent[2] = {f32(width), f32(height)};
            generator_write_floats(cursor, extent, 2);
        }
    }

    // 8: the camera's viewport again for the steps that follow.
    if (!respect_dest_viewport) {
        // The state block and the draw above use key itself, so key + 1 sorts behind them. The
        // caller has to leave that key free for this pass.
        context.begin_state_block(key + 1);
        context.set_viewports(1, &camera_rect);
        context.end_state_block();
    }
}

} // namespace korvalin
