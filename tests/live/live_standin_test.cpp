// Live sockets against the stand-in rooms (tools/webservice, Node.js) over TLS on loopback, with the
// program's WebSocket client trusting the stand-in's throw-away authority: the room's clock, skewed
// either way, comes out of the probes within a millisecond, and a timed command reaches the group on
// native time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "native_live_socket/commands.h"
#include "native_live_socket/testing/recording_hooks.h"
#include "net/system.h"

extern char** environ;

namespace gw::native_live_socket {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// The stand-in web service as a child process; it ends when its standard input does.
class StandIn {
 public:
  StandIn() {
    char tmpl[] = "/tmp/gw-live-standin-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string certs = std::string(GW_MAKE_TEST_CERTS) + " " + dir_;
    if (std::system(certs.c_str()) != 0) throw std::runtime_error("make-test-certs failed");
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string node = GW_NODE, main = GW_WEBSERVICE_MAIN;
    std::string tls = "--tls-dir", exit_with = "--exit-with-stdin";
    char* argv[] = {node.data(), main.data(), tls.data(), dir_.data(), exit_with.data(), nullptr};
    if (posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    for (char c; read(out[0], &c, 1) == 1 && c != '\n';) line += c;
    close(out[0]);
    auto ports = json::parse(line);
    if (!ports) throw std::runtime_error("no ports line: " + line);
    http_ = ports.value()["http"].get<int>();
    https_ = ports.value()["https"].get<int>();
  }
  ~StandIn() {
    close(stdin_);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::filesystem::remove_all(dir_);
  }

  std::string ca_pem() const {
    std::ostringstream pem;
    pem << std::ifstream(dir_ + "/ca.pem").rdbuf();
    return pem.str();
  }
  int https() const { return https_; }
  json::Value get(const std::string& path) const { return request("GET", path, ""); }
  json::Value post(const std::string& path, const std::string& body) const { return request("POST", path, body); }

  // One request on the plain listener; the answer's body as JSON.
  json::Value request(const std::string& method, const std::string& path, const std::string& body) const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(http_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return nullptr;
    }
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    (void)!write(fd, request.data(), request.size());
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    close(fd);
    auto v = json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    return v ? v.value() : json::Value();
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int http_ = 0, https_ = 0;
};

std::optional<double> offset_of(NativeSocketState& sockets, std::string_view id) {
  auto handle = sockets.socket_handle(id);
  if (!handle.ok()) return std::nullopt;
  std::lock_guard l(handle.value().session->mu);
  return handle.value().session->record.clock_offset;
}

TEST(LiveStandIn, AServerClockSkewedEitherWayIsLearntAndATimedCommandArrivesOnNativeTime) {
  StandIn web;
  rt::Runtime runtime{{.worker_threads = 2}};
  const auto clock = clock::system_clock();
  auto hooks = std::make_shared<testing::RecordingHooks>();
  auto events = std::make_shared<testing::RecordingEmitter>();
  LiveSocketTimings timings;
  timings.probe_period = 100ms;  // eight samples in a second
  auto sockets = std::make_shared<NativeSocketState>(LiveSocketEnvironment{
      .connector = net::system_websocket(runtime.executor(), {.extra_roots_pem = web.ca_pem()}, clock),
      .clock = clock,
      .events = events,
      .hooks = hooks,
      .timings = timings,
      .runtime = &runtime});
  // The room's clock minus native time, as this process sees both now.
  auto truth = [&](double skew) {
    return skew + (clock::epoch_ms(std::chrono::system_clock::now()) - clock->native_now_ms());
  };

  for (const double skew : {2500.0, -2500.0}) {
    SCOPED_TRACE(skew);
    web.post("/_test/clock", json::write(json::Value{{"offsetMs", skew}}));
    const json::Value room = web.post("/live-sessions", "{}");
    const std::string code = room.value("code", ""), token = room.value("master_token", "");
    ASSERT_EQ(code.size(), 6u) << room.dump();
    const std::string base = "wss://127.0.0.1:" + std::to_string(web.https()) + "/live-sessions/ws?code=" + code;
    const std::string master = "m" + code, member = "p" + code;
    ASSERT_TRUE(open_socket(sockets, master, base + "&master_token=" + token).ok());
    ASSERT_TRUE(open_socket(sockets, member, base).ok());

    // The probes' estimate settles within half a millisecond of the truth on loopback. The conversion uses
    // the estimate of its moment, and a newer probe may have replaced the fastest one meanwhile (on a loaded
    // machine by more than the settled precision): a command during which the estimate moved is sent again.
    bool checked = false;
    for (int attempt = 1; attempt <= 5 && !checked; ++attempt) {
      ASSERT_TRUE(eventually([&] {
        auto o = offset_of(*sockets, member);
        return o && std::abs(*o - truth(skew)) <= 0.5;
      })) << offset_of(*sockets, member).value_or(NAN)
          << " vs " << truth(skew);
      const double settled = *offset_of(*sockets, member);

      hooks->clear();
      const std::string id = "c-" + code + "-" + std::to_string(attempt);
      const double execute_at = clock->native_now_ms() + truth(skew) + 5000;  // in the room's time
      json::Value command{
          {"type", "command"}, {"command_id", id}, {"action", {{"playing", true}, {"executeAt", execute_at}}}};
      ASSERT_TRUE(send_message(*sockets, master, json::write(command)).ok());
      // The room sends the command to the master too; the member's copy is the one whose clock was checked.
      const auto member_call = [&]() -> std::optional<testing::HookCall> {
        for (const auto& c : hooks->named("prepare_scheduled_start")) {
          if (c.socket == member && c.payload["message"].value("command_id", "") == id) return c;
        }
        return std::nullopt;
      };
      ASSERT_TRUE(eventually([&] { return member_call().has_value(); }));
      if (*offset_of(*sockets, member) != settled) continue;
      const auto call = *member_call();
      EXPECT_EQ(call.payload["message"]["action"]["executeAt"].get<double>(), execute_at);  // as received
      EXPECT_DOUBLE_EQ(call.payload["action"]["executeAt"].get<double>(), execute_at - settled);
      EXPECT_NEAR(call.payload["action"]["executeAt"].get<double>(), execute_at - truth(skew), 1.0);
      checked = true;
    }
    EXPECT_TRUE(checked) << "the estimate moved during every command";

    close_socket(*sockets, master);
    close_socket(*sockets, member);
    ASSERT_TRUE(
        eventually([&] { return events->words(master).back() == "close" && events->words(member).back() == "close"; }));
  }
  runtime.shutdown();
  hooks->clear();  // the recorded callbacks hold the environment that holds the hooks
}

TEST(LiveStandIn, TheRoomsFaultsEndTheSessionAndReconnectOrPassAsThePartsOfOneMessage) {
  StandIn web;
  rt::Runtime runtime{{.worker_threads = 2}};
  auto hooks = std::make_shared<testing::RecordingHooks>();
  auto events = std::make_shared<testing::RecordingEmitter>();
  LiveSocketTimings timings;
  timings.probe_period = 100ms;
  timings.idle_limit = 1500ms;  // a silent room ends the session soon
  auto sockets = std::make_shared<NativeSocketState>(
      LiveSocketEnvironment{.connector = net::system_websocket(runtime.executor(), {.extra_roots_pem = web.ca_pem()}),
                            .events = events,
                            .hooks = hooks,
                            .timings = timings,
                            .runtime = &runtime});
  const std::size_t empty_note = json::write(json::Value{{"type", "note"}, {"pad", ""}}).size();
  const struct {
    const char* name;
    json::Value fault;
    bool reconnects;  // else the socket reads a "note" and stays
  } cases[] = {
      {"fragmented", {{"kind", "fragmented"}, {"message", {{"type", "note"}}}}, false},
      {"at the limit", {{"kind", "oversized"}, {"bytes", kMaxMessageBytes - empty_note}}, false},
      {"above the limit", {{"kind", "oversized"}, {"bytes", kMaxMessageBytes - empty_note + 1}}, true},
      {"ping with payload", {{"kind", "ping"}, {"payload", "abc"}}, false},
      {"close with a code", {{"kind", "close"}, {"code", 1001}}, true},
      {"close without a code", {{"kind", "close"}}, true},
      {"silence", {{"kind", "silence"}}, true},
      {"end without a close", {{"kind", "fin"}}, true},
      {"reset without a close", {{"kind", "rst"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = web.post("/live-sessions", "{}").value("code", "");
    const std::string id = std::string("s") + code;
    ASSERT_TRUE(
        open_socket(sockets, id, "wss://127.0.0.1:" + std::to_string(web.https()) + "/live-sessions/ws?code=" + code)
            .ok());
    ASSERT_TRUE(eventually([&] { return events->messages(id).size() >= 2; }));  // welcome, participants
    web.post("/_test/live/rooms/" + code + "/faults", json::write(c.fault));
    if (c.reconnects) {
      ASSERT_TRUE(eventually([&] {
        const auto w = events->words(id);
        const auto r = std::find(w.begin(), w.end(), "reconnecting");
        return r != w.end() && std::find(r, w.end(), "open") != w.end();
      })) << ::testing::PrintToString(events->words(id))
          << web.get("/_test/live/rooms/" + code).dump();
      EXPECT_EQ(web.get("/_test/live/rooms/" + code)["attempts"], 2);
    } else {
      // A ping has no message of its own: a note after it shows the session went on.
      if (c.fault["kind"] == "ping") {
        web.post("/_test/live/rooms/" + code + "/faults",
                 json::write(json::Value{{"kind", "send"}, {"message", {{"type", "note"}}}}));
      }
      ASSERT_TRUE(eventually([&] {
        for (const auto& m : events->messages(id)) {
          if (m.value("type", "") == "note") return true;
        }
        return false;
      }));
      const auto w = events->words(id);
      EXPECT_EQ(std::count(w.begin(), w.end(), "reconnecting"), 0);
    }
    close_socket(*sockets, id);
    ASSERT_TRUE(eventually([&] { return events->words(id).back() == "close"; }));
  }

  // The room's "error" ends the socket without another attempt.
  const std::string code = web.post("/live-sessions", "{}").value("code", "");
  ASSERT_TRUE(
      open_socket(sockets, "e", "wss://127.0.0.1:" + std::to_string(web.https()) + "/live-sessions/ws?code=" + code)
          .ok());
  ASSERT_TRUE(eventually([&] { return events->messages("e").size() >= 2; }));
  web.post(
      "/_test/live/rooms/" + code + "/faults",
      json::write(json::Value{{"kind", "send"}, {"message", {{"type", "error"}, {"message", "Комната закрыта"}}}}));
  ASSERT_TRUE(eventually([&] { return events->words("e").back() == "close"; }));
  EXPECT_EQ(events->words("e"), (std::vector<std::string>{"open", "message", "message", "message", "close"}));
  EXPECT_EQ(web.get("/_test/live/rooms/" + code)["attempts"], 1);
  runtime.shutdown();
  hooks->clear();  // the recorded callbacks hold the environment that holds the hooks
}

// A socket welcomed in room `code` of the stand-in, with its id.
std::string open_welcomed(const std::shared_ptr<NativeSocketState>& sockets, testing::RecordingEmitter& events,
                          const StandIn& web, const std::string& code) {
  const std::string id = "s" + code;
  EXPECT_TRUE(
      open_socket(sockets, id, "wss://127.0.0.1:" + std::to_string(web.https()) + "/live-sessions/ws?code=" + code)
          .ok());
  EXPECT_TRUE(eventually([&] { return events.messages(id).size() >= 2; }));  // welcome, participants
  return id;
}

bool reconnected(const std::vector<std::string>& w) {
  const auto r = std::find(w.begin(), w.end(), "reconnecting");
  return r != w.end() && std::find(r, w.end(), "open") != w.end();
}

// A room that stops reading holds the socket's writes: the send limit ends the session long before the idle
// limit could, and the socket comes back.
TEST(LiveStandIn, ARoomThatStopsReadingIsLeftAtTheSendLimitAndJoinedAgain) {
  StandIn web;
  rt::Runtime runtime{{.worker_threads = 2}};
  auto hooks = std::make_shared<testing::RecordingHooks>();
  auto events = std::make_shared<testing::RecordingEmitter>();
  LiveSocketTimings timings;
  timings.send_limit = 300ms;
  timings.idle_limit = 10min;  // not what ends this session
  auto sockets = std::make_shared<NativeSocketState>(
      LiveSocketEnvironment{.connector = net::system_websocket(runtime.executor(), {.extra_roots_pem = web.ca_pem()}),
                            .events = events,
                            .hooks = hooks,
                            .timings = timings,
                            .runtime = &runtime});
  const std::string code = web.post("/live-sessions", "{}").value("code", "");
  const std::string id = open_welcomed(sockets, *events, web, code);
  web.post("/_test/live/rooms/" + code + "/faults", R"({"kind":"stop-reading"})");

  // Large notes until the buffers between the two are full (at most 200 MB).
  const std::string note = json::write(json::Value{{"type", "note"}, {"pad", std::string(500'000, 'x')}});
  for (int i = 0; i < 400 && !reconnected(events->words(id)); ++i) {
    if (!send_message(*sockets, id, note).ok()) std::this_thread::sleep_for(20ms);  // the queue is full
  }
  ASSERT_TRUE(eventually([&] { return reconnected(events->words(id)); }))
      << ::testing::PrintToString(events->words(id));
  EXPECT_EQ(web.get("/_test/live/rooms/" + code)["attempts"], 2);
  close_socket(*sockets, id);
  ASSERT_TRUE(eventually([&] { return events->words(id).back() == "close"; }));
  runtime.shutdown();
  hooks->clear();
}

// After a drop, upgrades the room never answers or refuses are retried, each after the connect limit (when
// unanswered) and the doubling delay; the room counts every attempt.
TEST(LiveStandIn, UnansweredAndRefusedUpgradesAreRetriedAtTheirTimesUntilOneIsWelcomed) {
  StandIn web;
  rt::Runtime runtime{{.worker_threads = 2}};
  auto hooks = std::make_shared<testing::RecordingHooks>();
  auto events = std::make_shared<testing::RecordingEmitter>();
  LiveSocketTimings timings;
  timings.connect_limit = 1s;
  timings.reconnect_first_delay = 300ms;
  auto sockets = std::make_shared<NativeSocketState>(
      LiveSocketEnvironment{.connector = net::system_websocket(runtime.executor(), {.extra_roots_pem = web.ca_pem()}),
                            .events = events,
                            .hooks = hooks,
                            .timings = timings,
                            .runtime = &runtime});
  const std::string code = web.post("/live-sessions", "{}").value("code", "");
  const std::string id = open_welcomed(sockets, *events, web, code);

  const struct {
    json::Value fault;
    std::chrono::milliseconds before_next;  // the least time from this attempt to the next
  } upgrades[] = {
      {{{"hang", true}}, 1000ms + 600ms},
      {{{"status", 503}}, 1200ms},
      {{{"hang", true}}, 1000ms + 2400ms},
  };
  for (const auto& u : upgrades) web.post("/_test/live/upgrades", json::write(u.fault));
  web.post("/_test/live/rooms/" + code + "/faults", R"({"kind":"close","code":1001})");

  // The room counts the welcome when the upgrade arrives; the client reports it once the answer reaches it.
  ASSERT_TRUE(eventually([&] {
    const auto w = events->words(id);
    return web.get("/_test/live/rooms/" + code)["participants"].size() == 1 &&
           web.get("/_test/live/rooms/" + code)["attempts"] == 5 && std::count(w.begin(), w.end(), "open") == 2;
  })) << web.get("/_test/live/rooms/" + code).dump()
      << ::testing::PrintToString(events->words(id));
  const json::Value times = web.get("/_test/live/rooms/" + code)["attemptTimes"];
  // The room stamps an attempt when its request arrives, after the TCP and TLS handshakes: allow for them.
  constexpr double kHandshakeSlack = 250;
  for (std::size_t k = 0; k < std::size(upgrades); ++k) {
    SCOPED_TRACE(k);
    EXPECT_GE(times[k + 2].get<double>() - times[k + 1].get<double>(),
              static_cast<double>(upgrades[k].before_next.count()) - kHandshakeSlack);
  }
  const auto w = events->words(id);
  EXPECT_EQ(std::count(w.begin(), w.end(), "reconnecting"), 1);
  EXPECT_EQ(std::count(w.begin(), w.end(), "open"), 2);
  close_socket(*sockets, id);
  ASSERT_TRUE(eventually([&] { return events->words(id).back() == "close"; }));
  runtime.shutdown();
  hooks->clear();
}

}  // namespace
}  // namespace gw::native_live_socket
