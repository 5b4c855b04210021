/*
 * Tests the peer side of a LAN session, from its pure pieces up to whole sessions in memory. The
 * first tests feed fixed values to reply parsing, target choice, time rebasing, the event filter
 * and the retry budget. Handshake and PeerLoop then run one connection over an in-memory line
 * pair: the test thread speaks the master's lines by hand while the code under test runs on a
 * runtime. PeerOfAMaster joins two complete session states over a fake network, so discovery,
 * reconnection and leaving run end to end. Events come back through EventLog, whose waits can
 * start at an index so that an older event of the same type is not taken for a new one.
 */
#include "local_session/peer/peer_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "local_session/commands/session_commands.h"
#include "local_session/discovery/discovery_client.h"
#include "local_session/master/master_session.h"
#include "local_session/peer/peer_events.h"
#include "local_session/wire/client_message.h"
#include "local_session/wire/line_framing.h"
#include "net/testing/fake_network.h"

namespace gw::local_session {
namespace {

using namespace std::chrono_literals;

// The machine's monotonic clock with a native time of its own: fixed (so that offsets come out exact) or
// running at an offset from this process's native time.
class TestClock final : public clock::Clock {
 public:
  // The single stored value is an absolute native time here, and an offset added to the running
  // native clock in skewed(); the frozen flag decides which.
  static std::shared_ptr<TestClock> fixed(double native_ms) { return std::make_shared<TestClock>(native_ms, true); }
  static std::shared_ptr<TestClock> skewed(double offset_ms) { return std::make_shared<TestClock>(offset_ms, false); }
  TestClock(double value, bool frozen) : value_(value), frozen_(frozen) {}
  // Only native time is faked. Deadlines measured on this clock run at real speed even when native
  // time stands still.
  clock::Instant now() const override { return clock::now(); }
  double native_now_ms() const override { return frozen_ ? value_ : clock::native_now_ms() + value_; }

 private:
  double value_;
  bool frozen_;
};

// Values given to a sink, with a wait for one that matches.
struct EventLog {
  // Guards `values`: sinks append from runtime threads while the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json::Value> values;

