/*
 * Exercises the checks, the applying and the sending of transport commands, and the participants
 * and welcome lines. Each test builds a MasterRig, sets up peers and a last command on it, and
 * then reads what went to the peers with lines() and to the sink with events(); both hand over
 * only what has arrived since the last read. The check table calls validate_transport_command
 * alone, the later tests go through the full path, and the last one runs publish_participants from
 * several threads.
 */
#include "local_session/commands/transport_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "local_session/commands/master_test_rig.h"

namespace gw::local_session {
namespace {

using native_group_plan::testing::entry;
using native_group_plan::testing::make_plan;
using testing::action_of;
using testing::MasterRig;

// An automatic queue with id "q", whose entries get the ids "q:0" to "q:2". Each lasts 100 s, so
// position 101 lies past the end of an entry.
const native_group::GroupQueuePlan kTransportQueue =
    make_plan({entry("t0", 100), entry("t1", 100), entry("t2", 100)}, true, "q");

// A transport state on entry `index` of `plan`.
json::Value on_entry(const native_group::GroupQueuePlan& plan, std::uint64_t index, bool playing,
                     bool confirmation = true) {
  json::Value t = native_group_plan::testing::transport_on(plan, index, 0, playing, 1000);
  t["type"] = "transport";
  // Without this field the queue does not ask for a confirmed start, and peers with start protocol
  // 3 are good enough.
  if (!confirmation) t.erase("confirmationRequired");
  return t;
}

// A playing state without queue or entry index, valid as long as position and rate are, so a case
// can spoil one field at a time.
json::Value plain(double position, double rate) {
  return {{"type", "transport"}, {"trackId", "a"}, {"position", position},
          {"playing", true},     {"rate", rate},   {"executeAt", 5}};
}

// Puts the command in place directly, past validation, the fence and the readiness reset. Peers
// added before the call therefore stay ready.
void store_last(MasterRig& rig, json::Value action, std::string id = "run:1") {
  rig.link.transport->lock()->last_command =
      json::Value{{"type", "command"}, {"action", std::move(action)}, {"command_id", std::move(id)}};
}

// The last value is the prepared flag. Readiness for the same entry without it does not count, as
// the last case of the table shows.
const native_group::QueueReadyFor kEntry0{"q", "q:0", true};

// Each refused case breaks a rule that the earlier checks let through, so the expected text shows
// which check fired. That makes the table sensitive to the order of the checks.
TEST(TransportCommandCheck, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(MasterRig&)> setup;
    json::Value action;
    std::string error;  // empty: accepted
  };
  // Takes the action by value, so calls can be nested to change several fields and the source
  // stays as it was.
  auto with = [](json::Value v, const char* key, json::Value value) {
    v[key] = std::move(value);
    return v;
  };
  // Keeps the id "q" but has two entries instead of three and a second one of 120 s: other
  // contents under a known id.
  const auto changed = make_plan({entry("t0", 100), entry("t1", 120)}, true, "q");
  const Case cases[] = {
      {"words pass", {}, "play", ""},
      {"stop passes", {}, "stop", ""},
      {"rate low end", {}, plain(0, 0.25), ""},
      {"rate high end", {}, plain(0, 4.0), ""},
      {"rate below", {}, plain(0, 0.2499), "invalid transport command"},
      {"rate above", {}, plain(0, 4.0001), "invalid transport command"},
      {"minus zero position", {}, plain(-0.0, 1), ""},
      {"negative position", {}, plain(-0.001, 1), "invalid transport command"},
      {"empty track", {}, with(plain(0, 1), "trackId", ""), "invalid transport command"},
      {"long track", {}, with(plain(0, 1), "trackId", std::string(129, 't')), "invalid transport command"},
      {"cancel while playing", {}, with(plain(0, 1), "cancelledStart", "s:1"), "invalid transport command"},
      {"cancel too long",
       {},
       with(with(plain(0, 1), "playing", false), "cancelledStart", std::string(65, 's')),
       "invalid transport command"},
      {"index without queue", {}, with(plain(0, 1), "entryIndex", 0), "invalid transport command"},
      {"queue without index",
       {},
       [] {
         // Removing the index leaves a queue that does not say which entry is meant, the
         // counterpart of the case above it.
         auto t = on_entry(kTransportQueue, 0, false);
         t.erase("entryIndex");
         return t;
       }(),
       "invalid transport command"},
      {"another track", {}, with(on_entry(kTransportQueue, 0, false), "trackId", "t1"), "invalid transport command"},
      {"position past the entry",
       {},
       with(on_entry(kTransportQueue, 0, false), "position", 101),
       "invalid transport command"},
      {"stopped entry always passes", {}, on_entry(kTransportQueue, 1, false), ""},
      {"peer without queue-failure protocol", [](MasterRig& r) { r.add_peer("lan-1", true, kEntry0, 4, 0); },
       on_entry(kTransportQueue, 0, true), "Обновите все устройства для автоматического сета с обработкой отказов."},
      {"old start protocol, confirmed queue", [](MasterRig& r) { r.add_peer("lan-1", true, kEntry0, 3, 1); },
       on_entry(kTransportQueue, 0, true), "Обновите все устройства для автоматического сета с обработкой отказов."},
      {"old start protocol, unconfirmed queue",
       [](MasterRig& r) {
         // In the two cases above, protocol 3 or a missing queue-failure protocol is refused. Here
         // the start is unconfirmed and q:0 is already announced, so the same peer may play.
         r.add_peer("lan-1", true, kEntry0, 3, 1);
         store_last(r, on_entry(kTransportQueue, 0, false));
       },
       on_entry(kTransportQueue, 0, true, false), ""},
      {"aborted queue",
       [](MasterRig& r) {
         // The stored command has the same target and there are no peers, so the abort alone
         // causes the refusal.
         store_last(r, on_entry(kTransportQueue, 0, true));
         (*r.link.transport->lock()->last_command)["queue_abort"] = json::Value::object();
       },
       on_entry(kTransportQueue, 0, true), "Очередь группы отменена. Повторно подготовьте песни перед запуском."},
      {"same id, other entries", [](MasterRig& r) { store_last(r, on_entry(kTransportQueue, 0, false)); },
       on_entry(changed, 0, false), "изменённой очереди нужен новый идентификатор"},
      {"same queue again", [](MasterRig& r) { store_last(r, on_entry(kTransportQueue, 0, false)); },
       on_entry(kTransportQueue, 1, false), ""},
      {"play of an entry not announced", [](MasterRig& r) { r.add_peer("lan-1", true, kEntry0); },
       on_entry(kTransportQueue, 0, true), "участники ещё не готовы к этой записи очереди"},
      {"play of the announced entry, peers ready",
       [](MasterRig& r) {
         // Both conditions for playing are met: the stored stopped command announces q:0, and both
         // peers report exactly that entry as prepared.
         store_last(r, on_entry(kTransportQueue, 0, false));
         r.add_peer("lan-1", true, kEntry0);
         r.add_peer("lan-2", true, kEntry0);
       },
       on_entry(kTransportQueue, 0, true), ""},
      {"play of the announced entry, one peer not ready",
       [](MasterRig& r) {
         // lan-1 is ready and lan-2 is not; a single unready peer holds back the group.
         store_last(r, on_entry(kTransportQueue, 0, false));
         r.add_peer("lan-1", true, kEntry0);
         r.add_peer("lan-2", false);
       },
       on_entry(kTransportQueue, 0, true), "участники ещё не готовы к этой записи очереди"},
      {"play of the announced entry, readiness without the prepared flag",
       [](MasterRig& r) {
         // Queue and entry match, but the prepared flag is unset where kEntry0 has true.
         store_last(r, on_entry(kTransportQueue, 0, false));
         r.add_peer("lan-1", true, native_group::QueueReadyFor{"q", "q:0", std::nullopt});
       },
       on_entry(kTransportQueue, 0, true), "участники ещё не готовы к этой записи очереди"},
  };
  for (const auto& c : cases) {
    // A new rig for each case, so no peer or stored command carries over.
    MasterRig rig;
    if (c.setup) c.setup(rig);
    auto form = validate_transport_command(*rig.link.transport->lock(), *rig.link.participants, action_of(c.action));
    if (c.error.empty()) {
      EXPECT_TRUE(form.ok()) << c.name << ": " << form.error_text();
    } else {
      // Stops here on an unexpected success, since there would be no error text to compare.
      ASSERT_FALSE(form.ok()) << c.name;
      EXPECT_EQ(form.error_text(), c.error) << c.name;
    }
  }
}

// Takes the transport lock as apply_transport_command expects of its caller, and releases it on
// return so that the test can lock the transport again.
Result<AppliedCommand> apply(MasterRig& rig, const json::Value& action, std::string_view id) {
  auto transport = rig.link.transport->lock();
  return apply_transport_command(rig.link, *transport, action_of(action), id, 1000.5);
}

TEST(TransportCommandApply, CommandIdsAndTheFence) {
  MasterRig rig;
  EXPECT_EQ(apply(rig, "play", "").error_text(), "invalid command id");
  // 65 bytes is one too many; the 64 accepted two lines below are the limit.
  EXPECT_EQ(apply(rig, "play", std::string(65, 'c')).error_text(), "invalid command id");
  EXPECT_TRUE(apply(rig, "play", "c").ok());
  EXPECT_TRUE(apply(rig, "play", std::string(64, 'c')).ok());
  EXPECT_TRUE(apply(rig, "play", "ui:5").ok());
  // "ui:5" has been admitted, so the lower number with the same prefix is out of date.
  EXPECT_EQ(apply(rig, "stop", "ui:4").error_text(), "команда транспорта устарела");
  // A refused command leaves the last one in place.
  EXPECT_EQ((*rig.last_command())["command_id"], "ui:5");

  // After an abort the aborted command's id is refused, whatever the action.
  store_last(rig, on_entry(kTransportQueue, 0, true), "run:9");
  (*rig.link.transport->lock()->last_command)["queue_abort"] = json::Value::object();
  EXPECT_EQ(apply(rig, "stop", "run:9").error_text(), "Отменённому запуску нужна новая команда подготовки.");
  // The stop has no queue and so is not held to the abort rule; a new id is all it needs.
  EXPECT_TRUE(apply(rig, "stop", "run:10").ok());
}

TEST(TransportCommandApply, BroadcastsTheCommandAndResetsReadinessWhenTheTargetMoves) {
  MasterRig rig;
  rig.add_peer("lan-1", true, kEntry0);
  {
    auto t = rig.link.transport->lock();
    // A prepared start is put in place only to see that applying a command removes it.
    t->agreement.prepared = StartAgreementRecord{"lan-master", "s:1", json::Value::object(), 9e15, false};
  }
  auto applied = apply(rig, on_entry(kTransportQueue, 1, false), "run:1");
  ASSERT_TRUE(applied.ok()) << applied.error_text();
  // There was no command before, so moving from no target to q:1 counts as a change.
  EXPECT_TRUE(applied->target_changed);
  EXPECT_FALSE(rig.link.transport->lock()->agreement.prepared);  // every applied command drops it
  // The peer's readiness is reset and republished first; the master's own entry is untouched.
  EXPECT_FALSE(rig.participant("lan-1").ready);
  EXPECT_FALSE(rig.participant("lan-1").readyFor);
  EXPECT_TRUE(rig.participant("lan-master").ready);
  auto lines = rig.lines();
  // The list with the reset readiness comes first, then the command.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(R"({"participants":[)"));
  EXPECT_EQ(lines[1], json::write(applied->message));
  EXPECT_TRUE(lines[1].starts_with(R"({"action":{"confirmationRequired":true,"entryIndex":1,)"));
  EXPECT_TRUE(lines[1].ends_with(R"(,"command_id":"run:1","type":"command"})"));

  // The same target again: no reset, only the command.
  rig.add_peer("lan-1", true, native_group::QueueReadyFor{"q", "q:1", true});
  applied = apply(rig, on_entry(kTransportQueue, 1, false), "run:2");
  ASSERT_TRUE(applied.ok());
  EXPECT_FALSE(applied->target_changed);
  EXPECT_TRUE(rig.participant("lan-1").ready);
  // Reading the lines above emptied the rig, so this counts the second command alone.
  EXPECT_EQ(rig.lines().size(), 1u);
}

TEST(TransportCommandSend, TheMasterEchoesWhatItSent) {
  MasterRig rig;
  rig.add_peer("lan-1", true);
  {
    auto t = rig.link.transport->lock();
    // The agreed start, unlike the prepared one in the test before, is cleared by
    // send_transport_action and not shown to be cleared by applying alone.
    t->agreement.agreed = StartAgreementRecord{"lan-master", "s:1", json::Value::object(), 9e15, true};
  }
  ASSERT_TRUE(send_transport_action(rig.link, action_of(on_entry(kTransportQueue, 0, false)), "run:1", 7.0).ok());
  EXPECT_FALSE(rig.link.transport->lock()->agreement.agreed);  // a command from the front end clears both
  auto events = rig.events();
  // The target moves from none to q:0, so the sink gets the republished participants before the
  // command.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "participants");
  EXPECT_EQ(events[0]["server_ms"], 7.0);
  EXPECT_EQ(events[1]["type"], "command");
  EXPECT_EQ(events[1]["native_clock"], true);
  EXPECT_EQ(events[1]["command_id"], "run:1");
  // The peers' copy carries no "native_clock".
  auto lines = rig.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].find("native_clock"), std::string::npos);

  // Refused: nothing to the sink, nothing to the peers.
  EXPECT_FALSE(send_transport_action(rig.link, action_of("play"), "", 7.0).ok());
  EXPECT_TRUE(rig.events().empty());
  EXPECT_TRUE(rig.lines().empty());
}

