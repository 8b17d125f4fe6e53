// The texts that log messages give for the services' result codes: general results, chat-room
// enter responses and peer-to-peer session errors. Each is the code's name, with a colon and its
// description where one is written; a code outside its table gives that table's "UNKNOWN ..."
// text.
//
// Pure functions, callable from any thread; the texts are constants the caller must not free.
#pragma once

#include "foundation/types.h"

namespace korvalin {

const char* steam_result_text(u32 code);
const char* chat_room_enter_response_text(u32 code);
const char* p2p_session_error_text(i32 code);

} // namespace korvalin
