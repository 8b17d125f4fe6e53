/*
 * Pools state reflection streams and keeps the time of the latest update. Every stream made stays
 * in streams_, the owning list the destructor walks, while free_streams_ lists only those ready to
 * be taken, so a stream still out is destroyed with the world as well.
 */
#include "renderer/render_world.h"

#include "foundation/fatal_error.h"
#include "renderer/state_reflection_stream.h"

namespace korvalin {

RenderWorld::RenderWorld(Allocator& parent, ShaderManager*, JobDispatcher*, ResourceManager*,
                         u32 world_name)
    : allocator_("RenderWorld", parent), world_name_(world_name), streams_(allocator_),
      free_streams_(allocator_) {}

RenderWorld::~RenderWorld() {
    for (StateReflectionStream* stream : streams_)
        delete_object(allocator_, stream);
}

StateReflectionStream* RenderWorld::take_stream() {
    ScopedLock hold(pool_lock_);
    if (!free_streams_.empty()) {
        StateReflectionStream* stream = free_streams_.back();
        free_streams_.pop_back();
        return stream;
    }
    auto* stream = make_object<StateReflectionStream>(allocator_, allocator_);
    // push_back gives no result here; a size that has not grown is the sign that it failed.
    u32 count = streams_.size();
    streams_.push_back(stream);
    // Room for it on the free list too, so giving it back cannot fail.
    if (stream)
        free_streams_.set_capacity(streams_.size());
    if (!stream || streams_.size() == count || free_streams_.capacity() < streams_.size())
        show_fatal_error("Out of memory for a state reflection stream");
    return stream;
}

void RenderWorld::give_back_stream(StateReflectionStream* stream) {
    // Done before locking: until it is on the free list the stream belongs to the caller alone, so
    // the lock covers just the push.
    stream->reset();
    ScopedLock hold(pool_lock_);
    free_streams_.push_back(stream);
}

void RenderWorld::update(f32 render_time, f32 render_delta, StateReflectionStream*,
                         RenderResourceContext**, RenderContext**) {
    render_time_ = render_time;
    render_delta_ = render_delta;
}

} // namespace korvalin
