/*
 * Plays the text framework's side of an input method, noting most calls it receives as strings for
 * the test to compare. Creating a document keeps the text store and composition sink that compose
 * then edits through, and advising the UI sink keeps the one that candidate and reading windows
 * are announced to, so both must come before the calls that use them. Edits run only inside a lock
 * that the store grants.
 */
#include "tests/support/doubles/fake_input_method.h"

namespace korvalin::test {

using window::TextStatus;

std::vector<u16> utf16_units(const std::u16string& text) {
    return std::vector<u16>(text.begin(), text.end());
}

std::u16string utf16_text(const window::TextView& view) {
    std::u16string text;
    // The view carries a length, so the loop relies on no terminator; surrogate pairs stay two
    // units.
    for (u32 i = 0; i < view.length; ++i)
        text.push_back(char16_t(view.units[i]));
    return text;
}

bool FakeInputMethod::activate() {
    calls.push_back("activate");
    return !activation_fails;
}

void FakeInputMethod::deactivate() {
    calls.push_back("deactivate");
}

window::DocumentHandle FakeInputMethod::create_document(window::TextStore& text_store,
                                                        window::CompositionSink& sink) {
    calls.push_back("create_document");
    // A scripted failure returns the null handle before the store and sink are kept, leaving any
    // earlier ones in place.
    if (document_fails)
        return 0;
    store = &text_store;
    composition = &sink;
    // Registers this object with the store, whose grants then arrive at on_lock_granted.
    store->advise_sink(this, 0);
    return next_document_++;
}

void FakeInputMethod::destroy_document(window::DocumentHandle document) {
    calls.push_back("destroy_document " + std::to_string(document));
}

bool FakeInputMethod::advise_ui_element_sink(window::UIElementSink& sink, u32& cookie) {
    calls.push_back("advise_ui");
    ui_sink = &sink;
    cookie = 7;
    return true;
}

void FakeInputMethod::unadvise_ui_element_sink(u32 cookie) {
    calls.push_back("unadvise_ui " + std::to_string(cookie));
    ui_sink = nullptr;
}

window::DocumentHandle FakeInputMethod::associate_focus(window::WindowHandle window,
                                                        window::DocumentHandle document) {
    calls.push_back("associate " + std::to_string(window) + " " + std::to_string(document));
    // Looked up with count first so that a window without a document gives 0; the caller can use
    // the result to restore the focus.
    window::DocumentHandle previous = focus.count(window) ? focus[window] : 0;
    focus[window] = document;
    return previous;
}

window::UIElement* FakeInputMethod::ui_element(u32 id) {
    auto it = elements_.find(id);
    return it == elements_.end() ? nullptr : it->second.get();
}

void FakeInputMethod::complete_composition(window::WindowHandle window) {
    calls.push_back("complete " + std::to_string(window));
}

TextStatus FakeInputMethod::lock(u32 flags, std::function<TextStatus()> body) {
    // Queued before the request, because the store may grant the lock from within it. The result
    // starts as a failure in case the store leaves it unset. Bodies that refer to the caller's
    // locals, as compose's does, need the grant before this returns.
    lock_bodies_.push_back(std::move(body));
    TextStatus result = TextStatus::fail;
    store->request_lock(flags, result);
    return result;
}

TextStatus FakeInputMethod::on_lock_granted(u32) {
    if (lock_bodies_.empty())
        return TextStatus::fail;
    // Taken off the queue before it runs, so a body that asks for another lock does not find
    // itself at the front.
    auto body = std::move(lock_bodies_.front());
    lock_bodies_.erase(lock_bodies_.begin());
    return body();
}

// Each call replaces the whole text. Composing two units and then one first sets 0 to 0 in an
// empty store and announces the start, then sets 0 to 2 without announcing it.
void FakeInputMethod::compose(const std::u16string& text) {
    std::vector<u16> units = utf16_units(text);
    lock(window::lock_read_write, [&] {
        i32 end = 0;
        store->end_position(end);
        // The first edit of a composition starts it, as a framework does on insertion.
        if (end == 0)
            composition->on_start_composition();
        window::TextChange change;
        return store->set_text(0, 0, end, units.data(), u32(units.size()), &change);
    });
    // Sent after the lock request has returned, outside the edit itself.
    composition->on_update_composition();
}

void FakeInputMethod::show_candidates(u32 id, std::vector<std::u16string> all,
                                      std::vector<u32> page_starts, u32 page) {
    auto element = std::make_unique<Candidates>();
    element->all = std::move(all);
    element->starts = std::move(page_starts);
    element->page = page;
    present(id, std::move(element));
}

void FakeInputMethod::show_reading(u32 id, std::u16string text) {
    auto element = std::make_unique<Reading>();
    element->text = std::move(text);
    present(id, std::move(element));
}

void FakeInputMethod::present(u32 id, std::unique_ptr<window::UIElement> element) {
    // Must be asked before the assignment below, which makes the entry. The element is stored
    // before the sink hears of it, so that the sink can fetch it by id during the call.
    bool fresh = !elements_.count(id);
    elements_[id] = std::move(element);
    if (fresh) {
        bool show = true;
        ui_sink->begin_ui_element(id, show);
        // Keeps the sink's answer: whether the framework should draw the element itself.
        shown[id] = show;
    }
    ui_sink->update_ui_element(id);
}

void FakeInputMethod::end_element(u32 id) {
    // The sink is told while the element can still be fetched; only then is it destroyed.
    ui_sink->end_ui_element(id);
    elements_.erase(id);
}

bool FakeInputMethod::Candidates::count(u32& out) {
    out = u32(all.size());
    return true;
}

bool FakeInputMethod::Candidates::current_page(u32& out) {
    out = page;
    return true;
}

// Reports the full page count even when out is null or too small, so a caller can ask for the
// count first. With starts 0, 9, 18 and room for 2, it writes 0 and 9 and reports 3.
bool FakeInputMethod::Candidates::page_index(u32* out, u32 capacity, u32& pages) {
    pages = u32(starts.size());
    for (u32 i = 0; out && i < capacity && i < pages; ++i)
        out[i] = starts[i];
    return true;
}

bool FakeInputMethod::Candidates::string(u32 index, window::TextView& out) {
    if (index >= all.size())
        return false;
    // The view points into this buffer, so it holds only until the next string call on the element
    // or the element's end.
    buffer = utf16_units(all[index]);
    out = {buffer.data(), u32(buffer.size())};
    return true;
}

bool FakeInputMethod::Reading::string(window::TextView& out) {
    buffer = utf16_units(text);
    out = {buffer.data(), u32(buffer.size())};
    return true;
}

} // namespace korvalin::test
