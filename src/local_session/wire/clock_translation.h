#pragma once
// Times on the LAN wire. The master keeps and broadcasts native time; a peer on LAN protocol 2 works in
// native time too, an older one in the wall clock, so each line is translated for its peer as it is
// written.

#include <functional>
#include <string>

#include "base/json.h"

namespace gw::local_session {

// Adds `difference_ms` to the "executeAt" of `value` when it is an object holding a number there; a sum
// that is not finite becomes null. Anything else is left as it is.
void shift_execute_at(json::Value& value, double difference_ms);

// The line for one peer (compact, keys sorted, no line feed). For a native-clock peer the message as it
// is; for another, with d = wall − native read once: a "command"'s action and a "transport" object's
// action have their "executeAt" moved by d, and a "server_ms" member becomes a fresh wall reading.
std::string encode_line_for_peer(json::Value message, bool native_clock, const std::function<double()>& wall_now_ms,
                                 double native_now_ms);

}  // namespace gw::local_session
