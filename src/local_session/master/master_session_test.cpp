#include "local_session/master/master_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "local_session/commands/session_commands.h"
#include "local_session/commands/start_commands.h"
#include "local_session/commands/start_confirmation.h"
#include "local_session/discovery/discovery_responder.h"
#include "local_session/wire/client_message.h"
#include "local_session/wire/line_framing.h"
#include "native_group/plan/group_plan_fixtures.h"
#include "net/testing/fake_network.h"

namespace gw::local_session {
namespace {

using namespace std::chrono_literals;
using native_group_plan::testing::entry;
using native_group_plan::testing::make_plan;

constexpr double kNow = 1'700'000'000'000.0;
constexpr double kWall = kNow + 250.5;  // the wall clock a little ahead of native time
const net::Address4 kMaster(10, 0, 0, 1), kPeerAddress(10, 0, 0, 2), kBroadcast(10, 0, 0, 255);
const native_group::GroupQueuePlan kQueue = make_plan({entry("t0"), entry("t1"), entry("t2")}, true, "q");

std::string hello_line(std::string_view code, std::string_view name, std::uint64_t lan = kLanProtocol,
                       std::uint8_t start = kStartProtocol, std::uint8_t failure = kQueueFailureProtocol) {
  return ClientMessage{ClientMessage::Hello{std::string(code), std::string(name), lan, start, failure}}.to_line();
}

// A peer written from the wire rules: it sends and reads raw lines.
class RawPeer {
 public:
  RawPeer(rt::Runtime& runtime, net::LineStream conn) : runtime_(runtime), conn_(std::move(conn)) {}

  void send(std::string line) {
    auto sent = runtime_.spawn(conn_.write_line(line, 2s)).wait_for(20s);
    ASSERT_TRUE(sent && sent->ok() && sent->value().ok()) << line;
  }
  // The next line; "END" when the master closed the connection.
  std::string read() {
    auto got = runtime_.spawn(read_session_line(conn_, kLineMaxBytes)).wait_for(20s);
    if (!got || !got->ok()) return "TIMEOUT";
    const SessionLine& line = got->value();
    return line.is_line() ? line.text : "END";
  }
  // Lines until one whose text contains `part` (that one included).
  std::vector<std::string> read_until(std::string_view part) {
    std::vector<std::string> lines;
    for (int i = 0; i < 50; ++i) {
      lines.push_back(read());
      if (lines.back().find(part) != std::string::npos || lines.back() == "END" || lines.back() == "TIMEOUT") break;
    }
    return lines;
  }
  void close() { conn_.close(); }

 private:
  rt::Runtime& runtime_;
  net::LineStream conn_;
};

struct Recorded {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json::Value> events;
  std::vector<std::string> group_calls;
};

class HostedSession : public ::testing::Test {
 protected:
  HostedSession() {
    LanEnvironment env;
    env.tcp = master;
    env.udp = master;
    env.interfaces = std::make_shared<net::FakeInterfaces>(std::vector<net::InterfaceAddress>{
        {"lo", net::Address4::loopback(), std::nullopt}, {"eth0", kMaster, kBroadcast}});
    env.clock = clock;
    env.wall_now_ms = [] { return kWall; };
    env.runtime = &runtime;
    env.group.attach_lan = [r = recorded](std::uint64_t operation, std::string_view code) {
      std::lock_guard l(r->mu);
      r->group_calls.push_back("attach " + std::to_string(operation) + " " + std::string(code));
    };
    env.group.unregister = [r = recorded](std::string_view kind, std::string_view endpoint) {
      std::lock_guard l(r->mu);
      r->group_calls.push_back("unregister " + std::string(kind) + " " + std::string(endpoint));
    };
    env.session_listener = [r = recorded, this](std::uint64_t, std::string_view) -> EventSink {
      return [r, this](json::Value v) {
        if (on_event) on_event(v);
        std::lock_guard l(r->mu);
        r->events.push_back(std::move(v));
        r->cv.notify_all();
      };
    };
    state = std::make_shared<LocalSessionState>(std::move(env));
  }
  ~HostedSession() override { (void)runtime.block_on(begin_operation(*state)); }

