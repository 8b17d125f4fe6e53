/*
 * Packs the lines of many line objects into one vertex array and draws them all with a single
 * call. set_lines owns the layout: each id has one range, the ranges follow one another without
 * gaps in array order, and together they cover batch_.vertex_count vertices. Messages and
 * copy_line_object both go through it. create_resources comes before the first lines and the first
 * render; render then uploads the whole array each time it draws, submits the batch and fills in
 * its constants.
 */
#include "renderer/twins/render_line_object_set.h"

#include "renderer/core/state_reflection_stream.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/object_shader_bindings.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/twins/line_object.h"
#include "renderer/twins/line_object_messages.h"
#include "renderer/twins/line_object_set.h"
#include "renderer/twins/render_camera.h"

#include <cstring>

namespace korvalin {

namespace {

constexpr u32 line_list = 1;
constexpr u32 updatable_stream = 1;
constexpr u32 semantic_position = 0;
constexpr u32 semantic_color = 5;
constexpr u32 format_float3 = 2;
constexpr u32 format_unorm_bytes4 = 4;

} // namespace

// Maps pixels to the output's edges, with x and z as the plane. For 800 by 400, x 800 becomes 2 -
// 0.5 = 1.5 and then 1.5 * 1 - 0.5 = 1, the right edge; x 0 ends at -1, and z 400 at 2 * 1 - 1 =
// 1. Both sizes are divided by, so neither may be 0.
void screen_space_line_matrices(f32 w, f32 h, Matrix4x4& world, Matrix4x4& projection) {
    world = Matrix4x4{};
    world.m[0][0] = 1.0f / h;
    world.m[1][1] = 1.0f;
    world.m[2][2] = 1.0f / h;
    world.m[3][0] = -(w - h) / (2.0f * h);
    world.m[3][3] = 1.0f;
    projection = Matrix4x4{};
    projection.m[0][0] = 2.0f * h / w;
    projection.m[2][1] = 2.0f;
    projection.m[3][0] = -h / w;
    projection.m[3][1] = -1.0f;
    projection.m[3][3] = 1.0f;
}

// Takes over just the pass, the sort depth and the screen flag; the set's lines are not copied
// here and arrive through set_lines.
RenderLineObjectSet::RenderLineObjectSet(Allocator& allocator, const LineObjectSet& set,
                                         ShaderManager* shaders)
    : RenderObject(render_type_line_object_set), allocator_(&allocator), shader_(allocator),
      batch_(allocator), vertices_(allocator), ranges_(allocator), line_objects_(allocator),
      pass_(set.pass), sort_depth_(set.sort_depth), screen_space_(set.screen_space ? 1u : 0u) {
    bind_shader(shaders);
}

RenderLineObjectSet::RenderLineObjectSet(Allocator& allocator, bool screen_space, f32 sort_depth,
                                         ShaderManager* shaders)
    : RenderObject(render_type_line_object_set), allocator_(&allocator), shader_(allocator),
      batch_(allocator), vertices_(allocator), ranges_(allocator), line_objects_(allocator),
      pass_(default_line_object_pass()), sort_depth_(sort_depth),
      screen_space_(screen_space ? 1u : 0u) {
    bind_shader(shaders);
}

// Deletes the line objects made by create_line_object. Device handles are not given back here, so
// release_resources has to run first.
RenderLineObjectSet::~RenderLineObjectSet() {
    for (LineObject* line_object : line_objects_)
        delete_object(*allocator_, line_object);
}

void RenderLineObjectSet::bind_shader(ShaderManager* shaders) {
    // Without a manager the question stays open for a later call. Once asked it is not repeated,
    // whether or not the shader was found.
    if (!shaders || shader_asked_)
        return;
    shader_asked_ = true;
    shaders->find_shader(pass_, shader_);
}

void RenderLineObjectSet::create_resources(RenderResourceContext* context) {
    vertex_stream_.mode = updatable_stream;
    vertex_stream_.stride = vertex_size;
    vertex_stream_.source_kind = stream_source_data;
    vertex_format_.channels[0] = {semantic_position, format_float3, 0, 0, 0};
    vertex_format_.channels[1] = {semantic_color, format_unorm_bytes4, 0, 0, 0};
    vertex_format_.channel_count = 2;
    if (context) {
        context->allocate(&vertex_stream_);
        context->allocate(&vertex_format_);
    }
    batch_.primitive_type = line_list;
    // set_lines takes this count as the end of the vertex array, so resetting it is right only
    // while no lines are held.
    batch_.primitive_count = 0;
    batch_.vertex_count = 0;
    batch_.instance_count = 1;
    // The ids are built from handles, so the list is filled after the allocation above; clearing
    // it first keeps a second call from listing them twice.
    batch_.resources.clear();
    batch_.resources.push_back(render_resource_id(vertex_stream_.kind, vertex_stream_.handle));
    batch_.resources.push_back(render_resource_id(vertex_format_.kind, vertex_format_.handle));
}

void RenderLineObjectSet::release_resources(RenderResourceContext* context) {
    if (!context)
        return;
    context->release(&vertex_stream_);
    context->release(&vertex_format_);
}

void RenderLineObjectSet::handle_message(u32 kind, const void* payload) {
    if (kind != line_object_set_lines)
        return;
    const u8* bytes = static_cast<const u8*>(payload);
    const auto& body = reflection_body<LineObjectSetLines>(bytes);
    // The lines follow the message's fixed body directly.
    set_lines(body.line_object, body.count,
              reinterpret_cast<const Line*>(reflection_tail<LineObjectSetLines>(bytes)));
}

// Slides the later vertices down and shifts their ranges. With ranges [0, 4), [4, 10) and [10,
// 12), removing the middle one gives k = 6: the last becomes [4, 6), and the counts go from 12
// vertices and 6 lines to 6 and 3. This relies on ranges_ being in the order of the vertices.
void RenderLineObjectSet::remove_range(u32 index) {
    Range range = ranges_[index];
    u32 k = range.end - range.first;
    u64 tail = u64(vertices_.size()) - u64(range.end) * vertex_size;
    if (tail != 0)
        std::memmove(vertices_.data() + u64(range.first) * vertex_size,
                     vertices_.data() + u64(range.end) * vertex_size, tail);
    vertices_.resize(vertices_.size() - k * vertex_size);
    batch_.vertex_count -= k;
    batch_.primitive_count -= k / 2;
    for (u32 i = index + 1; i < ranges_.size(); ++i) {
        ranges_[i].first -= k;
        ranges_[i].end -= k;
    }
    ranges_.erase(&ranges_[index]);
}

void RenderLineObjectSet::set_lines(u32 id, u32 count, const Line* lines) {
    u32 found = ranges_.size();
    for (u32 i = 0; i < ranges_.size(); ++i) {
        if (ranges_[i].id == id) {
            found = i;
            break;
        }
    }
    // A line is two 16-byte vertices, each a 12-byte position and a 4-byte colour; both ends get
    // the line's colour.
    auto write = [](u8* at, const Line& line) {
        std::memcpy(at, &line.from, 12);
        std::memcpy(at + 12, &line.colour, 4);
        std::memcpy(at + 16, &line.to, 12);
        std::memcpy(at + 28, &line.colour, 4);
    };
    if (found < ranges_.size()) {
        const Range& range = ranges_[found];
        // With an unchanged line count the vertices are overwritten in place, and no other range
        // or count moves. The 64-bit product keeps a huge count from wrapping into a false match.
        if (u64(range.end - range.first) == 2 * u64(count)) {
            u8* at = vertices_.data() + u64(range.first) * vertex_size;
            for (u32 i = 0; i < count; ++i)
                write(at + u64(i) * 2 * vertex_size, lines[i]);
            return;
        }
        // The old range goes before room for the new one is certain, so if that fails below, the
        // id is left with no lines.
        remove_range(found);
    }
    // A count of 0 thus removes an id's lines, and does nothing for an unknown id.
    if (count == 0)
        return;
    u32 first = batch_.vertex_count;
    u64 grown = u64(vertices_.size()) + u64(count) * 2 * vertex_size;
    u32 room = ranges_.size();
    // Two vertices to a line: 2 lines added after 6 vertices get the range [6, 10).
    ranges_.push_back({id, first, first + 2 * count});
    // The size is checked in 64 bits before it is narrowed for the resize. On any failure the
    // range just added is taken back, so the ranges still match the vertices.
    if (grown > 0xFFFFFFF0u || ranges_.size() == room || !vertices_.resize(u32(grown))) {
        if (ranges_.size() != room)
            ranges_.pop_back();
        return;
    }
    u8* at = vertices_.data() + u64(first) * vertex_size;
    for (u32 i = 0; i < count; ++i)
        write(at + u64(i) * 2 * vertex_size, lines[i]);
    batch_.vertex_count += 2 * count;
    batch_.primitive_count += count;
}

void RenderLineObjectSet::copy_line_object(const LineObject& line_object) {
    set_lines(u32(line_object.id), line_object.lines.size(), line_object.lines.data());
}

LineObject* RenderLineObjectSet::create_line_object() {
    LineObject* line_object = make_object<LineObject>(*allocator_, *allocator_, i32(next_id_));
    if (!line_object)
        return nullptr;
    // Advanced only once the object exists, so a failed allocation uses up no id.
    ++next_id_;
    u32 count = line_objects_.size();
    line_objects_.push_back(line_object);
    // push_back reports no failure here; an unchanged size means the list did not take the object,
    // which would otherwise have no owner.
    if (line_objects_.size() == count) {
        delete_object(*allocator_, line_object);
        return nullptr;
    }
    return line_object;
}

void RenderLineObjectSet::destroy_line_object(LineObject* line_object) {
    for (u32 i = 0; i < line_objects_.size(); ++i) {
        if (line_objects_[i] != line_object)
            continue;
        // The last object fills the hole, so the list's order is not kept. Lines already copied
        // stay in the vertex array until set_lines is called for that id with a count of 0.
        line_objects_[i] = line_objects_.back();
        line_objects_.pop_back();
        delete_object(*allocator_, line_object);
        return;
    }
}

void RenderLineObjectSet::render(RenderContext& context, const RenderCamera& camera) {
    // Also keeps an empty vertex array from being uploaded.
    if (batch_.primitive_count == 0)
        return;
    ShaderInstanceEntry pass = shader_.entry(context.pass_slot());
    if (!pass.instance || !pass.constants)
        return;

    ObjectShaderContext object;
    if (screen_space_) {
        screen_space_line_matrices(camera.width, camera.height, object.world, object.projection);
        object.view = Matrix4x4::identity();
    } else {
        object.world = Matrix4x4::identity();
        object.view = camera.view;
        object.projection = camera.projection_matrix;
    }
    object.last_world = object.world;

    vertex_stream_.vertex_count = batch_.vertex_count;
    // Set again at each render, because growing the array can move its storage.
    vertex_stream_.source = vertices_.data();
    context.update_resource(&vertex_stream_);
    u8* constants = context.submit_draw(batch_, pass, 0, 0, sort_depth_);
    if (!constants)
        return;
    // The copy gets this draw's own memory, leaving the pass's shared block as it was.
    ShaderConstantBlock block = *pass.constants;
    block.data = constants;
    object.block = &block;
    pass.instance->bindings.apply(object);
}

} // namespace korvalin
