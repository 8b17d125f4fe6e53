// ImeTextStore: a window's text store for the input method. It holds the text being composed,
// lets the input method edit it under locks, and keeps what the game draws itself: the
// composition, the reading string, the current page of candidates, whether a composition runs,
// and a queue of committed strings. The input method's own windows stay hidden.
//
// Owned by its Window, which creates it with the window and destroys it with it; the store binds
// to the input-method framework it was given (null: none) for its whole life. Main thread only:
// the framework calls it from inside message processing and the engine reads it between pumps.
// Failure: without a framework, or when binding fails, the store reports empty state and
// enable and disable do nothing. Calls from the framework answer with a TextStatus and change
// nothing on error.
#pragma once

#include "foundation/memory/allocator.h"
#include "platform/window/input_method.h"

namespace korvalin {

struct ImeCandidate {
    u32 length = 0;
    u16 text[32] = {};
};

struct ImeCandidates {
    static constexpr u32 capacity = 10;
    u32 count = 0;
    u32 selection = 0; // always 0: the input method's selection is not followed
    ImeCandidate entries[capacity];
};

struct ImeText {
    static constexpr u32 capacity = 1024;
    u32 length = 0;
    u16 text[capacity] = {};
};

class ImeTextStore final : public window::TextStore,
                           public window::CompositionSink,
                           public window::UIElementSink {
public:
    static constexpr u32 result_slots = 8; // at most 7 results wait at a time
    static constexpr u32 composition_string = 0;
    static constexpr u32 reading_string = 1;

    ImeTextStore(Allocator& allocator, window::InputMethodFramework* framework);
    ~ImeTextStore() override;
    ImeTextStore(const ImeTextStore&) = delete;
    ImeTextStore& operator=(const ImeTextStore&) = delete;

    // Input for the window goes to this store (enable) or back where it went before (disable).
    void enable(window::WindowHandle window);
    void disable(window::WindowHandle window);

    const ImeCandidates& candidates() const { return candidates_; }
    // The composition or the reading string; any other kind is empty.
    window::TextView string(u32 kind) const;
    bool has_result() const { return result_read_ != result_write_; }
    // The oldest committed string, valid until the next commit; false (empty) when none waits.
    bool pop_result(window::TextView& out);
    bool composing() const { return composing_; }

    // TextStore.
    window::TextStatus advise_sink(window::TextStoreSink* sink, u32 mask) override;
    window::TextStatus unadvise_sink(window::TextStoreSink* sink) override;
    window::TextStatus request_lock(u32 flags, window::TextStatus& result) override;
    window::TextStatus status(u32& dynamic_flags, u32& static_flags) override;
    window::TextStatus query_insert(i32 start, i32 end, u32 count, i32* result_start,
                                    i32* result_end) override;
    window::TextStatus selection(u32 index, u32 count, window::TextSelection* out,
                                 u32& fetched) override;
    window::TextStatus set_selection(u32 count, const window::TextSelection* selections) override;
    window::TextStatus text(i32 start, i32 end, u16* plain, u32 plain_capacity, u32* plain_returned,
                            window::TextRun* runs, u32 run_capacity, u32* runs_returned,
                            i32* next) override;
    window::TextStatus set_text(u32 flags, i32 start, i32 end, const u16* units, u32 count,
                                window::TextChange* change) override;
    window::TextStatus insert_text_at_selection(u32 flags, const u16* units, u32 count, i32* start,
                                                i32* end, window::TextChange* change) override;
    window::TextStatus end_position(i32& out) override;

    // CompositionSink.
    bool on_start_composition() override;
    void on_update_composition() override {}
    void on_end_composition() override;

    // UIElementSink.
    void begin_ui_element(u32 id, bool& show) override;
    void update_ui_element(u32 id) override;
    void end_ui_element(u32 id) override;

private:
    bool readable() const { return (lock_ & window::lock_read) != 0; }
    bool in_text(i32 position) const {
        return position >= 0 && u32(position) <= composition_.length;
    }
    void commit();
    void read_candidates(window::CandidateListElement& list);

    Allocator& allocator_;
    ImeCandidates candidates_;
    ImeText composition_;
    ImeText reading_;
    u32 result_read_ = 0;
    u32 result_write_ = 0;
    ImeText results_[result_slots];
    bool composing_ = false;
    i32 candidate_ui_count_ = 0;
    bool lock_upgrade_pending_ = false;
    u32 lock_ = 0;
    bool focus_associated_ = false;
    window::InputMethodFramework* framework_;
    bool activated_ = false;
    window::DocumentHandle document_ = 0;
    window::DocumentHandle previous_document_ = 0;
    bool ui_sink_advised_ = false;
    u32 ui_sink_cookie_ = 0;
    window::TextSelection selection_;
    window::TextStoreSink* sink_ = nullptr;
    u32 sink_mask_ = 0;
    window::WindowHandle window_ = window::no_window;
};

} // namespace korvalin