  LocalSessionStatus host(std::string code = "1234") {
    auto status = runtime.block_on(host_session(state, std::move(code), "  Host  ")).value();
    EXPECT_TRUE(status.ok()) << status.error_text();
    // The one usable interface's address carries the listener's port.
    EXPECT_EQ(status->addresses.size(), 1u);
    const std::string& address = status->addresses.at(0);
    port = static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
    return *status;
  }
  std::unique_ptr<RawPeer> connect(net::testing::FakeHost& from) {
    auto conn = runtime.block_on(from.connect({kMaster, port}, 2s)).value();
    EXPECT_TRUE(conn.ok()) << conn.error_text();
    return std::make_unique<RawPeer>(runtime, std::move(*conn));
  }
  // A peer admitted with `hello`, its welcome read.
  std::unique_ptr<RawPeer> join(std::string_view name, std::uint64_t lan = kLanProtocol,
                                net::testing::FakeHost* from = nullptr) {
    auto peer = connect(from ? *from : *peer_host);
    peer->send(hello_line("1234", name, lan));
    EXPECT_TRUE(peer->read().starts_with(R"({"lan_protocol":2,"participants":[)"));
    return peer;
  }
  // Waits until `n` waits are pending on the clock.
  void wait_for_waiters(std::size_t n) {
    for (int i = 0; i < 4000 && clock->waiting() < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(clock->waiting(), n);
  }
  // Waits for an event that passes `match`; its copy, or null after a generous limit.
  json::Value wait_event(const std::function<bool(const json::Value&)>& match) {
    std::unique_lock l(recorded->mu);
    json::Value found;
    recorded->cv.wait_for(l, 20s, [&] {
      for (const auto& e : recorded->events) {
        if (match(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<json::Value> events() {
    std::lock_guard l(recorded->mu);
    return recorded->events;
  }
  std::vector<std::string> group_calls() {
    std::lock_guard l(recorded->mu);
    return recorded->group_calls;
  }
  void set_last_command(json::Value action, std::string id = "run:1") {
    auto slot = state->slot.lock();
    master_link(*slot)->transport->lock()->last_command =
        json::Value{{"type", "command"}, {"action", std::move(action)}, {"command_id", std::move(id)}};
  }

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4}};
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(kNow);
  std::shared_ptr<net::testing::FakeNetwork> network = std::make_shared<net::testing::FakeNetwork>(clock);
  std::shared_ptr<net::testing::FakeHost> master = network->add_host(kMaster, kBroadcast);
  std::shared_ptr<net::testing::FakeHost> peer_host = network->add_host(kPeerAddress, kBroadcast);
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
  std::function<void(const json::Value&)> on_event;
  std::shared_ptr<LocalSessionState> state;
  std::uint16_t port = 0;
};

TEST_F(HostedSession, HostingAnswersWithItsStatusAndPublishesItsOwnEntry) {
  const LocalSessionStatus status = host();
  EXPECT_EQ(json::write(status.serialize()),
            R"({"operation":1,"connected":true,"code":"1234","master":true,"problem":null,"addresses":["10.0.0.1:)" +
                std::to_string(port) + R"("],"clockOffset":0.0,"nativeTime":true,"transport":null})");
  const json::Value first = wait_event([](const json::Value& e) { return e["type"] == "participants"; });
  EXPECT_EQ(
      json::write(first),
      R"({"participants":[{"connection":"local","id":"lan-master","master":true,"name":"Host",)"
      R"("queueFailureProtocol":1,"ready":true,"startProtocol":4}],"server_ms":1700000000000.0,"type":"participants"})");
  EXPECT_EQ(group_calls(), std::vector<std::string>{"attach 1 1234"});

  // Hosting again ends the first session: its ports are free, the number moves on.
  EXPECT_EQ(host().operation, 2u);
  EXPECT_EQ(group_calls(), (std::vector<std::string>{"attach 1 1234", "attach 2 1234"}));
}

TEST_F(HostedSession, TheGroupIsAttachedBeforeAnySocketOpens) {
  std::atomic<bool> port_free{false};
  auto environment = state->env();
  environment.group.attach_lan = [&, this](std::uint64_t, std::string_view) {
    port_free = master->bind({net::Address4::any(), environment.timings.discovery_port}).ok();
  };
  state = std::make_shared<LocalSessionState>(environment);
  host();
  EXPECT_TRUE(port_free);
}

TEST_F(HostedSession, AHostThatCannotOpenItsPortsWithdrawsTheGroup) {
  auto taken = master->bind({net::Address4::any(), 47821});
  ASSERT_TRUE(taken.ok());
  auto failed = runtime.block_on(host_session(state, "1234", "Host")).value();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_text(), "локальное подключение уже использует другая копия Gigwarden");
  EXPECT_EQ(group_calls(), (std::vector<std::string>{"attach 1 1234", "unregister lan 1"}));
  EXPECT_FALSE(state->slot.lock()->has_value());
  // The peer listener it had opened is closed again: a later host gets going.
  (*taken)->close();
  taken->reset();
  EXPECT_EQ(host().operation, 2u);
}

TEST_F(HostedSession, AHostSupersededWhileSettingUpStopsAndWithdraws) {
  auto environment = state->env();
  environment.group.attach_lan = [this](std::uint64_t operation, std::string_view) {
    std::lock_guard l(recorded->mu);
    recorded->group_calls.push_back("attach " + std::to_string(operation));
    // A leave begins while the host is still opening its sockets.
    state->operation.fetch_add(1);
  };
  state = std::make_shared<LocalSessionState>(environment);
  auto failed = runtime.block_on(host_session(state, "1234", "Host")).value();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_text(), "Подключение группы отменено");
  EXPECT_EQ(group_calls(), (std::vector<std::string>{"attach 1", "unregister lan 1"}));
  // Its tasks ended and its discovery port is free again.
  EXPECT_TRUE(master->bind({net::Address4::any(), 47821}).ok());
}

TEST_F(HostedSession, AnAcceptErrorPausesTheLoopInsteadOfSpinning) {
  host();
  const std::size_t before = clock->waiting();
  master->fail_next_accept(port, err("Too many open files (os error 24)"));
  wait_for_waiters(before + 1);
  clock->advance(49ms);
  EXPECT_EQ(clock->waiting(), before + 1);
  clock->advance(1ms);
  join("Ann");  // accepting again after the pause
}

TEST_F(HostedSession, DiscoveryIsAnsweredOnTheExactCodeOnly) {
  host("123456");
  auto socket = std::move(*peer_host->bind({net::Address4::any(), 0}));
  ASSERT_TRUE(socket->set_broadcast(true).ok());
  for (std::string_view request : {"gw_discover 123456", "GW_DISCOVER  123456", "GW_DISCOVER 12345",
                                   "GW_DISCOVER 123456\xff", " \tGW_DISCOVER 123456\n"}) {
    ASSERT_TRUE(runtime.block_on(socket->send_to(request, {kBroadcast, 47821})).value().ok());
  }
  auto answer = runtime.spawn(socket->receive(256)).wait_for(20s);
  ASSERT_TRUE(answer && answer->ok() && answer->value().ok());
  EXPECT_EQ(answer->value()->bytes, "GW_SESSION 123456 " + std::to_string(port));
  EXPECT_EQ(answer->value()->from, (net::Endpoint{kMaster, 47821}));
  // Only the last request was answered, and to the requester's own port.
  const auto sent = master->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, (net::Endpoint{kPeerAddress, socket->local().port}));
}

TEST(DiscoveryAnswer, Texts) {
  struct Case {
    std::string request;
    bool answered;
  };
  const Case cases[] = {
      {"GW_DISCOVER 123456", true},
      {"GW_DISCOVER 123456\n", true},
      {"  GW_DISCOVER 123456\t ", true},
      {"\u3000GW_DISCOVER 123456\u2028", true},
      {"gw_discover 123456", false},
      {"GW_DISCOVER  123456", false},
      {"GW_DISCOVER 654321", false},
      {"GW_DISCOVER 12345\xC3", false},
      {"GW_DISCOVER 123456" + std::string(200, ' '), true},
      {std::string(120, ' ') + "GW_DISCOVER 123456", false},  // beyond the 128 bytes looked at
  };
  for (const auto& c : cases) {
    auto answer = discovery_answer(c.request, "123456", 52011);
    EXPECT_EQ(answer.has_value(), c.answered) << c.request;
    if (answer) EXPECT_EQ(*answer, "GW_SESSION 123456 52011");
  }
  // The code is compared as it is: one ending in a blank is never matched after trimming.
  EXPECT_FALSE(discovery_answer("GW_DISCOVER 12 ", "12 ", 1));
}

TEST_F(HostedSession, AdmissionClosesSilentlyOrRefusesWithOneLine) {
  host();
  struct Case {
    std::string name;
    std::string first_line;
  };
  const Case silent[] = {
      {"wrong code", hello_line("1235", "A")},
      {"code in another form", hello_line(" 1234", "A")},
      {"blank name", hello_line("1234", "  \t ")},
      {"not a hello", R"({"type":"ping","id":1})"},
      {"not JSON", "hello"},
  };
  for (const auto& c : silent) {
    auto peer = connect(*peer_host);
    peer->send(c.first_line);
    EXPECT_EQ(peer->read(), "END") << c.name;
  }

  // Nothing within 5 s: closed without an answer.
  const std::size_t before = clock->waiting();
  auto quiet = connect(*peer_host);
  wait_for_waiters(before + 1);
  clock->advance(5s);
  EXPECT_EQ(quiet->read(), "END");

  // A start being agreed refuses a join with one line and adds nobody.
  {
    auto slot = state->slot.lock();
    master_link(*slot)->transport->lock()->agreement.prepared =
        StartAgreementRecord{"lan-master", "s:1", json::Value::object(), clock->native_now_ms() + 3000, false};
  }
  auto refused = connect(*peer_host);
  refused->send(hello_line("1234", "A"));
  EXPECT_EQ(refused->read(),
            R"({"message":"Согласуется запуск группы. Повторите вход через несколько секунд.","type":"error"})");
  EXPECT_EQ(refused->read(), "END");

  // A running confirmed set refuses newcomers; one without queue-failure handling is told to update.
  auto set = native_group_plan::testing::transport_on(kQueue, 0, 0, true, kNow);
  set["type"] = "transport";
  set_last_command(set);
  clock->advance(3s);  // the prepared start has expired
  auto late = connect(*peer_host);
  late->send(hello_line("1234", "A"));
  EXPECT_EQ(
      late->read(),
      R"({"message":"Автоматический сет уже запущен. Для нового входа остановите и заново подготовьте группу.","type":"error"})");
  auto old = connect(*peer_host);
  old->send(hello_line("1234", "A", 2, 4, 0));
  EXPECT_EQ(old->read(),
            R"({"message":"Обновите приложение для входа в автоматический сет с обработкой отказов.","type":"error"})");
  auto slot = state->slot.lock();
  EXPECT_EQ(master_link(*slot)->participants->lock()->size(), 1u);
}

TEST_F(HostedSession, AtMostThirtyTwoParticipants) {
  host();
  // Each on a computer of its own, as a band's are.
  std::vector<std::shared_ptr<net::testing::FakeHost>> computers;
  for (std::uint8_t i = 0; i < 32; ++i)
    computers.push_back(network->add_host(net::Address4(10, 0, 0, 10 + i), kBroadcast));
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 31; ++i) peers.push_back(join("p" + std::to_string(i), 1, computers[i].get()));
  auto surplus = connect(*computers[31]);
  surplus->send(hello_line("1234", "one too many", 1));
  EXPECT_EQ(surplus->read(), "END");

