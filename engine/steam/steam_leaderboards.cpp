/*
 * Runs leaderboard finds, uploads and downloads as transactions that are filled, committed, polled
 * and closed by id. commit starts each request; the platform's answer later reaches that request's
 * callback, which reports to end_request on its transaction. That counts the answers, updates the
 * two statuses and passes the result to request_finished, where finds cache handles and downloads
 * copy rows. Uploads and downloads share BoardRequest, which resolves the board's handle from the
 * cache or by a lookup before making its second call. Callers watch all this through a
 * LeaderboardProgress record that points into the transaction.
 */
#include "steam/steam_leaderboards.h"

#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "foundation/text/string_helpers.h"
#include "platform/steamworks/steam_leaderboards_api.h"
#include "platform/steamworks/steam_user_stats_api.h"
#include "steam/engine_running_lowered.h"
#include "steam/steam.h"
#include "steam/steam_callback.h"

#include <cstring>

namespace korvalin {

namespace {

constexpr char log_system[] = "SteamLeaderboards";

// Tag for the AsyncOperation base. The progress record carries its own separate code from
// LeaderboardProgressKind.
enum TransactionKind : u32 {
    find_transaction = 0,
    upload_transaction = 1,
    download_transaction = 2
};

using steamworks::LeaderboardFindResult;
using steamworks::LeaderboardScoresDownloaded;
using steamworks::LeaderboardScoreUploaded;

class LeaderboardRequest;

// What a find request hands its transaction when it ends.
struct FoundBoard {
    // Zero when the board was not found.
    u64 handle;
    // Points into the request's own string, so it is good as long as the request lives.
    const char* name;
};

// Shared base of the three transaction kinds. It owns its requests and decides when the whole
// group is done and whether it failed.
class LeaderboardTransaction : public AsyncOperation {
public:
    // progress takes the addresses of the two status fields, so a caller holding the record sees
    // later changes without asking again. The transaction must therefore stay at one address until
    // it is deleted.
    LeaderboardTransaction(TransactionKind kind, SteamLeaderboards& owner, u32 progress_kind)
        : AsyncOperation(kind), owner(owner),
          requests(owner.allocator()), progress{progress_kind, &transaction_status, &work_status} {}
    // Defined after LeaderboardRequest, because deleting the requests needs the complete type.
    ~LeaderboardTransaction() override;

    // A request has ended with leaderboard_failed or leaderboard_succeeded.
    void end_request(u32 result, const void* data) {
        // The number of requests in the tree is the number of answers awaited, which is why commit
        // takes out those that did not start.
        ++finished;
        bool last = finished == requests.size();
        if (last)
            transaction_status = leaderboard_done;
        // One failure decides the whole group. With three requests where the second fails,
        // work_status turns failed at the second answer, and the third sets the transaction to
        // done without changing that.
        if (result == leaderboard_failed)
            work_status = leaderboard_failed;
        if (last && work_status != leaderboard_failed)
            work_status = leaderboard_succeeded;
        // Runs after the statuses are set, so on the last answer the transaction already reads as
        // done here.
        request_finished(result, data);
    }
    // data depends on the kind of request: a FoundBoard for finds, the platform's answer for
    // downloads, null for uploads and for failed board lookups. It is valid just for the duration
    // of the call.
    virtual void request_finished(u32 result, const void* data) = 0;

    SteamLeaderboards& owner;
    u32 transaction_status = leaderboard_uncommitted;
    u32 work_status = leaderboard_uncommitted;
    // Keyed by the 64-bit hash of the leaderboard name; the transaction deletes the requests.
    BTreeMap<u64, LeaderboardRequest*> requests;
    u32 finished = 0;
    LeaderboardProgress progress;
};

// Stores "Best" under "best", and overwrites the handle if the name is already there. If the
// insert yields no entry, the handle is simply not cached and a later request looks it up again.
void remember_handle(SteamLeaderboards& owner, const char* name, u64 handle) {
    String lower(owner.allocator(), name);
    string_to_lower(lower.data());
    auto entry = owner.handles().find_or_insert(lower.c_str());
    if (entry != owner.handles().end())
        entry->handle = handle;
}

// Zero when the name is not cached in the form given.
u64 cached_handle(SteamLeaderboards& owner, const char* name) {
    auto entry = owner.handles().find(name);
    return entry == owner.handles().end() ? 0 : entry->handle;
}

// One leaderboard's work inside a transaction. If start returns true, the request must later call
// end_request exactly once, or the transaction stays short of done. If it returns false it must
// not, because commit deletes it.
class LeaderboardRequest {
public:
    LeaderboardRequest(LeaderboardTransaction& transaction, const char* name)
        : transaction_(transaction), name_(transaction.owner.allocator(), name) {}
    virtual ~LeaderboardRequest() = default;
    // Derived requests bind call results to their own address, so a copy would carry results that
    // point at the original.
    LeaderboardRequest(const LeaderboardRequest&) = delete;
    LeaderboardRequest& operator=(const LeaderboardRequest&) = delete;

