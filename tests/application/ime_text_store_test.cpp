/*
 * Drives the Windows text store through a fake input method that composes, commits, takes locks
 * and shows candidate lists, then checks what the store reports back. Text edits run inside a lock
 * body handed to the fake, because the store answers no_lock to reads and edits outside one;
 * composed text, committed results and candidates are read without a lock. Composed text stays in
 * the composition until a commit moves it to a result queue, from which the tests pop it. Many
 * tests walk a table of cases, and the binding test compares the calls the fake recorded.
 */
#include "application/win32/ime_text_store.h"
#include "tests/support/doubles/fake_input_method.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>

namespace korvalin {
namespace {

using test::FakeInputMethod;
using test::utf16_text;
using test::utf16_units;
using window::TextStatus;

// 0x42 is 66 in decimal, the number that appears in the recorded "associate 66 ..." calls.
constexpr window::WindowHandle some_window = 0x42;

// Gives each test a fresh store already connected to the fake input method, with no window
// enabled. Tests that need a window call enable themselves.
class ImeTextStoreTest : public testing::Test {
protected:
    // Sets the store's text to text outside any composition.
    void set_text(const std::u16string& text) {
        // The end is asked for inside the lock because end_position fails without one. Replacing 0
        // to end swaps out whatever text an earlier case left, so table loops can call this again
        // for each case.
        std::vector<u16> units = utf16_units(text);
        ime.lock(window::lock_read_write, [&] {
            i32 end = 0;
            store.end_position(end);
            return store.set_text(0, 0, end, units.data(), u32(units.size()), nullptr);
        });
    }
    std::u16string composition() {
        return utf16_text(store.string(ImeTextStore::composition_string));
    }
    // Each call leaves one more string in the store's result queue and the composition empty,
    // provided the queue has room.
    void commit(const std::u16string& text) {
        ime.compose(text);
        ime.commit();
    }

