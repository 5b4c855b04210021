// Binding, unbinding, transports coming and going, confirmations, group commands and queue aborts from
// several threads at once, with the worker cycling beside them: ThreadSanitizer finds a race or a lock
// order inversion, and the engine, the transports and the callbacks find the state lock still held when
// they are reached (they take it themselves, so a held lock is a double lock).

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "native_group/binding.h"
#include "native_group/confirmation.h"
#include "native_group/plan/group_fields.h"
#include "native_group/queue_failures.h"
#include "native_group/testing/group_messages.h"
#include "native_group/testing/group_rig.h"
#include "native_group/transports.h"

namespace gw::native_group {
namespace {

using json::Value;
using namespace native_group::testing;
using native_group_plan::testing::entry;
using native_group_plan::testing::make_plan;
using native_group_plan::testing::to_json;
using namespace std::chrono_literals;

const GroupQueuePlan kPlan = make_plan({entry("a", 2), entry("b", 2)}, true, "p");
constexpr int kRounds = 1500;

// The transports' sends, checked for a held state lock before they are recorded.
class CheckedLan final : public LanGroupLink {
 public:
  CheckedLan(std::shared_ptr<RecordingLanLink> inner, std::function<void()> check)
      : inner_(std::move(inner)), check_(std::move(check)) {}
  std::uint64_t current_operation() const override { return inner_->current_operation(); }
  Status deliver_queue_failure(std::uint64_t operation, const QueueFailure& failure) override {
    check_();
    return inner_->deliver_queue_failure(operation, failure);
  }
  Status send_transition_ready(std::uint64_t o, const TransitionReady& r) override {
    return inner_->send_transition_ready(o, r);
  }
  Status report_ready(std::uint64_t o, const Value& r) override { return inner_->report_ready(o, r); }
  Result<SessionParticipants> session_participants(std::uint64_t o) override { return inner_->session_participants(o); }
  Status prepare_start_for_group(std::uint64_t o, const Value& a, std::string_view c) override {
    return inner_->prepare_start_for_group(o, a, c);
  }
  Status commit_agreed_start(std::uint64_t o, std::string_view c, double e) override {
    return inner_->commit_agreed_start(o, c, e);
  }
  Status release_agreed_start(std::uint64_t o, std::string_view c) override {
    return inner_->release_agreed_start(o, c);
  }
  Status cancel_start(std::uint64_t o, std::string_view c) override { return inner_->cancel_start(o, c); }
  Status confirm_start(std::uint64_t o, std::string_view c) override { return inner_->confirm_start(o, c); }
  void apply_start_transport(std::uint64_t o, std::string_view w, const Value& a, std::string_view n) override {
    inner_->apply_start_transport(o, w, a, n);
  }

 private:
  std::shared_ptr<RecordingLanLink> inner_;
  std::function<void()> check_;
};

TEST(GroupStress, EverythingAtOnceKeepsTheLocksInOrder) {
  std::weak_ptr<NativeGroupState> weak;
  const auto lock_is_free = [&weak] {
    if (auto g = weak.lock()) g->snapshot();
  };
  auto recording = std::make_shared<RecordingLanLink>();
  GroupRig rig(nullptr, false, [&](GroupEnvironment& env) {
    env.timings.worker_cycle = 1ms;
    env.lan = std::make_shared<CheckedLan>(recording, lock_is_free);
    env.audio = [real = env.audio, lock_is_free](std::string_view name, Value argument) {
      lock_is_free();
      return real(name, std::move(argument));
    };
  });
  weak = rig.group;
  auto generation = rig.load_setlist(kPlan);
  ASSERT_TRUE(generation.ok()) << generation.error_text();

  std::atomic<int> answers{0};
  const JsonCallback answered = [&](Value) {
    lock_is_free();
    ++answers;
  };
  const auto now = [&] { return rig.group->native_now(); };

  attach_lan_transport(*rig.group, 7, "ROOM");
  // The threads meet every 50 rounds, so that no one of them runs ahead through all its rounds alone.
  std::barrier meet(4);
  const auto pace = [&](int round) {
    if (round % 50 == 0) meet.arrive_and_wait();
  };
  std::vector<std::thread> threads;
  // Binds to whatever set list of the plan the engine holds now (preparations replace it), unbinds at times.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      pace(i);
      if (i % 5 != 0) continue;
      auto status = rig.engine->run("status");
      const auto g = status.ok() ? native_group_plan::unsigned_member(*status, "generation") : std::nullopt;
      (void)rig.runtime->block_on(
          bind_group(rig.group, "ROOM", to_json(kPlan), click_songs(kPlan), g.value_or(0), std::nullopt));
      if (i % 20 == 15) (void)rig.runtime->block_on(unbind_group(rig.group));
    }
  });
  // The LAN session stays mostly; now and then it is left and joined again, and sockets come and go.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      pace(i);
      const std::string socket = "sock-" + std::to_string(i / 100 % 3);
      attach_lan_transport(*rig.group, 7, "ROOM");
      attach_transport(*rig.group, "ws", socket, "ROOM");
      if (i % 100 == 99) unregister_transport(*rig.group, "lan", "7");
      if (i % 100 == 49) unregister_transport(*rig.group, "ws", socket);
    }
  });
  // Automatic starts through the gate with their confirmations, and stops that are prepared between them.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      pace(i);
      const std::string id = "s:" + std::to_string(i + 1);
      if (i % 5 == 0) {
        const Value start = group_command(kPlan, id, 0, now() + 1000);
        handle_group_command_closure(*rig.group, {"lan", "7", start, start["action"], answered, answered});
      }
      handle_confirmation(*rig.group, "lan", "7", confirmation(id, "p", now() + 1500));
      handle_confirmation(*rig.group, "ws", "sock-" + std::to_string(i / 100 % 3), confirmation(id, "p", now() + 1500));
      if (i % 10 == 5) {
        const Value stop = group_command(kPlan, "x:" + std::to_string(i + 1), i % 100 == 25 ? 0 : 1, now(), false);
        handle_group_command_closure(*rig.group, {"lan", "7", stop, stop["action"], answered, answered});
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      pace(i);
      if (i % 5 != 0) continue;
      const Value command = group_command(kPlan, "s:" + std::to_string(i + 1), 0, now() + 1000);
      Value aborted = command;
      aborted["queue_abort"] = {{"runId", command["command_id"]}, {"planId", "p"}, {"entryId", "p:1"}};
      handle_queue_abort(*rig.group, "lan", "7", aborted, answered);
      handle_queue_failure(*rig.group, "ws", "sock-0",
                           Value{{"runId", command["command_id"]}, {"planId", "p"}, {"entryId", "p:1"}}, answered);
    }
  });
  for (auto& t : threads) t.join();

  unregister_transport(*rig.group, "lan", "7");
  for (int s = 0; s < 3; ++s) unregister_transport(*rig.group, "ws", "sock-" + std::to_string(s));
  ASSERT_TRUE(rig.quiet());
  const GroupData data = rig.group->snapshot();
  rig.stop();
  EXPECT_LE(data.pending_commands.size(), 128u);
  EXPECT_EQ(data.pending_commands.size(), data.pending_command_order.size());
  EXPECT_LE(data.abandoned_starts.size(), 128u);
}

}  // namespace
}  // namespace gw::native_group