    // True when a platform call is under way.
    virtual bool start() = 0;

protected:
    LeaderboardTransaction& transaction_;
    // Handle of the latest platform call, zero when none was made; start's return value is derived
    // from it.
    u64 api_call_ = 0;
    String name_;
};

LeaderboardTransaction::~LeaderboardTransaction() {
    // Requests that did not start were already erased by commit, so none is deleted twice.
    for (auto& entry : requests)
        delete_object(owner.allocator(), entry.value);
}

// Looks up one board, creating it when asked to. It reports a FoundBoard on failure too, so that
// the transaction can log the name.
class FindRequest final : public LeaderboardRequest {
public:
    FindRequest(LeaderboardTransaction& transaction, const char* name, i32 sort, i32 display)
        : LeaderboardRequest(transaction, name), sort_(sort), display_(display),
          found_(this, &FindRequest::on_found, steamworks::leaderboard_find_result_callback,
                 false) {}

    bool start() override {
        steamworks::SteamLeaderboardsApi* api = steamworks::steam_leaderboards();
        if (!api)
            return false;
        // Creation needs both a sort and a display value. add_find passes 0 and 0, so it looks up
        // an existing board without creating one.
        api_call_ = sort_ != 0 && display_ != 0
                        ? api->find_or_create_leaderboard(name_.c_str(), sort_, display_)
                        : api->find_leaderboard(name_.c_str());
        found_.arm(api_call_);
        return api_call_ != 0;
    }

private:
    void on_found(const LeaderboardFindResult& answer, bool io_failure) {
        // After an I/O failure the answer's content means nothing, so that flag is tested first.
        bool found = !io_failure && answer.found;
        FoundBoard board{found ? answer.leaderboard : 0, name_.c_str()};
        transaction_.end_request(found ? leaderboard_succeeded : leaderboard_failed, &board);
    }

    i32 sort_;
    i32 display_;
    SteamCallResult<FindRequest, LeaderboardFindResult> found_;
};

// Uploads and downloads look their board up first unless its handle is cached.
class BoardRequest : public LeaderboardRequest {
public:
    BoardRequest(LeaderboardTransaction& transaction, const char* name)
        : LeaderboardRequest(transaction, name),
          found_(this, &BoardRequest::on_found, steamworks::leaderboard_find_result_callback,
                 false) {}

    bool start() override {
        // A cached handle saves a round trip: the upload or download is then made directly within
        // start.
        if (u64 handle = cached_handle(transaction_.owner, name_.c_str())) {
            board_ = handle;
            return act();
        }
        steamworks::SteamLeaderboardsApi* api = steamworks::steam_leaderboards();
        if (!api)
            return false;
        api_call_ = api->find_leaderboard(name_.c_str());
        found_.arm(api_call_);
        return api_call_ != 0;
    }

protected:
    // The upload or download itself on the known board: its call handle, whose answer the
    // request has armed for.
    virtual u64 call(steamworks::SteamLeaderboardsApi& api) = 0;

    // Set from the cache or from the lookup's answer before call runs.
    u64 board_ = 0;

private:
    // Makes the second call of the chain. False means it did not begin: start passes that on to
    // commit, which drops the request, while on_found turns it into a failed end.
    bool act() {
        // The lookup is over or was not needed, so its call result is set to no call before
        // api_call_ takes the new handle.
        found_.arm(0);
        steamworks::SteamLeaderboardsApi* api = steamworks::steam_leaderboards();
        if (!api)
            return false;
        api_call_ = call(*api);
        return api_call_ != 0;
    }

