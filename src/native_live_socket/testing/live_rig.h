#pragma once
// A live socket registry on a manual clock with in-memory rooms, recording hooks and a recording event
// emitter, for tests that drive sockets from open to close.
//
//   LiveRig rig;
//   ASSERT_TRUE(rig.open("s1").ok());
//   auto room = rig.accept();                       // the room's end of the socket's connection
//   rig.send(*room, {{"type", "welcome"}, ...});
//   EXPECT_EQ(rig.next_text(*room), R"({"sent_at":-1.0,"type":"clock"})");

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/runtime.h"
#include "native_live_socket/commands.h"
#include "native_live_socket/native_socket_state.h"
#include "native_live_socket/testing/recording_hooks.h"
#include "net/testing/fake_websocket.h"

namespace gw::native_live_socket::testing {

inline constexpr const char* kRoomUrl = "wss://rooms.example/live-sessions/ws?code=123456";

// Holds until `done()` or the limit; tests assert on the result.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class LiveRig {
 public:
  explicit LiveRig(LiveSocketTimings timings = {}) {
    sockets = std::make_shared<NativeSocketState>(LiveSocketEnvironment{
        .connector = rooms, .clock = clock, .events = events, .hooks = hooks, .timings = timings, .runtime = &runtime});
  }
  ~LiveRig() {
    runtime.shutdown();
    hooks->clear();  // the recorded callbacks hold the environment that holds the hooks
  }

  Status open(std::string_view id = "s1", std::string_view url = kRoomUrl) { return open_socket(sockets, id, url); }

  // The room's end of the next connection.
  std::unique_ptr<net::testing::FakeWebSocket> accept() {
    auto end = rooms->accept_for(std::chrono::seconds(20));
    EXPECT_TRUE(end) << "no connection came";
    return end;
  }
  void send(net::testing::FakeWebSocket& room, const json::Value& message) {
    ASSERT_TRUE(room.send_frame({.kind = net::WsMessage::Kind::Text, .payload = json::write(message)}).ok());
  }
  // What the socket sent next: its text, "pong:<payload>", "close", or "ended".
  std::string next_frame(net::testing::FakeWebSocket& room) {
    auto r = runtime.block_on(rt::timeout(std::chrono::seconds(20), room.receive()));
    if (!r.ok() || !r.value().ok()) return "no frame";
    if (!r.value().value().ok()) return "ended";
    const net::WsMessage& m = r.value().value().value();
    switch (m.kind) {
      case net::WsMessage::Kind::Text:
        return m.payload;
      case net::WsMessage::Kind::Pong:
        return "pong:" + m.payload;
      case net::WsMessage::Kind::Close:
        return "close";
      default:
        return "other";
    }
  }
  // The next text, skipping the automatic answers to pings.
  std::string next_text(net::testing::FakeWebSocket& room) {
    for (;;) {
      std::string f = next_frame(room);
      if (!f.starts_with("pong:")) return f;
    }
  }
  // Waits until at least `n` waits are pending on the clock, then moves it.
  void advance(std::chrono::nanoseconds by, std::size_t sleepers = 1) {
    EXPECT_TRUE(eventually([&] { return clock->waiting() >= sleepers; })) << "nothing sleeps on the clock";
    clock->advance(by);
  }
  // Waits until something sleeps exactly `d` from now on the clock (a reconnection delay, say), then
  // moves the clock by `d`.
  void advance_sleep(rt::Duration d) {
    EXPECT_TRUE(sleeps(d)) << "nothing sleeps that long";
    clock->advance(d);
  }
  // Whether something comes to sleep exactly `d` from now on the clock.
  bool sleeps(rt::Duration d) {
    const clock::Instant due = clock->now() + d;
    return eventually([&] {
      for (const auto at : clock->deadlines()) {
        if (at == due) return true;
      }
      return false;
    });
  }
  bool words_are(std::string_view id, const std::vector<std::string>& expected) {
    return eventually([&] { return events->words(id) == expected; });
  }

  rt::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(1'000'000.0);
  std::shared_ptr<net::testing::FakeWebSocketServer> rooms = std::make_shared<net::testing::FakeWebSocketServer>(clock);
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  std::shared_ptr<NativeSocketState> sockets;
};

}  // namespace gw::native_live_socket::testing
