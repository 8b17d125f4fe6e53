/*
 * Keeps tables of loaded resources with reference counts and drives loads through the loader.
 * queue_load and marker append to a pending queue; dispatch passes on the group whose marker id
 * equals completed_markers_; poll, wait and flush take finished records back, and complete turns
 * them into entries and references. release gives up one reference and destroys the data with the
 * last. Render contexts, and the bring_in calls that depend on them, sit in a deferred list that
 * update works off by frames and that wait and flush empty at once.
 */
#include "resource/resource_manager.h"

#include "foundation/fatal_error.h"
#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "resource/bundle.h"

namespace korvalin {

namespace {

const char* id_text(u64 id) {
    return IdHash64::to_string(IdHash64(id));
}

void* missing_data() {
    return reinterpret_cast<void*>(resource_missing_mark);
}

} // namespace

ResourceManager::ResourceManager(ResourceLoader* loader, Allocator& backing)
    : allocator_("resource_manager", backing), pending_(allocator_), loader_(loader),
      types_(allocator_), deferred_(allocator_), frames_(allocator_) {
    // defer_context counts into the last slot, so frames_ needs one from the start.
    frames_.push_back(0);
}

ResourceManager::~ResourceManager() {
    release_deferred();
}

// The returned pointer lies inside the sorted table, and a later add_type may move the record. Add
// a type only once: a second record would go in front of the first and hide it from lookups.
ResourceType* ResourceManager::add_type(u64 type) {
    // Inserted where a sort of the whole table would put it.
    TypeEntry* entry = types_.insert(types_.begin() + type_position(type));
    if (!entry)
        show_fatal_error("Out of memory for the resource type %s", id_text(type));
    entry->type = type;
    entry->record.allocator = &allocator_;
    return &entry->record;
}

void ResourceManager::set_render_callbacks(void* user, CreateRenderContextFunction create_context,
                                           DispatchRenderContextFunction dispatch_context,
                                           ReleaseRenderContextFunction release_context) {
    hooks_.user = user;
    hooks_.create_context = create_context;
    hooks_.dispatch_context = dispatch_context;
    hooks_.release_context = release_context;
}

void ResourceManager::set_default_name(u64 type, u64 name) {
    if (ResourceType* record = required_type(type, "set the fallback of"))
        record->fallback = name;
}

// Binary search for the first entry not below the given type. With types 10, 20 and 30 it gives 1
// for 20, 2 for 25 and 3 for 40, so callers check both the bound and the type found.
u32 ResourceManager::type_position(u64 type) const {
    u32 lo = 0;
    u32 hi = types_.size();
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (types_[mid].type < type)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

const ResourceType* ResourceManager::find_type(u64 type) const {
    u32 at = type_position(type);
    return at < types_.size() && types_[at].type == type ? &types_[at].record : nullptr;
}

ResourceType* ResourceManager::find_type(u64 type) {
    return const_cast<ResourceType*>(static_cast<const ResourceManager*>(this)->find_type(type));
}

ResourceType* ResourceManager::required_type(u64 type, const char* operation) {
    ResourceType* record = find_type(type);
    if (!record)
        log_info("ResourceManager", "Cannot %s resources of %s: the type is not registered",
                 operation, id_text(type));
    return record;
}

bool ResourceManager::has_type(u64 type) const {
    return find_type(type) != nullptr;
}

bool ResourceManager::has(u64 type, u64 name) const {
    return resource_present(find(type, name));
}

// Null means no such type, no entry, or an entry whose load gave no data. A missing resource gives
// the missing mark instead, so test the result with resource_present before using it.
void* ResourceManager::find(u64 type, u64 name) const {
    const ResourceType* record = find_type(type);
    if (!record)
        return nullptr;
    const LoadedResource* entry = record->resources.get(name);
    return entry ? entry->data : nullptr;
}

void* ResourceManager::get(u64 type, u64 name) const {
    if (void* data = find(type, name))
        return data;
    const ResourceType* record = find_type(type);
    if (!record || record->fallback == 0 || record->fallback == name)
        return nullptr;
    log_info("ResourceManager", "Can't find %s: '%s' -- using default '%s'", id_text(type),
             id_text(name), id_text(record->fallback));
    // The second call ends the search: there the name equals the fallback, so an absent fallback
    // gives null rather than another round.
    return get(type, record->fallback);
}

u32 ResourceManager::type_version(u64 type) const {
    const ResourceType* record = find_type(type);
    return record ? record->version : 0;
}

void ResourceManager::resource_names(u64 type, Array<u64>& out) const {
    const ResourceType* record = find_type(type);
    if (!record)
        return;
    for (const auto& entry : record->resources)
        out.push_back(entry.key);
}

FileOpenRequest ResourceManager::open_stream(u64 type, u64 name) {
    return open_stream_region(type, name, -1, -1);
}

FileOpenRequest ResourceManager::open_stream_region(u64 type, u64 name, i32 offset, i32 size) {
    ResourceType* record = required_type(type, "open the stream data of");
    if (!record)
        return FileOpenRequest(nullptr, "");
    const StreamRecord* stream = record->streams.get(name);
    if (!stream)
        return loader_->open_stream(type, name, nullptr, offset, size);
    const StreamSlot& slot = stream->slots[0];
    // Without an offset the slot's whole region is opened; otherwise the offset counts from the
    // slot's start. With a slot at 4096, offset 256 and size 64 open 64 bytes at 4352.
    if (offset == -1)
        return loader_->open_stream(type, name, slot.bundle, slot.offset, slot.size);
    return loader_->open_stream(type, name, slot.bundle, slot.offset + offset, size);
}

bool ResourceManager::data_source_has(u64 type, u64 name) {
    return loader_->has(type, name);
}

void ResourceManager::queue_load(const u64* type, const u64* name, Bundle* bundle,
                                 const EntryProperties* properties) {
    ResourceType* record = required_type(*type, "load");
    if (!record)
        return;
    LoadRequest request;
    request.kind = LoadRequestKind::resource;
    request.type = *type;
    request.name = *name;
    if (properties)
        request.properties = *properties;
    request.bundle = bundle;
    request.allocator = record->allocator;
    request.alignment = record->alignment;
    request.load = record->load;
    request.user = record->user;
    // Created for every load that gets here, even one that is later cancelled or only takes a
    // reference, so complete has to deal with it in those cases too.
    request.render_context = hooks_.create_context ? hooks_.create_context(hooks_.user) : nullptr;
    request.marker_id = next_marker_;
    if (!pending_.push_back(request))
        show_fatal_error("Out of memory for the queued load of %s %s", id_text(*type),
                         id_text(*name));
    dispatch();
}

u32 ResourceManager::marker() {
    LoadRequest request;
    request.kind = LoadRequestKind::marker;
    // The marker carries the id of the group it closes, and loads queued after it get the next
    // one. Once marker 5 is handed out, new loads carry 6 and stay pending until marker 5
    // completes.
    request.marker_id = next_marker_++;
    if (!pending_.push_back(request))
        show_fatal_error("Out of memory for a resource marker");
    dispatch();
    return request.marker_id;
}

bool ResourceManager::cancel(u64 type, u64 name, u32 marker_id) {
    // A group goes to the loader as a whole, so its requests are in one queue or the other.
    // Pending ones hold no reference yet, as dispatch takes it on the way out.
    if (LoadRequest* request = cancel_queued(pending_, type, name, marker_id))
        return !request->already_loaded;
    return loader_->cancel(type, name, marker_id);
}

void ResourceManager::dispatch() {
    // Holding back later groups lets the has test below see the results of everything before the
    // marker.
    while (!pending_.empty() && pending_.front().marker_id == completed_markers_) {
        LoadRequest request = pending_.pop_front();
        // A request cancelled while it waited has told its caller it holds nothing: it must not
        // take a reference on its way to the loader.
        if (request.kind == LoadRequestKind::resource && !request.cancelled &&
            has(request.type, request.name)) {
            ResourceType* record = find_type(request.type);
            // With stream data the resource is read again, so that this bundle's place of it is
            // recorded at completion.
            if (!record->streams.get(request.name)) {
                request.already_loaded = true;
                // Taken now rather than at completion, so a release in between cannot destroy the
                // resource this request counts on.
                ++record->resources.get(request.name)->references;
            }
        }
        loader_->push(request);
    }
}

void ResourceManager::poll() {
    LoadRequest request;
    while (loader_->try_pop_done(request)) {
        complete(request);
        dispatch();
    }
}

bool ResourceManager::complete_next() {
    // Needed before the pop: with the next group still pending nothing would be outstanding, and
    // flush would stop early.
    dispatch();
    LoadRequest request;
    if (!loader_->pop_done(request))
        return false;
    complete(request);
    return true;
}

void ResourceManager::wait(u32 marker_id) {
    if (marker_id >= next_marker_) {
        log_info("ResourceManager", "Cannot wait for marker %u: it was never queued", marker_id);
        return;
    }
    // Marker n is complete once completed_markers_ exceeds n: waiting for 3 ends when the count
    // reaches 4.
    while (marker_id >= completed_markers_ && complete_next()) {
    }
    dispatch();
    // Runs the bring_in calls still held back, so the caller need not go through further updates
    // first.
    release_deferred();
}

void ResourceManager::flush() {
    while (complete_next()) {
    }
    release_deferred();
}

void ResourceManager::complete(const LoadRequest& request) {
    if (request.kind == LoadRequestKind::marker) {
        ++completed_markers_;
        return;
    }
    ResourceType* record = find_type(request.type);
    // Index of this request's deferred record, or ~0u for none. The path that uses it below adds
    // no other record in between.
    u32 deferred = ~0u;
    // Comes before the cancelled and already_loaded test because the context exists either way and
    // must be released.
    if (request.render_context) {
        if (hooks_.dispatch_context)
            hooks_.dispatch_context(hooks_.user, request.render_context);
        deferred = deferred_.size();
        defer_context(request.render_context);
    }
    if (request.cancelled || request.already_loaded)
        return;

    LoadedResource* entry = record->resources.get(request.name);
    if (entry && entry->data) {
        // Loaded (or missing) meanwhile: this load only adds its reference.
        if (request.result)
            destroy(*record, request.result, false);
        // Looked up again because destroy runs callbacks, which could have changed the table.
        entry = record->resources.get(request.name);
        if (StreamRecord* stream = record->streams.get(request.name))
            add_stream_slot(request.type, request.name, *stream, request);
        ++entry->references;
        return;
    }

    // An entry without data may already hold references, from loads that gave nothing: they
    // stay counted, or an earlier holder's release would destroy what this one still holds.
    u32 held = entry ? entry->references : 0;
    entry = record->resources.get_or_insert(request.name);
    if (!entry)
        show_fatal_error("Out of memory for the resource %s %s", id_text(request.type),
                         id_text(request.name));
    entry->references = held + 1;
    if (request.missing) {
        // The mark lets a missing resource hold references like a loaded one and keeps a second
        // load from replacing it.
        entry->data = missing_data();
    } else {
        entry->data = request.result;
        if (record->bring_in && request.result) {
            // With a render context, bring_in waits until finish_deferred has released that
            // context.
            if (deferred != ~0u) {
                DeferredRecord& later = deferred_[deferred];
                later.bring_in = record->bring_in;
                later.user = record->user;
                later.data = request.result;
            } else {
                record->bring_in(record->user, request.result);
            }
        }
    }
    // Both versions rise when an entry is set or erased, but not when a load only adds a
    // reference.
    ++record->version;
    if (request.stream_size != -1 && request.stream_size != 0) {
        StreamRecord* stream = record->streams.get_or_insert(request.name);
        if (!stream)
            show_fatal_error("Out of memory for the stream record of %s %s", id_text(request.type),
                             id_text(request.name));
        stream->count = 1;
        stream->slots[0] = {request.bundle, request.stream_offset, request.stream_size};
    }
    ++version_;
}

void ResourceManager::add_stream_slot(u64 type, u64 name, StreamRecord& record,
                                      const LoadRequest& request) {
    // The reference still counts when the slots are full; only this bundle's place goes
    // unrecorded.
    if (record.count == StreamRecord::max_slots) {
        log_info("ResourceManager",
                 "Stream data of %s %s is held by more than %u bundles: the one in '%s' is not "
                 "recorded",
                 id_text(type), id_text(name), StreamRecord::max_slots,
                 request.bundle ? request.bundle->name() : "");
        return;
    }
    record.slots[record.count++] = {request.bundle, request.stream_offset, request.stream_size};
}

void ResourceManager::online(u64 type, u64 name) {
    ResourceType* record = required_type(type, "bring online");
    if (!record || !record->online)
        return;
    void* data = find(type, name);
    if (resource_present(data))
        record->online(record->user, data, this);
}

void ResourceManager::release(u64 type, u64 name, Bundle* bundle) {
    ResourceType* record = required_type(type, "release");
    if (!record)
        return;
    LoadedResource* entry = record->resources.get(name);
    if (!entry || entry->references == 0) {
        log_info("ResourceManager", "Release of %s %s, which holds no reference", id_text(type),
                 id_text(name));
        return;
    }
    if (--entry->references == 0) {
        void* data = entry->data;
        // If bring_in was still deferred, it is dropped here and bring_out is skipped, which keeps
        // the two calls paired.
        if (resource_present(data))
            destroy(*record, data, !drop_deferred_bring_in(data));
        record->resources.erase(name);
        record->streams.erase(name);
        ++record->version;
        ++version_;
        return;
    }
    StreamRecord* stream = record->streams.get(name);
    if (!stream)
        return;
    for (u32 i = 0; i < stream->count; ++i) {
        if (stream->slots[i].bundle == bundle) {
            // The last slot fills the gap, so order is not kept: releasing A from {A, B, C} leaves
            // {C, B}, and streams are then opened from C.
            stream->slots[i] = stream->slots[stream->count - 1];
            --stream->count;
            return;
        }
    }
}

void ResourceManager::destroy(ResourceType& type, void* data, bool brought_in) {
    if (destroy_observer_)
        destroy_observer_(data);
    if (brought_in && type.bring_out)
        type.bring_out(type.user, data);
    if (!type.unload) {
        type.allocator->deallocate(data);
        return;
    }
    RenderResourceContext* context =
        hooks_.create_context ? hooks_.create_context(hooks_.user) : nullptr;
    type.unload(type.user, data, *type.allocator, context);
    if (context) {
        if (hooks_.dispatch_context)
            hooks_.dispatch_context(hooks_.user, context);
        defer_context(context);
    }
}

void ResourceManager::defer_context(RenderResourceContext* context) {
    u32 before = deferred_.size();
    deferred_.push_back({context, nullptr, nullptr, nullptr});
    if (deferred_.size() == before)
        show_fatal_error("Out of memory for a deferred render context");
    ++frames_.back();
}

// Only the callback is cleared: the record stays, because its context still has to be released and
// its frame has counted it.
bool ResourceManager::drop_deferred_bring_in(void* data) {
    for (DeferredRecord& record : deferred_) {
        if (record.bring_in && record.data == data) {
            record.bring_in = nullptr;
            return true;
        }
    }
    return false;
}

void ResourceManager::finish_deferred(u32 count) {
    // One at a time from the front: a bring_in may queue, release or defer more.
    for (u32 i = 0; i < count && !deferred_.empty(); ++i) {
        // Copied and erased before the callbacks, which may change the list or, through wait or
        // flush, empty it.
        DeferredRecord record = deferred_[0];
        deferred_.erase(deferred_.begin());
        if (record.context && hooks_.release_context)
            hooks_.release_context(hooks_.user, record.context);
        if (record.bring_in)
            record.bring_in(record.user, record.data);
    }
}

void ResourceManager::update() {
    // The oldest slot counts the records added before the previous update: the render thread
    // has had a whole frame since to execute their contexts.
    if (frames_.size() >= 2) {
        // With frames_ at {3, 1}, this finishes three records and leaves {1, 0}. Two slots are
        // required so that one remains for a bring_in that defers more.
        u32 count = frames_[0];
        frames_.erase(frames_.begin());
        finish_deferred(count);
    }
    frames_.push_back(0);
}

void ResourceManager::release_deferred() {
    // Repeats because a bring_in may defer further records.
    while (!deferred_.empty())
        finish_deferred(deferred_.size());
    frames_.clear();
    frames_.push_back(0);
}

} // namespace korvalin
