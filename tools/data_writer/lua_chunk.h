// Lua scripts for the data: source text compiled to LuaJIT bytecode in-process, and the stored
// form of a "lua" resource around a chunk, as the engine's script loader reads it.
//
// Tool code: each call uses a scratch Lua state of its own, so any thread may call. A script
// that does not compile is std::invalid_argument carrying the compiler's "NAME:LINE: message".
#pragma once

#include <string>

namespace korvalin::data_writer {

// Bytecode of source under chunk_name (Lua's convention: "@" and a file name, so that errors and
// tracebacks name that file). Debug information is kept: tracebacks show lines and locals.
std::string compile_lua_chunk(const std::string& source, const std::string& chunk_name);

// The stored "lua" resource: u32 chunk size, u32 0, the chunk.
std::string lua_resource(const std::string& chunk);

} // namespace korvalin::data_writer
