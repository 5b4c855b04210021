/*
 * Checks the ticket rules without a device: a second open is refused until the first ticket is
 * dropped, and finish_open changes the output state just for a live ticket on a connecting output.
 * The second test runs a table of cases, each with its own guard and engine state.
 */
#include "audio/output/output_open.h"

#include <gtest/gtest.h>

#include <thread>

#include "audio/testing/engine_state_builder.h"

namespace gw::audio::output_open {
namespace {

using namespace std::chrono_literals;

// Full-size route queues cost tens of megabytes per state; nothing here plays.
const EngineSettings kSmallQueues{.queue_capacity = 16};

TEST(OutputOpen, ANewOpenWaitsUntilTheTicketHolderLetsGo) {
  OpenGuard guard;
  auto first = begin_open(guard, 8s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(guard.lock()->get(), first->shared().get());

  // Giving up (abandoning) is not enough: the reference may still sit inside a hanging driver call.
  first->shared()->lock().abandon();
  EXPECT_EQ(begin_open(guard, 8s).error_text(), kOpenStillPendingText);

  // Moved to another holder and dropped there: finished, the next open may start.
  std::thread([t = std::move(*first)] {}).join();
  // The closure owned the ticket, and its destruction on the other thread, before join returns,
  // marked the open finished.
  auto second = begin_open(guard, 8s);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(guard.lock()->get(), nullptr);
  EXPECT_FALSE(second->shared()->lock().finished());
}

TEST(OutputOpen, FinishCompletesOnlyALiveConnectingOpen) {
  struct Case {
    const char* name;
    bool abandon;
    std::chrono::milliseconds timeout;
    OutputState state_before;
    FinishOutcome expected;
    OutputState state_after;
  };
  // The 0ms case needs no sleep: its deadline is the moment of begin_open, and finish_open counts
  // a time equal to the deadline as too late.
  const Case cases[] = {
      {"connecting", false, 8s, OutputState::Connecting, {false, std::nullopt}, OutputState::Running},
      {"device failed meanwhile",
       false,
       8s,
       OutputState::Failed,
       {false, std::string(kDeviceFailedWhileConnectingText)},
       OutputState::Failed},
      {"abandoned", true, 8s, OutputState::Connecting, {true, std::string(kOpenTimedOutText)}, OutputState::Connecting},
      {"deadline passed",
       false,
       0ms,
       OutputState::Connecting,
       {true, std::string(kOpenTimedOutText)},
       OutputState::Connecting},
  };
  for (const Case& c : cases) {
    OpenGuard guard;
    auto ticket = begin_open(guard, c.timeout);
    ASSERT_TRUE(ticket.ok());
    // The temporary lock is gone after this statement; kept in a variable, it would deadlock
    // finish_open, which locks the same mutex.
    if (c.abandon) ticket->shared()->lock().abandon();
    EngineState state(kSmallQueues);
    audio::testing::arrange(state).output_state(c.state_before);
    const FinishOutcome out = finish_open(**ticket, state);
    EXPECT_EQ(out.timed_out, c.expected.timed_out) << c.name;
    EXPECT_EQ(out.text, c.expected.text) << c.name;
    EXPECT_EQ(state.output.output_state.load(), c.state_after) << c.name;
  }
}

}  // namespace
}  // namespace gw::audio::output_open
