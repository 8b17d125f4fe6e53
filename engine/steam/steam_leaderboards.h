// SteamLeaderboards: every leaderboard operation of the game, grouped in transactions. A caller
// opens a transaction (find, upload or download), adds one request per leaderboard name, commits,
// polls the progress until the transaction is done and closes it. Each request is a short chain
// of platform calls answered as call results. Found handles are cached under the lower-cased
// name, and the cache is asked with the name as given, so only lower-case names skip the lookup.
//
// Statuses: a transaction is 0 uncommitted, 1 committed, 2 done; its work 0 uncommitted,
// 1 committed, 3 failed, 4 succeeded (leaderboard_status_text). Transactions live until closed;
// requests added after the commit never start.
//
// Ownership: create makes the object from the application static allocator; destroy closes every
// transaction. A "steam_leaderboards" proxy over the default allocator holds transactions,
// requests, names, details and entries; a progress record and its entries belong to their
// transaction. Threads: main thread only; the answers arrive inside the platform's callback run.
// Failure: statuses and log lines under "SteamLeaderboards" (and "SteamStats" for commits and
// progress of unknown ids); without the leaderboards interface nothing starts.
#pragma once

#include "foundation/containers/btree.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/text/string.h"
#include "script/operation_map.h"

namespace korvalin {

class Steam;
class SteamStats;

enum LeaderboardStatus : u32 {
    leaderboard_uncommitted = 0,
    leaderboard_committed = 1,
    leaderboard_done = 2,
    leaderboard_failed = 3,
    leaderboard_succeeded = 4,
};

enum LeaderboardProgressKind : u32 {
    leaderboard_find_progress = 200,
    leaderboard_upload_progress = 201,
    leaderboard_download_progress = 202,
};

// "uncommited", "commited", "done", "failed", "succeeded"; "" for any other value.
const char* leaderboard_status_text(u32 status);

// The largest detail block of an upload or an entry: 64 32-bit details.
inline constexpr u32 leaderboard_detail_bytes = 256;

struct LeaderboardEntry {
    u64 user;
    // Owned copies; details null when the entry has none.
    char* name;
    i32 global_rank;
    i32 score;
    u32 detail_bytes;
    u8* details;
};

struct LeaderboardProgress {
    u32 kind;
    const u32* transaction_status;
    const u32* work_status;
    // Downloads only.
    u32 entry_count = 0;
    const LeaderboardEntry* entries = nullptr;
};

struct LeaderboardHandleEntry {
    LeaderboardHandleEntry(Allocator& allocator, const char* name) : name(allocator, name) {}
    String name;
    u64 handle = 0;
};

struct LeaderboardHandleTraits {
    using Entry = LeaderboardHandleEntry;
    using Key = const char*;
    static int compare(const Entry& entry, const char* key);
    static void construct(Entry* slot, Allocator& allocator, const char* key) {
        new (slot) Entry(allocator, key);
    }
    static const char* key(const Entry& entry) { return entry.name.c_str(); }
};

using LeaderboardHandleCache = BTree<LeaderboardHandleTraits>;

// Reads an integer stat of the user; false when stats cannot answer.
using LeaderboardStatReader = bool (*)(const char* stat, i32& value);

class SteamLeaderboards {
public:
    static SteamLeaderboards* create(Steam* steam, SteamStats* stats);
    static void destroy(SteamLeaderboards* leaderboards);

    SteamLeaderboards(Steam* steam, SteamStats* stats);
    ~SteamLeaderboards();
    SteamLeaderboards(const SteamLeaderboards&) = delete;
    SteamLeaderboards& operator=(const SteamLeaderboards&) = delete;

    u32 new_find_transaction();
    u32 new_upload_transaction();
    u32 new_download_transaction();

    void add_find(u32 id, const char* name);
    void add_find_or_create(u32 id, const char* name, i32 sort, i32 display);
    // detail_bytes at most leaderboard_detail_bytes; details, when given with a count, are read
    // for all leaderboard_detail_bytes.
    void add_upload(u32 id, const char* name, i32 score, i32 method, u32 detail_bytes,
                    const u8* details);
    void add_upload_from_stat(u32 id, const char* name, const char* stat, i32 method,
                              u32 detail_bytes, const u8* details);
    void add_download(u32 id, const char* name, i32 request, i32 first, i32 last);

    void commit(u32 id);
    // Null (and logged) for an id that is not open.
    const LeaderboardProgress* progress(u32 id);
    void close(u32 id);
    // Each frame; the answers need nothing of it.
    void update() {}

    // How uploads from stats read their score; none: the user's integer stat through the
    // services, when the stats object was given (else every stat reads as missing).
    void set_stat_reader(LeaderboardStatReader reader) { stat_reader_ = reader; }

    Steam* steam() const { return steam_; }
    Allocator& allocator() { return allocator_; }
    LeaderboardHandleCache& handles() { return handles_; }
    u32 open_transactions() const { return transactions_.size(); }

private:
    template <class Transaction> u32 open();
    template <class Transaction> Transaction* transaction(u32 id, const char* missing_message);

    Steam* steam_;
    SteamStats* stats_;
    ProxyAllocator allocator_;
    OperationMap transactions_;
    LeaderboardHandleCache handles_;
    LeaderboardStatReader stat_reader_ = nullptr;
};

} // namespace korvalin