    void on_found(const LeaderboardFindResult& answer, bool io_failure) {
        if (!io_failure && answer.found) {
            board_ = answer.leaderboard;
            // Cached before the next call, so the handle is kept even if that call does not begin.
            remember_handle(transaction_.owner, name_.c_str(), board_);
            // Once the second call is under way, its own callback ends the request. Ending it here
            // as well would count it twice.
            if (act())
                return;
        }
        // Reached after an I/O failure, an unknown board, or a second call that did not begin.
        transaction_.end_request(leaderboard_failed, nullptr);
    }

    SteamCallResult<BoardRequest, LeaderboardFindResult> found_;
};

class UploadRequest final : public BoardRequest {
public:
    UploadRequest(LeaderboardTransaction& transaction, const char* name, i32 score, i32 method,
                  u32 detail_bytes, const u8* details)
        : BoardRequest(transaction, name), score_(score), method_(method),
          uploaded_(this, &UploadRequest::on_uploaded,
                    steamworks::leaderboard_score_uploaded_callback, false) {
        if (detail_bytes != 0 && details) {
            // The details are copied because the upload may go out long after this constructor,
            // once the lookup is answered. The block has the full 256 bytes, aligned for reading
            // as i32. If the allocation fails, the score is uploaded without details.
            details_ = static_cast<u8*>(
                transaction.owner.allocator().allocate(leaderboard_detail_bytes, 4).pointer);
            if (details_) {
                std::memcpy(details_, details, leaderboard_detail_bytes);
                detail_bytes_ = detail_bytes > leaderboard_detail_bytes ? leaderboard_detail_bytes
                                                                        : detail_bytes;
            }
        }
    }
    ~UploadRequest() override { transaction_.owner.allocator().deallocate(details_); }

    bool start() override {
        // A fatal exit inside the platform's call is not the engine's own.
        EngineRunningLowered lowered;
        // The guard lives until this returns, so it spans the lookup, or the upload itself when
        // the handle is cached.
        return BoardRequest::start();
    }

private:
    u64 call(steamworks::SteamLeaderboardsApi& api) override {
        const i32* details = detail_bytes_ ? reinterpret_cast<const i32*>(details_) : nullptr;
        // The platform counts details in 32-bit values, so bytes are rounded up: 5 bytes give (5 +
        // 3) / 4 = 2, and 256 give 64. Rounding up stays inside the 256-byte block.
        u64 handle = api.upload_leaderboard_score(board_, method_, score_, details,
                                                  i32((detail_bytes_ + 3) / 4));
        uploaded_.arm(handle);
        return handle;
    }

    void on_uploaded(const LeaderboardScoreUploaded& answer, bool io_failure) {
        // An answer that arrives intact can still refuse the score, so success has to be 1 as
        // well.
        transaction_.end_request(!io_failure && answer.success == 1 ? leaderboard_succeeded
                                                                    : leaderboard_failed,
                                 nullptr);
    }

    i32 score_;
    i32 method_;
    // Stays zero unless the details were really copied; call then sends a null pointer and a count
    // of zero.
    u32 detail_bytes_ = 0;
    u8* details_ = nullptr;
    SteamCallResult<UploadRequest, LeaderboardScoreUploaded> uploaded_;
};

class DownloadRequest final : public BoardRequest {
public:
    DownloadRequest(LeaderboardTransaction& transaction, const char* name, i32 request, i32 first,
                    i32 last)
        : BoardRequest(transaction, name), request_(request), first_(first), last_(last),
          downloaded_(this, &DownloadRequest::on_downloaded,
                      steamworks::leaderboard_scores_downloaded_callback, false) {}

private:
    u64 call(steamworks::SteamLeaderboardsApi& api) override {
        // The range goes to the platform as given; what first and last count from depends on the
        // request type.
        u64 handle = api.download_leaderboard_entries(board_, request_, first_, last_);
        downloaded_.arm(handle);
        return handle;
    }

