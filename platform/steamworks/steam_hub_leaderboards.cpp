/*
 * Keeps leaderboards in memory for the contexts of this process and answers their find, upload and
 * download calls. The boards sit in one table under a single lock, which also covers each
 * context's counters, faults, friends and downloads. A call first takes a handle from
 * hub_begin_call, does its work under the lock, then passes its result to hub_complete_call once
 * the lock is released. Rows are stored unsorted and ranked anew for each question. A download
 * copies its rows into the context, where get_downloaded_leaderboard_entry reads them later by
 * handle and index.
 */
#include "platform/steamworks/steam_hub_leaderboards.h"

#include "platform/steamworks/steam_hub_context.h"

#include <algorithm>
#include <mutex>
#include <strings.h>

namespace korvalin::steamworks {

namespace {

// A user has at most one row on a board: set_score overwrites the row it finds and appends only
// when there is none.
struct BoardRow {
    uint64_t user;
    int32_t score;
    std::vector<int32_t> details;
    // When the score was reached: ties rank in this order.
    uint64_t reached;
};

struct Board {
    uint32_t app;
    std::string name;
    int sort;
    int display;
    std::vector<BoardRow> rows;
};

struct Boards {
    std::mutex lock;
    // A map, since Board pointers and references are held while other boards are added: its nodes
    // don't move on insertion.
    std::map<uint64_t, Board> boards;
    // Handles start at 1, which leaves 0 free to mean no board.
    uint64_t next_handle = 1;
    // Counts stored scores over all boards. Only the order of the numbers matters, not their
    // values.
    uint64_t next_reached = 1;
};

// Made on first use. The functions here that take no lock themselves expect the caller to hold
// boards().lock.
Boards& boards() {
    static Boards instance;
    return instance;
}

// Names are found whatever their case.
Board* board_named(uint32_t app, const std::string& name) {
    for (auto& [handle, board] : boards().boards)
        if (board.app == app && strcasecmp(board.name.c_str(), name.c_str()) == 0)
            return &board;
    return nullptr;
}

// Compares addresses, not names, so it needs the Board inside the table; a copy would give 0.
uint64_t handle_of(const Board& board) {
    for (auto& [handle, known] : boards().boards)
        if (&known == &board)
            return handle;
    return 0;
}

// Doesn't look for an existing board, so callers try board_named first. A second board of the same
// name would get a higher handle and never be found by name, as the search stops at the lowest
// handle.
Board& make_board(uint32_t app, const std::string& name, int sort, int display) {
    uint64_t handle = boards().next_handle++;
    return boards().boards[handle] = Board{app, name, sort, display, {}};
}

// Strict: equal scores are not better. Any sort other than ascending counts as descending.
bool better(const Board& board, int32_t a, int32_t b) {
    return board.sort == leaderboard_sort_ascending ? a < b : a > b;
}

// The rows in rank order.
std::vector<const BoardRow*> ranked(const Board& board) {
    // The pointers lead into board.rows, so they hold only until set_score next appends a row.
    std::vector<const BoardRow*> rows;
    for (const BoardRow& row : board.rows)
        rows.push_back(&row);
    // With a descending sort, scores 50, 70 and 50 reached in that order rank as 70, the first 50,
    // then the second 50.
    std::stable_sort(rows.begin(), rows.end(), [&](const BoardRow* a, const BoardRow* b) {
        if (a->score != b->score)
            return better(board, a->score, b->score);
        return a->reached < b->reached;
    });
    return rows;
}

// The 1-based rank, or 0 when the user has no row. Tied users get different ranks, since the rank
// is the place in the sorted list.
int rank_of(const Board& board, uint64_t user) {
    std::vector<const BoardRow*> rows = ranked(board);
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i]->user == user)
            return int(i) + 1;
    return 0;
}

// Sets the user's score; false when keep-best kept a better one.
bool set_score(Board& board, uint64_t user, int method, int32_t score,
               std::vector<int32_t> details) {
    for (BoardRow& row : board.rows) {
        if (row.user != user)
            continue;
        // A score equal to the kept one is refused as well, so the row keeps its place among ties.
        if (method == leaderboard_upload_keep_best && !better(board, score, row.score))
            return false;
        row.score = score;
        row.details = std::move(details);
        // A fresh number puts the row behind those already holding the same score.
        row.reached = boards().next_reached++;
        return true;
    }
    board.rows.push_back({user, score, std::move(details), boards().next_reached++});
    return true;
}

} // namespace

