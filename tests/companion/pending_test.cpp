// Preparations the companion keeps pending: each command waits for its own, and none of them keeps the
// runtime's workers from the other commands meanwhile.

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "companion_app.h"

namespace gw::companion_tests {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds or a generous limit passes; the caller then checks what it expected.
void wait_for(const std::function<bool()>& done) {
  const auto limit = gw::clock::now() + 30s;
  while (!done() && gw::clock::now() < limit) std::this_thread::sleep_for(2ms);
}

class Pending : public CompanionApp {
 protected:
  void SetUp() override {
    standin = start_standin();
    ASSERT_TRUE(standin);
    CompanionSettings settings;
    settings.port = standin->port();
    // The preparations stay pending until the stand-in goes, and ten pollers never give up on the lock.
    settings.preparation_deadline = 600s;
    settings.lock_wait = 60s;
    use(std::make_shared<AbHostCore>(settings));
    use(engine_without_devices(temp_.path()));
  }

  // Invokes without waiting; the answer lands in `answers`.
  void start(std::string name, json::Value args) {
    auto invocation = shell::Invocation::create(std::move(name), std::move(args), [this](shell::Answer a) {
      std::lock_guard lock(mu);
      answers.push_back(std::move(a));
    });
    ASSERT_TRUE(dispatcher_.handle_invoke(invocation));
  }
  std::vector<shell::Answer> answered() {
    std::lock_guard lock(mu);
    return answers;
  }
  std::size_t prepares_seen() {
    const auto commands = standin->commands();
    return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), "prepare"));
  }

  std::unique_ptr<StandIn> standin;
  std::mutex mu;
  std::vector<shell::Answer> answers;
};

TEST_F(Pending, TenPendingPreparationsLeaveTheWorkersToOtherCommands) {
  constexpr std::size_t kPreparations = 10;
  static_assert(kPreparations > 4, "more preparations than the fixture's runtime has workers");
  standin->add_fault({.command = "prepare", .kind = FaultKind::Pending, .polls = -1});
  for (std::size_t i = 0; i < kPreparations; ++i) {
    start("ab_host_prepare", {{"targetId", "default"}, {"program", 5}, {"ccs", json::Value::array()}});
  }
  wait_for([&] { return prepares_seen() == kPreparations; });
  ASSERT_EQ(prepares_seen(), kPreparations);

  // A task command answers while all ten still wait.
  const fs::path note = temp_.path() / "note.txt";
  std::ofstream(note) << "still here";
  EXPECT_EQ(invoke("read_text", {{"path", note.string()}}), (shell::Answer{true, R"("still here")"}));
  EXPECT_TRUE(answered().empty());

  // Each command still answers its own outcome once the companion is gone.
  standin->stop();
  wait_for([&] { return answered().size() == kPreparations; });
  const auto outcomes = answered();
  ASSERT_EQ(outcomes.size(), kPreparations);
  for (const shell::Answer& a : outcomes) EXPECT_FALSE(a.ok) << a.text;
}

}  // namespace
}  // namespace gw::companion_tests