    void on_downloaded(const LeaderboardScoresDownloaded& answer, bool io_failure) {
        // The answer is a reference that lives for this callback, so DownloadTransaction must copy
        // the rows out before end_request returns. A board with no entries still counts as a
        // success.
        transaction_.end_request(io_failure ? leaderboard_failed : leaderboard_succeeded, &answer);
    }

    i32 request_;
    i32 first_;
    i32 last_;
    SteamCallResult<DownloadRequest, LeaderboardScoresDownloaded> downloaded_;
};

class FindTransaction final : public LeaderboardTransaction {
public:
    explicit FindTransaction(SteamLeaderboards& owner)
        : LeaderboardTransaction(find_transaction, owner, leaderboard_find_progress) {}

    void request_finished(u32 result, const void* data) override {
        // Not null even on failure, because FindRequest passes a board both ways and
        // add_find_or_create puts no other request type in here.
        const auto* board = static_cast<const FoundBoard*>(data);
        // A zero handle is not worth caching, since cached_handle uses zero for a missing name.
        if (result == leaderboard_succeeded && board->handle != 0)
            remember_handle(owner, board->name, board->handle);
        else
            log_info(log_system, "Failed to acquire handle for leaderboard(%s)!.", board->name);
    }
};

// The outcome of an upload is visible through the statuses alone.
class UploadTransaction final : public LeaderboardTransaction {
public:
    explicit UploadTransaction(SteamLeaderboards& owner)
        : LeaderboardTransaction(upload_transaction, owner, leaderboard_upload_progress) {}

    // The new rank and score of the answer are not kept.
    void request_finished(u32, const void*) override {}
};

// Owns the downloaded rows, with their names and details, and shows them through progress until it
// is closed.
class DownloadTransaction final : public LeaderboardTransaction {
public:
    explicit DownloadTransaction(SteamLeaderboards& owner)
        : LeaderboardTransaction(download_transaction, owner, leaderboard_download_progress) {}
    ~DownloadTransaction() override { free_entries(); }

    void request_finished(u32 result, const void* data) override {
        // data is null when the board lookup failed; after a failed download it is an answer that
        // must not be read.
        if (result != leaderboard_succeeded || !data)
            return;
        const auto& answer = *static_cast<const LeaderboardScoresDownloaded*>(data);
        steamworks::SteamLeaderboardsApi* api = steamworks::steam_leaderboards();
        // An empty answer returns before free_entries, so rows from an earlier request of the same
        // transaction stay in place.
        if (answer.entry_count < 1 || !api)
            return;
        // A second download in one transaction replaces the first one's entries.
        free_entries();
        Allocator& a = owner.allocator();
        u32 count = u32(answer.entry_count);
        // Room for every announced row, though fewer may be filled. The u64 keeps the size from
        // overflowing in 32 bits.
        entries_ = static_cast<LeaderboardEntry*>(
            a.allocate(u64(count) * sizeof(LeaderboardEntry), alignof(LeaderboardEntry)).pointer);
        if (!entries_)
            return;
        // Scratch space reused for each row; the values that count are copied out below.
        i32 details[steamworks::leaderboard_max_details];
        for (u32 index = 0; index < count; ++index) {
            steamworks::LeaderboardEntryData row{};
            if (!api->get_downloaded_leaderboard_entry(answer.entries, i32(index), row, details,
                                                       steamworks::leaderboard_max_details))
                continue;
            // filled_ advances only for rows that were read, so entries stay contiguous: if row 2
            // of 5 fails, row 3 lands in slot 2 and filled_ ends at 4.
            LeaderboardEntry& entry = entries_[filled_++];
            // The whole entry is assigned before its details are allocated, so free_entries finds
            // valid or null pointers even if that allocation fails. The name is null if its copy
            // could not be made.
            entry = {row.user,
                     copy_text(owner.steam() ? owner.steam()->user_name(row.user) : ""),
                     row.global_rank,
                     row.score,
                     0,
                     nullptr};
            // The platform copies at most 64; a larger count is not trusted.
            u32 detail_count = row.details < 0 ? 0
                               : row.details > steamworks::leaderboard_max_details
                                   ? u32(steamworks::leaderboard_max_details)
                                   : u32(row.details);
            // A count of 3 copies 12 bytes, 70 is cut to 64 values or 256 bytes, and -1 copies
            // nothing.
            if (detail_count != 0) {
                entry.details = static_cast<u8*>(a.allocate(detail_count * 4, 4).pointer);
                if (entry.details) {
                    std::memcpy(entry.details, details, detail_count * 4);
                    entry.detail_bytes = detail_count * 4;
                }
            }
        }
        // With no readable row, progress keeps the zero count and null pointer that free_entries
        // gave it.
        if (filled_ != 0) {
            progress.entry_count = filled_;
            progress.entries = entries_;
        }
    }

private:
    char* copy_text(const char* text) {
        u64 size = std::strlen(text) + 1;
        auto* copy = static_cast<char*>(owner.allocator().allocate(size, 1).pointer);
        if (copy)
            std::memcpy(copy, text, size);
        return copy;
    }

