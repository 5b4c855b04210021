// The room's messages through both dispatchers of a live socket, as the session hands them over: nothing
// crashes, and every value shown to the page or queued for the room is JSON again.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "native_live_socket/dispatch.h"
#include "native_live_socket/testing/recording_hooks.h"

namespace nls = gw::native_live_socket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the session's state: resumed or not, and the clock offset.
  const std::uint8_t mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto message = gw::json::parse(text, {.max_depth = 127});
  if (!message) return 0;

  auto hooks = std::make_shared<nls::testing::RecordingHooks>();
  auto events = std::make_shared<nls::testing::RecordingEmitter>();
  auto env =
      std::make_shared<const nls::LiveSocketEnvironment>(nls::LiveSocketEnvironment{.events = events, .hooks = hooks});
  auto [sender, receiver] = nls::outgoing_queue();
  nls::SocketHandle handle{.outgoing = sender};
  const bool resumed = mode & 1;
  gw::native_group::TransportCommandFilter log;
  log.waiting = mode & 2;
  auto lock = std::make_shared<std::mutex>();
  nls::ServerDispatchContext server{
      .handle = handle, .env = env, .socket_id = "s", .resumed = &resumed, .event_lock = lock};
  nls::TimedDispatchContext timed{.log = &log, .event_lock = lock, .env = env, .socket_id = "s", .sender = sender};
  const double offsets[] = {0.0, -2500.0, 2500.0, 1e300};

  nls::dispatch_server_message(server, *message);
  nls::dispatch_timed_message(timed, *message, offsets[(mode >> 2) & 3]);
  // What the group got back may be handed on: both callbacks take any value.
  for (const auto& call : hooks->items()) {
    if (call.queue) call.queue(call.payload);
    if (call.forward) call.forward(call.payload);
  }

  // The recorder reads each event back as JSON (a throw ends the run as a finding).
  for (const auto& e : events->items()) {
    if (e.name != "native-live-socket" || !e.payload.contains("event")) std::abort();
  }
  for (auto r = receiver.try_recv(); r.ok(); r = receiver.try_recv()) {
    if (r.value().size() > nls::kMaxMessageBytes * 4 || !gw::json::parse(r.value(), {.max_depth = 256})) std::abort();
  }
  // The recorded callbacks hold the environment that holds the recorder.
  hooks->clear();
  return 0;
}
