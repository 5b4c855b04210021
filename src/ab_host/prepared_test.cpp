#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ab_host/ab_host_core.h"
#include "ab_host/testing/ab_host_test_support.h"

namespace gw::ab_host {
namespace {

using namespace testing;
using Lines = std::vector<std::string>;

constexpr std::string_view kStatusLine = R"({"command":"status"})";
constexpr std::string_view kPrepare = R"({"ccs":[],"command":"prepare","program":5,"targetId":"default"})";
constexpr std::string_view kAsyncPrepare =
    R"({"async":true,"ccs":[],"command":"prepare","program":5,"targetId":"default"})";
constexpr std::string_view kControlLine = R"({"ccs":[{"cc":7,"value":100}],"command":"control","targetId":"default"})";

// The id goes in without escaping, so it must not contain quotes or backslashes.
std::string poll(std::string_view id) {
  return R"({"command":"preparationStatus","requestId":")" + std::string(id) + "\"}";
}
std::string cancel(std::string_view id) {
  return R"({"command":"cancelPreparation","requestId":")" + std::string(id) + "\"}";
}

// Folds the three kinds of result into one string, so that a table can hold the expected value
// whichever kind it is.
std::string outcome(const PreparedOutcome& o) {
  if (o.is_reply()) return "reply";
  if (o.is_superseded()) return "superseded";
  return o.error_text();
}

class Prepared : public CompanionTest {
 protected:
  // Without a second argument the currency test is empty and the request counts as current
  // throughout.
  PreparedOutcome send(std::string_view request, const StillCurrent& still_current = {}) {
    return core->request_prepared(json::Value::parse(request), still_current);
  }
  // A currency test that holds for its first `calls` questions.
  static StillCurrent current_for(int calls) {
    // The counter is shared, so copies of the function go on counting together. For calls = 2 the
    // answers are true, true, then false.
    auto asked = std::make_shared<int>(0);
    return [asked, calls] { return ++*asked <= calls; };
  }
};

TEST_P(Prepared, APreparationProbesAnUnknownCompanionAndAsksForAsynchronousWorkOnlyWhenOffered) {
  struct Case {
    std::uint32_t version;
    Lines sent;
  };
  // Version 3 is offered asynchronous work: the request carries the async mark and is polled until
  // done. Version 2 gets the request unmarked and answers it at once.
  const Case cases[] = {
      {3, {std::string(kStatusLine), std::string(kAsyncPrepare), poll("prep-1"), poll("prep-1"), poll("prep-1")}},
      {2, {std::string(kStatusLine), std::string(kPrepare)}},
  };
  for (const Case& c : cases) {
    // A new core has not met the companion yet, so the probe is sent again for the second version.
    core = make_core();
    standin->clear_requests();
    standin->set_protocol_version(c.version);
    PreparedOutcome done = send(kPrepare);
    ASSERT_TRUE(done.is_reply()) << outcome(done);
    EXPECT_TRUE(done.reply().prepared);
    EXPECT_EQ(standin->requests(), c.sent) << c.version;
  }
  // Known now: the next preparation is not probed.
  standin->clear_requests();
  // The core is still the one from the version 2 case, so the request goes out unmarked, this time
  // with no status line before it.
  ASSERT_TRUE(send(kPrepare).is_reply());
  EXPECT_EQ(standin->requests(), (Lines{std::string(kPrepare)}));
}

TEST_P(Prepared, OtherRequestsAreNeitherProbedNorMarkedYetAPendingAnswerIsPolled) {
  // With polls = 1 the first poll is still answered pending and the second brings the final reply,
  // hence two poll lines below.
  fault({.command = "control", .kind = FaultKind::Pending, .text = "c-1", .polls = 1, .times = 1});
  PreparedOutcome done = send(kControlLine);
  ASSERT_TRUE(done.is_reply()) << outcome(done);
  EXPECT_EQ(done.reply().targetId, "default");
  const std::string activate = R"({"command":"activate","generation":0,"targetId":"default"})";
  ASSERT_TRUE(send(activate).is_reply());
  ASSERT_TRUE(send(kStatusLine).is_reply());
  EXPECT_EQ(standin->requests(),
            (Lines{std::string(kControlLine), poll("c-1"), poll("c-1"), activate, std::string(kStatusLine)}));
}

