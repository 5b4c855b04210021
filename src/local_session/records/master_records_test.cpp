/*
 * Checks the participant records through their public functions: name trimming, both orderings,
 * the two group predicates and the exact text of the participants line. Most tests walk a table of
 * inputs and expected results, building records with peer and master_participant and keying them
 * by id with map_of. Expected texts are compared byte for byte, so a change to key order, number
 * format or the rule for optional fields shows up here.
 */
#include "local_session/records/master_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace gw::local_session {
namespace {

// The defaults describe a peer that passes both protocol checks but is not ready; a bare
// LanParticipant has 0 for both protocols and would fail them.
LanParticipant peer(std::string id, std::string name, bool ready = false,
                    std::optional<native_group::QueueReadyFor> ready_for = std::nullopt, std::uint8_t start = 4,
                    std::uint8_t failure = 1) {
  LanParticipant p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.ready = ready;
  p.readyFor = std::move(ready_for);
  p.startProtocol = start;
  p.queueFailureProtocol = failure;
  return p;
}

// The map sorts by id, so the order of the list is lost, and of two records with the same id the
// first is kept.
ParticipantMap map_of(std::vector<LanParticipant> list) {
  ParticipantMap m;
  // The key is copied from p.id before the record is moved, because a pair builds its first member
  // before its second.
  for (auto& p : list) m.emplace(p.id, std::move(p));
  return m;
}

TEST(ParticipantName, TrimmedThenCutToThirtyTwoCharacters) {
  struct Case {
    std::string given, expected;
  };
  const Case cases[] = {
      {"  Alice  ", "Alice"},
      {"\t\u00a0\u3000Bob\u2029\n", "Bob"},
      {"   ", ""},
      {"", ""},
      {std::string(40, 'n'), std::string(32, 'n')},
      // 40 two-byte characters: the first 32 whole characters, never half of one.
      {[] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\xD0\xAF";
         return s;
       }(),
       [] {
         std::string s;
         // The expected text is 64 of the 80 bytes given; a cut at 32 bytes would leave only 16
         // characters.
         for (int i = 0; i < 32; ++i) s += "\xD0\xAF";
         return s;
       }()},
      {"  " + std::string(31, 'a') + " b  ", std::string(31, 'a') + " "},
  };
  // The last case trims to 33 characters, 31 letters, a space and "b". The cut drops the "b" and
  // leaves the space at the end, which shows that no second trim follows.
  for (const auto& c : cases) EXPECT_EQ(participant_name(c.given), c.expected) << c.given;
}

TEST(ParticipantOrder, MasterFirstThenLowerCasedNames) {
  // By name alone "zed" would come after every ASCII name here, so its first place can come only
  // from the master flag.
  auto master = master_participant("Zed");
  std::vector<LanParticipant> list = {peer("lan-3", "Carol"), peer("lan-1", "alice"), master,
                                      peer("lan-2", "Bob"),   peer("lan-4", "Anna"),  peer("lan-5", "Ann"),
                                      peer("lan-6", "ÉVA"),   peer("lan-7", "éva"),   peer("lan-8", "ALICE")};
  // The sort must be stable for the ties to be predictable: "ÉVA" and "éva" lower to the same
  // text, so lan-6 stays before lan-7. "Ann" precedes "Anna" because a prefix sorts first.
  std::stable_sort(list.begin(), list.end(), compare_participants);
  std::vector<std::string> ids;
  for (const auto& p : list) ids.push_back(p.id);
  // "alice" and "ALICE" compare equal and keep their order; "éva" sorts after ASCII as UTF-8 bytes do.
  EXPECT_EQ(ids, (std::vector<std::string>{"lan-master", "lan-1", "lan-8", "lan-5", "lan-4", "lan-2", "lan-3", "lan-6",
                                           "lan-7"}));
}

TEST(ParticipantOrder, ObjectsById) {
  // An absent id and the number 7 both read as empty text, so these two tie, come first and keep
  // their order. "lan-10" precedes "lan-2" because bytes are compared, not numbers.
  std::vector<json::Value> list = {
      {{"id", "lan-master"}}, {{"id", "lan-2"}}, {{"id", "lan-10"}}, {{"x", 1}}, {{"id", 7}}};
  std::stable_sort(list.begin(), list.end(), compare_by_id);
  EXPECT_EQ(json::write(json::Value(list)), R"([{"x":1},{"id":7},{"id":"lan-10"},{"id":"lan-2"},{"id":"lan-master"}])");
}

