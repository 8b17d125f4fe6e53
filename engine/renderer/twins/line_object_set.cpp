/*
 * Owns a group of line objects and posts their lines to the render side. A line object is created
 * here, filled by its users, and sent by dispatch, which needs a stream and a link handle that has
 * been set. Each message carries the whole current list under the object's id, not a difference.
 */
#include "renderer/twins/line_object_set.h"

#include "foundation/text/id_hash.h"
#include "renderer/core/render_object.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/twins/line_object_messages.h"

namespace korvalin {

u32 default_line_object_pass() {
    // Hashed once, on the first call, and reused.
    static const u32 pass = IdHash32("line_object").id;
    return pass;
}

LineObjectSet::LineObjectSet(Allocator& allocator, bool screen_space, f32 sort_depth, u32 pass)
    : line_objects(allocator), pass(pass != 0 ? pass : default_line_object_pass()),
      screen_space(screen_space), sort_depth(sort_depth), allocator_(&allocator) {}

LineObjectSet::~LineObjectSet() {
    for (LineObject* line_object : line_objects)
        delete_object(*allocator_, line_object);
}

LineObject* LineObjectSet::create_line_object() {
    LineObject* line_object = make_object<LineObject>(*allocator_, *allocator_, i32(next_id_));
    if (!line_object)
        return nullptr;
    // A failed allocation uses up no id; a failed push_back below does, which keeps ids unique
    // either way.
    ++next_id_;
    u32 count = line_objects.size();
    line_objects.push_back(line_object);
    // The list did not grow, so the set would never free this object; it is deleted here.
    if (line_objects.size() == count) {
        delete_object(*allocator_, line_object);
        return nullptr;
    }
    return line_object;
}

void LineObjectSet::destroy_line_object(LineObject* line_object) {
    for (u32 i = 0; i < line_objects.size(); ++i) {
        if (line_objects[i] != line_object)
            continue;
        // The last entry fills the gap, so the order of line_objects is not kept. A pointer that
        // is not in the list matches nothing and is left alone.
        line_objects[i] = line_objects[line_objects.size() - 1];
        line_objects.pop_back();
        delete_object(*allocator_, line_object);
        return;
    }
}

void LineObjectSet::dispatch(StateReflectionStream* stream, LineObject* line_object) {
    if (!stream || !line_object || link.handle == 0xFFFFFFFFu)
        return;
    constexpr u32 head = line_object_set_lines_offset;
    u32 count = line_object->lines.size();
    // Computed in 64 bits so that a large count cannot wrap before the check. The cap works out at
    // 76,695,843 lines.
    u64 size = head + u64(count) * sizeof(Line);
    // A record's size is a u32; lines past what it can carry stay behind.
    if (size > 0x7FFFFFFFu)
        count = (0x7FFFFFFFu - head) / sizeof(Line);
    // An empty list is posted too, with a count of 0. Since destroying an object posts nothing,
    // resetting and dispatching it first is how its drawn lines are cleared.
    write_reflection_message(stream->update_buffer(0), line_object_set_lines,
                             render_object_type_ids[render_type_line_object_set], link.handle,
                             LineObjectSetLines{u32(line_object->id), count, head},
                             line_object->lines.data(), count * u32(sizeof(Line)));
}

} // namespace korvalin
