// The caches behind the resource manager's state objects, shaders and input layouts: one object
// per distinct key, made on the first request that misses.
//
// StateCache: rasterizer, depth-stencil, blend and sampler states, keyed by the whole
// description (compared byte for byte: the layer's descriptions have no hidden padding). The
// cache holds the only reference and keeps every object until it is emptied.
//
// SharedObjectCache: shaders (keyed by bytecode, and for stream-output geometry shaders by the
// declaration too) and input layouts (keyed by the vertex shader's stage and the element list).
// Each entry counts its users; the last release lets the object go, and a later request makes a
// new one.
//
// Keys are copied into the entries (element names included), from the allocator given. A lookup
// that hits allocates nothing. A creation that fails returns null and leaves the cache as it was.
// Objects are handed out without a reference of their own.
//
// Threads: none of their own; the owner locks (the resource manager guards the input-layout
// cache, the only one reached from worker threads). Failure: memory for a new entry that cannot
// be had makes the request fail like a failed creation.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/btree.h"
#include "platform/d3d11/d3d11.h"

#include <cstring>
#include <new>

namespace korvalin {

template <class Desc, class Object> class StateCache {
    struct Entry {
        Desc key;
        d3d11::Ref<Object> object;
    };
    struct Traits {
        using Entry = StateCache::Entry;
        using Key = Desc;
        static int compare(const Entry& entry, const Desc& key) {
            return std::memcmp(&entry.key, &key, sizeof(Desc));
        }
        static void construct(Entry* slot, Allocator&, const Desc& key) {
            new (slot) Entry{key, {}};
        }
        static Desc key(const Entry& entry) { return entry.key; }
    };

public:
    explicit StateCache(Allocator& allocator) : tree_(allocator) {}

    // create: (const Desc*, Object**) -> HResult, the device's creation method.
    template <class Create> Object* get(const Desc& desc, Create&& create) {
        auto found = tree_.find(desc);
        if (found != tree_.end())
            return found->object.get();
        d3d11::Ref<Object> made;
        if (d3d11::failed(create(&desc, made.put())) || !made)
            return nullptr;
        auto inserted = tree_.find_or_insert(desc);
        if (inserted == tree_.end())
            return nullptr;
        inserted->object = static_cast<d3d11::Ref<Object>&&>(made);
        return inserted->object.get();
    }

    // Releases every object.
    void clear() { tree_.clear(); }
    u32 size() const { return tree_.size(); }

private:
    BTree<Traits> tree_;
};

// Bytes that identify a shared object: the main part (bytecode, or the vertex shader's stage
// address) and the rest (a stream-output declaration or an element list, flattened).
struct SharedObjectKey {
    const u8* main = nullptr;
    u32 main_size = 0;
    const u8* rest = nullptr;
    u32 rest_size = 0;
};

template <class Object> class SharedObjectCache {
    struct Entry {
        explicit Entry(Allocator& allocator) : main(allocator), rest(allocator) {}
        PodArray<u8> main;
        PodArray<u8> rest;
        d3d11::Ref<Object> object;
        u32 references = 0;
    };
    struct Traits {
        using Entry = SharedObjectCache::Entry;
        using Key = SharedObjectKey;
        static int compare_bytes(const PodArray<u8>& have, const u8* bytes, u32 size) {
            if (have.size() != size)
                return have.size() < size ? -1 : 1;
            return size ? std::memcmp(have.data(), bytes, size) : 0;
        }
        static int compare(const Entry& entry, const SharedObjectKey& key) {
            int main = compare_bytes(entry.main, key.main, key.main_size);
            return main ? main : compare_bytes(entry.rest, key.rest, key.rest_size);
        }
        // A copy that cannot be allocated leaves the entry short; the cache finds and drops it.
        static void construct(Entry* slot, Allocator& allocator, const SharedObjectKey& key) {
            new (slot) Entry(allocator);
            copy(slot->main, key.main, key.main_size);
            copy(slot->rest, key.rest, key.rest_size);
        }
        // Points into the entry's arrays, whose storage stays put when the entry moves.
        static SharedObjectKey key(const Entry& entry) {
            return {entry.main.data(), entry.main.size(), entry.rest.data(), entry.rest.size()};
        }
    };

public:
    using ObjectType = Object;

    explicit SharedObjectCache(Allocator& allocator) : tree_(allocator) {}

    // One more user of the object of that key, made with create ((Object**) -> HResult) when
    // there is none.
    template <class Create> Object* get(const SharedObjectKey& key, Create&& create) {
        auto found = tree_.find(key);
        if (found != tree_.end()) {
            ++found->references;
            return found->object.get();
        }
        d3d11::Ref<Object> made;
        if (d3d11::failed(create(made.put())) || !made)
            return nullptr;
        auto inserted = tree_.find_or_insert(key);
        if (inserted == tree_.end()) {
            drop_unused();
            return nullptr;
        }
        inserted->object = static_cast<d3d11::Ref<Object>&&>(made);
        inserted->references = 1;
        return inserted->object.get();
    }

    // One user fewer of the object; null or an object the cache does not hold does nothing.
    // Walks the entries in key order: the caches are small.
    void release(Object* object) {
        if (!object)
            return;
        for (auto at = tree_.begin(); at != tree_.end(); ++at) {
            if (at->object.get() != object)
                continue;
            if (--at->references == 0)
                tree_.erase(at);
            return;
        }
    }

    // The users of the object, 0 when the cache does not hold it.
    u32 references(const Object* object) const {
        for (auto at = tree_.begin(); at != tree_.end(); ++at) {
            if (at->object.get() == object)
                return at->references;
        }
        return 0;
    }

    // Drops every entry with its object, whatever its users.
    void clear() { tree_.clear(); }
    u32 size() const { return tree_.size(); }

private:
    // An entry whose key could not be copied whole has no user; it goes.
    void drop_unused() {
        for (auto at = tree_.begin(); at != tree_.end(); ++at) {
            if (at->references == 0) {
                tree_.erase(at);
                return;
            }
        }
    }

    static bool copy(PodArray<u8>& to, const u8* bytes, u32 size) {
        if (size == 0)
            return true;
        if (!to.resize(size))
            return false;
        std::memcpy(to.data(), bytes, size);
        return true;
    }

    BTree<Traits> tree_;
};

} // namespace korvalin