  peers.front()->close();
  peers.erase(peers.begin());
  // The list from before the close counted 31 as well (the master and p0 to p29): wait for the one without p0.
  ASSERT_FALSE(wait_event([](const json::Value& e) {
                 return e["type"] == "participants" && e["participants"].size() == 31 &&
                        json::write(e).find(R"("name":"p0")") == std::string::npos;
               }).is_null());
  auto next = connect(*computers[31]);
  next->send(hello_line("1234", "next", 1));
  EXPECT_TRUE(next->read().starts_with(R"({"lan_protocol":2,)"));
}

// One device that knows the code cannot take the band's places: an address holds at most four of them. A
// connection beyond is closed without an answer, as when the group is full.
TEST_F(HostedSession, OneAddressHoldsAtMostFourPlaces) {
  host();
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (std::uint64_t lan : {std::uint64_t{1}, kLanProtocol, std::uint64_t{1}, kLanProtocol}) {
    peers.push_back(join("p" + std::to_string(peers.size()), lan));
  }
  for (std::uint64_t lan : {std::uint64_t{1}, kLanProtocol}) {
    auto fifth = connect(*peer_host);
    fifth->send(hello_line("1234", "fifth", lan));
    EXPECT_EQ(fifth->read(), "END");
  }
  // Another computer still joins, and a place given up is free for the address again.
  auto other = network->add_host(net::Address4(10, 0, 0, 3), kBroadcast);
  auto elsewhere = join("other", 1, other.get());
  peers.front()->close();
  ASSERT_FALSE(wait_event([](const json::Value& e) {
                 return e["type"] == "participants" && e["participants"].size() == 5 &&
                        json::write(e).find(R"("name":"p0")") == std::string::npos;
               }).is_null());
  join("again", 1);
}