TEST(ParticipantsAndWelcome, LinesForPeersAndTheMaster) {
  MasterRig rig;
  publish_participants(rig.link, 5.5);
  // Keys are written in alphabetical order, which makes the exact text comparable. The same line
  // must reach the peers and, after parsing, the sink.
  const std::string only_master =
      R"({"participants":[{"connection":"local","id":"lan-master","master":true,"name":"Host",)"
      R"("queueFailureProtocol":1,"ready":true,"startProtocol":4}],"server_ms":5.5,"type":"participants"})";
  EXPECT_EQ(rig.lines(), std::vector<std::string>{only_master});
  auto events = rig.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::write(events[0]), only_master);

  // The welcome is the participants line with two more keys; "transport" is null because no
  // command has been applied.
  Welcome fresh = welcome_peer(rig.link, 6.0);
  EXPECT_EQ(json::write(fresh.message),
            R"({"lan_protocol":2,"participants":[{"connection":"local","id":"lan-master","master":true,"name":"Host",)"
            R"("queueFailureProtocol":1,"ready":true,"startProtocol":4}],"server_ms":6.0,"transport":null,)"
            R"("type":"participants"})");
  // The welcome's subscription sees what is applied after it, exactly once.
  ASSERT_TRUE(apply(rig, "play", "c:1").ok());
  auto seen = fresh.receiver.try_recv();
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen.value(), R"({"action":"play","command_id":"c:1","type":"command"})");
  // "play" has no queue target, so no participants line was sent and the channel is empty after
  // the command.
  EXPECT_FALSE(fresh.receiver.try_recv().ok());

  // A later welcome carries the stored command, with what was added to it.
  (*rig.link.transport->lock()->last_command)["queue_abort"] = json::Value{{"type", "queue_aborted"}};
  // The abort was added to the stored command after its broadcast, so the later peer can learn of
  // it only from the welcome.
  Welcome later = welcome_peer(rig.link, 6.0);
  EXPECT_EQ(json::write(later.message["transport"]),
            R"({"action":"play","command_id":"c:1","queue_abort":{"type":"queue_aborted"},"type":"command"})");
}