TEST(ParticipantPredicates, Protocols) {
  // The start protocol matters only for this action. A peer with start protocol 3 passes for
  // `stopped` and for the plain text "play" but fails here, while failure protocol 0 fails even
  // for `stopped`.
  const json::Value confirmed_queue = {
      {"playing", true}, {"confirmationRequired", true}, {"queue", {{"autoAdvance", true}}}};
  const json::Value stopped = {{"playing", false}, {"queue", {{"autoAdvance", true}}}};
  struct Case {
    ParticipantMap participants;
    json::Value action;
    bool lacks;
  };
  const Case cases[] = {
      {{}, confirmed_queue, false},
      {map_of({master_participant("M")}), confirmed_queue, false},
      {map_of({master_participant("M"), peer("lan-1", "p", false, {}, 4, 0)}), stopped, true},
      {map_of({master_participant("M"), peer("lan-1", "p", false, {}, 3, 1)}), stopped, false},
      {map_of({master_participant("M"), peer("lan-1", "p", false, {}, 3, 1)}), "play", false},
      {map_of({master_participant("M"), peer("lan-1", "p", false, {}, 3, 1)}), confirmed_queue, true},
  };
  for (const auto& c : cases) EXPECT_EQ(any_participant_lacks_protocols(c.participants, c.action), c.lacks) << c.action;
}

TEST(ParticipantPredicates, Readiness) {
  const native_group::QueueReadyFor target{"p", "e", true};
  // Same plan and entry as `target`, with queuePrepared unset, so a mismatch can come only from
  // that field.
  const native_group::QueueReadyFor unprepared{"p", "e", std::nullopt};
  struct Case {
    std::vector<LanParticipant> peers;
    std::optional<native_group::QueueReadyFor> expected;
    bool not_ready;
  };
  // A ready peer still holding `target` fails when nothing is expected, and a matching readyFor
  // does not help a peer whose ready flag is false.
  const Case cases[] = {
      {{}, target, false},
      {{}, std::nullopt, false},
      {{peer("lan-1", "a", true)}, std::nullopt, false},
      {{peer("lan-1", "a", true, target)}, std::nullopt, true},
      {{peer("lan-1", "a", false)}, std::nullopt, true},
      {{peer("lan-1", "a", true, target)}, target, false},
      {{peer("lan-1", "a", true, unprepared)}, target, true},
      {{peer("lan-1", "a", true)}, target, true},
      {{peer("lan-1", "a", false, target)}, target, true},
      {{peer("lan-1", "a", true, target), peer("lan-2", "b", true, target)}, target, false},
  };
  for (const auto& c : cases) {
    auto m = map_of(c.peers);
    // The master's own entry never counts, whatever it says.
    auto master = master_participant("M");
    // If the master were counted, this flag would turn every case expecting false into true.
    master.ready = false;
    m.emplace(master.id, master);
    EXPECT_EQ(any_participant_not_ready_for(m, c.expected), c.not_ready) << c.peers.size();
  }
}

TEST(ParticipantsLine, WireForm) {
  // Map order is lan-2, lan-4, lan-master, so the sort has to move the master to the front. The
  // peers cover readyFor with queuePrepared false, which is written, and unset, which is left out.
  PoisonMutex<ParticipantMap> participants(map_of(
      {master_participant("  Host "), peer("lan-4", "bob", true, native_group::QueueReadyFor{"p", "e", std::nullopt}),
       peer("lan-2", "Alice", true, native_group::QueueReadyFor{"p", "e", false}, 3, 0)}));
  EXPECT_EQ(
      participants_message(participants, 1700000000000.25),
      R"({"participants":[)"
      R"({"connection":"local","id":"lan-master","master":true,"name":"Host","queueFailureProtocol":1,"ready":true,"startProtocol":4},)"
      R"({"connection":"local","id":"lan-2","master":false,"name":"Alice","queueFailureProtocol":0,"ready":true,"readyFor":{"entryId":"e","planId":"p","queuePrepared":false},"startProtocol":3},)"
      R"({"connection":"local","id":"lan-4","master":false,"name":"bob","queueFailureProtocol":1,"ready":true,"readyFor":{"entryId":"e","planId":"p"},"startProtocol":4}],)"
      R"("server_ms":1700000000000.25,"type":"participants"})");
  // A whole number of milliseconds keeps its decimal point, since the time is stored as a double.
  EXPECT_EQ(participants_message(participants, 5.0).find(R"("server_ms":5.0)") != std::string::npos, true);
  EXPECT_NE(participants_message(participants, std::nan("")).find(R"("server_ms":null)"), std::string::npos);

  // A participants lock left poisoned gives an empty list, not a failure.
  try {
    // The guard is destroyed while the exception unwinds, and that leaves the mutex poisoned. This
    // step has to come last, because the checks above need the records to be readable.
    auto guard = participants.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {}
  // Only the list is lost: the time and type are still written.
  EXPECT_EQ(participants_message(participants, 1.5), R"({"participants":[],"server_ms":1.5,"type":"participants"})");
}

}  // namespace
}  // namespace gw::local_session
