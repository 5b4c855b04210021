#pragma once
// The group's transports: attaching one when its connection comes up (which starts the group worker),
// and the reset when one is left, closed or lost, with the two engine jobs that follow it (failing the
// prepared future of the given-up binding, and the disconnect stop of a start scheduled through it).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/runtime.h"
#include "native_group/native_group_state.h"

namespace gw::native_group {

// Records that the connection `endpoint` of transport `kind` ("lan", "ws") carries the group `code`; a
// change that invalidates the binding moves it to the previous binding and fails its prepared future.
// Starts the group worker when none runs.
void attach_transport(NativeGroupState& group, std::string_view kind, std::string_view endpoint, std::string_view code);
// The LAN session of `operation`; its lease (the operation in decimal) is the endpoint.
void attach_lan_transport(NativeGroupState& group, std::uint64_t operation, std::string_view code);

// The transport `kind` at `endpoint` is gone: it no longer confirms, a window that needed it expires, its
// start is given up, a start scheduled through it is stopped and the prepared transition is failed. A
// transport registered again under another endpoint is left alone.
void unregister_transport(NativeGroupState& group, std::string_view kind, std::string_view endpoint);

// Fails the prepared future of a given-up binding on the blocking pool (fail_prepared_future).
void spawn_accept_command(NativeGroupState& group, GroupBinding binding);
void fail_prepared_future(NativeGroupState& group, const GroupBinding& binding);

// The engine holds the binding's set list (or cannot tell: a failed status, no prepared generation).
bool engine_holds_binding(const GroupBinding& binding, const Result<json::Value>& status);

// Records the cancelled start of `transport` ("cancelledStart") under `command_id` and, when the bound
// group plays that queue, stops it here and on the engine.
rt::Task<void> stop_after_disconnect(std::shared_ptr<NativeGroupState> group, std::string code, std::string command_id,
                                     json::Value transport);
// Starts the stop above under "disconnect-" and the native time in whole ms; nobody waits for it.
void disconnect_stop_task(NativeGroupState& group, std::string code, json::Value transport);
void stop_engine_after_disconnect(NativeGroupState& group, const GroupBinding& binding, std::uint64_t sequence);

}  // namespace gw::native_group
