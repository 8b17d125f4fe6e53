// The layer's own input-method framework: the desktop's input method reaches SDL as text-editing
// events (the composition so far) and text-input events (what it commits). A window whose focus
// is associated with a document gets them as a composition in that document's store; any other
// window gets committed text as character messages.
#include "platform/window/input_method.h"
#include "platform/window/layer_state.h"

#include <map>
#include <vector>

namespace korvalin::window {

namespace detail {

// Each document pairs a text store with a composition sink, and focus_ maps a window to its
// document. Editing text starts or updates a composition, input text commits and ends it, and
// finish_batch ends one that was emptied without a commit. Text reaches the store through its
// lock: replace_text asks for the lock and the store calls back on_lock_granted, which writes.
class SdlInputMethod final : public InputMethodFramework, public TextStoreSink {
public:
    bool activate() override { return true; }
    void deactivate() override {}

    DocumentHandle create_document(TextStore& store, CompositionSink& composition) override {
        DocumentHandle handle = next_document_++;
        // Entered before the store is asked, and taken out again if it refuses the sink. Handles
        // start at 1, which leaves 0 free to mean failure here and no document in associate_focus.
        documents_[handle] = {&store, &composition};
        if (store.advise_sink(this, 0) != TextStatus::ok) {
            documents_.erase(handle);
            return 0;
        }
        return handle;
    }

    void destroy_document(DocumentHandle document) override {
        documents_.erase(document);
        // Windows tied to the document lose the tie too, so associate_focus cannot hand back a
        // dead handle as the previous one.
        std::erase_if(focus_, [document](const auto& entry) { return entry.second == document; });
    }

    bool advise_ui_element_sink(UIElementSink&, uint32_t& cookie) override {
        cookie = next_cookie_++;
        return true;
    }
    void unadvise_ui_element_sink(uint32_t) override {}

    // Document 0 removes the association. The previous handle is returned so that the caller can
    // restore it later.
    DocumentHandle associate_focus(WindowHandle window, DocumentHandle document) override {
        DocumentHandle previous = 0;
        if (auto it = focus_.find(window); it != focus_.end())
            previous = it->second;
        if (document)
            focus_[window] = document;
        else
            focus_.erase(window);
        return previous;
    }

    // SDL reports no candidate list or reading string.
    UIElement* ui_element(uint32_t) override { return nullptr; }

    void complete_composition(WindowHandle window) override {
        // Does not ask for an enabled input context: set_input_context_enabled switches the flag
        // off first and then calls this, so the check would leave the composition open.
        if (Document* document = focused(window, false); document && document->composing)
            end(*document);
    }

    TextStatus on_lock_granted(uint32_t) override {
        // Set only while replace_text is waiting in request_lock. A lock granted at another time
        // has nothing to write and fails.
        if (!pending_store_)
            return TextStatus::fail;
        // The range from 0 to the end covers the whole store, since each event carries the full
        // composition: "ka" followed by "kan" leaves "kan", not "kakan".
        int32_t length = 0;
        pending_store_->end_position(length);
        TextChange change;
        return pending_store_->set_text(0, 0, length, pending_text_->data(),
                                        uint32_t(pending_text_->size()), &change);
    }

    bool text_editing(WindowHandle window, const char* text) {
        Document* document = focused(window, true);
        if (!document)
            return false;
        std::vector<uint16_t> units;
        decode_utf8(text, units);
        // An empty composition may mean a cancel or a commit about to follow, so it is only marked
        // here; text_input or finish_batch settles which.
        if (units.empty()) {
            if (document->composing) {
                replace_text(*document, units);
                document->emptied = true;
            }
            return true;
        }
        if (!document->composing) {
            // If the sink refuses, the event is used up but composing stays false, so the later
            // commit arrives as character messages.
            if (!document->composition->on_start_composition())
                return true;
            document->composing = true;
        }
        document->emptied = false;
        // The store is changed before the sink hears of it, so that the sink reads the new text.
        replace_text(*document, units);
        document->composition->on_update_composition();
        return true;
    }

    bool text_input(WindowHandle window, const char* text) {
        Document* document = focused(window, true);
        // Without a running composition the text is declined, and text_event posts it as
        // characters.
        if (!document || !document->composing)
            return false;
        std::vector<uint16_t> units;
        decode_utf8(text, units);
        // The committed text takes the composition's place before the end is announced, so
        // on_end_composition finds the final text in the store.
        replace_text(*document, units);
        end(*document);
        return true;
    }

