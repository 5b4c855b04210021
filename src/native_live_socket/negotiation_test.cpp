/*
 * Checks the readiness gate and the request-and-reply step without a network. The gate's cases
 * start from a record that passes, break one or two things and compare the text that comes back.
 * The negotiation tests run the coroutine on a runtime, play the room by calling
 * resolve_start_reply, and move a manual clock by hand. They wait for a negotiation to sleep on
 * that clock before they advance it or answer, since otherwise its waiter or deadline might not
 * exist yet.
 */
#include "native_live_socket/negotiation.h"

#include <gtest/gtest.h>

#include <functional>

#include "native_live_socket/connection.h"
#include "native_live_socket/testing/live_rig.h"

namespace gw::native_live_socket {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A null argument leaves its member out, which is how a case builds a participant that lacks a
// field.
json::Value participant(json::Value start, json::Value queue_failure) {
  json::Value p{{"id", "p"}};
  if (!start.is_null()) p["startProtocol"] = std::move(start);
  if (!queue_failure.is_null()) p["queueFailureProtocol"] = std::move(queue_failure);
  return p;
}

// A handle whose record passes every readiness rule, so a case breaks only what it checks. It also
// keeps the queue's receiver alive, because with the receiver gone requests would be refused.
struct Socket {
  Socket() {
    auto [tx, rx] = outgoing_queue();
    handle.outgoing = tx;
    receiver.emplace(std::move(rx));
    LiveSessionRecord& r = handle.session->record;
    r = {.clock_offset = 12.5,
         .code = "123456",
         .participants = json::Value::array({participant(4, 1)}),
         .open = true,
         .master = true,
         .native_start_capable = true,
         .queue_failure_capable = true};
  }
  // Counts the texts queued since the previous call and empties the queue.
  std::size_t sent() { return receiver->discard(); }

  SocketHandle handle;
  std::optional<OutgoingReceiver> receiver;
};

TEST(ReadinessGate, TheFirstRuleThatMatchesAnswers) {
  const struct {
    const char* what;
    std::function<void(Socket&)> change;
    std::string_view answer;  // "" passes
  } cases[] = {
      {"all set", [](Socket&) {}, ""},
      {"stopped", [](Socket& s) { s.handle.stop.cancel(); }, kNotReady},
      {"not open", [](Socket& s) { s.handle.session->record.open = false; }, kNotReady},
      {"not master", [](Socket& s) { s.handle.session->record.master = false; }, kNotReady},
      {"no native start", [](Socket& s) { s.handle.session->record.native_start_capable = false; }, kNotReady},
      {"no list", [](Socket& s) { s.handle.session->record.participants = nullptr; }, kNotReady},
      {"list not an array", [](Socket& s) { s.handle.session->record.participants = json::Value::object(); },
       kNotReady},
      {"not master before the server's age",
       [](Socket& s) {
         // Breaks two rules at once; the answer shows that the master check comes first.
         s.handle.session->record.master = false;
         s.handle.session->record.queue_failure_capable = false;
       },
       kNotReady},
      {"server without queue failures", [](Socket& s) { s.handle.session->record.queue_failure_capable = false; },
       kServerOutdated},
      {"4.0", [](Socket& s) { s.handle.session->record.participants = {participant(4.0, 1)}; }, kDevicesOutdated},
      {"missing", [](Socket& s) { s.handle.session->record.participants = {participant(nullptr, 1)}; },
       kDevicesOutdated},
      {"text 1", [](Socket& s) { s.handle.session->record.participants = {participant(4, "1")}; }, kDevicesOutdated},
      {"not an object", [](Socket& s) { s.handle.session->record.participants = {participant(4, 1), "p"}; },
       kDevicesOutdated},
      {"outdated before the clock",
       [](Socket& s) {
         // 3 is not 4, and the offset is gone too: the device rule is checked before the clock's.
         s.handle.session->record.participants = {participant(3, 1)};
         s.handle.session->record.clock_offset.reset();
       },
       kDevicesOutdated},
      {"empty list, no clock",
       [](Socket& s) {
         // With no participants none can be outdated, so the clock's rule is the first one left to
         // fail.
         s.handle.session->record.participants = json::Value::array();
         s.handle.session->record.clock_offset.reset();
       },
       kClockUnknown},
  };
  for (const auto& c : cases) {
    Socket s;
    c.change(s);
    const auto r = check_native_readiness(s.handle);
    EXPECT_EQ(r.ok() ? "" : r.error_text(), c.answer) << c.what;
  }
  Socket s;
  // The same empty list, but with the offset of 12.5 still set: the gate passes and hands out the
  // record's values unchanged.
  s.handle.session->record.participants = json::Value::array();
  const auto ready = check_native_readiness(s.handle);
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(ready->room_code, "123456");
  EXPECT_EQ(ready->participants, json::Value::array());
  EXPECT_EQ(ready->clock_offset_ms, 12.5);
}

// Runs negotiations on worker threads while the test thread plays the room. Their time moves only
// through clock->advance, so limits are checked to the millisecond without real waiting.
class Negotiation : public ::testing::Test {
 protected:
  // Empty timings mean the defaults: 1 s for "start_prepared", 250 ms otherwise. The copied handle
  // shares its session and pending map with `socket`, so replies and changes made there reach the
  // task.
  rt::TaskHandle<Status> start(std::string type, std::string id, rt::CancellationToken cancel = {}) {
    return runtime.spawn(negotiate_ws_start(clock, {}, socket.handle, json::Value{{"type", "x"}, {"command_id", id}},
                                            std::move(type), std::move(id), std::move(cancel)));
  }
  void reply(json::Value message) { resolve_start_reply(socket.handle, message); }
  // The 20 s are real time and only bound a hang. Success needs a word of its own because a
  // refusal may carry an empty text.
  std::string outcome(rt::TaskHandle<Status>& task) {
    auto r = task.wait_for(20s);
    if (!r || !r->ok()) return "no outcome";
    return r->value().ok() ? "accepted" : r->value().error_text();
  }
  std::size_t waiting() {
    std::lock_guard l(socket.handle.pending->mu);
    return socket.handle.pending->waiting.size();
  }
  // Until `n` negotiations wait on the clock for their replies.
  void wait_sleepers(std::size_t n) {
    // A deadline is counted from the clock's time when the negotiation gets there, so advancing
    // before it sleeps would push the deadline back.
    ASSERT_TRUE(eventually([&] { return clock->waiting() >= n; }));
  }