TEST_P(Prepared, APendingAnswerNeedsAnIdentityOfOneTo128Bytes) {
  struct Case {
    Fault fault;
    std::string expect;
    std::size_t sent;
  };
  // An identity of 128 bytes is accepted and polled once, making two requests. One of 129 bytes,
  // or none at all, fails right after the first request.
  const Case cases[] = {
      {{.kind = FaultKind::Pending, .text = std::string(128, 'i'), .polls = 0}, "reply", 2},
      {{.kind = FaultKind::Pending, .text = std::string(129, 'i'), .polls = 0}, std::string(kInvalidIdentityText), 1},
      {{.kind = FaultKind::Raw, .text = R"({"ok":true,"pending":true})"}, std::string(kInvalidIdentityText), 1},
  };
  // Copied from the const table because command and times are filled in on the copy.
  for (Case c : cases) {
    standin->clear_requests();
    c.fault.command = "control";
    c.fault.times = 1;
    fault(c.fault);
    EXPECT_EQ(outcome(send(kControlLine)), c.expect);
    EXPECT_EQ(standin->requests().size(), c.sent) << c.expect;
  }
  // A refused identity is not used for a cancel either.
  EXPECT_TRUE(standin->cancelled().empty());
}

TEST_P(Prepared, PollRepliesMustKeepTheIdentityWhenTheyAreOk) {
  // A refusal that names another preparation is taken as it is; polling goes on with the first identity.
  fault({.command = "control", .kind = FaultKind::Pending, .text = "c-1", .polls = 1, .times = 1});
  // Takes the place of one poll reply. The planted preparation still needs its one pending and one
  // final answer after that, so three polls are expected, all with "c-1".
  fault({.command = "preparationStatus",
         .kind = FaultKind::OtherRequestId,
         .text = "c-2",
         .ok = false,
         .pending = true,
         .times = 1});
  EXPECT_EQ(outcome(send(kControlLine)), "reply");
  EXPECT_EQ(standin->requests(), (Lines{std::string(kControlLine), poll("c-1"), poll("c-1"), poll("c-1")}));

  // An ok reply under another identity fails whether or not it is still pending. A refusal that is
  // not pending ends the request with the companion's own error text, or with the stock text when
  // it has none.
  const std::pair<Fault, std::string> cases[] = {
      {{.kind = FaultKind::OtherRequestId, .ok = true}, std::string(kIdentityChangedText)},
      {{.kind = FaultKind::OtherRequestId, .text = "c-2", .ok = true, .pending = true},
       std::string(kIdentityChangedText)},
      {{.kind = FaultKind::OtherRequestId, .text = "c-2", .ok = false}, std::string(kRejectedText)},
      {{.kind = FaultKind::Raw, .text = R"({"ok":false,"requestId":"c-1","error":"Plug-in crashed"})"},
       "Plug-in crashed"},
  };
  for (auto [f, expect] : cases) {
    // With polls = -1 the preparation does not finish by itself, so the outcome can only come from
    // the planted poll reply.
    fault({.command = "control", .kind = FaultKind::Pending, .text = "c-1", .polls = -1, .times = 1});
    f.command = "preparationStatus";
    f.times = 1;
    fault(f);
    EXPECT_EQ(outcome(send(kControlLine)), expect);
  }
}

TEST_P(Prepared, APreparationThatNeverEndsIsCancelledAtTheDeadline) {
  core = make_core([](CompanionSettings& s) { s.preparation_deadline = milliseconds(800); });
  fault({.command = "control", .kind = FaultKind::Pending, .text = "c-1", .polls = -1, .times = 1});
  EXPECT_EQ(outcome(send(kControlLine)), kPreparationTimedOutText);
  const Lines sent = standin->requests();
  // How many polls fit into 800 ms depends on timing, so the test asks for at least the request,
  // one poll and the cancel, and then checks just the last two lines.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.back(), cancel("c-1"));
  EXPECT_EQ(sent[sent.size() - 2], poll("c-1"));
  EXPECT_EQ(standin->cancelled(), (Lines{"c-1"}));
}

TEST_P(Prepared, WorkNoLongerWantedIsCancelledOnlyWhileItIsPending) {
  struct Case {
    int current_for;
    Lines sent;
  };
  const Case cases[] = {
      {0, {}},                                                                        // before anything is sent
      {1, {std::string(kStatusLine)}},                                                // after the probe
      {2, {std::string(kStatusLine), std::string(kAsyncPrepare), cancel("prep-1")}},  // at the first poll
      {3, {std::string(kStatusLine), std::string(kAsyncPrepare), poll("prep-2"), cancel("prep-2")}},
      // After the final reply: the companion finished, nothing to cancel.
      {5, {std::string(kStatusLine), std::string(kAsyncPrepare), poll("prep-3"), poll("prep-3"), poll("prep-3")}},
  };
  for (const Case& c : cases) {
    core = make_core();
    standin->clear_requests();
    EXPECT_EQ(outcome(send(kPrepare, current_for(c.current_for))), "superseded") << c.current_for;
    EXPECT_EQ(standin->requests(), c.sent) << c.current_for;
  }
}

