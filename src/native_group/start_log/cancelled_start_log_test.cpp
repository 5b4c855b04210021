/*
 * Checks the log alone first, then the connection filter that wraps it. The log tests feed
 * sequences of commands into one log, because each verdict depends on what earlier commands left
 * behind, refused ones included. The filter tests also look at `seen`, `waiting` and the current
 * start after a call, since a refusal, a swallowed command and a delivery all leave different
 * traces.
 */
#include "native_group/start_log/cancelled_start_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace gw::native_group {
namespace {

using json::Value;

Value cancelling(const std::string& start) { return Value{{"cancelledStart", start}, {"playing", true}}; }

TEST(CancelledStartLog, AdmitsOnlyCurrentStarts) {
  struct Step {
    std::string id;
    Value action;
    bool admitted;
  };
  struct Scenario {
    std::string name;
    std::vector<Step> steps;
  };
  // Were this taken as a cancellation, a:6 would be refused while a:5 is current, because the text
  // either fails to parse or gives the number 4, below 5. Its admission therefore shows that the
  // length limit applies before anything is recorded.
  const std::string long_cancel = "a:" + std::string(62, '0') + "4";  // 65 bytes
  const std::string long_prefix(65, 'x');
  // An empty action is a null value and so carries no cancellation. Where a refused step is
  // followed by the id it tried to cancel, the last step shows that the cancellation was kept. In
  // the case of a known later start, a:9 is already current, so the comparison with the current
  // start is skipped and the highest number, 9 against 7, causes the refusal.
  const Scenario scenarios[] = {
      {"a lower number after a higher one", {{"a:5", {}, true}, {"a:4", {}, false}}},
      {"the current start again", {{"a:5", {}, true}, {"a:5", {}, true}}},
      {"a command cancelling itself", {{"a:5", {}, true}, {"a:6", cancelling("a:6"), false}, {"a:6", {}, false}}},
      {"cancelling a later start of the same prefix", {{"a:5", {}, true}, {"a:7", cancelling("a:6"), true}}},
      {"cancelling an older start", {{"a:5", {}, true}, {"a:7", cancelling("a:4"), false}, {"a:4", {}, false}}},
      {"cancelling the current start", {{"a:5", {}, true}, {"b:9", cancelling("a:5"), true}, {"a:5", {}, false}}},
      {"a cancellation of another prefix", {{"a:5", {}, true}, {"b:1", cancelling("b:0"), false}, {"b:0", {}, false}}},
      {"a cancellation behind a known later start",
       {{"a:5", {}, true}, {"a:9", {}, true}, {"a:9", cancelling("a:7"), false}, {"a:9", {}, true}}},
      {"a first command may carry a cancellation", {{"a:4", cancelling("a:3"), true}, {"a:3", {}, false}}},
      {"a cancelledStart of 65 bytes is ignored", {{"a:5", {}, true}, {"a:6", cancelling(long_cancel), true}}},
      {"a non-text cancelledStart is ignored", {{"a:5", {}, true}, {"a:6", Value{{"cancelledStart", 4}}, true}}},
      {"ids with a 65-byte prefix are only compared whole",
       {{long_prefix + ":5", {}, true}, {long_prefix + ":4", {}, true}, {long_prefix + ":4", {}, true}}},
      {"ids without a colon are only compared whole",
       {{"native-cancel-9", {}, true},
        {"native-cancel-9", {}, true},
        {"x", cancelling("native-cancel-9"), true},
        {"native-cancel-9", {}, false}}},
  };
  for (const auto& s : scenarios) {
    // A new log for each scenario; the steps within one share it and must run in order.
    CancelledStartLog log;
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      const auto& step = s.steps[i];
      EXPECT_EQ(log.admit(step.id, step.action), step.admitted) << s.name << ", step " << i;
    }
  }
}

TEST(CancelledStartLog, RecordsCancellationsEvenWhenTheCommandIsRefused) {
  CancelledStartLog log;
  ASSERT_TRUE(log.admit("a:5", {}));
  // Refused because 4 is not above the current 5. The command's own number is not observed on this
  // path, so the highest stays 5 and a:6 is still allowed below, while zz has no recorded number
  // and passes even with 0.
  EXPECT_FALSE(log.admit("a:7", cancelling("a:4")));
  EXPECT_EQ(log.cancelled(), (std::deque<std::string>{"a:4"}));
  EXPECT_EQ(log.current(), "a:5");
  EXPECT_FALSE(log.allows("a:4"));
  EXPECT_TRUE(log.allows("a:5"));
  EXPECT_TRUE(log.allows("a:6"));
  EXPECT_TRUE(log.allows("zz:0"));

  // Recorded once only.
  EXPECT_FALSE(log.admit("a:7", cancelling("a:4")));
  EXPECT_EQ(log.cancelled().size(), 1u);
}

