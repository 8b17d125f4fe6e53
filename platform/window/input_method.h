// Stands in for the Text Services Framework: the contract between an input method and a text
// store that a window owns. The framework edits the store's text under locks, reports the start
// and end of a composition, and shows its candidate list and reading string as UI elements that
// the store reads instead of letting the input method draw them.
//
// The engine implements TextStore, CompositionSink and UIElementSink; a framework implements the
// rest. The layer's own framework feeds SDL's text-editing events (the desktop's input method)
// into the store; it has no candidate or reading UI elements, since SDL reports none. Tests
// install a fake framework with install_input_method_framework.
//
// Everything runs on the main thread, inside message processing. Calls return a TextStatus;
// no call throws or blocks.
#pragma once

#include "platform/window/messages.h"

namespace korvalin::window {

enum class TextStatus : int32_t {
    ok,
    async,       // the lock will be granted later
    synchronous, // a synchronous lock cannot be granted now
    fail,
    invalid_argument,
    no_lock,
    invalid_position,
    no_selection,
    no_connection,
};

// Lock flags of TextStore::request_lock.
constexpr uint32_t lock_sync = 0x1;
constexpr uint32_t lock_read = 0x2;
constexpr uint32_t lock_read_write = 0x6;

// Flags of TextStore::insert_text_at_selection.
constexpr uint32_t insert_no_query = 0x1;
constexpr uint32_t insert_query_only = 0x2;

constexpr uint32_t status_no_hidden_text = 0x8;
constexpr uint32_t default_selection = 0xFFFFFFFFu;

enum class ActiveEnd : uint32_t { none = 0, start = 1, end = 2 };

struct TextSelection {
    int32_t start = 0;
    int32_t end = 0;
    ActiveEnd active_end = ActiveEnd::end;
    bool interim = false;
    bool operator==(const TextSelection&) const = default;
};

struct TextChange {
    int32_t start = 0;
    int32_t old_end = 0;
    int32_t new_end = 0;
    bool operator==(const TextChange&) const = default;
};

enum class RunType : uint32_t { plain = 0, hidden = 1, opaque = 2 };
struct TextRun {
    uint32_t length = 0;
    RunType type = RunType::plain;
};

// UTF-16 text owned by whoever hands it out, valid until that object's next call.
struct TextView {
    const uint16_t* units = nullptr;
    uint32_t length = 0;
};

// Implemented by the framework: the store grants it a lock through this sink.
class TextStoreSink {
public:
    virtual ~TextStoreSink() = default;
    virtual TextStatus on_lock_granted(uint32_t flags) = 0;
};

// Implemented by the engine's text store. Positions are UTF-16 unit offsets into its text.
class TextStore {
public:
    virtual ~TextStore() = default;
    virtual TextStatus advise_sink(TextStoreSink* sink, uint32_t mask) = 0;
    virtual TextStatus unadvise_sink(TextStoreSink* sink) = 0;
    // result receives the sink's answer, or async / synchronous when the lock waits.
    virtual TextStatus request_lock(uint32_t flags, TextStatus& result) = 0;
    virtual TextStatus status(uint32_t& dynamic_flags, uint32_t& static_flags) = 0;
    virtual TextStatus query_insert(int32_t start, int32_t end, uint32_t count,
                                    int32_t* result_start, int32_t* result_end) = 0;
    virtual TextStatus selection(uint32_t index, uint32_t count, TextSelection* out,
                                 uint32_t& fetched) = 0;
    virtual TextStatus set_selection(uint32_t count, const TextSelection* selections) = 0;
    // end -1 is the end of the text. Any output may be null.
    virtual TextStatus text(int32_t start, int32_t end, uint16_t* plain, uint32_t plain_capacity,
                            uint32_t* plain_returned, TextRun* runs, uint32_t run_capacity,
                            uint32_t* runs_returned, int32_t* next) = 0;
    virtual TextStatus set_text(uint32_t flags, int32_t start, int32_t end, const uint16_t* units,
                                uint32_t count, TextChange* change) = 0;
    virtual TextStatus insert_text_at_selection(uint32_t flags, const uint16_t* units,
                                                uint32_t count, int32_t* start, int32_t* end,
                                                TextChange* change) = 0;
    virtual TextStatus end_position(int32_t& out) = 0;
};

// Implemented by the engine's text store: the composition's life.
class CompositionSink {
public:
    virtual ~CompositionSink() = default;
    // Returns whether the composition may start.
    virtual bool on_start_composition() = 0;
    virtual void on_update_composition() = 0;
    virtual void on_end_composition() = 0;
};

class CandidateListElement {
public:
    virtual ~CandidateListElement() = default;
    virtual bool count(uint32_t& out) = 0;
    virtual bool current_page(uint32_t& out) = 0;
    // The first candidate index of every page into starts (when not null, up to capacity);
    // returns the number of pages, or false on failure.
    virtual bool page_index(uint32_t* starts, uint32_t capacity, uint32_t& pages) = 0;
    virtual bool string(uint32_t index, TextView& out) = 0;
};

class ReadingInformationElement {
public:
    virtual ~ReadingInformationElement() = default;
    virtual bool string(TextView& out) = 0;
};

// A piece of input-method UI; at most one of the two views is not null.
class UIElement {
public:
    virtual ~UIElement() = default;
    virtual CandidateListElement* candidate_list() { return nullptr; }
    virtual ReadingInformationElement* reading_information() { return nullptr; }
};

// Implemented by the engine's text store: the framework's UI elements come and go.
class UIElementSink {
public:
    virtual ~UIElementSink() = default;
    // show receives whether the input method should draw the element itself.
    virtual void begin_ui_element(uint32_t id, bool& show) = 0;
    virtual void update_ui_element(uint32_t id) = 0;
    virtual void end_ui_element(uint32_t id) = 0;
};

using DocumentHandle = uint64_t; // 0: none

class InputMethodFramework {
public:
    virtual ~InputMethodFramework() = default;
    virtual bool activate() = 0;
    virtual void deactivate() = 0;
    // A document whose context edits the store; 0 when it cannot be made.
    virtual DocumentHandle create_document(TextStore& store, CompositionSink& composition) = 0;
    virtual void destroy_document(DocumentHandle document) = 0;
    virtual bool advise_ui_element_sink(UIElementSink& sink, uint32_t& cookie) = 0;
    virtual void unadvise_ui_element_sink(uint32_t cookie) = 0;
    // Input for the window goes to the document (0: to none) from now on; returns the document
    // it went to before.
    virtual DocumentHandle associate_focus(WindowHandle window, DocumentHandle document) = 0;
    // Null when the id names no element.
    virtual UIElement* ui_element(uint32_t id) = 0;
    // Ends a running composition on the window's document, keeping its text.
    virtual void complete_composition(WindowHandle window) = 0;
};

// The framework the process's text stores bind to: the installed one, else the layer's own.
InputMethodFramework* input_method_framework();
// Null puts the layer's own framework back.
void install_input_method_framework(InputMethodFramework* framework);

} // namespace korvalin::window