  rt::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  Socket socket;
};

TEST_F(Negotiation, TheRoomsAnswerCompletesTheNegotiationOfItsTypeAndCommand) {
  const struct {
    json::Value reply;
    std::string outcome;
  } cases[] = {
      {{{"type", "start_committed"}, {"command_id", "c:1"}, {"accepted", true}}, "accepted"},
      {{{"type", "start_committed"}, {"command_id", "c:1"}, {"accepted", false}}, "WS отклонил запуск"},
      {{{"type", "start_committed"}, {"command_id", "c:1"}}, "WS отклонил запуск"},
      {{{"type", "start_committed"}, {"command_id", "c:1"}, {"accepted", "true"}, {"message", "Нет"}}, "Нет"},
      {{{"type", "start_committed"}, {"command_id", "c:1"}, {"accepted", false}, {"message", ""}}, ""},
      {{{"type", "start_committed"}, {"command_id", "c:1"}, {"message", 7}}, "WS отклонил запуск"},
  };
  for (const auto& c : cases) {
    // The same key every round, which works only because the round before has freed it.
    auto task = start("start_committed", "c:1");
    wait_sleepers(1);
    // Replies for other types or ids, or with a command id that is not text, resolve nothing.
    reply({{"type", "start_released"}, {"command_id", "c:1"}, {"accepted", true}});
    reply({{"type", "Start_committed"}, {"command_id", "c:1"}, {"accepted", true}});
    reply({{"type", "start_committed"}, {"command_id", 1}, {"accepted", true}});
    EXPECT_EQ(waiting(), 1u);
    reply(c.reply);
    EXPECT_EQ(outcome(task), c.outcome) << c.reply.dump();
    EXPECT_EQ(waiting(), 0u);
  }
  EXPECT_EQ(socket.sent(), std::size(cases));
}

TEST_F(Negotiation, RepliesAreAwaitedAQuarterSecondOrASecondForThePreparation) {
  auto committed = start("start_committed", "c:1");
  auto prepared = start("start_prepared", "c:1");
  // Both start at 0 ms, with deadlines at 250 and 1,000. They can share an id, as the type is part
  // of the key.
  wait_sleepers(2);
  clock->advance(249ms);
  reply({{"type", "start_committed"}, {"command_id", "c:1"}, {"accepted", true}});
  EXPECT_EQ(outcome(committed), "accepted");
  // Starts at 249 ms, so its deadline is 499; the next advance lands exactly there.
  auto late = start("start_released", "c:1");
  wait_sleepers(2);
  clock->advance(250ms);
  EXPECT_EQ(outcome(late), "WS не подтвердил запуск вовремя");
  clock->advance(100ms);  // 599 ms after the preparation was queued
  wait_sleepers(1);
  clock->advance(1ms);
  // At 600 ms: well past 250, yet within the preparation's 1,000.
  reply({{"type", "start_prepared"}, {"command_id", "c:1"}, {"accepted", true}});
  EXPECT_EQ(outcome(prepared), "accepted");
  // Starts at 600 ms with its deadline at 1,600: 999 more reach 1,599, and the last one makes it
  // late.
  auto silent = start("start_prepared", "c:2");
  wait_sleepers(1);
  clock->advance(999ms);
  EXPECT_FALSE(silent.is_finished());
  clock->advance(1ms);
  EXPECT_EQ(outcome(silent), "WS не подтвердил запуск вовремя");
  // A reply already there when the time runs out counts.
  auto edge = start("start_confirmation", "c:3");
  wait_sleepers(1);
  reply({{"type", "start_confirmation"}, {"command_id", "c:3"}, {"accepted", true}});
  clock->advance(250ms);
  EXPECT_EQ(outcome(edge), "accepted");
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(Negotiation, AtMostFourWaitAndNoneTwiceForOneTypeAndCommand) {
  std::vector<rt::TaskHandle<Status>> tasks;
  for (const char* type : {"start_committed", "start_released", "start_prepared", "start_confirmation"}) {
    tasks.push_back(start(type, "c:1"));
  }
  wait_sleepers(4);
  EXPECT_EQ(socket.sent(), 4u);
  // A key nobody holds, so the count alone refuses it.
  auto fifth = start("start_committed", "c:2");
  EXPECT_EQ(outcome(fifth), "Запуск WS уже согласуется");
  reply({{"type", "start_released"}, {"command_id", "c:1"}, {"accepted", true}});
  EXPECT_EQ(outcome(tasks[1]), "accepted");
  // Three wait now, so there is room; the refusal comes from the key, still held by tasks[0].
  auto again = start("start_committed", "c:1");
  EXPECT_EQ(outcome(again), "Запуск WS уже согласуется");
  EXPECT_EQ(socket.sent(), 0u);
  EXPECT_FALSE(tasks[0].is_finished());
  // These three began at 0 ms, so one second reaches both limits, 250 ms and 1 s.
  clock->advance(1s);
  for (std::size_t i : {0, 2, 3}) EXPECT_EQ(outcome(tasks[i]), "WS не подтвердил запуск вовремя");
}

TEST_F(Negotiation, TheCallerTheSocketOrTheSessionsEndStopTheWait) {
  rt::CancellationToken cancel;
  auto called_off = start("start_committed", "c:1", cancel);
  wait_sleepers(1);
  // Called off and answered together: called off.
  cancel.cancel();
  // The task may already have woken on the cancel and removed its entry, or may find the reply
  // beside it. The cancel is tested first, so both orders end alike.
  reply({{"type", "start_committed"}, {"command_id", "c:1"}, {"accepted", true}});
  EXPECT_EQ(outcome(called_off), "Запуск группы отменён");

  auto dropped = start("start_committed", "c:2");
  wait_sleepers(1);
  // negotiate_ws_start doesn't make the text expected below itself; it arrives as the waiter's
  // reply.
  interrupt_session(socket.handle);
  EXPECT_EQ(outcome(dropped), "Подключение WS прервано");
  EXPECT_EQ(waiting(), 0u);

  // The reset record refuses the request: nothing waits, and the key is free again.
  auto refused = start("start_committed", "c:2");
  EXPECT_EQ(outcome(refused), "Подключение WS закрыто");
  // Opened by hand, so that the next request gets past the queue's check and is waiting when the
  // stop signal fires.
  socket.handle.session->record.open = true;
  auto stopped = start("start_committed", "c:2");
  wait_sleepers(1);
  socket.handle.stop.cancel();
  EXPECT_EQ(outcome(stopped), "Подключение WS закрыто");
  EXPECT_EQ(waiting(), 0u);
}

}  // namespace
}  // namespace gw::native_live_socket
