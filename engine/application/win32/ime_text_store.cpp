/*
 * Holds the text an input method is composing and answers the framework's requests to lock, read,
 * select and replace it. The constructor connects to the framework, enable ties the store's
 * document to a window, and disable and the destructor undo this. Edits arrive while a lock from
 * request_lock is held and end in set_text; commit then moves the finished text into a ring of
 * results that pop_result empties. Separate calls about UI elements keep the reading string and
 * the current page of candidates up to date.
 */
#include "application/win32/ime_text_store.h"

#include "foundation/containers/array.h"
#include "foundation/log.h"

#include <cstring>

namespace korvalin {

using window::TextStatus;

namespace {

// Copies at most capacity units, stopping at a NUL; returns the units kept.
u32 copy_units(u16* destination, u32 capacity, const window::TextView& source) {
    u32 n = source.length < capacity ? source.length : capacity;
    u32 kept = 0;
    while (kept < n && source.units[kept] != 0) {
        destination[kept] = source.units[kept];
        ++kept;
    }
    // Text that fills the whole capacity gets no terminating NUL, so readers must go by the
    // returned length.
    if (kept < capacity)
        destination[kept] = 0;
    return kept;
}

} // namespace

// Each stage that succeeds leaves its mark in a member, and the destructor undoes just those
// stages. When one fails the rest are skipped; without a document, enable does nothing.
ImeTextStore::ImeTextStore(Allocator& allocator, window::InputMethodFramework* framework)
    : allocator_(allocator), framework_(framework) {
    if (!framework_ || !framework_->activate())
        return;
    activated_ = true;
    document_ = framework_->create_document(*this, *this);
    if (!document_)
        return;
    ui_sink_advised_ = framework_->advise_ui_element_sink(*this, ui_sink_cookie_);
}

// Undoes the constructor in reverse. The window gets its earlier document back first, while this
// store's document still exists, and the framework is deactivated last.
ImeTextStore::~ImeTextStore() {
    disable(window_);
    sink_ = nullptr;
    sink_mask_ = 0;
    if (ui_sink_advised_)
        framework_->unadvise_ui_element_sink(ui_sink_cookie_);
    if (document_)
        framework_->destroy_document(document_);
    if (activated_)
        framework_->deactivate();
}

void ImeTextStore::enable(window::WindowHandle window) {
    // A second enable would take this store's own document as the one to go back to, and
    // disable could then never hand the window back.
    if (!document_ || (focus_associated_ && window == window_))
        return;
    // There is room for one previous document only, so the old window must get its own back before
    // the next one's is stored.
    if (focus_associated_)
        disable(window_);
    focus_associated_ = true;
    window_ = window;
    previous_document_ = framework_->associate_focus(window, document_);
}

void ImeTextStore::disable(window::WindowHandle window) {
    // Without this test a disable with no enable before it would associate the window with a
    // document of 0.
    if (!focus_associated_)
        return;
    focus_associated_ = false;
    framework_->associate_focus(window, previous_document_);
    previous_document_ = 0;
}

window::TextView ImeTextStore::string(u32 kind) const {
    if (kind == composition_string)
        return {composition_.text, composition_.length};
    if (kind == reading_string)
        return {reading_.text, reading_.length};
    // An unknown kind gives an empty view whose pointer is still valid, not null.
    return {composition_.text, 0};
}

bool ImeTextStore::pop_result(window::TextView& out) {
    if (!has_result()) {
        out = {results_[0].text, 0};
        return false;
    }
    const ImeText& slot = results_[result_read_];
    // The view points into the slot and is no copy. Once the read index moves on, commit may reuse
    // the slot, so the text must be used before then.
    out = {slot.text, slot.length};
    result_read_ = (result_read_ + 1) % result_slots;
    return true;
}

TextStatus ImeTextStore::advise_sink(window::TextStoreSink* sink, u32 mask) {
    if (!sink)
        return TextStatus::invalid_argument;
    // One sink is held at a time: advising the same one again only changes its mask, and a
    // different one is refused until the first is unadvised.
    if (sink == sink_) {
        sink_mask_ = mask;
        return TextStatus::ok;
    }
    if (sink_)
        return TextStatus::fail;
    sink_ = sink;
    sink_mask_ = mask;
    return TextStatus::ok;
}

TextStatus ImeTextStore::unadvise_sink(window::TextStoreSink* sink) {
    if (!sink || sink != sink_)
        return TextStatus::no_connection;
    sink_ = nullptr;
    sink_mask_ = 0;
    return TextStatus::ok;
}

// The lock lasts exactly as long as the sink's on_lock_granted call, and lock_ stays set meanwhile
// so that the edit methods can check it. The return value tells whether the request was handled,
// result how the lock itself fared; with no sink the two are ok and fail.
TextStatus ImeTextStore::request_lock(u32 flags, TextStatus& result) {
    if (lock_ == 0) {
        lock_ = flags;
        result = sink_ ? sink_->on_lock_granted(flags) : TextStatus::fail;
        lock_ = 0;
        if (lock_upgrade_pending_) {
            // The read-write lock asked for under the read lock is granted now, in this call.
            lock_upgrade_pending_ = false;
            return request_lock(window::lock_read_write, result);
        }
        return TextStatus::ok;
    }
    // The lock already held cannot be released inside this nested call, so a request that insists
    // on an immediate grant is turned down through result.
    if (flags & window::lock_sync) {
        result = TextStatus::synchronous;
        return TextStatus::ok;
    }
    // Only a step up from read to read-write is put off: the sink gets async now, and the outer
    // call grants the lock once the read callback has returned. Other nested requests fail.
    if ((lock_ & window::lock_read_write) == window::lock_read &&
        (flags & window::lock_read_write) == window::lock_read_write) {
        lock_upgrade_pending_ = true;
        result = TextStatus::async;
        return TextStatus::ok;
    }
    return TextStatus::fail;
}

TextStatus ImeTextStore::status(u32& dynamic_flags, u32& static_flags) {
    dynamic_flags = 0;
    static_flags = window::status_no_hidden_text;
    return TextStatus::ok;
}

TextStatus ImeTextStore::query_insert(i32 start, i32 end, u32, i32* result_start, i32* result_end) {
    if (!in_text(start) || !in_text(end) || end < start || !result_start || !result_end)
        return TextStatus::invalid_argument;
    *result_start = start;
    *result_end = end;
    return TextStatus::ok;
}

TextStatus ImeTextStore::selection(u32 index, u32 count, window::TextSelection* out, u32& fetched) {
    if (!readable())
        return TextStatus::no_lock;
    // There is a single selection, so only the default index is answered.
    if (index != window::default_selection)
        return TextStatus::no_selection;
    fetched = 0;
    if (count >= 1 && out) {
        out[0] = selection_;
        fetched = 1;
    }
    return TextStatus::ok;
}

TextStatus ImeTextStore::set_selection(u32 count, const window::TextSelection* selections) {
    if (lock_ == 0)
        return TextStatus::no_lock;
    if (count == 0)
        return TextStatus::ok;
    if (!selections)
        return TextStatus::invalid_argument;
    // Every range is checked before anything is stored, so one bad range leaves the old selection
    // in place. Only the first range is kept.
    for (u32 i = 0; i < count; ++i) {
        const window::TextSelection& s = selections[i];
        if (!in_text(s.start) || !in_text(s.end) || s.end < s.start)
            return TextStatus::invalid_position;
    }
    selection_ = selections[0];
    return TextStatus::ok;
}

TextStatus ImeTextStore::text(i32 start, i32 end, u16* plain, u32 plain_capacity,
                              u32* plain_returned, window::TextRun* runs, u32 run_capacity,
                              u32* runs_returned, i32* next) {
    if (!readable())
        return TextStatus::no_lock;
    // The outputs are set before the position checks, so that the early returns below report
    // nothing copied and next still at start.
    if (plain_returned)
        *plain_returned = 0;
    if (runs && runs_returned)
        *runs_returned = 0;
    if (next)
        *next = start;
    i32 length = i32(composition_.length);
    if (start == length)
        return TextStatus::ok;
    if (!in_text(start))
        return TextStatus::invalid_position;
    // An end of -1 stands for the end of the text.
    if (end == -1)
        end = length;
    if (!in_text(end) || end < start)
        return TextStatus::invalid_position;
    // With 10 units of text, start 2, end -1 and room for 5, n is 5 and next becomes 7, where the
    // caller can go on reading.
    u32 n = u32(end - start) < plain_capacity ? u32(end - start) : plain_capacity;
    if (plain) {
        std::memcpy(plain, composition_.text + start, n * sizeof(u16));
        if (plain_returned)
            *plain_returned = n;
        if (next)
            *next = start + i32(n);
    }
    if (runs && run_capacity >= 1) {
        runs[0] = {n, window::RunType::plain};
        if (runs_returned)
            *runs_returned = 1;
    }
    return TextStatus::ok;
}

TextStatus ImeTextStore::set_text(u32, i32 start, i32 end, const u16* units, u32 count,
                                  window::TextChange* change) {
    if (lock_ == 0)
        return TextStatus::no_lock;
    if (!in_text(start) || !in_text(end) || end < start)
        return TextStatus::invalid_position;
    if (count != 0 && !units)
        return TextStatus::invalid_argument;
    // The sums are done in 64 bits because start + count could wrap in 32. Replacing units 1 to 3
    // of a 6-unit text with 4 units gives 6 - 2 + 4 = 8, and the tail of 3 moves from 3 to 5.
    constexpr u64 capacity = ImeText::capacity;
    u64 length = composition_.length;
    u64 grown = length - u64(end - start) + count;
    u64 new_length = grown < capacity ? grown : capacity;
    // The tail moves to its new place before the new text lands; what would end up past the
    // capacity is dropped, so a long composition is cut at its end and never overwritten.
    u64 tail_to = u64(start) + count;
    if (tail_to < capacity && length > u64(end)) {
        u64 tail = length - u64(end);
        if (tail_to + tail > capacity)
            tail = capacity - tail_to;
        std::memmove(composition_.text + tail_to, composition_.text + end, tail * sizeof(u16));
    }
    // Only the part of the new text that fits before the capacity is copied; start lies within the
    // text, so the subtraction cannot go below zero.
    u64 copied = u64(start) + count <= capacity ? count : capacity - u64(start);
    if (copied != 0)
        std::memcpy(composition_.text + start, units, copied * sizeof(u16));
    composition_.length = u32(new_length);
    if (change) {
        // The reported new end is cut to the kept length, so it does not point past text that was
        // dropped.
        u64 new_end = u64(start) + count;
        *change = {start, end, i32(new_end < new_length ? new_end : new_length)};
    }
    return TextStatus::ok;
}

TextStatus ImeTextStore::insert_text_at_selection(u32 flags, const u16* units, u32 count,
                                                  i32* start, i32* end,
                                                  window::TextChange* change) {
    // A query changes no text, so a lock that allows reading is enough. With the selection at 2 to
    // 4 and 3 units to insert, the change reported is 2, 4 and a new end of 5.
    if (flags & window::insert_query_only) {
        if (!readable())
            return TextStatus::no_lock;
        if ((count != 0 && !units) || !start || !end)
            return TextStatus::invalid_argument;
        *start = selection_.start;
        *end = selection_.end;
        if (change)
            *change = {selection_.start, selection_.end, selection_.start + i32(count)};
        return TextStatus::ok;
    }
    if (lock_ == 0)
        return TextStatus::no_lock;
    if (count != 0 && !units)
        return TextStatus::invalid_argument;
    if (!(flags & window::insert_no_query)) {
        if (!start || !end)
            return TextStatus::invalid_argument;
        *start = selection_.start;
        *end = selection_.end;
    }
    // The inserted range is read back from the change record, so a local one is used when the
    // caller passes none.
    window::TextChange local;
    window::TextChange* applied = change ? change : &local;
    set_text(flags, selection_.start, selection_.end, units, count, applied);
    if (flags != window::insert_no_query) {
        if (start)
            *start = applied->start;
        if (end)
            *end = applied->new_end;
    }
    return TextStatus::ok;
}

TextStatus ImeTextStore::end_position(i32& out) {
    if (!readable())
        return TextStatus::no_lock;
    out = i32(composition_.length);
    return TextStatus::ok;
}

bool ImeTextStore::on_start_composition() {
    composing_ = true;
    return true;
}

void ImeTextStore::on_end_composition() {
    commit();
}

void ImeTextStore::commit() {
    composing_ = false;
    // One slot stays unused, so that equal indices can mean an empty queue. With 4 slots, write at
    // 3 and read at 0, next is 0 and the queue is full with 3 waiting.
    u32 next = (result_write_ + 1) % result_slots;
    if (next == result_read_) {
        // Writing now would land on the oldest unread result and empty the whole queue.
        log_info("Window", "IME result queue full (%u waiting): committed string dropped",
                 result_slots - 1);
    } else {
        ImeText& slot = results_[result_write_];
        slot.length = composition_.length;
        std::memcpy(slot.text, composition_.text, composition_.length * sizeof(u16));
        result_write_ = next;
    }
    // Cleared even when the result was dropped, so the next composition starts empty. The
    // selection goes with it, since its positions would lie past the end of the empty text.
    composition_.length = 0;
    selection_ = {};
}

void ImeTextStore::begin_ui_element(u32 id, bool& show) {
    // Set before any early return, so the framework is told in every case not to show the element
    // itself.
    show = false;
    if (!framework_)
        return;
    window::UIElement* element = framework_->ui_element(id);
    if (element && element->candidate_list())
        ++candidate_ui_count_;
}

void ImeTextStore::update_ui_element(u32 id) {
    window::UIElement* element = framework_ ? framework_->ui_element(id) : nullptr;
    if (!element)
        return;
    if (window::ReadingInformationElement* reading = element->reading_information()) {
        window::TextView view;
        // A null pointer is accepted only with length 0. When the string cannot be had, the
        // reading text stays as it was.
        if (reading->string(view) && (view.units || view.length == 0))
            reading_.length = copy_units(reading_.text, ImeText::capacity, view);
    }
    if (window::CandidateListElement* list = element->candidate_list())
        read_candidates(*list);
}

void ImeTextStore::read_candidates(window::CandidateListElement& list) {
    u32 total = 0, page = 0, pages = 0;
    bool known = list.count(total) && list.current_page(page);
    // Emptied before the checks, so that a list which cannot be read shows no candidates rather
    // than those of an earlier page.
    candidates_.count = 0;
    if (!known || !list.page_index(nullptr, 0, pages) || pages == 0 || page >= pages)
        return;
    PodArray<u32> starts(allocator_);
    // The first page_index call asked only for the number of pages; this one fetches where each
    // starts. It writes pages again, so page is checked once more.
    if (!starts.resize(pages) || !list.page_index(starts.data(), pages, pages) || page >= pages)
        return;
    // A page ends where the next begins, the last one at the total. With 23 candidates and starts
    // 0, 9 and 18, page 1 covers 9 to 17 and page 2 covers 18 to 22. The limits below keep last -
    // first from wrapping when the starts and the total disagree.
    u32 last = page + 1 == pages ? total : starts[page + 1];
    last = last < total ? last : total;
    u32 first = starts[page] < last ? starts[page] : last;
    // The page may hold more candidates than the block: the first ones are kept.
    u32 n = last - first < ImeCandidates::capacity ? last - first : ImeCandidates::capacity;
    for (u32 i = 0; i < n; ++i) {
        ImeCandidate& entry = candidates_.entries[i];
        // A candidate whose string cannot be had stays in the list as an empty entry, so the ones
        // after it keep their places.
        entry.length = 0;
        entry.text[0] = 0;
        window::TextView view;
        if (list.string(first + i, view) && (view.units || view.length == 0))
            entry.length = copy_units(entry.text, 32, view);
    }
    candidates_.count = n;
}

void ImeTextStore::end_ui_element(u32 id) {
    window::UIElement* element = framework_ ? framework_->ui_element(id) : nullptr;
    if (!element)
        return;
    if (element->reading_information())
        reading_.length = 0;
    // Candidates are cleared only when the last counted list closes. The test against 0 keeps an
    // end without a counted begin from taking the count below zero.
    if (element->candidate_list() && candidate_ui_count_ > 0) {
        --candidate_ui_count_;
        if (candidate_ui_count_ == 0)
            candidates_.count = 0;
    }
}

} // namespace korvalin