  // The sink captures this log by address, so the log has to outlive every task that was given the
  // sink.
  EventSink sink() {
    return [this](json::Value v) {
      std::lock_guard l(mu);
      values.push_back(std::move(v));
      cv.notify_all();
    };
  }
  // Returns a copy taken under the lock, so the caller can walk it while a session goes on
  // appending.
  std::vector<json::Value> all() {
    std::lock_guard l(mu);
    return values;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& v : all()) out.push_back(v.value("type", std::string("?")));
    return out;
  }
  // The first value from `from` on that passes `match` (null after a generous limit), and its index.
  std::pair<json::Value, std::size_t> wait(const std::function<bool(const json::Value&)>& match, std::size_t from = 0) {
    // The predicate runs with this mutex held. `match` must therefore not call back into the log,
    // since std::mutex is not recursive.
    std::unique_lock l(mu);
    std::pair<json::Value, std::size_t> found{nullptr, 0};
    // The whole range from `from` is scanned again at each wake-up, so an event that arrived
    // before the call is found at once and notifications that arrive together lose nothing.
    cv.wait_for(l, 20s, [&] {
      for (std::size_t i = from; i < values.size(); ++i) {
        if (match(values[i])) {
          // The value is copied, not referenced: a later push_back may reallocate the vector once
          // the lock is released.
          found = {values[i], i};
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Gives null on a timeout, like wait(), and drops the index. Use wait() with of_type() when the
  // next search has to continue from the match.
  json::Value wait_type(std::string_view type, std::size_t from = 0) {
    return wait([type](const json::Value& v) { return v.value("type", std::string()) == type; }, from).first;
  }
};

auto of_type(std::string_view type) {
  // Keeps its own copy of the type, because the returned predicate outlives the argument.
  // wait_type() can capture the view itself, since its predicate is used up within the call.
  return [type = std::string(type)](const json::Value& v) { return v.value("type", std::string()) == type; };
}

TEST(DiscoveryClient, RepliesAreReadStrictly) {
  struct Case {
    std::string reply;
    std::optional<std::uint16_t> port;
  };
  // A port is a decimal number of 16 bits with at most one plus sign: 65535 is taken, 65536 is
  // refused, and 0 still counts as parsed. A reply must have exactly three fields, so a fourth one
  // refuses it even after a good port.
  const Case cases[] = {
      {"GW_SESSION 4711 8080", 8080},
      {"GW_SESSION\t4711   8080\n", 8080},
      {"  GW_SESSION 4711 8080\r\n", 8080},
      {"GW_SESSION\u00a04711\u30008080", 8080},  // Unicode white space separates too
      {"GW_SESSION 4711 +8080", 8080},
      {"GW_SESSION 4711 0", 0},
      {"GW_SESSION 4711 65535", 65535},
      {"GW_SESSION 4711 65536", std::nullopt},
      {"GW_SESSION 4711 -1", std::nullopt},
      {"GW_SESSION 4711 ++80", std::nullopt},
      {"GW_SESSION 4711 80a", std::nullopt},
      {"GW_SESSION 4711 8080 extra", std::nullopt},
      {"GW_SESSION 4712 8080", std::nullopt},
      {"GW_SESSION ABC 8080", std::nullopt},  // the code is compared byte for byte
      {"gw_session 4711 8080", std::nullopt},
      {"GW_SESSION 4711", std::nullopt},
      {"GW_SESSION 4711 \xff", std::nullopt},
  };
  for (const Case& c : cases) {
    // The reply with "ABC" is checked against the lower-case code, so a comparison that ignored
    // case would wrongly accept it.
    const std::string_view code = c.reply.find("ABC") != std::string::npos ? "abc" : "4711";
    EXPECT_EQ(parse_discovery_reply(c.reply, code), c.port) << c.reply;
  }
}

TEST(DiscoveryClient, TargetsAreTheUsableBroadcastsThenTheWholeNetThenLoopback) {
  const net::Address4 b1(192, 168, 1, 255), b2(10, 0, 0, 255);
  // The first five kinds of entry to leave out are loopback, link-local 169.254, the 198.18/15
  // benchmark range, multicast and the unspecified address; an interface without a broadcast
  // address gives nothing to send to either.
  net::FakeInterfaces interfaces({
      {"lo", net::Address4::loopback(), net::Address4(127, 255, 255, 255)},
      {"eth0", net::Address4(192, 168, 1, 10), b1},
      {"eth1", net::Address4(192, 168, 1, 11), b1},  // the same broadcast: sent to once
      {"ll", net::Address4(169, 254, 10, 20), net::Address4(169, 254, 255, 255)},
      {"bench", net::Address4(198, 19, 0, 5), net::Address4(198, 19, 255, 255)},
      {"mc", net::Address4(224, 0, 0, 1), net::Address4(224, 0, 0, 255)},
      {"none", net::Address4::any(), net::Address4(0, 0, 0, 255)},
      {"p2p", net::Address4(10, 1, 0, 1), std::nullopt},
      {"wlan", net::Address4(10, 0, 0, 7), b2},
  });
  const auto broadcasts = list_broadcast_addresses(interfaces);
  // The shared broadcast is still listed twice here. Duplicates are removed by
  // discovery_targets(), which keeps the first occurrence and so the interface order.
  EXPECT_EQ(broadcasts, (std::vector<net::Address4>{b1, b1, b2}));
  EXPECT_EQ(discovery_targets(broadcasts, 47821),
            (std::vector<net::Endpoint>{
                {b1, 47821}, {b2, 47821}, {net::Address4::broadcast(), 47821}, {net::Address4::loopback(), 47821}}));
  // An interface listing that fails is treated like an empty one: the search still has the limited
  // broadcast and loopback to try.
  interfaces.fail_with("no interfaces today");
  EXPECT_EQ(discovery_targets(list_broadcast_addresses(interfaces), 47821),
            (std::vector<net::Endpoint>{{net::Address4::broadcast(), 47821}, {net::Address4::loopback(), 47821}}));
}

TEST(MasterTimes, AreRebasedOntoThisDevicesClock) {
  struct Case {
    std::string message;
    double offset;
    std::string expected;
  };
  // The offset is the master's clock minus this device's, so it is subtracted: 10000 - 250 = 9750,
  // and 4800 - (-100) = 4900. The instants sit at several depths (action, transition, confirmation
  // and its transition, validUntil), and each one present has to move by the same amount. An
  // absent action is added as null, a text instant stays as it is, and 1e308 + 1e308 overflows to
  // infinity, which is written as null.
  const Case cases[] = {
      {R"({"action":{"executeAt":10000,"playing":true},"type":"command"})", 250,
       R"({"action":{"executeAt":9750.0,"playing":true},"native_clock":true,"type":"command"})"},
      {R"({"confirmation":{"transition":{"executeAt":4800},"validUntil":5000},"type":"command"})", -100,
       R"({"action":null,"confirmation":{"transition":{"executeAt":4900.0},"validUntil":5100.0},"native_clock":true,"type":"command"})"},
      {R"({"type":"command"})", 5, R"({"action":null,"native_clock":true,"type":"command"})"},
      {R"({"action":"play","native_clock":false,"type":"command"})", 5,
       R"({"action":"play","native_clock":true,"type":"command"})"},
      {R"({"confirmation":{"validUntil":300},"transition":{"executeAt":200},"type":"start_confirmed","validUntil":100})",
       50,
       R"({"action":null,"confirmation":{"validUntil":250.0},"native_clock":true,"transition":{"executeAt":150.0},"type":"start_confirmed","validUntil":50.0})"},
      {R"({"action":{"executeAt":"soon"},"type":"command"})", 5,
       R"({"action":{"executeAt":"soon"},"native_clock":true,"type":"command"})"},
      {R"({"action":{"executeAt":1e308},"type":"command"})", -1e308,
       R"({"action":{"executeAt":null},"native_clock":true,"type":"command"})"},
  };
  for (const Case& c : cases) {
    // Comparing the written text also pins the number type: a rebased time is a double and reads
    // 9750.0, while an untouched integer would have no fraction.
    EXPECT_EQ(json::write(rebase_master_message(json::parse(c.message).value(), c.offset)), c.expected) << c.message;
  }
}

TEST(PeerEventFilter, TurnsALossIntoReconnectingAndHoldsStartsUntilAStop) {
  EventLog log;
  auto link_up = std::make_shared<PoisonMutex<bool>>(true);
  // The recovery state is created outside the filter and handed in, as is link_up, so that both
  // can outlive one connection's filter.
  PeerRecoveryState recovery = std::make_shared<PoisonMutex<native_group::TransportCommandFilter>>();
  rt::CancellationToken token;
  EventSink filter = filter_peer_event(link_up, recovery, token, log.sink());
  // Builds a command as the master sends it. The action is either a bare word such as "play" or a
  // transport object, and the filter has to recognise a stop in the object form as well.
  auto command = [](std::string id, json::Value action, bool snapshot = false) {
    json::Value c{{"action", std::move(action)}, {"command_id", std::move(id)}, {"type", "command"}};
    if (snapshot) c["snapshot"] = true;
    return c;
  };
  // A transport action counts as a stop when `playing` is false; there is no separate "stop" word
  // in this form.
  const json::Value stopped{{"type", "transport"}, {"playing", false}, {"executeAt", 1.0}};

  filter(command("ui:1", "play"));
  filter(command("ui:1", "play"));  // seen already
  filter(json::Value{{"type", "start_confirmed"}});
  // From here on the filter is recovering: the loss reaches the listener as "reconnecting", and
  // the shared link flag goes down.
  filter(json::Value{{"type", "disconnected"}});
  EXPECT_FALSE(*link_up->lock());
  // The id was seen before the loss, yet the snapshot is still reported. It also does not end the
  // recovery although its action is a stop: the plays that follow are still withheld as commands.
  filter(command("ui:1", "stop", true));  // the snapshot after a reconnection
  filter(command("ui:2", "play"));
  filter(command("ui:2", "play"));
  // The four inputs from the snapshot to this confirmation produce three recovery_snapshot events
  // and no start_confirmed, so a confirmation cannot start playback during recovery.
  filter(json::Value{{"type", "start_confirmed"}});
  // Messages that start nothing pass through unchanged while starts are held.
  filter(json::Value{{"type", "participants"}});
  filter(json::Value{{"type", "queue_aborted"}});
  // This live stop releases the hold. It is delivered as a command itself, and the play and the
  // confirmation after it go through normally.
  filter(command("ui:3", stopped));
  filter(command("ui:4", "play"));
  filter(json::Value{{"type", "start_confirmed"}});

  const std::vector<std::string> expected{
      "command",      "start_confirmed", "reconnecting", "recovery_snapshot", "recovery_snapshot", "recovery_snapshot",
      "participants", "queue_aborted",   "command",      "command",           "start_confirmed"};
  EXPECT_EQ(log.types(), expected);
  const auto events = log.all();
  EXPECT_EQ(
      json::write(events.at(3)),
      R"({"message":"Связь восстановлена. Повторно подготовьте группу перед запуском.","transport":{"action":"stop","command_id":"ui:1","snapshot":true,"type":"command"},"type":"recovery_snapshot"})");
  // Index 8 is the first command after the loss, which shows that ui:2 did not reach the listener
  // as a command.
  EXPECT_EQ(events.at(8)["command_id"], "ui:3");
  EXPECT_EQ(events.at(9)["command_id"], "ui:4");

  // While the session is being left a lost link says nothing.
  token.cancel();
  filter(json::Value{{"type", "disconnected"}});
  // The unchanged count proves the silence: the filter runs synchronously, so an event would
  // already be in the log.
  EXPECT_EQ(log.all().size(), expected.size());
}

TEST(RetryWindow, DelaysDoubleToTheirCapAndTheBudgetEndsAfterTwelveAttemptsOr120Seconds) {
  const LanTimings timings;
  const clock::Instant t0 = clock::now();
  RetryWindow window(timings);
  // The lost connection lasted one second, but with no window open yet even a short one opens the
  // first.
  window.connection_lost(t0 - 1s, t0);
  std::vector<double> delays;
  while (!window.exhausted(t0 + 1s)) delays.push_back(std::chrono::duration<double>(window.next_delay()).count());
  // Doubling goes 0.5, 1, 2, 4, 8, and the next value of 16 is capped at 10. The twelve delays add
  // up to 85.5 s, so the attempts can run out before the 120 s do; the loop checks at t0 + 1s,
  // which leaves the attempt count as the only limit in play.
  EXPECT_EQ(delays, (std::vector<double>{0.5, 1, 2, 4, 8, 10, 10, 10, 10, 10, 10, 10}));

  // Short connections share one window; the 120 s count from the loss that opened it.
  RetryWindow shared(timings);
  shared.connection_lost(t0 - 5s, t0);
  (void)shared.next_delay();
  // This connection lasted 19 s, under the 30 s stable time, so the attempt already counted stays
  // and the window still starts at t0, not at t0 + 20s.
  shared.connection_lost(t0 + 1s, t0 + 20s);
  EXPECT_EQ(shared.attempts(), 1u);
  EXPECT_FALSE(shared.exhausted(t0 + 119s));
  // The limit is inclusive: exactly 120 s after the opening loss the budget is spent.
  EXPECT_TRUE(shared.exhausted(t0 + 120s));
  // A connection that held for 30 s opens a fresh budget at its loss.
  shared.connection_lost(t0 + 121s, t0 + 151s);
  // From 121 s to 151 s is exactly 30 s, so the stable time is inclusive as well. The counter
  // drops to zero and the window starts anew at 151 s, although the old one had expired.
  EXPECT_EQ(shared.attempts(), 0u);
  EXPECT_FALSE(shared.exhausted(t0 + 152s));
}

// The two clocks read values far apart, so a test can tell from clock_sent and clock_received
// alone which one the handshake used.
constexpr double kNative = 1'000'000.0;
constexpr double kPeerWall = 5'000'000.0;

// Builds a state with just the parts a single connection needs: no network, interfaces or group
// hooks. It keeps a plain pointer to the runtime, so the runtime has to outlive the state.
std::shared_ptr<LocalSessionState> peer_state(rt::Runtime& runtime, std::shared_ptr<const clock::Clock> clock,
                                              LanTimings timings = {}) {
  LanEnvironment env;
  env.clock = std::move(clock);
  env.wall_now_ms = [] { return kPeerWall; };
  env.runtime = &runtime;
  env.timings = timings;
  return std::make_shared<LocalSessionState>(std::move(env));
}

// The master's end of a connection, written from the wire rules.
class RawMaster {
 public:
  RawMaster(rt::Runtime& runtime, net::LineStream conn) : runtime_(runtime), conn_(std::move(conn)) {}
  void send(std::string line) {
    // Blocks the test thread until the line is written. The ASSERT leaves only this function, so
    // after a failure the test itself carries on and stops at its next check.
    auto sent = runtime_.spawn(conn_.write_line(line, 2s)).wait_for(20s);
    ASSERT_TRUE(sent && sent->ok() && sent->value().ok()) << line;
  }
  // The next line; "END" when the peer closed, "TIMEOUT" after `limit`.
  std::string read(rt::Duration limit = 20s) {
    // Two limits are nested: the inner one ends the read on the runtime, and the outer one, 20 s
    // longer, only keeps the test thread from hanging if the task does not finish at all.
    auto got = runtime_.spawn(rt::timeout(limit, read_session_line(conn_, kLineMaxBytes))).wait_for(limit + 20s);
    if (!got || !got->ok() || !got->value().ok()) return "TIMEOUT";
    const SessionLine& line = got->value().value();
    // An outcome that carries no line is reported as "END", which lets tests compare plain
    // strings. The lines these tests expect are not the words END or TIMEOUT.
    return line.is_line() ? line.text : "END";
  }
  void close() { conn_.close(); }

 private:
  rt::Runtime& runtime_;
  net::LineStream conn_;
};

class Handshake : public ::testing::Test {
 protected:
  // Runs the handshake against a master that answers with `script` (a line each, "CLOSE" closes) and
  // gives its outcome and the hello the master read.
  std::pair<Result<MasterConnection>, std::string> run(std::vector<std::string> script, LanTimings timings = {},
                                                       std::size_t capacity = std::size_t{1} << 20) {
    auto state = peer_state(runtime, TestClock::fixed(kNative), timings);
    auto [peer_end, master_end] = net::testing::line_pair(clock::system_clock(), capacity);
    // The handshake has to run as a task, because this thread plays the master and must read the
    // hello while join_handshake waits for the answer.
    auto handshake = runtime.spawn(join_handshake(*state, std::move(peer_end), "4711", "Bass"));
    RawMaster master(runtime, std::move(master_end));
    // With a capacity under 64 bytes the hello cannot fit, and reading would drain the pipe and
    // let the write finish. Leaving it unread keeps the write stuck, so its limit is what ends the
    // handshake.
    std::string hello = capacity < 64 ? "" : master.read();
    for (auto& line : script) {
      if (line == "CLOSE") {
        master.close();
      } else {
        master.send(line);
      }
    }
    auto outcome = handshake.wait_for(30s);
    // Separates a handshake that hung or failed as a task from one that ended with an error of its
    // own: the text differs from those the cases expect.
    if (!outcome || !outcome->ok()) return {err("handshake did not end"), hello};
    return {std::move(outcome->value()), hello};
  }

  // The handshake and the master's reads and writes are all tasks of this one runtime, while the
  // test thread only waits on them.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(Handshake, AnswersAreTakenOrRefusedWithTheirTexts) {
  struct Case {
    std::vector<std::string> script;
    std::string failure;  // empty: accepted
  };
  // Three failures before the type is looked at have texts of their own: a closed connection,
  // bytes that are not valid UTF-8, and a line that is not JSON. After that an "error" gives its
  // message when that is a string, even an empty one, and a general text when it is absent or a
  // number. Acceptance needs both the type "participants" and an array under that key, so an
  // object there, or the array under another type, is refused.
  const Case cases[] = {
      {{R"({"participants":[],"type":"participants"})"}, ""},
      {{"CLOSE"}, "Группа не приняла подключение. Проверьте код группы"},
      {{"{\"type\":\xff}"}, "Соединение с ведущим устройством прервано"},
      {{"not json"}, "Не удалось прочитать ответ группы"},
      {{R"({"type":"error"})"}, "Группа не приняла подключение"},
      {{R"({"message":5,"type":"error"})"}, "Группа не приняла подключение"},
      {{R"({"message":"","type":"error"})"}, ""},
      {{R"({"message":"Обновите приложение для входа в автоматический сет с обработкой отказов.","type":"error"})"},
       "Обновите приложение для входа в автоматический сет с обработкой отказов."},
      {{"[1,2]"}, "Группа не подтвердила подключение"},
      {{"7"}, "Группа не подтвердила подключение"},
      {{R"({"participants":{},"type":"participants"})"}, "Группа не подтвердила подключение"},
      {{R"({"type":"welcome","participants":[]})"}, "Группа не подтвердила подключение"},
  };
  for (const Case& c : cases) {
    auto [outcome, hello] = run(c.script);
    // Every case checks the hello, since it goes out before the answer is known and must not
    // depend on it.
    EXPECT_EQ(
        hello,
        R"({"code":"4711","lan_protocol":2,"name":"Bass","queue_failure_protocol":1,"start_protocol":4,"type":"hello"})");
    // An empty expected text is not enough to mean success: an error with an empty message is
    // refused with an empty text. The script is therefore searched for "error" as well.
    if (c.failure.empty() && c.script[0].find("error") == std::string::npos) {
      EXPECT_TRUE(outcome.ok()) << c.script[0] << ": " << (outcome.ok() ? "" : outcome.error_text());
    } else {
      ASSERT_FALSE(outcome.ok()) << c.script[0];
      EXPECT_EQ(outcome.error_text(), c.failure) << c.script[0];
    }
  }
}

TEST_F(Handshake, TheClockFollowsTheMastersProtocolAndTheOffsetIsTheMidpointRule) {
  struct Case {
    std::string answer;
    std::string clock_members;  // "clock_offset", "clock_sent", "clock_received" as written
  };
  // The offset is server_ms minus the midpoint of send and receive. With a fixed clock both are
  // equal, so 1000250 - 1000000 = 250 on native time and 4999900.5 - 5000000 = -99.5 on wall time.
  // Only an integer 2 in lan_protocol selects native time. The clock_offset of 9 sent by the
  // master is overwritten, and a server_ms that is absent or a string gives an offset of 0 without
  // refusing the answer.
  const Case cases[] = {
      // Native time on both sides: the fixed native clock reads 1e6 at send and receive.
      {R"({"clock_offset":9,"lan_protocol":2,"participants":[],"server_ms":1000250,"type":"participants"})",
       R"(250.0 1000000.0 1000000.0)"},
      // A real 2.0, 1, or nothing: the wall clock.
      {R"({"lan_protocol":2.0,"participants":[],"server_ms":5000100,"type":"participants"})",
       "100.0 5000000.0 5000000.0"},
      {R"({"lan_protocol":1,"participants":[],"server_ms":4999900.5,"type":"participants"})",
       "-99.5 5000000.0 5000000.0"},
      {R"({"participants":[],"type":"participants"})", "0.0 5000000.0 5000000.0"},
      {R"({"lan_protocol":2,"participants":[],"server_ms":"5","type":"participants"})", "0.0 1000000.0 1000000.0"},
  };
  for (const Case& c : cases) {
    auto [outcome, hello] = run({c.answer});
    ASSERT_TRUE(outcome.ok()) << c.answer;
    const json::Value& a = outcome->answer;
    // The three members are added to the answer itself, which is how the serving loop later
    // receives the handshake's clock sample.
    EXPECT_EQ(
        json::write(a["clock_offset"]) + " " + json::write(a["clock_sent"]) + " " + json::write(a["clock_received"]),
        c.clock_members)
        << c.answer;
  }
}

TEST_F(Handshake, TimeLimitsAndWhatFollowsTheAnswer) {
  LanTimings quick;
  quick.answer_limit = 100ms;
  // The empty script reads the hello and then says nothing, so the limit on the answer is the one
  // that expires, not the one on the write.
  auto [silent, hello] = run({}, quick);
  EXPECT_EQ(silent.error_text(), "Ведущее устройство не подтвердило подключение");

  LanTimings blocked;
  blocked.write_limit = 100ms;
  auto [unwritten, none] = run({}, blocked, 16);  // the hello does not fit and the master never reads
  EXPECT_EQ(unwritten.error_text(), "Ведущее устройство не ответило");

  // A master that is gone before the hello.
  {
    auto state = peer_state(runtime, TestClock::fixed(kNative));
    auto [peer_end, master_end] = net::testing::line_pair();
    // Closing before the handshake starts makes the write of the hello fail at once; this gets a
    // different text from a write that times out.
    master_end.close();
    auto refused = runtime.block_on(join_handshake(*state, std::move(peer_end), "4711", "Bass"));
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused.value().error_text(), "Не удалось отправить код группы");
  }

  // The answer ended by CR LF, and a line sent right behind it, stay apart.
  auto state = peer_state(runtime, TestClock::fixed(kNative));
  auto [peer_end, master_end] = net::testing::line_pair();
  auto handshake = runtime.spawn(join_handshake(*state, std::move(peer_end), "4711", "Bass"));
  RawMaster master(runtime, std::move(master_end));
  (void)master.read();
  // One write carries both lines, so the bytes of the second may reach the peer together with the
  // answer.
  master.send(std::string(R"({"participants":[],"type":"participants"})") + "\r\n" + R"({"type":"command"})");
  auto joined = handshake.wait_for(20s);
  ASSERT_TRUE(joined && joined->ok() && joined->value().ok());
  // Reading goes on from the connection the handshake returned. Bytes it had buffered past the
  // answer have to travel with that connection, or the master's first command would be lost.
  auto next = runtime.block_on(read_session_line(joined->value()->conn, kLineMaxBytes));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value().text, R"({"type":"command"})");
}

// One connection served against a raw master.
class PeerLoop : public ::testing::Test {
 protected:
  // Feeds a ready-made answer straight to the loop and skips the handshake, so a test chooses the
  // protocol and the first clock sample itself. A test that changes `timings` does so before this
  // call, which copies them into the state.
  void start(std::string answer, double native = kNative) {
    auto state = peer_state(runtime, TestClock::fixed(native), timings);
    auto [peer_end, master_end] = net::testing::line_pair();
    master = std::make_unique<RawMaster>(runtime, std::move(master_end));
    auto [tx, rx] = rt::unbounded_channel<std::string>();
    outgoing = std::move(tx);
    // The loop borrows the receiver by reference, so it lives on the heap in the fixture and stays
    // in place until the loop has ended.
    incoming = std::make_unique<rt::Receiver<std::string>>(std::move(rx));
    loop = runtime.spawn(run_peer_connection(state, MasterConnection{std::move(peer_end), json::parse(answer).value()},
                                             events.sink(), *incoming, token));
  }
  // The loop uses the receiver and the event log, both members of this fixture. It is cancelled
  // and waited for here, before the members are destroyed. A test that did not call start() has no
  // valid handle to wait on.
  ~PeerLoop() override {
    token.cancel();
    if (loop.valid()) (void)loop.wait_for(20s);
  }
  // Lines from the peer up to the first that contains `part`.
  std::vector<std::string> read_until(std::string_view part) {
    std::vector<std::string> lines;
    // Unrelated lines such as pings and probes may come in between, so they are collected and
    // skipped. The bound of 40 stops a search whose line does not come while pings keep arriving.
    for (int i = 0; i < 40; ++i) {
      lines.push_back(master->read());
      if (lines.back().find(part) != std::string::npos || lines.back() == "END" || lines.back() == "TIMEOUT") break;
    }
    return lines;
  }

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2}};
  LanTimings timings;
  std::unique_ptr<RawMaster> master;
  // Holds no channel until start() moves the real sender in.
  rt::Sender<std::string> outgoing{nullptr};
  std::unique_ptr<rt::Receiver<std::string>> incoming;
  EventLog events;
  rt::CancellationToken token;
  rt::TaskHandle<void> loop;
};

TEST_F(PeerLoop, ANativeMasterIsPingedProbedAndItsTimesRebased) {
  // The sample given here was sent at 999970 and received at 999990, on the same scale as the
  // fixed clock, so the loop begins with a known round trip and offset to compare its probes with.
  start(R"({"clock_offset":40,"clock_received":999990,"clock_sent":999970,"lan_protocol":2,"participants":[],)"
        R"("server_ms":1000020,"type":"participants"})");
  // The first ping and three probes go out at once; ids start at 1.
  std::vector<std::string> first;
  for (int i = 0; i < 4; ++i) first.push_back(master->read());
  // Pings and probes count their ids separately, and the order in which the two kinds go out is
  // not part of the rules. Sorting makes the comparison independent of it.
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{R"({"id":1,"type":"clock"})", R"({"id":1,"type":"ping"})",
                                             R"({"id":2,"type":"clock"})", R"({"id":3,"type":"clock"})"}));
  master->send(R"({"id":1,"type":"pong"})");
  // A ping from the master is answered with its own id, unrelated to the ids this peer gives to
  // its pings.
  master->send(R"({"id":7,"type":"ping"})");
  EXPECT_EQ(read_until("pong").back(), R"({"id":7,"type":"pong"})");
  master->send(R"({"id":-7,"type":"ping"})");
  master->send(R"({"id":1.5,"type":"ping"})");
  // The handshake's sample (round trip 20 ms, offset 40) stays the best until a faster probe answers.
  master->send(R"({"action":{"executeAt":5000},"command_id":"ui:1","type":"command"})");
  // The fixed clock reads 1000000 both when the probe left and when the reply came, hence 1000100
  // - 1000000 = 100. A round trip of 0 beats the handshake's 20 ms, so later instants use 100:
  // 5000 becomes 4900, where the command before it became 4960.
  master->send(R"({"id":2,"server_ms":1000100,"type":"clock"})");  // round trip 0: offset 100
  master->send(R"({"id":3,"server_ms":"1000100","type":"clock"})");
  master->send(R"({"action":{"executeAt":5000},"command_id":"ui:2","type":"command"})");
  master->send(R"({"transition":{"executeAt":3000},"type":"start_confirmed","validUntil":2000})");
  // One line yields two events: first the transport as a snapshot command, rebased from 700 to
  // 600, then the participants message with its transport left at the master's 700. The loop does
  // not drop the repeated id ui:2; that is the work of the event filter.
  master->send(
      R"({"participants":[],"server_ms":1,"transport":{"action":{"executeAt":700},"command_id":"ui:2","type":"command"},"type":"participants"})");
  // A null transport gives no snapshot command, just the participants event.
  master->send(R"({"participants":[],"transport":null,"type":"participants"})");
  // An empty array and an empty object are both skipped without an event and without ending the
  // connection.
  master->send(R"([])");
  master->send(R"({})");
  // Lines are handled in order, so once this event is in the log the earlier ones have been dealt
  // with, and the full list can be compared without further waits.
  master->send(R"({"message":"x","sender_id":"lan-3","type":"queue_aborted"})");
  (void)events.wait_type("queue_aborted");
  const auto got = events.all();
  std::vector<std::string> written;
  for (const auto& e : got) written.push_back(json::write(e));
  EXPECT_EQ(
      written,
      (std::vector<std::string>{
          R"({"action":{"executeAt":4960.0},"command_id":"ui:1","native_clock":true,"type":"command"})",
          R"({"action":{"executeAt":4900.0},"command_id":"ui:2","native_clock":true,"type":"command"})",
          R"({"action":null,"native_clock":true,"transition":{"executeAt":2900.0},"type":"start_confirmed","validUntil":1900.0})",
          R"({"action":{"executeAt":600.0},"command_id":"ui:2","native_clock":true,"snapshot":true,"type":"command"})",
          R"({"participants":[],"server_ms":1,"transport":{"action":{"executeAt":700},"command_id":"ui:2","type":"command"},"type":"participants"})",
          R"({"participants":[],"transport":null,"type":"participants"})",
          R"({"message":"x","sender_id":"lan-3","type":"queue_aborted"})"}));

