#pragma once

#include "kv_compiler.h"

// One diagnostic line in the log's usual "<function> <line> <message>" shape,
// the line number supplied here:
//     KV_LOG(kName);                      // "<name> <line>"
//     KV_LOG(kName, "bOK=%d", ok);        // "<name> <line> bOK=1"
// The name is the caller's own constant because the log has always carried
// qualified names ("KorvanASIO2::Init") that __func__ does not give. The
// format travels inside __VA_ARGS__, so an empty message needs no comma
// extension, and the format is still checked against its arguments.
#define KV_LOG(...) ::kv::log::PrintAt(__LINE__, __VA_ARGS__)

namespace kv::log {

// "<name> <line>".
void PrintAt(int line, const char* name);
// "<name> <line> " followed by the formatted message.
void PrintAt(int line, const char* name, const char* format, ...) KV_PRINTF_LIKE(3, 4);

} // namespace kv::log
