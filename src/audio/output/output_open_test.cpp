#include "audio/output/output_open.h"

#include <gtest/gtest.h>

#include <thread>

namespace gw::audio::output_open {
namespace {

using namespace std::chrono_literals;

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
    uint32_t state_before;
    FinishOutcome expected;
    uint32_t state_after;
  };
  const Case cases[] = {
      {"connecting", false, 8s, 3, {false, std::nullopt}, 0},
      {"device failed meanwhile", false, 8s, 2, {false, std::string(kDeviceFailedWhileConnectingText)}, 2},
      {"abandoned", true, 8s, 3, {true, std::string(kOpenTimedOutText)}, 3},
      {"deadline passed", false, 0ms, 3, {true, std::string(kOpenTimedOutText)}, 3},
  };
  for (const Case& c : cases) {
    OpenGuard guard;
    auto ticket = begin_open(guard, c.timeout);
    ASSERT_TRUE(ticket.ok());
    if (c.abandon) ticket->shared()->lock().abandon();
    std::atomic<uint32_t> state{c.state_before};
    const FinishOutcome out = finish_open(**ticket, state);
    EXPECT_EQ(out.timed_out, c.expected.timed_out) << c.name;
    EXPECT_EQ(out.text, c.expected.text) << c.name;
    EXPECT_EQ(state.load(), c.state_after) << c.name;
  }
}

}  // namespace
}  // namespace gw::audio::output_open
