/*
 * Reads a compressed bundle front to back: open inflates the header and index, then open_entry
 * walks the bodies that follow. Both share content_, whose position must stand at the start of an
 * entry between calls. read_entry picks one variant by the property order and hands out an archive
 * over its data in the same stream, so requests have to follow the index. Once content_ has
 * failed, no later entry can be found until the bundle is opened again.
 */
#include "resource/bundle.h"

#include "foundation/io/bundle_entry.h"
#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "resource/compressed_input_stream.h"

#include <cstring>

namespace korvalin {

namespace {

// Copies text into a name field; false, with the field empty, when it does not fit.
bool copy_name(char (&field)[Bundle::name_size], const char* text) {
    field[0] = '\0';
    if (!text)
        return true;
    u32 length = u32(std::strlen(text));
    // The terminator needs a byte too: 31 characters fit, 32 do not.
    if (length >= Bundle::name_size) {
        log_info("bundle", "Bundle file name too long (%u bytes, at most %u): '%s'", length,
                 Bundle::name_size - 1, text);
        return false;
    }
    std::memcpy(field, text, length + 1);
    return true;
}

// The largest offset a stream region can have.
constexpr u64 largest_stream_offset = 0x7fffffff;

} // namespace

// allocator_ is the first member, so it is built before, and destroyed after, the members that
// take memory from it.
Bundle::Bundle(FileSystem* fs, const char* name, const char* stream_name, Allocator& backing,
               CorruptBlock on_corrupt)
    : allocator_("bundle", backing), fs_(fs), on_corrupt_(on_corrupt), properties_(allocator_) {
    name_refused_ = !copy_name(name_, name);
    copy_name(stream_name_, stream_name);
}

Bundle::~Bundle() {
    close();
}

bool Bundle::open(Array<PackageEntry>& entries) {
    close();
    if (name_refused_)
        return false;
    FileResult<SharedHandle<InputStream>> file = fs_->open_input(name_, allocator_, true);
    if (!file.value) {
        log_info("bundle", "Cannot open bundle '%s': %s", name_, file.error);
        return false;
    }
    size_ = file.value->size;
    InputArchive raw(file.value, 0, size_);
    raw.read_u32(); // not interpreted
    CompressedInputStream* stream =
        make_object<CompressedInputStream>(allocator_, raw, allocator_, name_, on_corrupt_);
    SharedHandle<InputStream> handle = SharedHandle<InputStream>::adopt(allocator_, stream);
    if (!handle || stream->error) {
        log_info("bundle", "Bundle '%s' is damaged: its compressed stream cannot be read", name_);
        return false;
    }
    content_ = InputArchive(handle, 0, stream->size);

    u32 count = content_.read_u32();
    u64 slots[property_slots];
    content_.read_values(slots, property_slots);
    // An index record is two u64, 16 bytes, so a count of 1000 needs 16000. Testing this first
    // refuses an impossible count before the loop appends anything.
    if (content_.failed() || !content_.fits(count, 2 * sizeof(u64))) {
        log_info("bundle", "Bundle '%s' is damaged: its header does not fit its %llu bytes", name_,
                 (unsigned long long)content_.size);
        close();
        return false;
    }
    properties_.clear_properties();
    for (u64 id : slots) {
        if (id != 0)
            properties_.add_property(id);
    }
    u32 first = entries.size();
    for (u32 i = 0; i < count; ++i) {
        u64 pair[2];
        content_.read_values(pair, 2);
        PackageEntry entry{};
        entry.type = pair[0];
        entry.name = pair[1];
        entries.push_back(entry);
        // The size test also catches a push_back that added nothing. On failure only this bundle's
        // records are removed; those the caller already had, below first, stay.
        if (content_.failed() || entries.size() != first + i + 1) {
            log_info("bundle", "Bundle '%s': cannot read its index of %u entries", name_, count);
            entries.resize(first);
            close();
            return false;
        }
    }
    entry_count_ = count;
    entries_passed_ = 0;
    // Set last, because open_entry takes a non-null inflating_ to mean that the index has been
    // read completely.
    inflating_ = stream;
    return true;
}

void Bundle::set_property_order(const Array<u64>& order) {
    properties_.set_order(order);
}

// Only logs. What makes later entries missing is the failed state of content_.
void Bundle::damaged(u64 type, u64 name) {
    log_info("bundle", "Bundle '%s' is damaged at or before the entry %s %s", name_,
             IdHash64::to_string(IdHash64(type)), IdHash64::to_string(IdHash64(name)));
}

BundleEntry Bundle::open_entry(u64 type, u64 name) {
    if (inflating_ && !content_.failed()) {
        // Entries passed over are gone for good. With five entries and the third just read, asking
        // for the first walks past the fourth and fifth, returns missing and leaves nothing ahead.
        while (entries_passed_ < entry_count_) {
            u64 pair[2];
            if (!content_.read_values(pair, 2))
                break;
            ++entries_passed_;
            if (pair[0] == type && pair[1] == name)
                return read_entry(type, name);
            if (!skip_bundle_entry(content_))
                break;
        }
    }
    if (content_.failed())
        damaged(type, name);
    else
        log_info("bundle", "Bundle '%s' has no entry %s %s ahead", name_,
                 IdHash64::to_string(IdHash64(type)), IdHash64::to_string(IdHash64(name)));
    return BundleEntry();
}

BundleEntry Bundle::read_entry(u64 type, u64 name) {
    BundleEntry entry;
    u32 count = 0;
    u32 stream_base = 0;
    if (!read_bundle_entry_head(content_, count, stream_base)) {
        damaged(type, name);
        return entry;
    }
    VariantChoice choice(properties_);
    u64 data_offset = 0;
    u64 stream_offset = stream_base;
    BundleVariant chosen{};
    u64 chosen_data_offset = 0;
    u64 chosen_stream_offset = 0;
    // The variant heads come before all the data, so offsets are running sums: sizes 100, 40 and
    // 60 put the third variant's data at 140. The loop goes on after a choice, since the full sum
    // is needed to reach the next entry.
    for (u32 i = 0; i < count; ++i) {
        BundleVariant variant;
        if (!read_bundle_variant(content_, variant)) {
            damaged(type, name);
            return entry;
        }
        if (choice.offer(i, variant.properties)) {
            chosen = variant;
            chosen_data_offset = data_offset;
            chosen_stream_offset = stream_offset;
        }
        data_offset += variant.size;
        stream_offset += variant.stream_size;
    }
    u64 data_start = content_.position;
    // Without a believable total the next entry cannot be located, so the whole archive is marked
    // failed.
    if (data_offset > content_.bytes_left()) {
        content_.fail();
        damaged(type, name);
        return entry;
    }
    // Moves past every variant's data before any later return, so the next call starts at the next
    // entry. Only the archive's position changes; the chosen data is still to be inflated through
    // entry.archive, and must be read before a later open_entry takes the forward-only stream
    // beyond it.
    content_.position += data_offset;
    if (count == 0)
        return entry;
    if (!choice.chosen()) {
        log_info("bundle", "Bundle '%s': no variant of %s %s suits the property order", name_,
                 IdHash64::to_string(IdHash64(type)), IdHash64::to_string(IdHash64(name)));
        return entry;
    }
    // Stream regions are opened with 32-bit signed offsets.
    if (chosen_stream_offset + chosen.stream_size > largest_stream_offset) {
        // Gives up this entry alone: content_ already stands at the next one and has not failed.
        damaged(type, name);
        return entry;
    }
    // Cleared only here, so each earlier return hands back a missing entry.
    entry.missing = false;
    entry.archive =
        InputArchive(content_.stream, content_.base + data_start + chosen_data_offset, chosen.size);
    entry.stream_size = chosen.stream_size;
    entry.stream_offset = u32(chosen_stream_offset);
    return entry;
}

FileOpenRequest Bundle::open_stream(i32 offset, i32 size) {
    FileOpenRequest request(fs_, stream_name_);
    request.set_region(offset, size);
    return request;
}

void Bundle::close() {
    // Cleared before content_ lets go of its handle, so the raw pointer does not outlive the
    // stream.
    inflating_ = nullptr;
    content_ = InputArchive();
}

u64 Bundle::bytes_read() const {
    // size_ survives close, which is why a closed bundle counts as fully read; before the first
    // open it is 0.
    return inflating_ ? inflating_->source_position() : size_;
}

} // namespace korvalin