TEST(CancelledStartLog, ForgetsTheOldestBeyondItsBounds) {
  CancelledStartLog cancellations;
  // That is 129 cancellations for 128 places, so only k0 is pushed out. These ids have no colon,
  // so no prefix is recorded and allows depends on the cancelled list alone. The command id stays
  // the same, which makes every round after the first a repeat of the current start.
  for (int i = 0; i <= 128; ++i) cancellations.admit("cmd", cancelling("k" + std::to_string(i)));
  EXPECT_EQ(cancellations.cancelled().size(), 128u);
  EXPECT_TRUE(cancellations.allows("k0"));
  EXPECT_FALSE(cancellations.allows("k1"));
  EXPECT_FALSE(cancellations.allows("k128"));

  CancelledStartLog prefixes;
  // The 33rd prefix pushes out p0 together with its number, so p0:1 passes again, while p1:1 is
  // still measured against 5 and fails.
  for (int i = 0; i <= 32; ++i) prefixes.observe("p" + std::to_string(i) + ":5");
  EXPECT_EQ(prefixes.prefixes().size(), 32u);
  EXPECT_EQ(prefixes.highest("p0"), std::nullopt);
  EXPECT_TRUE(prefixes.allows("p0:1"));
  EXPECT_FALSE(prefixes.allows("p1:1"));
  EXPECT_EQ(prefixes.highest("p32"), 5u);

  // A known prefix keeps its place and its highest number only rises.
  prefixes.observe("p1:3");
  prefixes.observe("p1:8");
  EXPECT_EQ(prefixes.highest("p1"), 8u);
  EXPECT_EQ(prefixes.prefixes().front(), "p1");
}

Value command(const std::string& id, Value action, bool snapshot = false) {
  Value m{{"type", "command"}, {"command_id", id}, {"action", std::move(action)}};
  if (snapshot) m["snapshot"] = true;
  return m;
}

TEST(TransportCommandFilter, DropsDuplicatesAndStaleCommands) {
  TransportCommandFilter f;
  EXPECT_TRUE(f.accept(command("a:5", "play")));
  EXPECT_FALSE(f.accept(command("a:5", "play")));  // the same delivery again
  EXPECT_EQ(f.seen.size(), 1u);

  EXPECT_FALSE(f.accept(command("a:4", "play")));
  EXPECT_EQ(f.seen.size(), 1u);  // not remembered: judged afresh next time
  EXPECT_EQ(f.fence.current(), "a:5");

  // No id, an id that is not text, and a message that is not an object: each is turned away before
  // `seen` or the log is touched.
  for (const Value& bad : {Value{{"action", "play"}}, Value{{"command_id", 5}}, Value("a:6")}) {
    EXPECT_FALSE(f.accept(bad)) << bad;
  }
  EXPECT_EQ(f.seen.size(), 1u);

  // With a:5 already in the list this makes 257 ids, one over the limit, so a:5 drops out and only
  // the log judges its next copy.
  for (int i = 0; i < 256; ++i) f.remember("x" + std::to_string(i));
  EXPECT_EQ(f.seen.size(), 256u);
  EXPECT_EQ(f.seen.front(), "x0");
  EXPECT_TRUE(f.accept(command("a:5", "play")));  // forgotten, and still the current start
}

TEST(TransportCommandFilter, AfterALostLinkOnlyStoppingCommandsGetThrough) {
  struct Case {
    std::string name;
    Value message;
    bool delivered;
    bool still_waiting;
    bool remembered;
  };
  // Each message meets a filter whose current start is a:5. A swallowed command is remembered, but
  // the stale stop is not: it counts as stopping, reaches the log, and is refused there as 4 is
  // below 5, which also leaves the filter waiting.
  const Case cases[] = {
      {"play word", command("a:6", "play"), false, true, true},
      {"stop word", command("a:6", "stop"), true, false, true},
      {"stop word as a snapshot", command("a:6", "stop", true), false, true, true},
      {"stopped state", command("a:6", Value{{"playing", false}}), true, false, true},
      {"stopped state as a snapshot", command("a:6", Value{{"playing", false}}, true), false, true, true},
      {"state without playing", command("a:6", Value::object()), false, true, true},
      {"playing state", command("a:6", Value{{"playing", true}}), false, true, true},
      {"stale stop", command("a:4", "stop"), false, true, false},
      {"no action", Value{{"command_id", "a:6"}}, false, true, true},
  };
  for (const auto& c : cases) {
    TransportCommandFilter f;
    // Must come before `waiting` is set, or this play command would itself be swallowed.
    ASSERT_TRUE(f.accept(command("a:5", "play")));
    f.waiting = true;
    EXPECT_EQ(f.accept(c.message), c.delivered) << c.name;
    EXPECT_EQ(f.waiting, c.still_waiting) << c.name;
    const bool remembered =
        std::find(f.seen.begin(), f.seen.end(), c.message["command_id"].get<std::string>()) != f.seen.end();
    EXPECT_EQ(remembered, c.remembered) << c.name;
  }

  // A swallowed command still takes its place in the log.
  TransportCommandFilter f;
  f.waiting = true;
  // The log is empty here, so b:2 is recorded as cancelled and b:3 then becomes current, although
  // the filter returns false.
  EXPECT_FALSE(f.accept(command("b:3", Value{{"playing", true}, {"cancelledStart", "b:2"}})));
  EXPECT_EQ(f.fence.current(), "b:3");
  EXPECT_FALSE(f.fence.allows("b:2"));
}

}  // namespace
}  // namespace gw::native_group
