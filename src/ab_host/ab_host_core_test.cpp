#include "ab_host/ab_host_core.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "ab_host/testing/ab_host_test_support.h"

namespace gw::ab_host {
namespace {

using namespace testing;
using Lines = std::vector<std::string>;

constexpr std::string_view kStatus = R"({"command":"status"})";
// The keys stand in sorted order because that is how the core writes them. Comparisons with
// recorded request lines rely on it.
constexpr std::string_view kControl = R"({"ccs":[],"command":"control","targetId":"default"})";

// The reply's outcome in one text: "ok" or the error.
std::string outcome(const Result<AbHostResponse>& r) { return r ? "ok" : r.error_text(); }

// The second request is given with its keys in another order and still arrives as `kControl`, so
// the line is written anew from the parsed value rather than passed through.
TEST_P(CompanionTest, TheFirstRequestConnectsAndLaterOnesReuseTheConnection) {
  EXPECT_EQ(outcome(request(kStatus)), "ok");
  EXPECT_EQ(outcome(request(R"({"targetId":"default","command":"control","ccs":[]})")), "ok");
  EXPECT_EQ(standin->connections(), 1u);
  EXPECT_EQ(standin->requests(), (Lines{std::string(kStatus), std::string(kControl)}));
}

// A "control" request reports the one failed attempt. A "status" request makes two, and its error
// joins both texts around "; reconnect failed: ". The guard is held throughout, so the last check
// sees what the failed attempts left in the connection state.
TEST(CompanionConnection, NothingListeningIsNotRunningAndStatusTriesTwice) {
  DeadPort dead;
  AbHostCore core(quick_settings(dead.port()));
  auto guard = core.lock_connection();
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(core.request(*guard, {{"command", "control"}}).error_text(), "Mixloft is not running");
  EXPECT_EQ(core.request(*guard, {{"command", "status"}}).error_text(),
            "Mixloft is not running; reconnect failed: Mixloft is not running");
  EXPECT_FALSE((*guard)->connection);
}

// Tells the two reply limits apart by delay. With `reply_timeout` at 400 ms, a reply after 800 ms
// arrives only if the request was given the longer limit. The short limit applies to a preparation
// only when it carries a boolean true "async" and the companion is known to offer asynchronous
// work.
TEST_P(CompanionTest, PreparationsWaitLongUnlessSentAsynchronouslyToACompanionThatOffersIt) {
  enum class Flag { unknown, no, yes };
  struct Case {
    Flag flag;
    std::string_view request;
    std::string expect;
  };
  const std::string timed_out(kTimedOutText);
  // The string "true" does not count as asking for asynchronous work, so that loadBank still waits
  // long. An "activate" gets the short limit even with the flag set. The status row times out
  // twice because its fault has no `times` limit and also meets the retry.
  const Case cases[] = {
      {Flag::unknown, R"({"ccs":[],"command":"prepare","program":1,"targetId":"default"})", "ok"},
      {Flag::unknown, R"({"bankId":"b","command":"loadBank","slots":[]})", "ok"},
      {Flag::unknown, R"({"bankId":"b","command":"stageBank","slots":[]})", "ok"},
      {Flag::unknown, R"({"async":true,"ccs":[],"command":"prepare","program":1,"targetId":"default"})", "ok"},
      {Flag::no, R"({"async":true,"ccs":[],"command":"prepare","program":1,"targetId":"default"})", "ok"},
      {Flag::yes, R"({"ccs":[],"command":"prepare","program":1,"targetId":"default"})", "ok"},
      {Flag::yes, R"({"async":true,"ccs":[],"command":"prepare","program":1,"targetId":"default"})", timed_out},
      {Flag::yes, R"({"async":"true","bankId":"b","command":"loadBank","slots":[]})", "ok"},
      {Flag::yes, R"({"command":"activate","generation":1,"targetId":"default"})", timed_out},
      {Flag::unknown, kControl, timed_out},
      {Flag::unknown, kStatus, timed_out + "; reconnect failed: " + timed_out},
  };
  // Each case needs a new core, since the flag learned from a status reply would otherwise carry
  // over, and cleared faults, since the delay set below is not limited to one use.
  for (const Case& c : cases) {
    core = make_core([](CompanionSettings& s) { s.reply_timeout = milliseconds(400); });
    standin->clear_faults();
    standin->set_protocol_version(c.flag == Flag::no ? 2 : 3);
    // Teaches the core the flag before the delay is set. Protocol version 2 yields a known "no"
    // and 3 a "yes"; without this request the flag stays unknown.
    if (c.flag != Flag::unknown) ASSERT_EQ(outcome(request(kStatus)), "ok");
    const std::string command = json::Value::parse(c.request)["command"];
    // Past the short limit either way; a reply that limit must miss comes so late that a loaded machine
    // still has the limit fire first.
    fault({.command = command, .kind = FaultKind::Late, .delay_ms = c.expect == "ok" ? 800 : 4000});
    EXPECT_EQ(outcome(request(c.request)), c.expect) << c.request;
  }
}

// Five pieces sent with pauses must give one reply. A second line that comes in the same write as
// the reply is thrown away, and the connection is kept, unlike a line that arrives later while the
// connection is idle.
TEST_P(CompanionTest, AReplyInPiecesIsJoinedAndASecondLineInTheSameWriteIsLost) {
  fault({.command = "control", .kind = FaultKind::Split, .delay_ms = 20, .pieces = 5, .times = 1});
  auto split = request(kControl);
  ASSERT_TRUE(split.ok()) << split.error_text();
  EXPECT_EQ(split->targetId, "default");

  fault({.command = "control", .kind = FaultKind::TwoLines, .text = R"({"ok":false,"error":"stray"})", .times = 1});
  EXPECT_EQ(outcome(request(kControl)), "ok");
  auto next = request(kStatus);
  ASSERT_TRUE(next.ok()) << next.error_text();
  // Checking `ok()` alone would not do: the stray line is a refusal, which is still a reply. The
  // host version proves that the status request read its own answer.
  EXPECT_EQ(next->hostVersion, "stand-in 1");
  EXPECT_EQ(standin->connections(), 1u);
}

// The stray line would pass for a valid control reply, so the target ID is what shows that replies
// have not slipped by one. Dropping the connection also forgets the flag, which stays unknown
// until the next status reply.
TEST_P(CompanionTest, ALineNobodyAskedForIsDroppedWithItsConnectionAndLaterRepliesStayInStep) {
  LogCapture log;
  ASSERT_TRUE(request(kStatus).ok());
  EXPECT_EQ(async_flag(), true);
  ASSERT_EQ(standin->send_unasked(R"({"ok":true,"targetId":"stray"})"), 1u);

  // Each later request reads its own reply, on a new connection; the companion is asked about again.
  auto control = request(kControl);
  ASSERT_TRUE(control.ok()) << control.error_text();
  EXPECT_EQ(control->targetId, "default");
  EXPECT_EQ(async_flag(), std::nullopt);
  auto status = request(kStatus);
  ASSERT_TRUE(status.ok()) << status.error_text();
  EXPECT_EQ(status->hostVersion, "stand-in 1");
  EXPECT_EQ(standin->connections(), 2u);
  EXPECT_EQ(log.lines(), (Lines{"[app_lib::ab_host][WARN] Mixloft sent a line nobody asked for; reconnecting"}));
}

TEST_P(CompanionTest, AConnectionTheCompanionClosedWhileIdleIsOpenedAgainForTheNextRequest) {
  ASSERT_TRUE(request(kStatus).ok());
  standin->stop();
  standin = start_standin({.port = standin->port()});
  ASSERT_TRUE(standin);
  auto control = request(kControl);
  ASSERT_TRUE(control.ok()) << control.error_text();
  EXPECT_EQ(standin->requests(), (Lines{std::string(kControl)}));
}

TEST_P(CompanionTest, ReplyLinesThatCannotBeReadFailTheRequest) {
  const std::string invalid = "invalid Mixloft response: ";
  struct Case {
    Fault fault;
    std::string expect;
  };
  // The size limit is 262144 bytes, and one more is too large. An array is read by position, so
  // "[true]" sets `ok` and leaves the other fields at their defaults, while "[]" lacks even that.
  // In `{"ok":true} x` the object ends at column 11 and the x stands at column 13, the column
  // reported.
  const Case cases[] = {
      {{.kind = FaultKind::PadTo, .size = 262144}, "ok"},
      {{.kind = FaultKind::PadTo, .size = 262145}, std::string(kTooLargeText)},
      {{.kind = FaultKind::Raw, .text = "{\"ok\":true}\r"}, "ok"},
      {{.kind = FaultKind::Raw, .text = "[true]"}, "ok"},
      {{.kind = FaultKind::Raw, .text = ""},
       invalid + "unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
      {{.kind = FaultKind::Raw, .text = "7"}, invalid + "invalid type: integer `7`, expected struct AbHostResponse"},
      {{.kind = FaultKind::Raw, .text = R"("ok")"},
       invalid + R"(invalid type: string "ok", expected struct AbHostResponse)"},
      {{.kind = FaultKind::Raw, .text = R"({"ok":true} x)"}, invalid + "invalid literal at line 1 column 13"},
      {{.kind = FaultKind::Raw, .text = "[]"},
       invalid + "invalid length 0, expected struct AbHostResponse with 43 elements"},
      {{.kind = FaultKind::Raw, .text = R"({"ok":true,"ok":false})"}, invalid + "duplicate field `ok`"},
      {{.kind = FaultKind::Raw, .text = R"({"ok":true,"error":null})"},
       invalid + "invalid type: null, expected a string"},
      {{.kind = FaultKind::Raw, .text = R"({"ok":true,"generation":-1})"},
       invalid + "invalid value: integer `-1`, expected u64"},
      {{.kind = FaultKind::Raw, .text = R"({"ready":true})"}, invalid + "missing field `ok`"},
      {{.kind = FaultKind::CloseBefore}, std::string(kClosedText)},
      {{.kind = FaultKind::CloseDuring}, std::string(kClosedText)},
  };
  // Taken by copy because the command and count are filled in here. One use per fault is enough,
  // as a control request is not retried, and a case that fails leaves the next one to open a new
  // connection.
  for (Case c : cases) {
    c.fault.command = "control";
    c.fault.times = 1;
    fault(c.fault);
    EXPECT_EQ(outcome(request(kControl)), c.expect) << c.fault.text << " " << c.fault.size;
  }
  core = make_core([](CompanionSettings& s) { s.reply_timeout = milliseconds(400); });
  fault({.command = "control", .kind = FaultKind::Silent, .times = 1});
  EXPECT_EQ(outcome(request(kControl)), kTimedOutText);
}

TEST_P(CompanionTest, OnlyAStatusReplySetsTheAsynchronousPreparationFlag) {
  struct Case {
    std::string reply;
    bool flag;
  };
  // The flag needs a protocol version of at least 3 in these cases and a capability of exactly
  // that spelling; a refusal may still set it. In the array form, index 1 holds the protocol
  // version and index 6 the capabilities.
  const Case cases[] = {
      {R"({"ok":true,"protocolVersion":3,"capabilities":["asyncPreparation"]})", true},
      {R"({"ok":false,"protocolVersion":3,"capabilities":["x","asyncPreparation"]})", true},
      {R"({"ok":true,"protocolVersion":2,"capabilities":["asyncPreparation"]})", false},
      {R"({"ok":true,"protocolVersion":3,"capabilities":["AsyncPreparation"]})", false},
      {R"({"ok":true,"capabilities":["asyncPreparation"]})", false},
      {R"([true,3,"","",false,false,["asyncPreparation"]])", true},
  };
  for (const Case& c : cases) {
    fault({.command = "status", .kind = FaultKind::Raw, .text = c.reply, .times = 1});
    ASSERT_TRUE(request(kStatus).ok()) << c.reply;
    // The flag is optional, so comparing it with false also fails when it is still unknown.
    EXPECT_EQ(async_flag(), c.flag) << c.reply;
  }
  // The control reply offers everything that would set the flag. The status reply below first sets
  // it to a known false, so a change caused by the control reply would show.
  fault({.command = "control",
         .kind = FaultKind::Raw,
         .text = R"({"ok":true,"protocolVersion":3,)"
                 R"("capabilities":["asyncPreparation"]})"});
  fault({.command = "status", .kind = FaultKind::Raw, .text = R"({"ok":true})", .times = 1});
  ASSERT_TRUE(request(kStatus).ok());
  ASSERT_EQ(async_flag(), false);
  ASSERT_TRUE(request(kControl).ok());
  EXPECT_EQ(async_flag(), false);
}

TEST_P(CompanionTest, AFailedExchangeDropsTheConnectionAndTheFlagAndTheNextRequestReconnects) {
  ASSERT_TRUE(request(kStatus).ok());
  EXPECT_EQ(async_flag(), true);
  fault({.command = "control", .kind = FaultKind::CloseBefore, .times = 1});
  EXPECT_EQ(outcome(request(kControl)), kClosedText);
  EXPECT_EQ(async_flag(), std::nullopt);
  // The temporary guard ends with this expression, which leaves the lock free for the next
  // request.
  EXPECT_FALSE((*core->lock_connection())->connection);

  EXPECT_EQ(outcome(request(kControl)), "ok");
  EXPECT_EQ(async_flag(), std::nullopt);
  EXPECT_EQ(standin->connections(), 2u);
  ASSERT_TRUE(request(kStatus).ok());
  EXPECT_EQ(async_flag(), true);
}

// Faults are used up in the order they were queued. The first status request loses one connection
// and succeeds on the next; the second meets a close and then an unreadable reply, so its error
// carries both texts and the flag is forgotten.
TEST_P(CompanionTest, AStatusRequestTriesOnceMoreOnANewConnection) {
  fault({.command = "status", .kind = FaultKind::CloseBefore, .times = 1});
  auto status = request(kStatus);
  ASSERT_TRUE(status.ok()) << status.error_text();
  EXPECT_EQ(standin->commands(), (Lines{"status", "status"}));
  EXPECT_EQ(standin->connections(), 2u);
  EXPECT_EQ(async_flag(), true);

  fault({.command = "status", .kind = FaultKind::CloseBefore, .times = 1});
  fault({.command = "status", .kind = FaultKind::Raw, .text = "7", .times = 1});
  EXPECT_EQ(outcome(request(kStatus)),
            "Mixloft connection closed; reconnect failed: invalid Mixloft response: invalid type: integer `7`, "
            "expected struct AbHostResponse");
  EXPECT_EQ(async_flag(), std::nullopt);
}

// A refusal that gives no text, or an empty one, falls back to the bank command's wording, even
// though the command here is "control".
TEST_P(CompanionTest, ARequestThatMustSucceedFailsWithTheRefusalsText) {
  const std::pair<Fault, std::string> cases[] = {
      {{.kind = FaultKind::Reject, .text = "Bank is locked"}, "Bank is locked"},
      {{.kind = FaultKind::Reject}, std::string(kRejectedBankText)},
      {{.kind = FaultKind::Raw, .text = R"({"ok":false,"error":""})"}, std::string(kRejectedBankText)},
  };
  for (auto [f, expect] : cases) {
    f.command = "control";
    f.times = 1;
    fault(f);
    auto guard = core->lock_connection();
    EXPECT_EQ(outcome(core->request_ok(*guard, json::Value::parse(kControl))), expect);
    // A refusal is a reply: the connection stays.
    EXPECT_TRUE((*guard)->connection);
  }
  EXPECT_EQ(standin->connections(), 1u);
}

TEST_P(CompanionTest, ACallerWaitsAtMostTheLockWaitBehindALongExchange) {
  core = make_core([](CompanionSettings& s) { s.lock_wait = milliseconds(300); });
  // Asked while the companion holds the preparation unanswered.
  std::string meanwhile;
  standin->on_request([&](const std::string& line) {
    if (line.find(R"("command":"prepare")") != std::string::npos) meanwhile = outcome(request(kStatus));
  });
  EXPECT_EQ(outcome(request(R"({"ccs":[],"command":"prepare","program":3,"targetId":"default"})")), "ok");
  // Removes the handler, which refers to the local `meanwhile`, before that variable goes out of
  // scope.
  standin->on_request({});
  EXPECT_EQ(meanwhile, kBusyText);
  EXPECT_EQ(standin->commands(), (Lines{"prepare"}));
}

// The guard is destroyed while the exception unwinds, and that marks the lock as poisoned. Later
// callers get an error before anything is sent.
TEST_P(CompanionTest, AHolderThatFailedPoisonsTheLock) {
  try {
    auto guard = core->lock_connection();
    throw std::runtime_error("failed while holding the connection");
  } catch (const std::runtime_error&) {}
  EXPECT_EQ(outcome(request(kStatus)), kPoisonedText);
  EXPECT_TRUE(standin->requests().empty());
}

// A command that is not a string is logged as "unknown". The status request fails twice but leaves
// one line, without the "reconnect failed" part that its caller sees.
TEST(CompanionConnection, AFailedRequestIsLoggedOnceWithItsCommand) {
  LogCapture log;
  DeadPort dead;
  AbHostCore core(quick_settings(dead.port()));
  auto guard = core.lock_connection();
  (void)core.request(*guard, {{"command", "activate"}});
  (void)core.request(*guard, {{"command", 7}});
  (void)core.request(*guard, {{"command", "status"}});
  EXPECT_EQ(log.lines(), (Lines{"[app_lib::ab_host][WARN] Mixloft command activate failed: Mixloft is not running",
                                "[app_lib::ab_host][WARN] Mixloft command unknown failed: Mixloft is not running",
                                "[app_lib::ab_host][WARN] Mixloft command status failed: Mixloft is not running"}));
}

// Runs every `CompanionTest` case over both transports; the plain `TEST` cases run once.
INSTANTIATE_TEST_SUITE_P(Transports, CompanionTest, ::testing::Values(Transport::Loopback, Transport::InMemory),
                         transport_name);

}  // namespace
}  // namespace gw::ab_host
