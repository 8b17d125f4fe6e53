// RenderLineObjectSet: the render-side twin of a LineObjectSet, and the render world's own set of
// debug lines. It keeps, per line object id, one range of line vertices in one vertex array (two
// 16-byte vertices per line: position, then the colour word read as four unsigned normalised
// bytes, blue first) and draws the whole array as one line list with its pass's shader.
//
// A new message for an id with as many lines as before rewrites its range in place; any other
// count takes the range out (the vertices after it move down) and appends the new one at the
// end; zero lines only take it out. A range stays until its id sends again, even after the game
// side destroyed the line object. World sets are drawn through the viewing camera; screen-space
// sets place x and z in pixels from the viewport's lower-left corner and ignore y.
//
// Ownership: the game side makes a world set's twin in the render world's allocator and the
// render world deletes it; the render world makes and deletes its own set. Render thread only
// after construction (the shader instances are bound on the constructing thread). Failure: the
// pass's shader missing is logged by the shader manager and the set then draws nothing; lines
// that cannot be stored for lack of memory are dropped with their message.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "renderer/core/draw_batch.h"
#include "renderer/core/render_object.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/shader_manager.h"

namespace korvalin {

class LineObject;
class LineObjectSet;
class RenderCamera;
class RenderContext;
class RenderResourceContext;
struct Line;

// What a screen-space set draws with in a width x height viewport (the view is the identity): a
// vertex (x, y, z) lands at clip (2x/width - 1, 2z/height - 1, 0, 1); y is ignored.
void screen_space_line_matrices(f32 width, f32 height, Matrix4x4& world, Matrix4x4& projection);

class RenderLineObjectSet final : public RenderObject {
public:
    struct Range {
        u32 id;
        u32 first; // vertex
        u32 end;   // one past the last vertex
    };
    static constexpr u32 vertex_size = 16;

    // The twin of set, drawn in the set's pass; shaders may be null (nothing is drawn).
    RenderLineObjectSet(Allocator& allocator, const LineObjectSet& set, ShaderManager* shaders);
    // A set drawn in the pass "line_object".
    RenderLineObjectSet(Allocator& allocator, bool screen_space, f32 sort_depth,
                        ShaderManager* shaders);
    ~RenderLineObjectSet() override;

    // Binds the pass's shader, once: a twin built without a shader manager (a world whose writer
    // has no render interface) is bound by the render world that accepts it.
    void bind_shader(ShaderManager* shaders);

    void create_resources(RenderResourceContext* context) override;
    void release_resources(RenderResourceContext* context) override;
    // Kind 0 is the line message; other kinds are ignored.
    void handle_message(u32 kind, const void* payload) override;

    void set_lines(u32 id, u32 count, const Line* lines);
    void copy_line_object(const LineObject& line_object);
    // The set's own line objects (the render world's debug lines), numbered by the set.
    LineObject* create_line_object();
    void destroy_line_object(LineObject* line_object);

    // Records the upload of every vertex and the one draw into context, through camera; nothing
    // when there are no lines or the pass has no program for the context.
    void render(RenderContext& context, const RenderCamera& camera);

    u32 line_count() const { return batch_.primitive_count; }
    const PodArray<u8>& vertices() const { return vertices_; }
    const PodArray<Range>& ranges() const { return ranges_; }
    bool screen_space() const { return screen_space_ != 0; }
    f32 sort_depth() const { return sort_depth_; }
    const DrawBatch& batch() const { return batch_; }
    const PodArray<LineObject*>& line_objects() const { return line_objects_; }

private:
    void remove_range(u32 index);

    Allocator* allocator_;
    ShaderInstanceCache shader_;
    DrawBatch batch_;
    RenderVertexStream vertex_stream_;
    RenderVertexDeclaration vertex_format_;
    PodArray<u8> vertices_;
    PodArray<Range> ranges_;
    PodArray<LineObject*> line_objects_;
    u32 next_id_ = 0;
    u32 pass_;
    bool shader_asked_ = false;
    f32 sort_depth_;
    u32 screen_space_;
};

} // namespace korvalin