    // The input method emptied a composition and committed nothing: it was cancelled.
    void finish_batch() {
        for (auto& [handle, document] : documents_)
            if (document.composing && document.emptied)
                end(document);
    }

    void window_destroyed(WindowHandle window) { focus_.erase(window); }

private:
    struct Document {
        TextStore* store = nullptr;
        CompositionSink* composition = nullptr;
        bool composing = false;
        bool emptied = false;
    };

    Document* focused(WindowHandle window, bool need_context) {
        if (need_context && !input_context_enabled(window))
            return nullptr;
        auto it = focus_.find(window);
        if (it == focus_.end())
            return nullptr;
        auto document = documents_.find(it->second);
        return document == documents_.end() ? nullptr : &document->second;
    }

    void replace_text(Document& document, const std::vector<uint16_t>& units) {
        // The text belongs to the caller's local vector, so both pointers are valid only during
        // request_lock and are cleared right after it.
        pending_store_ = document.store;
        pending_text_ = &units;
        TextStatus result;
        document.store->request_lock(lock_read_write, result);
        pending_store_ = nullptr;
        pending_text_ = nullptr;
    }

    void end(Document& document) {
        // The flags drop before the callback, so a complete_composition call made from inside it
        // finds nothing left to end.
        document.composing = false;
        document.emptied = false;
        document.composition->on_end_composition();
    }

    std::map<DocumentHandle, Document> documents_;
    std::map<WindowHandle, DocumentHandle> focus_;
    DocumentHandle next_document_ = 1;
    uint32_t next_cookie_ = 1;
    TextStore* pending_store_ = nullptr;
    const std::vector<uint16_t>* pending_text_ = nullptr;
};

namespace {
// Null means that the layer's own framework is in use. The pointer is borrowed and not freed here.
InputMethodFramework* installed_framework = nullptr;
} // namespace

SdlInputMethod& sdl_input_method() {
    static SdlInputMethod framework;
    return framework;
}

bool sdl_input_method_in_use() {
    return installed_framework == nullptr;
}

// False while another framework is installed; for committed text this means that text_event falls
// back to character messages.
bool route_text_editing(WindowHandle window, const char* text_utf8) {
    return sdl_input_method_in_use() && sdl_input_method().text_editing(window, text_utf8);
}

bool route_text_input(WindowHandle window, const char* text_utf8) {
    return sdl_input_method_in_use() && sdl_input_method().text_input(window, text_utf8);
}

void finish_text_batch() {
    if (sdl_input_method_in_use())
        sdl_input_method().finish_batch();
}

void input_method_window_destroyed(WindowHandle window) {
    // Goes to the layer's own framework even while another is installed, so that its focus map
    // keeps no dead windows.
    sdl_input_method().window_destroyed(window);
}

void decode_utf8(const char* text, std::vector<uint16_t>& out) {
    out.clear();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (*p) {
        // The high bits of the lead byte give the length. E4 BD A0 has length 3 and starts with
        // 0x4; the next bytes each add six bits, giving 0x13D and then 0x4F60. A stray
        // continuation byte gets length 0 and is invalid.
        uint32_t lead = *p;
        uint32_t length = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xE  ? 3
                          : (lead >> 3) == 0x1E ? 4
                                                : 0;
        uint32_t code = length == 1   ? lead
                        : length == 2 ? lead & 0x1F
                        : length == 3 ? lead & 0x0F
                                      : lead & 0x07;
        bool valid = length != 0;
        for (uint32_t i = 1; valid && i < length; ++i) {
            // The terminating zero fails this test too, so a sequence cut short at the end of the
            // text is not read beyond it.
            if ((p[i] & 0xC0) != 0x80)
                valid = false;
            else
                code = (code << 6) | (p[i] & 0x3F);
        }
        if (!valid || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            // One replacement character and one byte forward, so that good text after a bad byte
            // survives: E4 41 gives U+FFFD and then "A".
            out.push_back(uint16_t(0xFFFD));
            ++p;
            continue;
        }
        p += length;
        if (code >= 0x10000) {
            // For U+1F600 the rest is 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower
            // ten, 0x200, give 0xDE00.
            code -= 0x10000;
            out.push_back(uint16_t(0xD800 + (code >> 10)));
            out.push_back(uint16_t(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(uint16_t(code));
        }
    }
}

} // namespace detail

InputMethodFramework* input_method_framework() {
    return detail::installed_framework ? detail::installed_framework : &detail::sdl_input_method();
}

void install_input_method_framework(InputMethodFramework* framework) {
    detail::installed_framework = framework;
}

} // namespace korvalin::window
