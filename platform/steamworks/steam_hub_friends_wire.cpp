/*
 * Carries the friends calls across the link, with both ends side by side. A LinkedFriends method
 * writes a request, sends it through call() and decodes the reply; hub_serve_friends_request
 * decodes the request, runs the matching method on a SteamHubContext and writes the reply. The
 * order and width of fields written at one end must match the reads at the other, so a change to a
 * call has to be made in both halves. Signed ints travel as u32 and are cast back on arrival. The
 * serving side reads a call's fields and checks failed() before it touches the context.
 */
#include "platform/steamworks/steam_hub_friends_wire.h"

#include "platform/os/process.h"
#include "platform/steamworks/steam_hub_context.h"

#include <algorithm>
#include <cstring>

namespace korvalin::steamworks {

namespace {

// Gives every request the same start: the hub's request kind, then the call byte that the serving
// switch reads first.
FrameWriter friends_request(FriendsCall which) {
    FrameWriter frame(0, uint8_t(HubRequest::friends));
    frame.u8(uint8_t(which));
    return frame;
}

// The id-only calls that answer a u32.
bool serve_number_of(SteamHubContext& context, FriendsCall call, FrameReader& in,
                     FrameWriter& out) {
    uint64_t id = in.u64();
    if (in.failed())
        return false;
    int answer = 0;
    // The switch sends only relationship and persona_state here, so the else branch means
    // persona_state. Another call routed here would need its own branch.
    if (call == FriendsCall::relationship)
        answer = context.friend_relationship(id);
    else
        answer = context.friend_persona_state(id);
    out.u32(uint32_t(answer));
    return true;
}

// Serves both image calls. offset and count are read for image_rgba alone, since an image_size
// request ends after the handle.
bool serve_image(SteamHubContext& context, FriendsCall call, FrameReader& in, FrameWriter& out) {
    int handle = int(in.u32());
    uint32_t offset = call == FriendsCall::image_rgba ? in.u32() : 0;
    uint32_t count = call == FriendsCall::image_rgba ? in.u32() : 0;
    if (in.failed())
        return false;
    uint32_t width = 0, height = 0;
    bool known = context.image_size(handle, width, height);
    if (call == FriendsCall::image_size) {
        // An unknown handle still gets all three fields, with zeros for the dimensions, so the
        // client can read the same layout in both cases.
        out.u8(known);
        out.u32(known ? width : 0);
        out.u32(known ? height : 0);
        return true;
    }
    // Widened before multiplying, so that the product is not cut to 32 bits where size_t is
    // larger.
    size_t total = size_t(width) * height * 4;
    std::vector<uint8_t> pixels(known ? total : 0);
    // The offset test must hold before total - offset is computed below, or the unsigned
    // subtraction would wrap. An offset equal to total is accepted and gives an empty piece, which
    // is how an image without pixels is answered. Each request copies the whole image from the
    // context and then sends a slice of it.
    bool read = known && offset <= total && context.image_rgba(handle, pixels.data(), uint32_t(total));
    // The smallest of three limits wins: with total 300, offset 200 and count 200, the piece is
    // 100 bytes, provided hub_max_payload is at least that.
    size_t piece = read ? std::min({size_t(count), size_t(hub_max_payload), total - offset}) : 0;
    out.u8(read);
    // After a failed read the offset is left out and piece is 0, so the pointer stays within the
    // vector and an empty blob follows the flag.
    out.blob(pixels.data() + (read ? offset : 0), uint32_t(piece));
    return true;
}

} // namespace

// The limit is inclusive. A null passes, which lets set_rich_presence use this for a value that
// may be absent.
bool hub_text_fits(const char* text) {
    return !text || std::strlen(text) <= hub_max_payload;
}

bool hub_serve_friends_request(SteamHubContext& context, FrameReader& in, FrameWriter& out) {
    FriendsCall call = FriendsCall(in.u8());
    switch (call) {
    case FriendsCall::count: {
        uint32_t flags = in.u32();
        if (in.failed())
            return false;
        out.u32(uint32_t(context.friend_count(int(flags))));
        return true;
    }
    case FriendsCall::by_index: {
        uint32_t index = in.u32(), flags = in.u32();
        if (in.failed())
            return false;
        out.u64(context.friend_by_index(int(index), int(flags)));
        return true;
    }
    case FriendsCall::relationship:
    case FriendsCall::persona_state:
        return serve_number_of(context, call, in, out);
    case FriendsCall::has_friend: {
        uint64_t id = in.u64();
        uint32_t flags = in.u32();
        if (in.failed())
            return false;
        out.u8(context.has_friend(id, int(flags)));
        return true;
    }
    case FriendsCall::request_information: {
        uint64_t id = in.u64();
        uint8_t name_only = in.u8();
        if (in.failed())
            return false;
        out.u8(context.request_user_information(id, name_only != 0));
        return true;
    }
    case FriendsCall::played_with: {
        uint64_t id = in.u64();
        if (in.failed())
            return false;
        // There is no result to send, so the reply gets no fields; the client makes the call and
        // ignores what comes back.
        context.set_played_with(id);
        return true;
    }
    case FriendsCall::game_played: {
        uint64_t id = in.u64();
        if (in.failed())
            return false;
        FriendGameInfo game;
        bool playing = context.friend_game_played(id, game);
        // The game's fields are written even when playing is false, because the client reads them
        // all before it looks at the flag.
        out.u8(playing);
        out.u64(game.game_id);
        out.u32(game.game_ip);
        out.u32(game.game_port);
        out.u32(game.query_port);
        out.u64(game.lobby);
        return true;
    }
    case FriendsCall::avatar: {
        uint64_t id = in.u64();
        uint8_t size = in.u8();
        // Other sizes are turned away here, as the choice below would treat any of them as large.
        if (in.failed() || size > 2)
            return false;
        int handle = size == 0   ? context.small_friend_avatar(id)
                     : size == 1 ? context.medium_friend_avatar(id)
                                 : context.large_friend_avatar(id);
        out.u32(uint32_t(handle));
        return true;
    }
    case FriendsCall::image_size:
    case FriendsCall::image_rgba:
        return serve_image(context, call, in, out);
    case FriendsCall::set_presence: {
        std::string key = in.text();
        // Keeps a null value distinct from an empty one. The value text is read either way, so the
        // request has one layout.
        bool has_value = in.u8() != 0;
        std::string value = in.text();
        if (in.failed())
            return false;
        out.u8(context.set_rich_presence(key.c_str(), has_value ? value.c_str() : nullptr));
        return true;
    }
    case FriendsCall::presence: {
        uint64_t id = in.u64();
        std::string key = in.text();
        if (in.failed())
            return false;
        out.text(context.friend_rich_presence(id, key.c_str()));
        return true;
    }
    case FriendsCall::invite_to_game: {
        uint64_t invitee = in.u64();
        std::string connect = in.text();
        if (in.failed())
            return false;
        out.u8(context.invite_user_to_game(invitee, connect.c_str()));
        return true;
    }
    case FriendsCall::invite_to_lobby: {
        // Both ids have the same width, so swapping them at one end would still decode without an
        // error.
        uint64_t lobby = in.u64(), invitee = in.u64();
        if (in.failed())
            return false;
        out.u8(context.invite_user_to_lobby(lobby, invitee));
        return true;
    }
    // The call byte is cast to the enum without a check, so unknown values, 0 and end included,
    // arrive here and are answered as malformed.
    default:
        return false;
    }
}

int LinkedFriends::friend_count(int flags) {
    FrameWriter frame = friends_request(FriendsCall::count);
    frame.u32(uint32_t(flags));
    std::vector<uint8_t> reply;
    return int(call(frame, reply).u32());
}

// A negative index survives the trip: -1 is sent as 4294967295, becomes -1 again on the serving
// side, and the context answers 0.
uint64_t LinkedFriends::friend_by_index(int index, int flags) {
    FrameWriter frame = friends_request(FriendsCall::by_index);
    frame.u32(uint32_t(index));
    frame.u32(uint32_t(flags));
    std::vector<uint8_t> reply;
    return call(frame, reply).u64();
}

int LinkedFriends::friend_relationship(uint64_t id) {
    FrameWriter frame = friends_request(FriendsCall::relationship);
    frame.u64(id);
    std::vector<uint8_t> reply;
    return int(call(frame, reply).u32());
}

int LinkedFriends::friend_persona_state(uint64_t id) {
    FrameWriter frame = friends_request(FriendsCall::persona_state);
    frame.u64(id);
    std::vector<uint8_t> reply;
    return int(call(frame, reply).u32());
}

bool LinkedFriends::has_friend(uint64_t id, int flags) {
    FrameWriter frame = friends_request(FriendsCall::has_friend);
    frame.u64(id);
    frame.u32(uint32_t(flags));
    std::vector<uint8_t> reply;
    return call(frame, reply).u8() != 0;
}

bool LinkedFriends::request_user_information(uint64_t id, bool name_only) {
    FrameWriter frame = friends_request(FriendsCall::request_information);
    frame.u64(id);
    frame.u8(name_only);
    std::vector<uint8_t> reply;
    return call(frame, reply).u8() != 0;
}

void LinkedFriends::set_played_with(uint64_t id) {
    FrameWriter frame = friends_request(FriendsCall::played_with);
    frame.u64(id);
    std::vector<uint8_t> reply;
    call(frame, reply);
}

// Decodes into a local first, so out changes only when the whole reply was read and the user is
// playing.
bool LinkedFriends::friend_game_played(uint64_t id, FriendGameInfo& out) {
    FrameWriter frame = friends_request(FriendsCall::game_played);
    frame.u64(id);
    std::vector<uint8_t> reply;
    FrameReader in = call(frame, reply);
    bool playing = in.u8() != 0;
    FriendGameInfo game;
    game.game_id = in.u64();
    game.game_ip = in.u32();
    // Ports cross as u32 and are narrowed here to the width of the field.
    game.game_port = uint16_t(in.u32());
    game.query_port = uint16_t(in.u32());
    game.lobby = in.u64();
    // One check after the last read covers all the fields above.
    if (!playing || in.failed())
        return false;
    out = game;
    return true;
}

// Nothing is cached here, so each ask reaches the hub and uses up one of the avatar's pending
// asks.
int LinkedFriends::avatar(uint64_t id, uint8_t size) {
    FrameWriter frame = friends_request(FriendsCall::avatar);
    frame.u64(id);
    frame.u8(size);
    std::vector<uint8_t> reply;
    return int(call(frame, reply).u32());
}

bool LinkedFriends::image_size(int handle, uint32_t& width, uint32_t& height) {
    FrameWriter frame = friends_request(FriendsCall::image_size);
    frame.u32(uint32_t(handle));
    std::vector<uint8_t> reply;
    FrameReader in = call(frame, reply);
    bool known = in.u8() != 0;
    uint32_t w = in.u32(), h = in.u32();
    if (!known || in.failed())
        return false;
    width = w;
    height = h;
    return true;
}

// Asks for the dimensions first, so a null or too small buffer is refused before any pixels are
// requested. If a later piece fails, the pieces already copied stay in out, and false means its
// content is incomplete.
bool LinkedFriends::image_rgba(int handle, uint8_t* out, uint32_t size) {
    uint32_t width, height;
    if (!image_size(handle, width, height))
        return false;
    size_t total = size_t(width) * height * 4;
    if (!out || size < total)
        return false;
    size_t offset = 0;
    // The body runs at least once, so even an image of zero bytes asks the hub and reports a
    // failed read. If hub_max_payload were 1000, a 20 x 20 image of 1600 bytes would take two
    // requests: 1000 bytes at offset 0, then 600 at offset 1000.
    do {
        uint32_t count = uint32_t(std::min(total - offset, size_t(hub_max_payload)));
        FrameWriter frame = friends_request(FriendsCall::image_rgba);
        frame.u32(uint32_t(handle));
        frame.u32(uint32_t(offset));
        frame.u32(count);
        std::vector<uint8_t> reply;
        FrameReader in = call(frame, reply);
        bool read = in.u8() != 0;
        uint32_t got;
        const uint8_t* bytes = in.blob(got);
        // The piece must have exactly the length asked for: the copy below takes count bytes, and
        // a shorter blob would be read past its end.
        if (!read || in.failed() || got != count)
            return false;
        std::memcpy(out + offset, bytes, count);
        offset += count;
    } while (offset < total);
    return true;
}

// A null key has to be stopped here, since the serving side passes on a c_str(), which is never
// null, and the context's own null check could not catch it. The context applies its own limits on
// length and number of keys after that.
bool LinkedFriends::set_rich_presence(const char* key, const char* value) {
    if (!key || !hub_text_fits(key) || !hub_text_fits(value))
        return false;
    FrameWriter frame = friends_request(FriendsCall::set_presence);
    frame.text(key);
    frame.u8(value != nullptr);
    frame.text(value);
    std::vector<uint8_t> reply;
    return call(frame, reply).u8() != 0;
}

const char* LinkedFriends::friend_rich_presence(uint64_t id, const char* key) {
    if (!key || !hub_text_fits(key))
        return "";
    FrameWriter frame = friends_request(FriendsCall::presence);
    frame.u64(id);
    frame.text(key);
    std::vector<uint8_t> reply;
    std::string value = call(frame, reply).text();
    // Locked only after the reply is in, so other readers are not held up during the round trip.
    std::lock_guard<std::mutex> guard(texts_lock_);
    // The map owns the text behind the returned pointer. Its nodes do not move when other entries
    // are added, so only a new read of the same id and key overwrites it.
    return presence_.insert_or_assign({id, key}, std::move(value)).first->second.c_str();
}

// As with the presence key, null is refused on this side because it would arrive as a text.
bool LinkedFriends::invite_user_to_game(uint64_t invitee, const char* connect) {
    if (!connect || !hub_text_fits(connect))
        return false;
    FrameWriter frame = friends_request(FriendsCall::invite_to_game);
    frame.u64(invitee);
    frame.text(connect);
    std::vector<uint8_t> reply;
    return call(frame, reply).u8() != 0;
}

bool LinkedFriends::invite_user_to_lobby(uint64_t lobby, uint64_t invitee) {
    FrameWriter frame = friends_request(FriendsCall::invite_to_lobby);
    frame.u64(lobby);
    frame.u64(invitee);
    std::vector<uint8_t> reply;
    return call(frame, reply).u8() != 0;
}

// Reads this process's command line directly, so words set with hub_set_launch_arguments have no
// effect on a linked process.
std::vector<std::string> LinkedFriends::launch_arguments() {
    return os::process_command_line();
}

} // namespace korvalin::steamworks