  // Lines queued for the master go out unchanged; the master's end of stream ends the connection.
  outgoing.send(R"({"ready":true,"readyFor":null,"type":"ready"})");
  // Searching up to the queued line skips the pong and other lines the loop wrote before it.
  EXPECT_EQ(read_until("ready").back(), R"({"ready":true,"readyFor":null,"type":"ready"})");
  master->close();
  EXPECT_EQ(json::write(events.wait_type("disconnected")), R"({"type":"disconnected"})");
}

TEST_F(PeerLoop, AnOlderMasterGetsNoPingsAndItsLinesPassUnchanged) {
  start(R"({"clock_offset":40,"lan_protocol":1,"participants":[],"type":"participants"})");
  // With lan_protocol 1 this ping gets no pong, and the start confirmation after it produces no
  // event.
  master->send(R"({"id":7,"type":"ping"})");
  master->send(R"({"transition":{"executeAt":3000},"type":"start_confirmed","validUntil":2000})");
  master->send(
      R"({"participants":[],"transport":{"action":{"executeAt":700},"type":"command"},"type":"participants"})");
  // The wait that follows starts at index 1, because index 0 already holds a "command": the
  // snapshot taken from the participants line. Here 700 and 5000 stay as they are and no
  // native_clock is added.
  master->send(R"({"action":{"executeAt":5000},"command_id":"ui:1","type":"command"})");
  (void)events.wait_type("command", 1);
  // The text is not JSON, which also shows that queued lines are written as they are, without
  // being parsed.
  outgoing.send("q");
  // Nothing was written before the queued line: no ping, probe or pong.
  EXPECT_EQ(master->read(), "q");
  std::vector<std::string> written;
  for (const auto& e : events.all()) written.push_back(json::write(e));
  EXPECT_EQ(
      written,
      (std::vector<std::string>{
          R"({"action":{"executeAt":700},"snapshot":true,"type":"command"})",
          R"({"participants":[],"transport":{"action":{"executeAt":700},"type":"command"},"type":"participants"})",
          R"({"action":{"executeAt":5000},"command_id":"ui:1","type":"command"})"}));
  // A closed queue ends the connection.
  incoming->close();
  // A line sent after the close must not reach the master, which reads the end of the stream next.
  outgoing.send("late");
  EXPECT_EQ(json::write(events.wait_type("disconnected")), R"({"type":"disconnected"})");
  EXPECT_EQ(master->read(), "END");
}

