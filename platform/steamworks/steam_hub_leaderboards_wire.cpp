/*
 * Carries leaderboard calls over the link, with both ends side by side. LinkedLeaderboards packs a
 * call's arguments into a frame and reads the reply; hub_serve_leaderboards_request unpacks the
 * same fields, runs the call on the context's leaderboards and writes the answer. The two must
 * read and write fields in the same order and width, so a change on one side needs its match on
 * the other. Finds, uploads and downloads bring back only a call handle, while reading an entry
 * brings back the row itself.
 */
#include "platform/steamworks/steam_hub_leaderboards_wire.h"

#include "platform/steamworks/steam_hub_context.h"

#include <algorithm>
#include <string>
#include <vector>

namespace korvalin::steamworks {

namespace {

FrameWriter request(LeaderboardCall call) {
    FrameWriter frame(0, uint8_t(HubRequest::leaderboards));
    frame.u8(uint8_t(call));
    return frame;
}

} // namespace

// Each case reads its fields first and tests in.failed() before it touches the boards, so a short
// frame changes nothing.
bool hub_serve_leaderboards_request(SteamHubContext& context, FrameReader& in, FrameWriter& out) {
    HubLeaderboards& boards = context.leaderboards;
    switch (LeaderboardCall(in.u8())) {
    case LeaderboardCall::find: {
        std::string name = in.text();
        if (in.failed())
            return false;
        out.u64(boards.find_leaderboard(name.c_str()));
        return true;
    }
    case LeaderboardCall::find_or_create: {
        std::string name = in.text();
        // Declarators are evaluated left to right, which keeps the reads in wire order. As
        // arguments of one call their order would be unspecified.
        uint32_t sort = in.u32(), display = in.u32();
        if (in.failed())
            return false;
        out.u64(boards.find_or_create_leaderboard(name.c_str(), int(sort), int(display)));
        return true;
    }
    case LeaderboardCall::upload: {
        uint64_t board = in.u64();
        uint32_t method = in.u32(), score = in.u32(), count = in.u32();
        if (in.failed())
            return false;
        // Must come before the loop, as count comes from the frame and the array has a fixed size.
        // The answer is handle 0, not a malformed frame.
        if (count > uint32_t(leaderboard_max_details)) {
            out.u64(0);
            return true;
        }
        int32_t details[leaderboard_max_details];
        for (uint32_t i = 0; i < count; ++i)
            details[i] = int32_t(in.u32());
        if (in.failed())
            return false;
        // Signed values travel as u32 and are cast back: a score of -5 goes out as 4294967291 and
        // arrives as -5.
        out.u64(boards.upload_leaderboard_score(board, int(method), int32_t(score),
                                                count ? details : nullptr, int(count)));
        return true;
    }
    case LeaderboardCall::download: {
        uint64_t board = in.u64();
        uint32_t kind = in.u32(), first = in.u32(), last = in.u32();
        if (in.failed())
            return false;
        out.u64(boards.download_leaderboard_entries(board, int(kind), int(first), int(last)));
        return true;
    }
    case LeaderboardCall::entry: {
        uint64_t entries = in.u64();
        uint32_t index = in.u32(), most = in.u32();
        if (in.failed())
            return false;
        LeaderboardEntryData row{};
        int32_t details[leaderboard_max_details] = {};
        // Limits the copy to the local array, whatever the frame asks for.
        int kept = int(std::min(most, uint32_t(leaderboard_max_details)));
        bool read =
            boards.get_downloaded_leaderboard_entry(entries, int(index), row, details, kept);
        // The row is written even when the read failed, as zeros, so the reply has the same fields
        // either way.
        out.u8(read);
        out.u64(row.user);
        out.u32(uint32_t(row.global_rank));
        out.u32(uint32_t(row.score));
        out.u32(uint32_t(row.details));
        out.u64(row.ugc);
        // row.details is the entry's full count, not the number copied: with 5 details and kept at
        // 3, three follow.
        uint32_t copied = read ? uint32_t(std::clamp(row.details, 0, kept)) : 0;
        out.u32(copied);
        for (uint32_t i = 0; i < copied; ++i)
            out.u32(uint32_t(details[i]));
        return true;
    }
    // Takes in unknown call bytes as well as the end marker.
    default:
        return false;
    }
}

// Sends the frame and reads the one u64 of the reply. A reply too short to hold it gives 0, the
// same as a refused call.
uint64_t LinkedLeaderboards::call_handle(FrameWriter& frame) {
    std::vector<uint8_t> reply;
    FrameReader in = link_.call(frame, reply);
    uint64_t handle = in.u64();
    return in.failed() ? 0 : handle;
}

uint64_t LinkedLeaderboards::find_leaderboard(const char* name) {
    FrameWriter frame = request(LeaderboardCall::find);
    frame.text(name);
    return call_handle(frame);
}

uint64_t LinkedLeaderboards::find_or_create_leaderboard(const char* name, int sort, int display) {
    FrameWriter frame = request(LeaderboardCall::find_or_create);
    frame.text(name);
    frame.u32(uint32_t(sort));
    frame.u32(uint32_t(display));
    return call_handle(frame);
}

uint64_t LinkedLeaderboards::upload_leaderboard_score(uint64_t leaderboard, int method,
                                                      int32_t score, const int32_t* details,
                                                      int detail_count) {
    // Checked before sending because the loop below reads details, and a count of -1 would go out
    // as 4294967295. The method and the board are left for the hub to check.
    if (detail_count < 0 || detail_count > leaderboard_max_details ||
        (detail_count > 0 && !details))
        return 0;
    FrameWriter frame = request(LeaderboardCall::upload);
    frame.u64(leaderboard);
    frame.u32(uint32_t(method));
    frame.u32(uint32_t(score));
    frame.u32(uint32_t(detail_count));
    for (int i = 0; i < detail_count; ++i)
        frame.u32(uint32_t(details[i]));
    return call_handle(frame);
}

// The parameter is request_kind because one named request would hide the helper that starts the
// frame.
uint64_t LinkedLeaderboards::download_leaderboard_entries(uint64_t leaderboard, int request_kind,
                                                          int first, int last) {
    FrameWriter frame = request(LeaderboardCall::download);
    frame.u64(leaderboard);
    frame.u32(uint32_t(request_kind));
    frame.u32(uint32_t(first));
    frame.u32(uint32_t(last));
    return call_handle(frame);
}

bool LinkedLeaderboards::get_downloaded_leaderboard_entry(uint64_t entries, int index,
                                                          LeaderboardEntryData& out,
                                                          int32_t* details, int max_details) {
    // Without a buffer it asks for 0 details, and a negative room counts as 0.
    int most = details ? std::clamp(max_details, 0, leaderboard_max_details) : 0;
    FrameWriter frame = request(LeaderboardCall::entry);
    frame.u64(entries);
    // A negative index survives the trip through u32 and is turned down by the hub's own range
    // check.
    frame.u32(uint32_t(index));
    frame.u32(uint32_t(most));
    std::vector<uint8_t> reply;
    FrameReader in = link_.call(frame, reply);
    bool read = in.u8() != 0;
    LeaderboardEntryData row{};
    row.user = in.u64();
    row.global_rank = int32_t(in.u32());
    row.score = int32_t(in.u32());
    row.details = int32_t(in.u32());
    row.ugc = in.u64();
    uint32_t copied = in.u32();
    // The hub's count is held to what was asked for, which also keeps the loop within got and the
    // copy within the caller's buffer.
    if (!read || in.failed() || copied > uint32_t(most))
        return false;
    int32_t got[leaderboard_max_details];
    for (uint32_t i = 0; i < copied; ++i)
        got[i] = int32_t(in.u32());
    if (in.failed())
        return false;
    // The caller's buffers are written only after the whole reply has been read, so a false return
    // leaves both untouched.
    std::copy_n(got, copied, details);
    out = row;
    return true;
}

} // namespace korvalin::steamworks
