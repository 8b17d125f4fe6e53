// The Hash and base64 script tables: Hash.md5(s) and Hash.hmacsha1([key,] message) give lowercase
// hexadecimal digests, base64.encode(s) and base64.decode(s) the codec of base64.h.
//
// Inputs are read as C text: a string counts up to its first NUL byte. base64.decode gives nil
// for a text the codec refuses. The one-argument Hash.hmacsha1 keys with hmac_key, which the
// game's settings supply so that no key lives in the program; without one that form raises a Lua
// error. The key text must outlive the environment (it stays in the settings blob).
//
// Registration runs once per environment on the main thread; nothing fails.
#pragma once

namespace korvalin {

class LuaEnvironment;

void register_hash_script_api(LuaEnvironment& environment, const char* hmac_key);

} // namespace korvalin