// A peer that says nothing at all for 35 s, an older one included (it is never pinged), gives up its place:
// a device that connects and then keeps quiet cannot hold it. Any line it sends counts.
TEST_F(HostedSession, APeerSilentFor35SecondsIsDropped) {
  host();
  auto quiet = join("Quiet", 1);
  auto talking = join("Talking", 1);
  const auto speak = [](RawPeer& peer, bool ready) {
    peer.send(std::string(R"({"type":"ready","ready":)") + (ready ? "true" : "false") + "}");
    // The master has read the line once the list it publishes for it comes back.
    const std::string entry =
        std::string(R"("name":"Talking","queueFailureProtocol":1,"ready":)") + (ready ? "true" : "false");
    for (int i = 0; i < 50; ++i) {
      const std::string line = peer.read();
      ASSERT_NE(line, "END");
      ASSERT_NE(line, "TIMEOUT");
      if (line.starts_with(R"({"participants":[)") && line.find(entry) != std::string::npos) return;
    }
    FAIL() << "no participants line for the readiness";
  };
  clock->advance(20s);
  speak(*talking, true);
  clock->advance(15s);  // 35 s since the quiet one's welcome
  EXPECT_EQ(quiet->read_until("END").back(), "END");
  ASSERT_FALSE(wait_event([](const json::Value& e) {
                 return e["type"] == "participants" && e["participants"].size() == 2 &&
                        json::write(e).find("Quiet") == std::string::npos;
               }).is_null());
  clock->advance(19s);  // 34 s since the other one spoke
  speak(*talking, false);
  clock->advance(34s);
  ASSERT_TRUE(send_command(*state, *TransportAction::deserialize("stop"), "c:1").ok());
  EXPECT_EQ(talking->read_until("command").back(), R"({"action":"stop","command_id":"c:1","type":"command"})");
  clock->advance(1s);
  EXPECT_EQ(talking->read_until("END").back(), "END");
}

