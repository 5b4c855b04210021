#include "platform/audio_priority.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <thread>

namespace gw::platform {
namespace {

struct Scheduling {
  int policy = -1;
  int priority = -1;
  int slack = -1;
  bool operator==(const Scheduling&) const = default;
};

Scheduling current() {
  Scheduling s;
  sched_param p{};
  if (pthread_getschedparam(pthread_self(), &s.policy, &p) == 0) s.priority = p.sched_priority;
  s.slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  return s;
}

// Whether the system grants real-time scheduling depends on the machine; either way the thread ends up as
// it was.
TEST(AudioThreadPriority, RestoresTheThreadWhenDropped) {
  std::thread([] {
    const Scheduling before = current();
    {
      auto raised = raise_audio_thread_priority();
      ASSERT_NE(raised, nullptr);
      const Scheduling during = current();
      EXPECT_TRUE(during.policy == SCHED_FIFO || during.policy == before.policy);
    }
    EXPECT_EQ(current(), before);
  }).join();
}

}  // namespace
}  // namespace gw::platform
