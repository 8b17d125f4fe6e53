// ListenerList: the functions a window event is handed to, each with its user data.
//
// Owned by its Window; entries live on the allocator the list was built with. Main thread only.
// Adding appends (an allocation failure leaves the list as it was); removing takes out the first
// entry with the same user data and function; call hands the arguments to every entry in order.
#pragma once

#include "foundation/containers/array.h"

#include <cstring>

namespace korvalin {

template <class... Args> class ListenerList {
public:
    using Function = void (*)(void* user, Args... arguments);

    explicit ListenerList(Allocator& allocator) : entries_(allocator) {}

    void add(void* user, Function function) { entries_.push_back({user, function}); }

    void remove(void* user, Function function) {
        for (u32 i = 0; i < entries_.size(); ++i) {
            if (entries_[i].user == user && entries_[i].function == function) {
                std::memmove(entries_.data() + i, entries_.data() + i + 1,
                             (entries_.size() - i - 1) * sizeof(Entry));
                entries_.pop_back();
                return;
            }
        }
    }

    // A listener may remove itself while it is called: the entry that then moves into its place
    // is called next rather than passed over.
    void call(Args... arguments) const {
        for (u32 i = 0; i < entries_.size();) {
            Entry called = entries_[i];
            called.function(called.user, arguments...);
            if (i < entries_.size() && entries_[i].user == called.user &&
                entries_[i].function == called.function)
                ++i;
        }
    }

    u32 size() const { return entries_.size(); }

private:
    struct Entry {
        void* user;
        Function function;
    };
    PodArray<Entry> entries_;
};

} // namespace korvalin
