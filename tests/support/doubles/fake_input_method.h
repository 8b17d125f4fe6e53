// FakeInputMethod: an input-method framework for tests. It binds one text store, records what
// the store asks of it, and drives the store the way an input method does: compositions edited
// under locks, commits, candidate lists and reading strings shown as UI elements.
#pragma once

#include "foundation/types.h"
#include "platform/window/input_method.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvalin::test {

std::vector<u16> utf16_units(const std::u16string& text);
std::u16string utf16_text(const window::TextView& view);

class FakeInputMethod final : public window::InputMethodFramework, public window::TextStoreSink {
public:
    // Failure injection for binding.
    bool activation_fails = false;
    bool document_fails = false;

    // What the store asked: "activate", "create_document", "associate 16 1", ...
    std::vector<std::string> calls;
    window::TextStore* store = nullptr;
    window::CompositionSink* composition = nullptr;
    window::UIElementSink* ui_sink = nullptr;
    std::map<window::WindowHandle, window::DocumentHandle> focus;
    // What the store answered when each element began: whether the input method draws it.
    std::map<u32, bool> shown;

    bool activate() override;
    void deactivate() override;
    window::DocumentHandle create_document(window::TextStore& store,
                                           window::CompositionSink& composition) override;
    void destroy_document(window::DocumentHandle document) override;
    bool advise_ui_element_sink(window::UIElementSink& sink, u32& cookie) override;
    void unadvise_ui_element_sink(u32 cookie) override;
    window::DocumentHandle associate_focus(window::WindowHandle window,
                                           window::DocumentHandle document) override;
    window::UIElement* ui_element(u32 id) override;
    void complete_composition(window::WindowHandle window) override;

    // Runs body as the sink's work under a lock of these flags; returns the lock's result.
    window::TextStatus lock(u32 flags, std::function<window::TextStatus()> body);
    // Queues the work for a lock that the store grants later (an upgraded lock).
    void queue_lock_body(std::function<window::TextStatus()> body) {
        lock_bodies_.push_back(std::move(body));
    }
    window::TextStatus on_lock_granted(u32 flags) override;

    // Starts a composition when none runs, then replaces the store's text with text.
    void compose(const std::u16string& text);
    void commit() { composition->on_end_composition(); }

    // A candidate list element: every candidate, the first index of each page, the page shown.
    void show_candidates(u32 id, std::vector<std::u16string> all, std::vector<u32> page_starts,
                         u32 page);
    void show_reading(u32 id, std::u16string text);
    void end_element(u32 id);

private:
    struct Candidates final : window::CandidateListElement, window::UIElement {
        std::vector<std::u16string> all;
        std::vector<u32> starts;
        u32 page = 0;
        bool count(u32& out) override;
        bool current_page(u32& out) override;
        bool page_index(u32* out, u32 capacity, u32& pages) override;
        bool string(u32 index, window::TextView& out) override;
        window::CandidateListElement* candidate_list() override { return this; }
        std::vector<u16> buffer;
    };
    struct Reading final : window::ReadingInformationElement, window::UIElement {
        std::u16string text;
        std::vector<u16> buffer;
        bool string(window::TextView& out) override;
        window::ReadingInformationElement* reading_information() override { return this; }
    };

    // Begins the element the first time, then lets the store read it.
    void present(u32 id, std::unique_ptr<window::UIElement> element);

    std::map<u32, std::unique_ptr<window::UIElement>> elements_;
    std::vector<std::function<window::TextStatus()>> lock_bodies_;
    window::DocumentHandle next_document_ = 1;
};

} // namespace korvalin::test