TEST_F(HostedSession, WelcomeAndPingsForANativePeer) {
  host();
  auto peer = connect(*peer_host);
  peer->send(hello_line("1234", "  Alice  "));
  EXPECT_EQ(
      peer->read(),
      R"({"lan_protocol":2,"participants":[)"
      R"({"connection":"local","id":"lan-master","master":true,"name":"Host","queueFailureProtocol":1,"ready":true,"startProtocol":4},)"
      R"({"connection":"local","id":"lan-1","master":false,"name":"Alice","queueFailureProtocol":1,"ready":false,"startProtocol":4}],)"
      R"("server_ms":1700000000000.0,"transport":null,"type":"participants"})");
  EXPECT_EQ(peer->read(), R"({"id":1,"type":"ping"})");  // at once after the welcome
  peer->send(R"({"type":"clock","id":5})");
  EXPECT_EQ(peer->read(), R"({"id":5,"server_ms":1700000000000.0,"type":"clock"})");
  peer->send(R"({"type":"ping","id":9})");
  EXPECT_EQ(peer->read(), R"({"id":9,"type":"pong"})");
  peer->send("not a message");  // dropped; the connection goes on

  // Answered pings keep it; then silence for 6 s ends it. A clock probe after each pong makes sure the
  // master has taken the pong before the clock moves.
  auto sync = [&peer](int id) {
    peer->send(R"({"type":"clock","id":)" + std::to_string(id) + "}");
    EXPECT_TRUE(peer->read().starts_with(R"({"id":)" + std::to_string(id) + R"(,"server_ms")"));
  };
  peer->send(R"({"type":"pong","id":1})");
  sync(6);
  clock->advance(2s);
  EXPECT_EQ(peer->read(), R"({"id":2,"type":"ping"})");
  peer->send(R"({"type":"pong","id":2})");
  peer->send(R"({"type":"pong","id":2})");  // an id already taken counts for nothing
  sync(7);
  clock->advance(2s);
  EXPECT_EQ(peer->read(), R"({"id":3,"type":"ping"})");
  clock->advance(2s);
  EXPECT_EQ(peer->read(), R"({"id":4,"type":"ping"})");
  clock->advance(2s);  // 6 s since the pong of ping 2
  EXPECT_EQ(peer->read(), "END");
  EXPECT_FALSE(wait_event([](const json::Value& e) {
                 return e["type"] == "participants" && e["participants"].size() == 1 && e["server_ms"] > kNow;
               }).is_null());
}

