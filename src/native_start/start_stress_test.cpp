// Starts, cancels, renewals, roster changes and gated commands meeting on several threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "native_start/group_start.h"
#include "native_start/start_attempts.h"
#include "native_start/testing/start_rig.h"

namespace gw::native_start {
namespace {

using namespace std::chrono_literals;
using testing::StartRig;

TEST(GroupStartRaces, StartsCancelsRenewalsAndCommandsNeverDeadlockOrLeaveAStartBehind) {
  StartRig rig;
  const std::set<std::string> endings = {"",
                                         "Запуск отменён до общего срока",
                                         "Запуск группы уже отменён",
                                         "Запуск группы отменён",
                                         "Подтверждение группы отменено",
                                         "Состав группы изменился"};
  std::atomic<int> ran{0};
  constexpr int kStarts = 24;
  for (int i = 0; i < kStarts; ++i) {
    const std::string id = "ui:" + std::to_string(i + 1);
    {
      auto data = rig.group->lock();
      data->binding->prepared_generation = 7;
      data->confirmation_windows[testing::kRoom] = StartRig::confirmed_window(id);
    }
    auto run = rig.begin(rig.request(id));
    std::thread canceller([&, i] {
      for (int k = 0; k < i % 6; ++k) std::this_thread::yield();
      if (i % 3 == 0) cancel_group_start(*rig.start, id);
      if (i % 3 == 1) cancel_lan_starts(*rig.start, 5);
      if (i % 3 == 2) recheck_socket_starts(*rig.start, "s1", json::Value::array());
    });
    std::thread commands([&] {
      for (int k = 0; k < 3; ++k) {
        run_or_defer_group_command(
            *rig.start, {"lan", "5", {{"type", "command"}, {"command_id", id}}, json::Value::object(), {}, {}},
            [&ran](native_group::GroupCommandHandling) { ++ran; });
      }
    });
    // Time moves on until the start has ended either way (bounded).
    std::optional<rt::TaskResult<Status>> outcome;
    for (int step = 0; step < 200 && !outcome; ++step) {
      outcome = run.wait_for(5ms);
      if (!outcome) rig.clock->advance(100ms);
    }
    canceller.join();
    commands.join();
    ASSERT_TRUE(outcome) << id;
    Status result = std::move(*outcome).into_result().value_or(err("the task failed"));
    EXPECT_TRUE(endings.contains(result ? "" : result.error_text())) << id << ": " << result.error_text();
    EXPECT_FALSE(*rig.start->pending.lock()) << id;
    // Every renewal ends once its start is called off.
    cancel_group_start(*rig.start, id);
    rig.clock->advance(300ms);
    ASSERT_TRUE(testing::eventually([&] { return *rig.start->confirmed.lock() == nullptr; })) << id;
  }
  EXPECT_LE(ran.load(), 3 * kStarts);
}

}  // namespace
}  // namespace gw::native_start
