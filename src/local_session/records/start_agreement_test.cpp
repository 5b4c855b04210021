/*
 * Drives the start agreement with fixed instants instead of a clock. Every test begins from a
 * request that expires at 13000, or from an empty agreement, and then commits, expires or cancels
 * it. Besides the results, the tests check which slots are left filled and that the busy instant
 * stays put.
 */
#include "local_session/records/start_agreement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace gw::local_session {
namespace {

using json::Value;

// Both texts must match the error strings of validate_request character for character, since the
// cases compare them whole.
const std::string kStale = "срок согласованного запуска устарел";
const std::string kGone = "согласование запуска отменено или устарело";

// A request for start "a:1" prepared at native time 10000, so it expires at 13000.
StartAgreement prepared_at_10s(std::string owner = "lan-master") {
  StartAgreement a;
  a.prepared =
      StartAgreementRecord{std::move(owner), "a:1", Value{{"playing", true}, {"queue", Value::object()}}, 13000, false};
  return a;
}

TEST(StartAgreement, CommitNeedsTheLeadAndThePreparedRequest) {
  struct Case {
    std::string name;
    std::string owner;
    std::string id;
    double execute_at;
    double now;
    std::string want;  // "" when agreed
    bool prepared_after;
  };
  // The lead is execute_at minus now, so 10700 at 10500 gives exactly 200 and is accepted, while
  // 10699.9 is refused. At 13000 the request is already expired: with 13500 the lead of 500 passes
  // and the missing request is reported, but with 13000 the lead is 0 and that error comes first.
  // The request is gone in both.
  const Case cases[] = {
      {"lead 200", "lan-master", "a:1", 10700, 10500, "", false},
      {"lead 1000", "lan-master", "a:1", 11500, 10500, "", false},
      {"lead 199.9", "lan-master", "a:1", 10699.9, 10500, kStale, true},
      {"lead 1000.1", "lan-master", "a:1", 11500.1, 10500, kStale, true},
      {"start instant NaN", "lan-master", "a:1", NAN, 10500, kStale, true},
      {"start instant infinite", "lan-master", "a:1", INFINITY, 10500, kStale, true},
      {"request expired", "lan-master", "a:1", 13500, 13000, kGone, false},
      {"request expired, and a bad lead", "lan-master", "a:1", 13000, 13000, kStale, false},
      {"another start id", "lan-master", "a:2", 11000, 10500, kGone, true},
      {"another owner", "peer", "a:1", 11000, 10500, kGone, true},
  };
  for (const auto& c : cases) {
    StartAgreement a = prepared_at_10s(c.owner);
    auto r = a.validate_request(c.id, c.execute_at, c.now);
    EXPECT_EQ(r.ok() ? "" : r.error_text(), c.want) << c.name;
    EXPECT_EQ(a.prepared.has_value(), c.prepared_after) << c.name;
    // A refused commit must leave no trace of an agreed start and must not hold up joins.
    if (!r.ok()) {
      EXPECT_FALSE(a.agreed) << c.name;
      EXPECT_EQ(a.busy_until, 0.0) << c.name;
    }
  }
}

TEST(StartAgreement, AgreedStartCarriesTheInstantAndKeepsJoinsOutUntilThen) {
  StartAgreement a = prepared_at_10s();
  EXPECT_TRUE(a.expire_if_due(12999));  // a request is being agreed
  auto t = a.validate_request("a:1", 11000, 10500);
  ASSERT_TRUE(t.ok()) << t.error_text();
  EXPECT_EQ(json::write(*t), R"({"executeAt":11000.0,"playing":true,"queue":{}})");
  ASSERT_TRUE(a.agreed);
  EXPECT_EQ(a.agreed->owner, "lan-master");
  EXPECT_EQ(a.agreed->command_id, "a:1");
  EXPECT_EQ(a.agreed->transport, *t);
  EXPECT_EQ(a.agreed->deadline, 11000);
  EXPECT_TRUE(a.agreed->released);
  EXPECT_EQ(a.busy_until, 11000);

  // The request was used up.
  auto again = a.validate_request("a:1", 11000, 10500);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error_text(), kGone);

  // The busy instant itself no longer counts as busy: 10999 is before 11000, but 11000 is not.
  EXPECT_TRUE(a.expire_if_due(10999));
  EXPECT_FALSE(a.expire_if_due(11000));
  a.clear_all();
  EXPECT_FALSE(a.agreed);
  EXPECT_TRUE(a.expire_if_due(10999));  // busy until the instant even after clearing
}

TEST(StartAgreement, ExpireIfDueDropsAnExpiredRequest) {
  StartAgreement a = prepared_at_10s();
  EXPECT_TRUE(a.expire_if_due(12999));
  EXPECT_TRUE(a.prepared);
  EXPECT_FALSE(a.expire_if_due(13000));
  EXPECT_FALSE(a.prepared);

  StartAgreement b = prepared_at_10s();
  b.clear();
  EXPECT_FALSE(b.prepared);
  // With no request, only busy_until decides, and 0 is not before its initial 0.0.
  EXPECT_FALSE(b.expire_if_due(0));
}

TEST(StartAgreement, TakeCancellationRewritesTheAgreedStart) {
  // Each scenario needs a fresh agreement because a successful cancellation or a reached instant
  // empties the agreed slot.
  auto agreed = [] {
    StartAgreement a = prepared_at_10s();
    EXPECT_TRUE(a.validate_request("a:1", 11000, 10500).ok());
    return a;
  };

  StartAgreement early = agreed();
  auto c = early.take_cancellation(std::nullopt, 10999);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, "a:1");
  EXPECT_EQ(json::write(c->second), R"({"cancelledStart":"a:1","executeAt":10999.0,"playing":false,"queue":{}})");
  EXPECT_FALSE(early.agreed);
  // Cancelling does not shorten the busy time; it still runs to the original start instant.
  EXPECT_EQ(early.busy_until, 11000);

  StartAgreement reached = agreed();
  EXPECT_FALSE(reached.take_cancellation(std::nullopt, 11000));
  EXPECT_FALSE(reached.agreed);  // dropped on reaching its instant

  StartAgreement other_owner = agreed();
  EXPECT_FALSE(other_owner.take_cancellation("peer", 10000));
  EXPECT_TRUE(other_owner.agreed);
  // The refused attempt by "peer" kept the record, so the matching owner can still take it.
  EXPECT_TRUE(other_owner.take_cancellation("lan-master", 10000));

  StartAgreement not_finite = agreed();
  // NaN >= 11000 is false, so the start does not count as reached and is cancelled, with a null
  // instant in the transport.
  auto n = not_finite.take_cancellation(std::nullopt, NAN);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->second["executeAt"].is_null());

  StartAgreement none;
  EXPECT_FALSE(none.take_cancellation(std::nullopt, 0));
}

}  // namespace
}  // namespace gw::local_session