TEST_P(Prepared, ABusyConnectionDuringAPollLeavesThePreparationOnTheCompanion) {
  // The pause between polls is much longer than the lock wait, which gives the other thread time
  // to take the connection and makes the next poll give up after 300 ms.
  core = make_core([](CompanionSettings& s) {
    s.poll_pause = milliseconds(1000);
    s.lock_wait = milliseconds(300);
  });
  fault({.command = "control", .kind = FaultKind::Pending, .text = "c-1", .polls = -1, .times = 1});
  // Another command takes the connection between two polls and keeps it until the poll has given up.
  std::atomic<bool> given_up{false};
  std::thread other([&] {
    while (standin->requests().size() < 2) std::this_thread::sleep_for(milliseconds(1));
    // Two requests have arrived by now, the control and its first poll, so the lock comes free
    // once that poll has its reply.
    auto guard = core->lock_connection();
    ASSERT_TRUE(guard.ok()) << guard.error_text();
    // An upper limit, so that a core that never gives up fails the test instead of hanging it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!given_up.load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(milliseconds(1));
  });
  PreparedOutcome done = send(kControlLine);
  // Must come before the join, since the other thread holds the connection until it sees this
  // flag.
  given_up = true;
  other.join();
  EXPECT_EQ(outcome(done), kBusyText);
  // Neither a second poll nor a cancel was sent: both would need the connection that the other
  // thread holds.
  EXPECT_EQ(standin->requests(), (Lines{std::string(kControlLine), poll("c-1")}));
}

// Whoever takes the connection after the final reply finds the outcome decided: work that stops being current
// then is still reported done. The last question dawdles, so that a lock let go before it would be taken.
TEST_P(Prepared, TheOutcomeIsDecidedBeforeTheConnectionIsLetGo) {
  struct Case {
    bool pending;         // answered pending, done at the first poll
    std::size_t arrived;  // requests the companion has when the final reply is under way
    int last_question;
  };
  // A control request is not probed, so an immediate answer means two questions, one before
  // sending and one after the final reply. A pending answer adds one before its poll, making
  // three.
  for (const Case c : {Case{false, 1, 2}, Case{true, 2, 3}}) {
    core = make_core();
    standin->clear_requests();
    if (c.pending) fault({.command = "control", .kind = FaultKind::Pending, .text = "c-1", .polls = 0, .times = 1});
    std::atomic<bool> wanted{true};
    int asked = 0;
    const StillCurrent current = [&] {
      if (++asked == c.last_question) std::this_thread::sleep_for(milliseconds(100));
      return wanted.load();
    };
    std::thread other([&] {
      while (standin->requests().size() < c.arrived) std::this_thread::sleep_for(milliseconds(1));
      auto guard = core->lock_connection();
      EXPECT_TRUE(guard.ok()) << guard.error_text();
      // Runs only once this thread has the connection. If the lock were let go before the last
      // question, the sleeping question would read false here and the outcome would be
      // "superseded".
      wanted = false;
    });
    PreparedOutcome done = send(kControlLine, current);
    other.join();
    EXPECT_EQ(outcome(done), "reply") << c.pending;
    // No further question may follow the one asked while the connection was still held.
    EXPECT_EQ(asked, c.last_question) << c.pending;
  }
}

TEST_P(Prepared, FailuresBeforeAndAfterTheRequestKeepTheirTexts) {
  struct Case {
    std::string_view request;
    Fault fault;
    std::string expect;
  };
  // A refused probe fails the preparation before the request is sent. Text supplied by the
  // companion wins; without it the stock text depends on whether the probe or the request was
  // refused.
  const Case cases[] = {
      {kPrepare, {.command = "status", .kind = FaultKind::Reject}, std::string(kRejectedBankText)},
      {kPrepare, {.command = "status", .kind = FaultKind::Reject, .text = "Starting up"}, "Starting up"},
      {kControlLine, {.command = "control", .kind = FaultKind::Reject}, std::string(kRejectedText)},
      {kControlLine, {.command = "control", .kind = FaultKind::Reject, .text = "Unknown target"}, "Unknown target"},
      {kControlLine, {.command = "control", .kind = FaultKind::CloseBefore}, std::string(kClosedText)},
  };
  for (Case c : cases) {
    // A fresh core makes the second preparation probe again, which its status fault depends on.
    core = make_core();
    c.fault.times = 1;
    fault(c.fault);
    EXPECT_EQ(outcome(send(c.request)), c.expect) << c.request;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, Prepared, ::testing::Values(Transport::Loopback, Transport::InMemory),
                         transport_name);

}  // namespace
}  // namespace gw::ab_host