TEST_F(PeerLoop, ASilentNativeMasterIsLeftAfterTheSilenceLimit) {
  // Both periods are shortened together, leaving room for several pings before the silence limit.
  // They have to be set before start() copies them.
  timings.ping_period = 50ms;
  timings.silence_limit = 300ms;
  start(R"({"lan_protocol":2,"participants":[],"type":"participants"})");
  const auto lines = read_until("END");
  EXPECT_EQ(lines.back(), "END");
  int pings = 0;
  // Adds one for each line that contains "ping". The clock probes are in the list too and do not
  // count.
  for (const auto& l : lines) pings += l.find("ping") != std::string::npos;
  // About six pings fit into 300 ms, but only two are demanded, so a slow machine does not fail
  // the test.
  EXPECT_GE(pings, 2);
  // No wait is needed: the loop emits "disconnected" before it closes the connection, and the
  // master has already read the end. The list also shows that a lost master is reported just once.
  EXPECT_EQ(events.types(), std::vector<std::string>{"disconnected"});
}

// A master and a peer of this program on an in-memory LAN, the peer's native clock 2.5 s behind.
class PeerOfAMaster : public ::testing::Test {
 protected:
  // Both states share one runtime and one fake network but have hosts, clocks and event logs of
  // their own. Their hooks capture the fixture by address, so the sessions have to be over before
  // its members go.
  PeerOfAMaster() {
    LanEnvironment m;
    m.tcp = master_host;
    m.udp = master_host;
    m.interfaces =
        std::make_shared<net::FakeInterfaces>(std::vector<net::InterfaceAddress>{{"eth0", kMasterAddress, kBroadcast}});
    m.clock = TestClock::skewed(0);
    m.wall_now_ms = [this] { return clock::epoch_ms(std::chrono::system_clock::now()) + master_wall_step.load(); };
    m.runtime = &runtime;
    m.session_listener = [this](std::uint64_t, std::string_view) { return master_events.sink(); };
    master = std::make_shared<LocalSessionState>(std::move(m));

    LanEnvironment p;
    p.tcp = peer_host;
    p.udp = peer_host;
    p.interfaces = std::make_shared<net::FakeInterfaces>(
        std::vector<net::InterfaceAddress>{{"eth0", net::Address4(10, 0, 0, 2), kBroadcast}});
    p.clock = TestClock::skewed(-2500);
    // The peer's wall clock starts 2.5 s behind as well, and each wall clock can be stepped on its
    // own while native time runs on.
    p.wall_now_ms = [this] { return clock::epoch_ms(std::chrono::system_clock::now()) - 2500 + peer_wall_step.load(); };
    p.runtime = &runtime;
    // With twelve attempts the waits are 20, 40 and 80 ms and then nine times 100 ms, about one
    // second in all, so a test can spend the whole budget.
    p.timings.retry_first_delay = 20ms;
    p.timings.retry_max_delay = 100ms;
    // The group hooks only record their arguments in order of arrival, so tests can check both
    // which calls were made and their sequence.
    p.group.attach_lan = [this](std::uint64_t n, std::string_view code) {
      call("attach " + std::to_string(n) + " " + std::string(code));
    };
    p.group.cancel_lan_starts = [this](std::uint64_t n) { call("cancel " + std::to_string(n)); };
    p.group.unregister = [this](std::string_view kind, std::string_view id) {
      call("unregister " + std::string(kind) + " " + std::string(id));
    };
    p.session_listener = [this](std::uint64_t, std::string_view) { return peer_events.sink(); };
    peer = std::make_shared<LocalSessionState>(std::move(p));
  }
  // Starting a new operation ends the session that is running. The peer goes first, so that it
  // does not begin reconnecting to a master that has just gone.
  ~PeerOfAMaster() override {
    (void)runtime.block_on(begin_operation(*peer));
    (void)runtime.block_on(begin_operation(*master));
  }
  void call(std::string c) {
    // The hooks may run on a runtime thread while the test thread reads the list.
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> group_calls() {
    std::lock_guard l(mu);
    return calls;
  }
  std::uint16_t host() {
    auto hosted = runtime.block_on(host_session(master, "4711", "Host"));
    EXPECT_TRUE(hosted.ok() && hosted.value().ok());
    // Addresses are given as "host:port" texts, so the port is what follows the colon. A second
    // call replaces the running session and may return another port.
    const std::string& address = hosted.value()->addresses.at(0);
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
  }
  Result<LocalSessionStatus> join(std::optional<std::string> address = std::nullopt) {
    // The name is padded with blanks on purpose; the master's participants list later shows
    // whether it was trimmed. Without an address the join searches by discovery.
    auto joined = runtime.block_on(join_session(peer, "4711", "  Bass  ", std::move(address)));
    if (!joined.ok()) return err("join did not end");
    return std::move(joined).value();
  }
  // Builds a complete transport action, so the result can be dereferenced directly. With `playing`
  // false it is the stop that ends a recovery.
  static TransportAction at(double execute_at, bool playing = true) {
    return *TransportAction::deserialize(json::Value{{"type", "transport"},
                                                     {"trackId", "t"},
                                                     {"position", 0},
                                                     {"playing", playing},
                                                     {"rate", 1},
                                                     {"executeAt", execute_at}});
  }

  static constexpr net::Address4 kMasterAddress{10, 0, 0, 1};
  static constexpr net::Address4 kBroadcast{10, 0, 0, 255};
  // Declared before the states, so it is destroyed after them: each environment keeps a plain
  // pointer to it.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4}};
  std::shared_ptr<net::testing::FakeNetwork> network = std::make_shared<net::testing::FakeNetwork>();
  // The initialiser uses `network`, so that member has to stay declared above the hosts.
  std::shared_ptr<net::testing::FakeHost> master_host = network->add_host(kMasterAddress, kBroadcast);
  std::shared_ptr<net::testing::FakeHost> peer_host = network->add_host(net::Address4(10, 0, 0, 2), kBroadcast);
  EventLog master_events;
  EventLog peer_events;
  // How far a time service has set each wall clock since the start.
  std::atomic<double> master_wall_step{0};
  // Atomic because the test thread changes it while the wall clock function reads it on runtime
  // threads.
  std::atomic<double> peer_wall_step{0};
  std::mutex mu;
  std::vector<std::string> calls;
  std::shared_ptr<LocalSessionState> master;
  std::shared_ptr<LocalSessionState> peer;
};

TEST_F(PeerOfAMaster, JoinsByDiscoveryFollowsTheMastersClockAndRecoversAfterTheMasterCameBack) {
  host();
  auto joined = join();
  ASSERT_TRUE(joined.ok()) << joined.error_text();
  EXPECT_TRUE(joined->connected);
  EXPECT_FALSE(joined->master);
  EXPECT_TRUE(joined->nativeTime);
  // The master's native clock runs at offset 0 and the peer's at -2500, so master minus peer is
  // 2500. The tolerance covers the scheduling delay between the two ends.
  EXPECT_NEAR(joined->clockOffset, 2500, 50);
  EXPECT_TRUE(joined->transport.is_null());
  EXPECT_EQ(group_calls(), std::vector<std::string>{"attach 1 4711"});
  const json::Value answer = peer_events.wait_type("participants");
  EXPECT_EQ(answer["lan_protocol"], 2);
  EXPECT_TRUE(answer.contains("clock_offset") && answer.contains("clock_sent") && answer.contains("clock_received"));

  // A command lands at the same instant on both clocks; the name went out trimmed.
  const double execute_at = master->native_now() + 1000;
  ASSERT_TRUE(send_command(*master, at(execute_at), "ui:1").ok());
  const json::Value command = peer_events.wait_type("command");
  EXPECT_EQ(command["native_clock"], true);
  // The peer's clock shows a value 2500 lower at the same moment, so the instant is unchanged
  // although its number differs.
  EXPECT_NEAR(command["action"]["executeAt"].get<double>(), execute_at - 2500, 50);
  EXPECT_TRUE(send_ready(*peer, true, std::nullopt).ok());
  // Waits on the master's side, because send_ready() returns before the master has handled the
  // line. The peer stands at index 1, after the host.
  EXPECT_FALSE(master_events
                   .wait([](const json::Value& e) {
                     return e.value("type", std::string()) == "participants" && e["participants"].size() == 2 &&
                            e["participants"][1]["ready"] == true && e["participants"][1]["name"] == "Bass";
                   })
                   .first.is_null());

  // The master comes back on another port: the peer finds it again and waits for a stop before it starts.
  const std::size_t before = peer_events.all().size();
  // Hosting again ends the master's first session, which closes the peer's connection, and opens a
  // new one.
  host();
  const auto [reconnecting, r1] = peer_events.wait(of_type("reconnecting"), before);
  ASSERT_FALSE(reconnecting.is_null());
  // Searching from the index of "reconnecting" checks the order of the two events as well as their
  // presence.
  const auto [reconnected, r2] = peer_events.wait(of_type("reconnected"), r1);
  EXPECT_EQ(
      json::write(reconnected),
      R"({"code":"4711","master":false,"message":"Связь восстановлена. Повторно подготовьте группу перед запуском.","type":"reconnected"})");
  EXPECT_EQ(peer_events.wait(of_type("participants"), r2).second, r2 + 1);  // the new answer follows at once
  // This start reaches the peer but is held as a recovery_snapshot, since no stop has come since
  // the reconnection.
  ASSERT_TRUE(send_command(*master, at(execute_at + 5000), "ui:2").ok());
  const auto [held, r3] = peer_events.wait(of_type("recovery_snapshot"), r2);
  EXPECT_EQ(held["transport"]["command_id"], "ui:2");
  // Being a stop, this one arrives as an ordinary command and releases the hold. The search starts
  // after the held event, so an earlier command cannot match.
  ASSERT_TRUE(send_command(*master, at(execute_at + 6000, false), "ui:3").ok());
  const auto [stop, r4] = peer_events.wait(of_type("command"), r3);
  EXPECT_EQ(stop["command_id"], "ui:3");

  // Leaving cancels the starts and detaches the group before the session ends; the master hears of it.
  runtime.block_on(leave_session(peer));
  // There is a single attach in spite of the reconnection: the group keeps its LAN transport
  // across a lost link. The starts are cancelled before the transport is unregistered.
  EXPECT_EQ(group_calls(), (std::vector<std::string>{"attach 1 4711", "cancel 1", "unregister lan 1"}));
  // The join was operation 1, and ending the session moved the counter to 2, so work still bound
  // to the old number can be told apart.
  EXPECT_EQ(peer->operation.load(), 2u);
  EXPECT_FALSE(master_events
                   .wait(
                       [](const json::Value& e) {
                         return e.value("type", std::string()) == "participants" && e["participants"].size() == 1;
                       },
                       0)
                   .first.is_null());
  // Neither the loss that was recovered nor the deliberate leave may appear as a final
  // "disconnected".
  for (const auto& e : peer_events.all()) EXPECT_NE(e["type"], "disconnected") << json::write(e);
}

// A time service that sets a wall clock by seconds mid-set moves no group instant and drops no link: the
// session keeps its times on native time.
TEST_F(PeerOfAMaster, WallClocksSetMidSetMoveNoInstant) {
  host();
  ASSERT_TRUE(join().ok());
  // Each step is seconds, the probes' precision on a loaded machine tens of milliseconds (the peer's native
  // clock is 2.5 s behind the master's).
  const std::pair<double, double> steps[] = {{0, 0}, {-3000, 4000}, {2000, -2500}};
  // In the second step the wall clocks move 7 s apart. An instant carried through wall time would
  // be off by seconds, far beyond the tolerance of 50 ms.
  for (const auto& [master_step, peer_step] : steps) {
    master_wall_step = master_step;
    peer_wall_step = peer_step;
    const std::size_t from = peer_events.all().size();
    const double execute_at = master->native_now() + 1000;
    // The id is built from the event count, which grows with each delivered command. Repeating an
    // id would make the filter drop the command as already seen.
    ASSERT_TRUE(send_command(*master, at(execute_at), "ui:" + std::to_string(from + 1)).ok());
    const auto [command, index] = peer_events.wait(of_type("command"), from);
    ASSERT_FALSE(command.is_null());
    EXPECT_NEAR(command["action"]["executeAt"].get<double>(), execute_at - 2500, 50) << master_step << " " << peer_step;
  }
  for (const auto& e : peer_events.all()) EXPECT_NE(e["type"], "reconnecting") << json::write(e);
}

TEST_F(PeerOfAMaster, GivesUpWhenTheMasterStaysAwayAndRefusesReadinessMeanwhile) {
  const std::uint16_t port = host();
  // The blanks around the address are trimmed before parsing. An explicit address also means that
  // later attempts go to this endpoint and do not search for the master again.
  auto joined = join("  10.0.0.1:" + std::to_string(port) + " ");
  ASSERT_TRUE(joined.ok()) << joined.error_text();
  (void)runtime.block_on(begin_operation(*master));
  const auto [gave_up, index] = peer_events.wait(of_type("disconnected"));
  EXPECT_EQ(json::write(gave_up),
            R"({"message":"Не удалось восстановить LAN-связь. Повторите вход по коду.","type":"disconnected"})");
  // The event just before the final one is the "reconnecting" of the loss, so the failed attempts
  // in between stay silent.
  EXPECT_EQ(json::write(peer_events.all().at(index - 1)), R"({"type":"reconnecting"})");
  // The budget is already spent at this point, and readiness is still refused with the
  // reconnecting text.
  EXPECT_EQ(send_ready(*peer, true, std::nullopt).error_text(), "LAN переподключается");
}

TEST_F(PeerOfAMaster, AddressesAndAMissingMaster) {
  EXPECT_EQ(join("10.0.0.1").error_text(), "Введите адрес в формате 192.168.1.10:12345");
  // 70000 does not fit into 16 bits, so it is refused as a format error before a connection is
  // tried.
  EXPECT_EQ(join("10.0.0.1:70000").error_text(), "Введите адрес в формате 192.168.1.10:12345");
  // No host on the fake network has this address; the well-formed text gets past the parser, and
  // the connect is what fails.
  EXPECT_EQ(join("10.0.0.9:1").error_text(), "локальное подключение не ответило");
  // An address of blanks counts as none and leads to discovery. Finding no master is a successful
  // result with `connected` false, not an error.
  auto none = join("   ");
  ASSERT_TRUE(none.ok());
  // The operation number is 4 after four joins, so the refused ones were counted too: a join
  // starts its operation, and ends the old session, even when the address then turns out to be
  // unusable.
  EXPECT_EQ(
      json::write(none->serialize()),
      R"({"operation":4,"connected":false,"code":"4711","master":false,"problem":null,"addresses":[],"clockOffset":0.0,"nativeTime":true,"transport":null})");
  // A join that fails leaves nothing behind: the group was not attached and the session slot is
  // empty.
  EXPECT_TRUE(group_calls().empty());
  EXPECT_FALSE(peer->slot.lock()->has_value());
}

TEST_F(PeerOfAMaster, SearchesInThreePassesAndAReceiveErrorEndsOnlyItsPass) {
  // Nobody answers: three passes to every target, in order, then nothing.
  auto none = runtime.block_on(discover_host(*peer, "4711"));
  ASSERT_TRUE(none.ok() && none.value().ok());
  EXPECT_FALSE(none.value()->has_value());
  std::vector<std::string> sent;
  // Every datagram is turned into text with its target, so the comparison covers address, port,
  // content and order together.
  for (const auto& d : peer_host->sent()) sent.push_back(d.to.to_string() + " " + d.bytes);
  std::vector<std::string> pass{"10.0.0.255:47821 GW_DISCOVER 4711", "255.255.255.255:47821 GW_DISCOVER 4711",
                                "127.0.0.1:47821 GW_DISCOVER 4711"};
  std::vector<std::string> three;
  // Three passes over three targets give nine datagrams, with each pass completed before the next
  // one begins.
  for (int i = 0; i < 3; ++i) three.insert(three.end(), pass.begin(), pass.end());
  EXPECT_EQ(sent, three);

  // A receive error in the first pass: the next pass follows and finds the master.
  const std::uint16_t port = host();
  // The failure is armed once, after the master has started, so it can spoil one pass and leave
  // the others to succeed.
  peer_host->fail_next_receive(err("Connection refused (os error 111)"));
  auto found = runtime.block_on(discover_host(*peer, "4711"));
  ASSERT_TRUE(found.ok() && found.value().ok());
  // The reply text carries the code and the port but no address, so the endpoint combines that
  // port with the address the master answered from.
  EXPECT_EQ(found.value()->value(), (net::Endpoint{kMasterAddress, port}));
}

TEST_F(PeerOfAMaster, AMasterThatAsksForAnUpdateEndsTheReconnection) {
  // Port 0 asks for a free port, which is read back for the join. The listener is raw, so the test
  // decides how every connection is answered.
  auto listener = std::move(master_host->listen({net::Address4::any(), 0}).value());
  const std::uint16_t port = listener->local().port;
  // The join has to run as a task: it waits for an answer that this same thread gives through
  // serve().
  auto joining = runtime.spawn(join_session(peer, "4711", "Bass", "10.0.0.1:" + std::to_string(port)));
  // Accepts one connection, reads its hello and answers `answer`.
  auto serve = [&](std::string answer) {
    // Blocks until the peer connects, so the calls to serve() follow the peer's attempts one by
    // one.
    auto accepted = runtime.block_on(listener->accept()).value();
    EXPECT_TRUE(accepted.ok());
    auto master_end = std::make_shared<RawMaster>(runtime, std::move(*accepted));
    // Each reconnection goes through the full handshake again, beginning with a new hello.
    EXPECT_NE(master_end->read().find(R"("type":"hello")"), std::string::npos);
    master_end->send(std::move(answer));
    // The caller decides how long the connection lives: keeping the pointer holds it open, and
    // dropping it releases this end right after the answer.
    return master_end;
  };
  auto first = serve(R"({"lan_protocol":2,"participants":[],"server_ms":1,"type":"participants"})");
  auto joined = joining.wait_for(20s);
  ASSERT_TRUE(joined && joined->ok() && joined->value().ok());
  // Closing the accepted connection is the loss that starts the reconnection.
  first->close();
  (void)peer_events.wait_type("reconnecting");
  (void)serve(
      R"({"message":"Автоматический сет уже запущен. Для нового входа остановите и заново подготовьте группу.","type":"error"})");
  (void)serve(
      R"({"message":"Обновите приложение для входа в автоматический сет с обработкой отказов.","type":"error"})");
  // The first refusal, about a set already running, does not stop the retries; the second, which
  // asks for an update, does, and its text becomes the message of the final event.
  const json::Value ended = peer_events.wait_type("disconnected");
  EXPECT_EQ(
      json::write(ended),
      R"({"message":"Обновите приложение для входа в автоматический сет с обработкой отказов.","type":"disconnected"})");
  // Neither refusal adds an event of its own, and "reconnecting" appears once for the whole series
  // of attempts.
  EXPECT_EQ(peer_events.types(), (std::vector<std::string>{"participants", "reconnecting", "disconnected"}));
}

}  // namespace
}  // namespace gw::local_session
