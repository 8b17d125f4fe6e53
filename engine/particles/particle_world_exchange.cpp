/*
 * Appends what the render side reports to the shared lists, each under its own lock, and makes and
 * frees the exchange together with the allocator its memory comes from.
 */
#include "particles/particle_world_exchange.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/memory/proxy_allocator.h"

#include <cstring>

namespace korvalin {

void ParticleWorldExchange::add_query(u32 tag, const void* payload, u32 payload_size) {
    add_query(tag, payload, payload_size, nullptr, 0);
}

void ParticleWorldExchange::add_query(u32 tag, const void* head, u32 head_size, const void* tail,
                                      u32 tail_size) {
    u32 payload_size = head_size + tail_size;
    ScopedLock hold(query_lock);
    u32 at = queries.size();
    // The size field leaves out the 8 bytes of size and tag: a 12-byte head with a 4-byte tail
    // stores 16 and takes 24.
    if (!queries.resize(at + 8 + payload_size))
        return;
    u8* record = queries.data() + at;
    std::memcpy(record, &payload_size, 4);
    std::memcpy(record + 4, &tag, 4);
    if (head_size != 0)
        std::memcpy(record + 8, head, head_size);
    if (tail_size != 0)
        std::memcpy(record + 8 + head_size, tail, tail_size);
}

void ParticleWorldExchange::add_dead_id(u32 id) {
    ScopedLock hold(dead_id_lock);
    dead_ids.push_back(id);
}

void ParticleWorldExchange::add_recreate_request(const ParticleRecreateRequest& request) {
    ScopedLock hold(recreate_lock);
    recreate_requests.push_back(request);
}

ParticleWorldExchange* make_particle_world_exchange() {
    Allocator& backing = default_allocator();
    auto* allocator = make_object<ProxyAllocator>(backing, "particle_world_render_owned", backing);
    if (!allocator)
        return nullptr;
    auto* exchange = make_object<ParticleWorldExchange>(*allocator, *allocator);
    // The exchange would have owned the allocator, so without one it is freed here.
    if (!exchange)
        delete_object(backing, allocator);
    return exchange;
}

void destroy_particle_world_exchange(ParticleWorldExchange* exchange) {
    if (!exchange)
        return;
    // Read out first because the pointer lives inside the exchange; the allocator goes last, as
    // the exchange's memory is returned to it.
    Allocator* allocator = exchange->allocator;
    delete_object(*allocator, exchange);
    delete_object(default_allocator(), static_cast<ProxyAllocator*>(allocator));
}

} // namespace korvalin