// Peers joining on several threads at once: every list goes out after the lists older than it, so the
// last one each side holds is the whole group.
TEST(ParticipantsAndWelcome, ListsGoOutInTheOrderTheyWereTaken) {
  MasterRig rig;
  constexpr int kThreads = 4;
  constexpr int kJoinsEach = 40;
  {
    // The threads join when this block ends, so all lists have been sent before the events are
    // read.
    std::vector<std::jthread> joining;
    for (int t = 0; t < kThreads; ++t) {
      joining.emplace_back([&rig, t] {
        for (int k = 0; k < kJoinsEach; ++k) {
          LanParticipant p;
          // Ids run without overlap from 1 to 160: thread 0 adds 1 to 40, thread 1 adds 41 to 80.
          // Each insertion thus adds a participant instead of replacing one.
          p.id = "lan-" + std::to_string(t * kJoinsEach + k + 1);
          p.name = p.id;
          // The temporary lock ends with this statement. publish_participants takes the same lock
          // itself and must not be called while it is held.
          rig.link.participants->lock()->insert_or_assign(p.id, p);
          publish_participants(rig.link, 1.0);
        }
      });
    }
  }
  std::vector<std::size_t> sizes;
  for (const json::Value& e : rig.events()) sizes.push_back(e["participants"].size());
  ASSERT_EQ(sizes.size(), std::size_t{kThreads * kJoinsEach});
  // Equal neighbours are allowed: two threads may both insert before either publishes, and then
  // both lists have the same size. A smaller list after a larger one would mean that an older list
  // was sent late.
  EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
  // The 160 joined peers and the master. Each insertion is followed by its own publication, so the
  // last list is taken after all insertions.
  EXPECT_EQ(sizes.back(), std::size_t{kThreads * kJoinsEach + 1});
}

}  // namespace
}  // namespace gw::local_session
