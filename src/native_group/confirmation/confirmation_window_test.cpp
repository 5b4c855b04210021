/*
 * Tests the confirmation window with times given as plain numbers around one deadline, so no clock
 * or lock is involved. The helpers build a window and confirmations that agree on run and plan,
 * which lets each case differ only in the point it tests. The tests follow a window's life: what
 * it records, when it confirms, and how it ends when open, confirmed or marked expired.
 */
#include "native_group/confirmation/confirmation_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace gw::group_confirmation {
namespace {

using native_group::Confirmation;
using native_group::Permit;

// With this deadline a window can confirm only before 9800 and needs validities of at least 10100.
constexpr double kDeadline = 10000;

GroupConfirmationWindow window(std::vector<std::string> required = {"lan:1"}) {
  GroupConfirmationWindow w;
  w.run_id = "a:5";
  w.plan_id = "p";
  w.required = std::move(required);
  w.deadline = kDeadline;
  return w;
}

// The fields go in by position, plan id before run id, and must match the ids set in window(), or
// every confirmation would be refused.
Confirmation valid_until(double v, std::optional<Permit> permit = std::nullopt) { return {"p", "a:5", v, permit}; }

// Tells a missing entry from a stored value, so a test can see that a refused confirmation did not
// create one.
std::optional<double> stored(const GroupConfirmationWindow& w, const std::string& id) {
  auto it = w.confirmations.find(id);
  return it == w.confirmations.end() ? std::nullopt : std::optional(it->second);
}

TEST(RecordConfirmation, WhichConfirmationsCount) {
  struct Case {
    std::string name;
    std::string participant;
    Confirmation confirmation;
    double now;
    bool confirmed_window;
    bool expired_window;
    bool recorded;
  };
  // At now = 9000 the upper limit is 9000 + 1500 + 100 = 10600, inclusive, while a validity equal
  // to now is already refused. In the run-out case 11000 lies well within the limit of 11850, so
  // the refusal comes from the window alone.
  const Case cases[] = {
      {"valid", "lan:1", valid_until(10100), 9000, false, false, true},
      {"exactly now + 1600", "lan:1", valid_until(10600), 9000, false, false, true},
      {"now + 1600.5", "lan:1", valid_until(10600.5), 9000, false, false, false},
      {"equal to now", "lan:1", valid_until(9000), 9000, false, false, false},
      {"in the past", "lan:1", valid_until(8999), 9000, false, false, false},
      {"validUntil NaN", "lan:1", valid_until(NAN), 9000, false, false, false},
      {"now not finite", "lan:1", valid_until(10100), INFINITY, false, false, false},
      {"other run", "lan:1", {"p", "a:6", 10100, std::nullopt}, 9000, false, false, false},
      {"other plan", "lan:1", {"q", "a:5", 10100, std::nullopt}, 9000, false, false, false},
      {"not required", "ws:s1", valid_until(10100), 9000, false, false, false},
      {"confirmed window still alive", "lan:1", valid_until(10300), 10150, true, false, true},
      {"confirmed window run out", "lan:1", valid_until(11000), 10250, true, false, false},
      {"expired window", "lan:1", valid_until(10100), 9000, false, true, false},
      {"expired confirmed window", "lan:1", valid_until(10300), 10150, true, true, false},
  };
  for (const auto& c : cases) {
    GroupConfirmationWindow w = window();
    if (c.confirmed_window) {
      // Set by hand so that the confirmed window is alive at 10150 and has run out at 10250.
      w.confirmations["lan:1"] = 10200;
      w.confirmed = true;
    }
    w.expired = c.expired_window;
    // This is 10200 for a confirmed window and nothing otherwise; a refused confirmation must
    // leave either as it was.
    const auto before = stored(w, c.participant);
    w.record_confirmation(c.participant, c.confirmation, c.now);
    if (c.recorded) {
      EXPECT_EQ(stored(w, c.participant), c.confirmation.validUntil) << c.name;
    } else {
      EXPECT_EQ(stored(w, c.participant), before) << c.name;
    }
  }
}

TEST(RecordConfirmation, KeepsTheLatestValidityAndItsPermit) {
  GroupConfirmationWindow w = window();
  const Permit first{"p:1", 1, 12000};
  w.record_confirmation("lan:1", valid_until(10300, first), 9000);
  // Arrives later but is valid for less long, so neither its validity nor its permit may replace
  // the first.
  w.record_confirmation("lan:1", valid_until(10200, Permit{"p:2", 2, 13000}), 9000);
  EXPECT_EQ(stored(w, "lan:1"), 10300.0);
  ASSERT_EQ(w.permits.count("lan:1"), 1u);
  EXPECT_EQ(w.permits.at("lan:1"), first);

  // A newer confirmation without a transition takes the permit away.
  w.record_confirmation("lan:1", valid_until(10400), 9000);
  EXPECT_EQ(stored(w, "lan:1"), 10400.0);
  EXPECT_EQ(w.permits.count("lan:1"), 0u);
}

TEST(TryConfirm, NeedsEveryRequiredMemberValidUntilAfterTheDeadline) {
  struct Case {
    std::string name;
    std::vector<std::string> required;
    std::vector<std::pair<std::string, double>> confirmations;  // recorded at 9000
    double now;
    bool want;
  };
  // The times 9799 and 9800 lie on either side of the last moment to confirm. With nobody required
  // the window confirms without any record, yet the time limit still applies.
  const Case cases[] = {
      {"valid until deadline + 100", {"lan:1"}, {{"lan:1", 10100}}, 9799, true},
      {"valid until deadline + 99.9", {"lan:1"}, {{"lan:1", 10099.9}}, 9799, false},
      {"200 ms before the deadline", {"lan:1"}, {{"lan:1", 10100}}, 9800, false},
      {"one of two required", {"lan:1", "ws:s1"}, {{"lan:1", 10100}}, 9500, false},
      {"both required", {"lan:1", "ws:s1"}, {{"lan:1", 10100}, {"ws:s1", 10500}}, 9500, true},
      {"nothing recorded", {"lan:1"}, {}, 9000, false},
      {"nobody required", {}, {}, 9799, true},
      {"nobody required, too late", {}, {}, 9800, false},
  };
  for (const auto& c : cases) {
    GroupConfirmationWindow w = window(c.required);
    for (const auto& [id, v] : c.confirmations) w.record_confirmation(id, valid_until(v), 9000);
    EXPECT_EQ(w.try_confirm(c.now), c.want) << c.name;
    EXPECT_EQ(w.confirmed, c.want) << c.name;
    // Where the first call confirmed, the second returns false because the window is already
    // confirmed; elsewhere the conditions have not changed.
    EXPECT_FALSE(w.try_confirm(c.now)) << c.name << ": a second call never confirms";
  }
}

TEST(IsExpired, OpenWindowsDieBeforeTheDeadlineConfirmedOnesWhenAValidityRunsOut) {
  GroupConfirmationWindow open = window();
  // An open window ends at 10000 - 200, whatever has been recorded.
  EXPECT_FALSE(open.is_expired(9799));
  EXPECT_TRUE(open.is_expired(9800));

  GroupConfirmationWindow w = window();
  w.record_confirmation("lan:1", valid_until(10300), 9000);
  ASSERT_TRUE(w.try_confirm(9000));
  // Once confirmed, passing the deadline no longer matters: the window lives until the validity
  // ends, and the instant 10300 itself counts as run out.
  EXPECT_FALSE(w.is_expired(10299));
  EXPECT_TRUE(w.is_expired(10300));

  // A renewal while still alive moves the end of the validity.
  GroupConfirmationWindow renewed = window();
  renewed.record_confirmation("lan:1", valid_until(10300), 9000);
  ASSERT_TRUE(renewed.try_confirm(9000));
  // Accepted at the deadline itself because the window is confirmed and still alive, and 11000 is
  // below the limit of 11600.
  renewed.record_confirmation("lan:1", valid_until(11000), 10000);
  EXPECT_FALSE(renewed.is_expired(10999));
  EXPECT_TRUE(renewed.is_expired(11000));

  GroupConfirmationWindow nobody = window({});
  ASSERT_TRUE(nobody.try_confirm(0));
  // With no required members there is no validity that could run out, so even a very distant time
  // leaves the window alive.
  EXPECT_FALSE(nobody.is_expired(1e15));

  // A confirmed window whose required member never confirmed has nothing to stand on.
  GroupConfirmationWindow unbacked = window();
  unbacked.confirmed = true;
  EXPECT_TRUE(unbacked.is_expired(0));

  GroupConfirmationWindow killed = window();
  killed.record_confirmation("lan:1", valid_until(10300), 9000);
  ASSERT_TRUE(killed.try_confirm(9000));
  // The flag outweighs a validity that would still hold until 10300.
  killed.expired = true;
  EXPECT_TRUE(killed.is_expired(9000));
  // At 9000 this would be a valid renewal, so the unchanged 10300 shows that the flag alone stops
  // the recording.
  killed.record_confirmation("lan:1", valid_until(10400), 9000);
  EXPECT_EQ(stored(killed, "lan:1"), 10300.0);

  GroupConfirmationWindow killed_open = window();
  // All other conditions for confirming are met, as 10300 is at least 10100 and 9000 is before
  // 9800, so only the flag can make try_confirm refuse.
  killed_open.record_confirmation("lan:1", valid_until(10300), 9000);
  killed_open.expired = true;
  EXPECT_FALSE(killed_open.try_confirm(9000));
}

}  // namespace
}  // namespace gw::group_confirmation