// Spends one refusal each time it says true, so callers test it last: a call turned down for its
// arguments leaves the count alone.
bool HubLeaderboards::refused() {
    if (faults.refusals <= 0)
        return false;
    --faults.refusals;
    return true;
}

// Spends one failure in the same way, but only for calls that got past the refusal check.
bool HubLeaderboards::io_failure() {
    if (faults.io_failures <= 0)
        return false;
    --faults.io_failures;
    return true;
}

uint64_t HubLeaderboards::find(const char* name, bool create, int sort, int display) {
    LeaderboardFindResult result{};
    // Taken first: a call refused for a full event queue changes nothing.
    uint64_t call = hub_begin_call(&context_);
    if (call == 0)
        return 0;
    bool failed;
    {
        std::lock_guard<std::mutex> guard(boards().lock);
        // Counted before the checks, so refused calls show up in the counters too.
        ++(create ? calls.find_or_creates : calls.finds);
        // Creating needs a sort and a display other than 0; a plain find passes 0 for both and
        // skips that test.
        if (!name || !*name || (create && (sort == 0 || display == 0)) || refused())
            return 0;
        // The flag only marks the answer: the lookup, and the making of a board, go on regardless.
        failed = io_failure();
        Board* board = board_named(context_.app, name);
        if (!board && create)
            board = &make_board(context_.app, name, sort, display);
        // Without a board the result stays all zero and the call still completes, so a missing
        // name is an answer and not a refusal.
        if (board)
            result = {handle_of(*board), 1};
    }
    // Outside the block above, so the file's lock is already released, as the header's rule on the
    // hub's lock asks.
    hub_complete_call(&context_, call, &result, sizeof result, failed);
    return call;
}

uint64_t HubLeaderboards::find_leaderboard(const char* name) {
    return find(name, false, 0, 0);
}

uint64_t HubLeaderboards::find_or_create_leaderboard(const char* name, int sort, int display) {
    return find(name, true, sort, display);
}

uint64_t HubLeaderboards::upload_leaderboard_score(uint64_t leaderboard, int method, int32_t score,
                                                   const int32_t* details, int detail_count) {
    LeaderboardScoreUploaded result{};
    // Taken first: a call refused for a full event queue changes nothing.
    uint64_t call = hub_begin_call(&context_);
    if (call == 0)
        return 0;
    bool failed;
    {
        std::lock_guard<std::mutex> guard(boards().lock);
        ++calls.uploads;
        calls.last_method = method;
        calls.last_detail_count = detail_count;
        // Recorded before the arguments are checked: a null pointer or a negative count gives an
        // empty range here.
        calls.last_details.assign(details, details ? details + std::max(detail_count, 0) : details);
        auto found = boards().boards.find(leaderboard);
        // A handle is good only within the app that owns the board, though the table holds the
        // boards of all apps.
        if (found == boards().boards.end() || found->second.app != context_.app ||
            detail_count < 0 || detail_count > leaderboard_max_details ||
            (detail_count > 0 && !details) ||
            (method != leaderboard_upload_keep_best && method != leaderboard_upload_force_update) ||
            refused())
            return 0;
        failed = io_failure();
        Board& board = found->second;
        result.leaderboard = leaderboard;
        result.score = score;
        // Must be read before set_score changes the row; 0 means the user had no score yet.
        result.global_rank_previous = rank_of(board, context_.user_id);
        // On an I/O failure the board is left as it was, so both ranks come out equal and success
        // stays 0.
        if (!failed) {
            result.success = 1;
            result.score_changed =
                set_score(board, context_.user_id, method, score, calls.last_details);
        }
        result.global_rank_new = rank_of(board, context_.user_id);
    }
    hub_complete_call(&context_, call, &result, sizeof result, failed);
    return call;
}