    // The declaration order matters: the store is given both the allocator and the input method,
    // so it is declared last and destroyed first.
    test::TestAllocator allocator;
    FakeInputMethod ime;
    ImeTextStore store{allocator, &ime};
};

// Each case lists the full call sequence for one outcome of the binding. Full success undoes its
// steps in reverse; a failed document still needs deactivate, since activation had succeeded; a
// failed activation leaves nothing to undo.
TEST(ImeTextStoreBinding, BindsToTheFrameworkAndReleasesOnlyWhatItGot) {
    test::TestAllocator allocator;
    struct Case {
        bool activation_fails, document_fails;
        std::vector<std::string> calls;
    };
    // In "associate 66 1" the window gets document 1. The later "associate 66 0" hands it back to
    // no document, because the fake had no earlier focus for that window.
    for (const Case& c :
         {Case{false,
               false,
               {"activate", "create_document", "advise_ui", "associate 66 1", "associate 66 0",
                "unadvise_ui 7", "destroy_document 1", "deactivate"}},
          Case{false, true, {"activate", "create_document", "deactivate"}},
          Case{true, false, {"activate"}}}) {
        FakeInputMethod ime;
        ime.activation_fails = c.activation_fails;
        ime.document_fails = c.document_fails;
        {
            // The inner scope ends the store before the calls are compared, so the releases made
            // by its destructor are part of the expected list.
            ImeTextStore store(allocator, &ime);
            store.enable(some_window);
            store.enable(some_window); // a second enable keeps the first association
        }
        EXPECT_EQ(ime.calls, c.calls);
    }

    // With no input method at all, enable and disable must be harmless, and each query must answer
    // as empty.
    ImeTextStore lonely(allocator, nullptr);
    lonely.enable(some_window);
    lonely.disable(some_window);
    window::TextView result;
    EXPECT_FALSE(lonely.pop_result(result));
    EXPECT_EQ(lonely.candidates().count, 0u);
    EXPECT_EQ(lonely.string(ImeTextStore::composition_string).length, 0u);
}

TEST_F(ImeTextStoreTest, DisableGivesTheWindowBackToItsPreviousDocument) {
    // Document 5 has the window's focus before enable, so the store has to remember it to restore
    // it later. A second disable must not replace it with another document.
    ime.focus[some_window] = 5;
    store.enable(some_window);
    store.disable(some_window);
    store.disable(some_window);
    EXPECT_EQ(ime.focus[some_window], 5u);
    EXPECT_EQ(ime.calls.back(), "associate 66 5");
}

TEST_F(ImeTextStoreTest, ACommitIsReportedOnceAndLeavesTheComposition) {
    ime.compose(u"\u304B\u306A");
    EXPECT_TRUE(store.composing());
    EXPECT_EQ(composition(), u"\u304B\u306A");
    EXPECT_FALSE(store.has_result());
    ime.commit();
    EXPECT_FALSE(store.composing());
    EXPECT_EQ(composition(), u"");
    ASSERT_TRUE(store.has_result());
    window::TextView result;
    ASSERT_TRUE(store.pop_result(result));
    EXPECT_EQ(utf16_text(result), u"\u304B\u306A");
    EXPECT_FALSE(store.has_result());
    // The view still holds the two units of the earlier pop, so this also shows that a failed pop
    // empties it.
    EXPECT_FALSE(store.pop_result(result));
    EXPECT_EQ(result.length, 0u);
}

// Eight commits go in without a pop. The first seven, "0" to "6", fill the queue and "7" is
// dropped with a log message; the older results stay intact and in order.
TEST_F(ImeTextStoreTest, AFullResultQueueDropsTheNewCommit) {
    test::LogCapture log;
    for (char16_t c = u'0'; c <= u'7'; ++c)
        commit(std::u16string(1, c));
    EXPECT_TRUE(log.contains("committed string dropped"));
    window::TextView result;
    for (char16_t c = u'0'; c <= u'6'; ++c) {
        ASSERT_TRUE(store.pop_result(result));
        EXPECT_EQ(utf16_text(result), std::u16string(1, c));
    }
    EXPECT_FALSE(store.has_result());
    // Once drained, the queue takes commits again, and the dropped "7" does not turn up in front
    // of "8".
    commit(u"8");
    ASSERT_TRUE(store.pop_result(result));
    EXPECT_EQ(utf16_text(result), u"8");
}

// While a read lock is held, a request for a write lock is accepted but put off (async), a
// synchronous request is refused through the inner status, and a plain second read request fails
// outright.
TEST_F(ImeTextStoreTest, LocksAreGrantedOneAtATimeAndAnUpgradeWaitsForTheReadLock) {
    std::vector<std::string> steps;
    TextStatus result = ime.lock(window::lock_read, [&] {
        TextStatus inner;
        EXPECT_EQ(store.request_lock(window::lock_read_write, inner), TextStatus::ok);
        EXPECT_EQ(inner, TextStatus::async);
        EXPECT_EQ(store.request_lock(window::lock_read | window::lock_sync, inner), TextStatus::ok);
        EXPECT_EQ(inner, TextStatus::synchronous);
        EXPECT_EQ(store.request_lock(window::lock_read, inner), TextStatus::fail);
        u16 unit = 'x';
        EXPECT_EQ(store.set_text(0, 0, 0, &unit, 1, nullptr), TextStatus::ok);
        steps.push_back("read");
        // This body is for the put-off write lock. It has to be queued before the outer body
        // returns, since the store grants the upgrade when the read lock ends; hence the order
        // "read", "write".
        ime.queue_lock_body([&] {
            i32 end = -1;
            EXPECT_EQ(store.end_position(end), TextStatus::ok);
            TextStatus inner2;
            // Waiting for an upgrade is a privilege of the read lock: a request made under the
            // write lock fails instead of being queued.
            EXPECT_EQ(store.request_lock(window::lock_read_write, inner2), TextStatus::fail);
            steps.push_back("write");
            return TextStatus::ok;
        });
        return TextStatus::ok;
    });
    EXPECT_EQ(result, TextStatus::ok);
    EXPECT_EQ(steps, (std::vector<std::string>{"read", "write"}));

    i32 end;
    u32 dynamic_flags, static_flags, fetched;
    window::TextSelection selection;
    // Both locks are released by now, so reads, edits and selection queries are refused, while
    // status answers without a lock.
    EXPECT_EQ(store.end_position(end), TextStatus::no_lock);
    EXPECT_EQ(store.text(0, -1, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr),
              TextStatus::no_lock);
    EXPECT_EQ(store.set_text(0, 0, 0, nullptr, 0, nullptr), TextStatus::no_lock);
    EXPECT_EQ(store.selection(window::default_selection, 1, &selection, fetched),
              TextStatus::no_lock);
    EXPECT_EQ(store.status(dynamic_flags, static_flags), TextStatus::ok);
    EXPECT_EQ(static_flags, window::status_no_hidden_text);
}

// An end of -1 means the end of the text. Too small a buffer is no error: reading 1 to the end of
// "hello" with room for 2 gives "el" and a next position of 3.
TEST_F(ImeTextStoreTest, TextReadsRangesAndRejectsBadPositions) {
    set_text(u"hello");
    struct Case {
        i32 start, end;
        u32 plain_capacity, run_capacity;
        TextStatus status;
        std::u16string text;
        i32 next;
        u32 runs;
    };
    // A start at the very end of the text succeeds with nothing read, even with a smaller end, as
    // in 5..2. Otherwise an end before the start or past the text is invalid, and next then
    // reports the start unchanged.
    for (const Case& c : {Case{0, -1, 16, 1, TextStatus::ok, u"hello", 5, 1},
                          Case{1, 3, 16, 1, TextStatus::ok, u"el", 3, 1},
                          Case{1, -1, 2, 1, TextStatus::ok, u"el", 3, 1},
                          Case{0, -1, 16, 0, TextStatus::ok, u"hello", 5, 0},
                          Case{5, 2, 16, 1, TextStatus::ok, u"", 5, 0},
                          Case{6, -1, 16, 1, TextStatus::invalid_position, u"", 6, 0},
                          Case{-1, 2, 16, 1, TextStatus::invalid_position, u"", -1, 0},
                          Case{3, 1, 16, 1, TextStatus::invalid_position, u"", 3, 0},
                          Case{0, 9, 16, 1, TextStatus::invalid_position, u"", 0, 0}}) {
        // The outputs start at 99, a value no case expects, so the checks prove that the store
        // writes the counts and the next position on failure as well.
        u16 plain[16] = {};
        window::TextRun runs[1] = {{99, window::RunType::opaque}};
        u32 returned = 99, runs_returned = 99;
        i32 next = 99;
        TextStatus status = TextStatus::fail;
        ime.lock(window::lock_read, [&] {
            status = store.text(c.start, c.end, plain, c.plain_capacity, &returned, runs,
                                c.run_capacity, &runs_returned, &next);
            return TextStatus::ok;
        });
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(utf16_text({plain, returned}), c.text);
        EXPECT_EQ(next, c.next);
        EXPECT_EQ(runs_returned, c.runs);
        if (c.run_capacity == 0) {
            EXPECT_EQ(runs[0].length, 99u); // nothing written past the capacity
        } else if (c.runs == 1) {
            // The text comes back as a single run, whose length must match the units returned, not
            // the range asked for.
            EXPECT_EQ(runs[0].length, u32(c.text.size()));
        }
    }
}

// A change holds the start, the old end and the new end. Replacing 1..3 of "hello" with "XYZ"
// gives {1, 3, 4}: the new end is 1 + 3, and "lo" moves right by one. Shorter text moves the tail
// left, and a rejected range leaves text and change untouched.
TEST_F(ImeTextStoreTest, SetTextMovesTheTailBothWays) {
    struct Case {
        i32 start, end;
        std::u16string text;
        TextStatus status;
        std::u16string result;
        window::TextChange change;
    };
    for (const Case& c : {Case{1, 3, u"XYZ", TextStatus::ok, u"hXYZlo", {1, 3, 4}},
                          Case{0, 2, u"", TextStatus::ok, u"llo", {0, 2, 0}},
                          Case{1, 4, u"", TextStatus::ok, u"ho", {1, 4, 1}},
                          Case{5, 5, u"!", TextStatus::ok, u"hello!", {5, 5, 6}},
                          Case{3, 1, u"x", TextStatus::invalid_position, u"hello", {}},
                          Case{0, 6, u"x", TextStatus::invalid_position, u"hello", {}}}) {
        set_text(u"hello");
        std::vector<u16> units = utf16_units(c.text);
        window::TextChange change;
        TextStatus status = TextStatus::fail;
        ime.lock(window::lock_read_write, [&] {
            status = store.set_text(0, c.start, c.end, units.data(), u32(units.size()), &change);
            return TextStatus::ok;
        });
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(composition(), c.result);
        EXPECT_EQ(change, c.change);
    }
}

// The store holds 1024 units, so composing 1100 keeps the first 1024.
TEST_F(ImeTextStoreTest, TextIsCutAtItsCapacityWithoutOverwritingWhatStays) {
    ime.compose(std::u16string(1100, u'a'));
    EXPECT_EQ(composition(), std::u16string(1024, u'a'));

    // Inserting 100 units before 1000 would need 1100. The inserted text is kept whole and the old
    // tail loses its last 76 units, leaving 924.
    set_text(std::u16string(1000, u'a'));
    std::vector<u16> prefix(100, u16('b'));
    window::TextChange change;
    ime.lock(window::lock_read_write,
             [&] { return store.set_text(0, 0, 0, prefix.data(), u32(prefix.size()), &change); });
    EXPECT_EQ(composition(), std::u16string(100, u'b') + std::u16string(924, u'a'));
    EXPECT_EQ(change, (window::TextChange{0, 0, 100}));

    // The text is now full. At position 1000 just 24 of the 50 new units fit, and they push out
    // the 24 that stood there, so the reported new end is 1024 rather than 1050.
    std::vector<u16> tail(50, u16('c'));
    ime.lock(window::lock_read_write,
             [&] { return store.set_text(0, 1000, 1000, tail.data(), u32(tail.size()), &change); });
    EXPECT_EQ(composition().substr(1000), std::u16string(24, u'c'));
    EXPECT_EQ(change, (window::TextChange{1000, 1000, 1024}));
}

TEST_F(ImeTextStoreTest, InsertAtSelectionQueriesOrReplacesTheSelection) {
    set_text(u"hello");
    window::TextSelection range{1, 3, window::ActiveEnd::end, false};
    u16 q = 'Q';
    i32 start = -1, end = -1;
    window::TextChange change;
    ime.lock(window::lock_read_write, [&] {
        EXPECT_EQ(store.set_selection(1, &range), TextStatus::ok);
        // A query reports the range and the change an insert would make without editing: replacing
        // 1..3 with one unit would end at 2.
        EXPECT_EQ(
            store.insert_text_at_selection(window::insert_query_only, &q, 1, &start, &end, &change),
            TextStatus::ok);
        // Packs both positions into one number, start 1 and end 3 giving 13. The initial -1 values
        // would give -11, so unwritten outputs cannot pass.
        EXPECT_EQ(start * 10 + end, 13);
        EXPECT_EQ(change, (window::TextChange{1, 3, 2}));
        // Without a query flag the call must hand back the inserted range, so a null start is
        // refused, as is null text with a nonzero length. Neither failure may edit the text.
        EXPECT_EQ(store.insert_text_at_selection(0, &q, 1, nullptr, &end, nullptr),
                  TextStatus::invalid_argument);
        EXPECT_EQ(store.insert_text_at_selection(0, nullptr, 1, &start, &end, nullptr),
                  TextStatus::invalid_argument);
        EXPECT_EQ(store.insert_text_at_selection(0, &q, 1, &start, &end, &change), TextStatus::ok);
        return TextStatus::ok;
    });
    EXPECT_EQ(composition(), u"hQlo");
    EXPECT_EQ(start * 10 + end, 12);
    ime.lock(window::lock_read_write, [&] {
        // The selection stays where it was; with no query the outputs may be null.
        EXPECT_EQ(store.insert_text_at_selection(window::insert_no_query, &q, 1, nullptr, nullptr,
                                                 nullptr),
                  TextStatus::ok);
        return TextStatus::ok;
    });
    // The selection is still 1..3, which in "hQlo" covers "Ql"; one Q replaces both units.
    EXPECT_EQ(composition(), u"hQo");
}

TEST_F(ImeTextStoreTest, SelectionIsCheckedAgainstTheText) {
    set_text(u"abc");
    ime.lock(window::lock_read_write, [&] {
        // With three units of text, these break the rules in turn: start after end, end past the
        // text, negative start.
        window::TextSelection bad[] = {{2, 1, window::ActiveEnd::end, false},
                                       {0, 4, window::ActiveEnd::end, false},
                                       {-1, 0, window::ActiveEnd::end, false}};
        for (const window::TextSelection& s : bad)
            EXPECT_EQ(store.set_selection(1, &s), TextStatus::invalid_position);
        EXPECT_EQ(store.set_selection(0, nullptr), TextStatus::ok);
        window::TextSelection good{1, 2, window::ActiveEnd::start, true}, read;
        EXPECT_EQ(store.set_selection(1, &good), TextStatus::ok);
        u32 fetched = 9;
        // The store has a single selection, reached through default_selection; index 0 is not a
        // synonym for it. Asking for the default with room for none succeeds and sets fetched to
        // 0.
        EXPECT_EQ(store.selection(0, 1, &read, fetched), TextStatus::no_selection);
        EXPECT_EQ(store.selection(window::default_selection, 0, &read, fetched), TextStatus::ok);
        EXPECT_EQ(fetched, 0u);
        EXPECT_EQ(store.selection(window::default_selection, 1, &read, fetched), TextStatus::ok);
        EXPECT_EQ(fetched, 1u);
        EXPECT_EQ(read, good);
        i32 from, to;
        // An end equal to the text length is valid. Bad ranges here give invalid_argument, whereas
        // set_selection answers invalid_position.
        EXPECT_EQ(store.query_insert(1, 3, 2, &from, &to), TextStatus::ok);
        EXPECT_EQ(store.query_insert(3, 1, 2, &from, &to), TextStatus::invalid_argument);
        EXPECT_EQ(store.query_insert(0, 4, 2, &from, &to), TextStatus::invalid_argument);
        return TextStatus::ok;
    });
}

TEST_F(ImeTextStoreTest, AdvisingAcceptsOneSinkAtATime) {
    FakeInputMethod other;
    // The fixture's input method is already the store's sink, so advising it again is an update.
    // Another sink is refused until this one is unadvised.
    EXPECT_EQ(store.advise_sink(&ime, 5), TextStatus::ok); // same sink: new mask
    EXPECT_EQ(store.advise_sink(&other, 0), TextStatus::fail);
    EXPECT_EQ(store.advise_sink(nullptr, 0), TextStatus::invalid_argument);
    EXPECT_EQ(store.unadvise_sink(&other), TextStatus::no_connection);
    EXPECT_EQ(store.unadvise_sink(&ime), TextStatus::ok);
    EXPECT_EQ(store.advise_sink(&other, 0), TextStatus::ok);
}

std::vector<std::u16string> candidate_texts(const ImeCandidates& block) {
    std::vector<std::u16string> texts;
    for (u32 i = 0; i < block.count; ++i)
        texts.push_back(utf16_text({block.entries[i].text, block.entries[i].length}));
    return texts;
}

// Builds "c0", "c1" and so on, so that a wrong page shows up as wrong names and not just a wrong
// count.
std::vector<std::u16string> numbered(u32 n) {
    std::vector<std::u16string> all;
    for (u32 i = 0; i < n; ++i) {
        std::u16string text = u"c";
        for (char digit : std::to_string(i))
            text.push_back(char16_t(digit));
        all.push_back(text);
    }
    return all;
}

// A page runs from its own start to the next page's start, or to the end of the list. With 25
// candidates and starts 0, 9, 18, page 1 is 9 to 17 and page 2 has the remaining 7. A page index
// without a start gives an empty block.
TEST_F(ImeTextStoreTest, CandidatesComeFromTheCurrentPage) {
    std::vector<std::u16string> all = numbered(25);
    struct Case {
        std::vector<u32> starts;
        u32 page;
        u32 first, count;
    };
    for (const Case& c : {Case{{0, 9, 18}, 1, 9, 9}, Case{{0, 9, 18}, 2, 18, 7},
                          Case{{0}, 0, 0, 10}, // a page of 25: the first 10 are kept
                          Case{{0, 9, 18}, 3, 0, 0}, Case{{}, 0, 0, 0}}) {
        ime.show_candidates(1, all, c.starts, c.page);
        std::vector<std::u16string> expected(all.begin() + c.first,
                                             all.begin() + c.first + c.count);
        EXPECT_EQ(candidate_texts(store.candidates()), expected) << c.page;
        EXPECT_EQ(store.candidates().selection, 0u);
    }

    // An entry is cut at 32 units or at its first zero unit, and an empty one keeps its place. The
    // explicit length of 5 is needed to get the zero into the string.
    ime.show_candidates(1, {std::u16string(40, u'x'), std::u16string(u"ab\0cd", 5), u""}, {0}, 0);
    EXPECT_EQ(candidate_texts(store.candidates()),
              (std::vector<std::u16string>{std::u16string(32, u'x'), u"ab", u""}));

    ime.show_candidates(2, numbered(3), {0}, 0); // a second list
    EXPECT_FALSE(ime.shown[2]);                  // the input method draws nothing itself
    // The second list has taken over, so the end of the first must not clear it; the candidates go
    // away when element 2 ends.
    ime.end_element(1);
    EXPECT_EQ(store.candidates().count, 3u);
    ime.end_element(2);
    EXPECT_EQ(store.candidates().count, 0u);
}

TEST_F(ImeTextStoreTest, ReadingStringComesAndGoesWithItsElement) {
    ime.show_reading(4, u"yomi");
    EXPECT_EQ(utf16_text(store.string(ImeTextStore::reading_string)), u"yomi");
    // A kind the store does not know gives an empty view, even while a reading string is shown.
    EXPECT_EQ(store.string(7).length, 0u);
    ime.end_element(4);
    EXPECT_EQ(store.string(ImeTextStore::reading_string).length, 0u);
    store.update_ui_element(99); // no such element: nothing happens
}

} // namespace
} // namespace korvalin