TEST_F(HostedSession, AnOlderPeerGetsWallClockTimesAndNoPings) {
  host();
  auto peer = connect(*peer_host);
  peer->send(hello_line("1234", "Old", 1, 0, 0));
  const std::string welcome = peer->read();
  EXPECT_NE(welcome.find(R"("server_ms":1700000000250.5)"), std::string::npos) << welcome;
  peer->send(R"({"type":"clock","id":5})");  // no answer: the next line is the command
  ASSERT_TRUE(send_command(*state,
                           *TransportAction::deserialize(json::Value{{"type", "transport"},
                                                                     {"trackId", "a"},
                                                                     {"position", 0},
                                                                     {"playing", true},
                                                                     {"rate", 1},
                                                                     {"executeAt", kNow + 1000}}),
                           "c:1")
                  .ok());
  EXPECT_EQ(peer->read(), R"({"action":{"executeAt":1700000001250.5,"playing":true,"position":0.0,"rate":1.0,)"
                          R"("trackId":"a","type":"transport"},"command_id":"c:1","type":"command"})");
  clock->advance(30s);  // no 6 s silence limit for it: it spoke within 35 s
  ASSERT_TRUE(send_command(*state, *TransportAction::deserialize("stop"), "c:2").ok());
  EXPECT_EQ(peer->read(), R"({"action":"stop","command_id":"c:2","type":"command"})");
}

TEST_F(HostedSession, CommandsReachEveryPeerAndTheMastersOwnSide) {
  host();
  auto alice = join("Alice", 1);
  auto bob = join("Bob", 1);
  ASSERT_TRUE(send_command(*state, *TransportAction::deserialize("play"), "ui:1").ok());
  const std::string line = R"({"action":"play","command_id":"ui:1","type":"command"})";
  EXPECT_EQ(alice->read_until("command").back(), line);
  EXPECT_EQ(bob->read_until("command").back(), line);
  const json::Value echo = wait_event([](const json::Value& e) { return e["type"] == "command"; });
  EXPECT_EQ(json::write(echo), R"({"action":"play","command_id":"ui:1","native_clock":true,"type":"command"})");

  EXPECT_EQ(send_command(*state, *TransportAction::deserialize("play"), "").error_text(), "invalid command id");
}