uint64_t HubLeaderboards::download_leaderboard_entries(uint64_t leaderboard, int request, int first,
                                                       int last) {
    LeaderboardScoresDownloaded result{};
    // Taken first: a call refused for a full event queue changes nothing.
    uint64_t call = hub_begin_call(&context_);
    if (call == 0)
        return 0;
    bool failed;
    {
        std::lock_guard<std::mutex> guard(boards().lock);
        ++calls.downloads;
        calls.last_request = request;
        calls.last_first = first;
        calls.last_last = last;
        auto found = boards().boards.find(leaderboard);
        if (found == boards().boards.end() || found->second.app != context_.app ||
            request < leaderboard_request_global || request > leaderboard_request_friends ||
            refused())
            return 0;
        failed = io_failure();
        std::vector<const BoardRow*> rows = ranked(found->second);
        int low = first, high = last;
        // With the user at rank 5, offsets -2 to 2 become ranks 3 to 7. At rank 1 they become -1
        // to 3, and since no row has a rank below 1 the first three are taken.
        if (request == leaderboard_request_around_user) {
            int own = rank_of(found->second, context_.user_id);
            // Ranks around the user are offsets that may reach the ends of int: summed wide, then
            // held to the ranks there can be.
            auto around = [own](int offset) {
                return int(std::clamp<int64_t>(int64_t(own) + offset, INT32_MIN, INT32_MAX));
            };
            // A user without a score gets the empty range 1 to 0, so no row matches.
            low = own ? around(first) : 1;
            high = own ? around(last) : 0;
        }
        std::vector<DownloadedEntry> entries;
        for (size_t i = 0; i < rows.size(); ++i) {
            int rank = int(i) + 1;
            const BoardRow& row = *rows[i];
            // A friends request ignores the range, and its entries keep their rank on the whole
            // board.
            bool wanted = request == leaderboard_request_friends
                              ? row.user == context_.user_id ||
                                    std::count(friends.begin(), friends.end(), row.user) != 0
                              : rank >= low && rank <= high;
            if (wanted)
                entries.push_back(
                    {{row.user, rank, row.score, int32_t(row.details.size()), 0}, row.details});
        }
        result.leaderboard = leaderboard;
        result.entry_count = int32_t(entries.size());
        // On an I/O failure nothing is stored and the entries handle stays 0, while the entry
        // count is still filled in.
        if (!failed) {
            result.entries = next_download_++;
            // These are copies, so later uploads don't alter a finished download.
            downloads_[result.entries] = std::move(entries);
        }
    }
    hub_complete_call(&context_, call, &result, sizeof result, failed);
    return call;
}

bool HubLeaderboards::get_downloaded_leaderboard_entry(uint64_t entries, int index,
                                                       LeaderboardEntryData& out, int32_t* details,
                                                       int max_details) {
    std::lock_guard<std::mutex> guard(boards().lock);
    auto found = downloads_.find(entries);
    // The sign is tested before the cast, which would turn a negative index into a huge one.
    if (found == downloads_.end() || index < 0 || size_t(index) >= found->second.size() ||
        faults.unreadable_entries.count(index))
        return false;
    const DownloadedEntry& entry = found->second[size_t(index)];
    out = entry.row;
    // The row keeps the full detail count even when fewer fit: with 3 details and room for 2, two
    // are copied and out.details says 3.
    int copied = details ? std::min(max_details, int(entry.details.size())) : 0;
    // A negative max_details is raised to 0 here, and nothing is written through a null details.
    std::copy_n(entry.details.begin(), std::max(copied, 0), details);
    return true;
}

// Replaces the faults as a whole; what was left of the earlier ones is dropped.
void hub_set_leaderboard_faults(SteamHubContext* context, const LeaderboardFaults& faults) {
    std::lock_guard<std::mutex> guard(boards().lock);
    context->leaderboards.faults = faults;
}

LeaderboardCalls hub_leaderboard_calls(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(boards().lock);
    return context->leaderboards.calls;
}

void hub_set_leaderboard_friends(SteamHubContext* context, const std::vector<uint64_t>& friends) {
    std::lock_guard<std::mutex> guard(boards().lock);
    context->leaderboards.friends = friends;
}

void hub_set_leaderboard_score(uint32_t app, const std::string& name, int sort, uint64_t user,
                               int32_t score, const std::vector<int32_t>& details) {
    std::lock_guard<std::mutex> guard(boards().lock);
    Board* board = board_named(app, name);
    // The sort matters only when the board is made here; an existing board keeps its own.
    if (!board)
        board = &make_board(app, name, sort, 1);
    set_score(*board, user, leaderboard_upload_force_update, score, details);
}

// Writes score and details only when it returns true.
bool hub_leaderboard_score(uint32_t app, const std::string& name, uint64_t user, int32_t& score,
                           std::vector<int32_t>* details) {
    std::lock_guard<std::mutex> guard(boards().lock);
    Board* board = board_named(app, name);
    if (!board)
        return false;
    for (const BoardRow& row : board->rows) {
        if (row.user == user) {
            score = row.score;
            if (details)
                *details = row.details;
            return true;
        }
    }
    return false;
}

void hub_clear_leaderboards() {
    std::lock_guard<std::mutex> guard(boards().lock);
    // Downloads belong to their contexts and stay readable.
    boards().boards.clear();
    // Handles are given out again from 1, so one kept from before may name another board.
    // next_reached runs on, as it only has to grow.
    boards().next_handle = 1;
}

} // namespace korvalin::steamworks