    void free_entries() {
        Allocator& a = owner.allocator();
        // Slots past filled_ are raw memory from the allocator and must not be read.
        for (u32 i = 0; i < filled_; ++i) {
            a.deallocate(entries_[i].name);
            a.deallocate(entries_[i].details);
        }
        a.deallocate(entries_);
        entries_ = nullptr;
        filled_ = 0;
        // Clears the public view too, so a caller polling progress does not see freed rows.
        progress.entry_count = 0;
        progress.entries = nullptr;
    }

    LeaderboardEntry* entries_ = nullptr;
    u32 filled_ = 0;
};

// Adds the request unless one for the name is there already (the first one wins).
template <class Request, class... Arguments>
void add_request(LeaderboardTransaction& transaction, const char* name, Arguments... arguments) {
    u64 key = IdHash64(name).id;
    if (transaction.requests.find(key) != transaction.requests.end())
        return;
    // Made before the slot, so a failed creation leaves no empty slot for commit to call start on.
    auto* request =
        make_object<Request>(transaction.owner.allocator(), transaction, name, arguments...);
    if (!request)
        return;
    auto slot = transaction.requests.find_or_insert(key);
    // Without a slot the tree cannot own the request, so it is deleted here.
    if (slot == transaction.requests.end())
        delete_object(transaction.owner.allocator(), request);
    else
        slot->value = request;
}

} // namespace

const char* leaderboard_status_text(u32 status) {
    static const char* const texts[] = {"uncommited", "commited", "done", "failed", "succeeded"};
    return status < sizeof texts / sizeof texts[0] ? texts[status] : "";
}

int LeaderboardHandleTraits::compare(const Entry& entry, const char* key) {
    // The comparison is case-sensitive, so "Best" does not match the stored "best".
    return std::strcmp(entry.name.c_str(), key);
}

SteamLeaderboards* SteamLeaderboards::create(Steam* steam, SteamStats* stats) {
    return make_object<SteamLeaderboards>(static_allocator(), steam, stats);
}

void SteamLeaderboards::destroy(SteamLeaderboards* leaderboards) {
    if (leaderboards)
        delete_object(static_allocator(), leaderboards);
}

// allocator_ is declared before the two containers that use it, so it is built before them and
// destroyed after them.
SteamLeaderboards::SteamLeaderboards(Steam* steam, SteamStats* stats)
    : steam_(steam), stats_(stats), allocator_("steam_leaderboards", default_allocator()),
      transactions_(allocator_), handles_(allocator_) {}

SteamLeaderboards::~SteamLeaderboards() {
    // Each close removes the first transaction, so the loop ends. It runs while the allocator the
    // transactions need is still alive.
    while (!transactions_.empty())
        close(transactions_.first_id());
}

template <class Transaction> u32 SteamLeaderboards::open() {
    auto* transaction = make_object<Transaction>(allocator_, *this);
    // Zero is the id for failure, whether the object could not be made or the map did not take it.
    // In the latter case the object is deleted here.
    u32 id = transaction ? transactions_.add(transaction) : 0;
    if (transaction && id == 0)
        delete_object(allocator_, transaction);
    return id;
}

u32 SteamLeaderboards::new_find_transaction() {
    return open<FindTransaction>();
}

u32 SteamLeaderboards::new_upload_transaction() {
    return open<UploadTransaction>();
}

u32 SteamLeaderboards::new_download_transaction() {
    return open<DownloadTransaction>();
}

// A request of another kind would be handed answers its transaction cannot read: such a
// transaction counts as not open.
template <class Transaction>
Transaction* SteamLeaderboards::transaction(u32 id, const char* missing_message) {
    AsyncOperation* operation = transactions_.find(id);
    // The cast of a null pointer gives null, so an unknown id and a transaction of another kind
    // end in the same log line.
    auto* transaction = dynamic_cast<Transaction*>(operation);
    if (!transaction)
        log_info(log_system, "%s", missing_message);
    return transaction;
}

void SteamLeaderboards::add_find(u32 id, const char* name) {
    add_find_or_create(id, name, 0, 0);
}

void SteamLeaderboards::add_find_or_create(u32 id, const char* name, i32 sort, i32 display) {
    if (auto* found = transaction<FindTransaction>(id, "Failed to find Leaderboard Transaction"))
        add_request<FindRequest>(*found, name, sort, display);
}

void SteamLeaderboards::add_upload(u32 id, const char* name, i32 score, i32 method,
                                   u32 detail_bytes, const u8* details) {
    if (auto* found = transaction<UploadTransaction>(id, "Failed to find leaderboard transaction"))
        add_request<UploadRequest>(*found, name, score, method, detail_bytes, details);
}

void SteamLeaderboards::add_upload_from_stat(u32 id, const char* name, const char* stat, i32 method,
                                             u32 detail_bytes, const u8* details) {
    i32 value = -1;
    // A reader that has been set replaces the platform's stats. Otherwise stats_ merely decides
    // whether the platform may be asked.
    if (stat_reader_) {
        stat_reader_(stat, value);
    } else if (steamworks::SteamUserStatsApi* api = stats_ ? steamworks::steam_user_stats() : nullptr) {
        int32_t read = -1;
        if (stat && api->get_stat(stat, read))
            value = read;
    }
    // -1 also stands for a stat that could not be read.
    if (value == -1) {
        log_info(log_system, "Failed to get score from stat(%s)", stat);
        return;
    }
    // The score is read when the request is added, so a stat that changes before the commit does
    // not alter the upload.
    add_upload(id, name, value, method, detail_bytes, details);
}

void SteamLeaderboards::add_download(u32 id, const char* name, i32 request, i32 first, i32 last) {
    if (auto* found =
            transaction<DownloadTransaction>(id, "Failed to find leaderboard transaction"))
        add_request<DownloadRequest>(*found, name, request, first, last);
}

void SteamLeaderboards::commit(u32 id) {
    // A static cast is enough because open is what fills the map, and it adds nothing but
    // leaderboard transactions.
    auto* found = static_cast<LeaderboardTransaction*>(transactions_.find(id));
    if (!found) {
        log_info("SteamStats", "Transaction for commit not found!");
        return;
    }
    found->transaction_status = leaderboard_committed;
    for (auto entry = found->requests.begin(); entry != found->requests.end();) {
        // The iterator advances only past requests that started; for the others erase supplies the
        // next position. If one of three is dropped, two answers complete the transaction.
        if (entry->value->start()) {
            ++entry;
            continue;
        }
        delete_object(allocator_, entry->value);
        entry = found->requests.erase(entry);
    }
    // With nothing started no answer will come to finish the transaction, so it ends as failed at
    // once. Committing an empty transaction ends the same way.
    if (found->requests.size() == 0) {
        found->transaction_status = leaderboard_done;
        found->work_status = leaderboard_failed;
    } else {
        found->work_status = leaderboard_committed;
    }
}

const LeaderboardProgress* SteamLeaderboards::progress(u32 id) {
    auto* found = static_cast<LeaderboardTransaction*>(transactions_.find(id));
    if (!found) {
        log_info("SteamStats", "Status for transaction not found!");
        return nullptr;
    }
    // The record is part of the transaction, so the pointer is good until close.
    return &found->progress;
}

void SteamLeaderboards::close(u32 id) {
    AsyncOperation* found = transactions_.find(id);
    if (!found)
        return;
    transactions_.remove(id);
    // The virtual destructor frees the requests and any downloaded rows, so pointers obtained
    // through progress end here. An unknown id is ignored without a log line.
    delete_object(allocator_, found);
}

} // namespace korvalin