TEST_F(HostedSession, APeerLostDuringAConfirmedSetAbortsTheQueueOnce) {
  host();
  auto alice = join("Alice", 1);
  auto bob = join("Bob", 1);
  auto carol = join("Carol", 1);
  auto set = native_group_plan::testing::transport_on(kQueue, 1, 0, true, kNow);
  set["type"] = "transport";
  set_last_command(set);

  alice->close();
  const std::string notice =
      R"({"entryId":"q:1","message":"Автоматические переходы группы отменены из-за потери связи или отказа подготовки.",)"
      R"("planId":"q","runId":"run:1","sender_id":"lan-1","type":"queue_aborted"})";
  auto lines = bob->read_until("queue_aborted");
  EXPECT_EQ(lines.back(), notice);
  EXPECT_TRUE(bob->read().starts_with(R"({"participants":[)"));
  const json::Value aborted = wait_event([](const json::Value& e) { return e["type"] == "queue_aborted"; });
  EXPECT_EQ(json::write(aborted), notice);

  // The second loss during the same set sends no second notice.
  bob->close();
  EXPECT_TRUE(carol->read_until("queue_aborted").back() == notice);
  std::string next = carol->read();
  EXPECT_TRUE(next.starts_with(R"({"participants":[)")) << next;
  next = carol->read();  // the list without Bob
  EXPECT_TRUE(next.starts_with(R"({"participants":[)")) << next;
  EXPECT_EQ(next.find("Bob"), std::string::npos);
  std::size_t notices = 0;
  for (const auto& e : events()) notices += e["type"] == "queue_aborted";
  EXPECT_EQ(notices, 1u);
}

TEST_F(HostedSession, AReadinessWithdrawnCancelsTheStartStillAhead) {
  host();
  auto alice = join("Alice", 1);
  set_last_command(native_group_plan::testing::transport_on(kQueue, 0, 0, false, kNow));
  {
    auto slot = state->slot.lock();
    auto transport = master_link(*slot)->transport->lock();
    json::Value start = native_group_plan::testing::transport_on(kQueue, 0, 0, true, kNow + 500);
    start["type"] = "transport";
    transport->agreement.agreed = StartAgreementRecord{"lan-master", "s:1", start, kNow + 500, true};
  }
  // Readiness for another entry is ignored.
  alice->send(R"({"type":"ready","ready":true,"readyFor":{"planId":"q","entryId":"q:2","queuePrepared":true}})");
  alice->send(R"({"type":"ready","ready":false})");
  auto lines = alice->read_until("lan-cancel-lan-");
  const json::Value cancel = json::parse(lines.back()).value();
  EXPECT_EQ(cancel["action"]["playing"], false);
  EXPECT_EQ(cancel["action"]["cancelledStart"], "s:1");
  EXPECT_EQ(cancel["action"]["executeAt"], 1700000000250.5);  // now, in the older peer's wall clock
  const json::Value echo = wait_event([](const json::Value& e) { return e["type"] == "command"; });
  EXPECT_EQ(echo["native_clock"], true);
  EXPECT_EQ(echo["action"]["executeAt"], kNow);
  EXPECT_EQ(echo["command_id"], cancel["command_id"]);
}

TEST_F(HostedSession, AListenerThatComesBackToTheSessionDoesNotBlockIt) {
  // Group coordination's handler may report readiness or read the participants while it handles an event
  // the session gave it (a repeated command releasing a stored readiness, a confirmation releasing a
  // waiter); both take the session lock, which the giver holds.
  std::atomic<int> came_back{0};
  on_event = [&, this](const json::Value& e) {
    if (e["type"] != "command" && e["type"] != "start_confirmed") return;
    (void)send_ready(*state, true, std::nullopt);
    (void)session_participants(*state, 1);
    ++came_back;
  };
  host();
  json::Value stopped = native_group_plan::testing::transport_on(kQueue, 0, 0, false, kNow);
  stopped["type"] = "transport";
  json::Value playing = native_group_plan::testing::transport_on(kQueue, 0, 0, true, kNow + 500);
  playing["type"] = "transport";
  auto calls = std::async(std::launch::async, [&, this] {
    const auto stop = *TransportAction::deserialize(stopped);
    return send_command(*state, stop, "run:1").ok() && send_command(*state, stop, "run:1").ok() &&
           send_command(*state, *TransportAction::deserialize(playing), "run:2").ok() &&
           confirm_start(*state, 1, "run:2").ok();
  });
  ASSERT_EQ(calls.wait_for(20s), std::future_status::ready) << "the session is blocked";
  EXPECT_TRUE(calls.get());
  for (int i = 0; i < 4000 && came_back < 4; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(came_back, 4);
}

}  // namespace
}  // namespace gw::local_session
