#pragma once
// The master's event sink. Its callers (transport commands, confirmations, connection tasks) may hold the
// session and transport locks, and what the listener does with an event can come back to the session
// (a released confirmation waiter reports readiness, which takes the session lock). So the sink only
// appends to one ordered queue, and one task hands each value to the listener, outside every LAN lock, in
// the order they were given.

#include "base/cancel.h"
#include "base/runtime.h"
#include "local_session/records/master_records.h"

namespace gw::local_session {

struct OrderedSink {
  EventSink sink;              // appends; never waits, never locks the session
  rt::TaskHandle<void> drain;  // ends when `token` fires; what is queued then is dropped
};

// Starts the task that calls `listener` (none: values are dropped) with each value given to `sink`.
OrderedSink start_ordered_sink(rt::Runtime& runtime, EventSink listener, rt::CancellationToken token);

}  // namespace gw::local_session
