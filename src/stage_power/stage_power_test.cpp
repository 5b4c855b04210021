/*
 * Drives the worker through start_stage_power with a fake power module, a settable clock and a 1
 * ms cycle. The tests change engine flags or call perform, let a number of worker cycles pass, and
 * then compare the fake's counters, the recorded events and the log file. Requests need no such
 * wait, because perform returns after the worker has replied. The fixture's mutex guards the cycle
 * count and the events, which the worker thread writes.
 */
#include "stage_power/stage_power.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "audio/testing/engine_state_builder.h"
#include "base/log.h"

namespace gw::stage_power {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Counts attempts and live handles, and can be told to fail or to stall. The mutex is needed
// because the worker calls create and release while the test thread sets and reads the same
// fields.
class FakePower final : public platform::PowerAssertions {
 public:
  struct Handle final : platform::StagePowerAssertion {};

  platform::StagePowerAssertion* create(const char* reason, char* error, std::size_t size) override {
    std::unique_lock lock(mu_);
    // Counted before the stall and the failure check, so creates() includes attempts that hang or
    // fail.
    ++creates_;
    reasons_.push_back(reason);
    // The wait gives up mu_, so the test can still call block(false) or read the counters while
    // the worker is stuck here.
    blocked_cv_.wait(lock, [&] { return !blocked_; });
    if (!failure_.empty()) {
      platform::write_power_error(failure_.c_str(), error, size);
      return nullptr;
    }
    ++held_;
    return new Handle;
  }
  void release(platform::StagePowerAssertion* a) override {
    if (!a) return;
    std::lock_guard lock(mu_);
    --held_;
    delete a;
  }

  void fail_with(std::string text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }
  void block(bool on) {
    std::lock_guard lock(mu_);
    blocked_ = on;
    blocked_cv_.notify_all();
  }
  int creates() {
    std::lock_guard lock(mu_);
    return creates_;
  }
  int held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  std::vector<std::string> reasons() {
    std::lock_guard lock(mu_);
    return reasons_;
  }

 private:
  std::mutex mu_;
  std::condition_variable blocked_cv_;
  bool blocked_ = false;
  std::string failure_;
  int creates_ = 0;
  int held_ = 0;
  std::vector<std::string> reasons_;
};

// Runs the worker on a fake module with a test clock; cycles are counted so the test can let a number of
// them pass instead of sleeping.
class StagePowerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the log folders of tests running in parallel apart.
    log_dir_ = fs::temp_directory_path() / ("gw-stage-power-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(log::configure({.folder = log_dir_, .console = nullptr}).ok());
  }
  void TearDown() override {
    // Dropping the state joins the worker and has to come first: the worker's hooks use this
    // fixture's members, and it may still write to the log. The log is closed before its folder is
    // removed.
    state_.reset();
    log::reset();
    fs::remove_all(log_dir_);
  }

  void start(std::chrono::milliseconds reply_wait = 2s) {
    // Keeps a bare pointer to the fixture, which works because TearDown ends the worker before the
    // fixture is destroyed.
    struct Recorder final : EventEmitter {
      explicit Recorder(StagePowerTest* test) : test(test) {}
      void emit(std::string_view event, std::string payload) const override {
        std::lock_guard lock(test->mu_);
        EXPECT_EQ(event, "stage-power-problem");
        test->events_.push_back(std::move(payload));
      }
      StagePowerTest* test;
    };
    StagePowerSettings s;
    s.cycle = 1ms;
    s.reply_wait = reply_wait;
    // The worker's time moves only when a test sets clock_ms_, while its 1 ms cycles run in real
    // time.
    s.now = [this] { return base_ + std::chrono::milliseconds(clock_ms_.load()); };
    s.after_cycle = [this] {
      std::lock_guard lock(mu_);
      ++cycles_;
      cycle_cv_.notify_all();
    };
    auto state = start_stage_power(std::make_shared<Recorder>(this), engine_, power_, s);
    ASSERT_TRUE(state.ok()) << state.error_text();
    state_ = *state;
  }

  void let_cycles_pass(int n) {
    std::unique_lock lock(mu_);
    // The first cycle counted may have been under way already when the test changed something.
    // Waiting for two therefore guarantees one that started after the change, which is why the
    // tests ask for at least 2.
    const std::uint64_t target = cycles_ + static_cast<std::uint64_t>(n);
    ASSERT_TRUE(cycle_cv_.wait_for(lock, 20s, [&] { return cycles_ >= target; })) << "the worker stopped cycling";
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Matches target, level and message start together, so other log lines that happen to hold the
  // text do not count.
  int log_lines_with(const std::string& text) {
    std::ifstream in(log_dir_ / "gigwarden.log");
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find("[app_lib::stage_power][ERROR] stage power protection: " + text) != std::string::npos) ++n;
    return n;
  }

  fs::path log_dir_;
  std::shared_ptr<audio::EngineState> engine_ = std::make_shared<audio::EngineState>();
  std::shared_ptr<FakePower> power_ = std::make_shared<FakePower>();
  std::shared_ptr<StagePowerState> state_;
  clock::Instant base_ = clock::now();
  std::atomic<std::int64_t> clock_ms_{0};
  std::mutex mu_;
  std::condition_variable cycle_cv_;
  std::uint64_t cycles_ = 0;
  std::vector<std::string> events_;
};

TEST_F(StagePowerTest, IdleEngineWithoutRequestTakesNothing) {
  start();
  let_cycles_pass(5);
  EXPECT_EQ(power_->creates(), 0);
}

TEST_F(StagePowerTest, EngineActivityAloneHoldsTheAssertion) {
  start();
  using Builder = audio::testing::EngineStateBuilder;
  // Turns on one flag at a time, so each must be enough by itself to take the assertion, and
  // clearing it must be enough to release it.
  for (Builder& (Builder::*flag)(bool) :
       {&Builder::playing, &Builder::setlist_active, &Builder::pedalboard_preparing}) {
    (audio::testing::arrange(*engine_).*flag)(true);
    let_cycles_pass(2);
    EXPECT_EQ(power_->held(), 1);
    (audio::testing::arrange(*engine_).*flag)(false);
    let_cycles_pass(2);
    EXPECT_EQ(power_->held(), 0);
  }
  // Three rounds, three creates: the assertion is not taken again during a round.
  EXPECT_EQ(power_->reasons(), std::vector<std::string>(3, "Gigwarden: performance"));
  EXPECT_TRUE(events().empty());
}

TEST_F(StagePowerTest, RequestsAndEngineFlagsCombine) {
  start();
  EXPECT_TRUE(state_->perform(true).ok());
  EXPECT_EQ(power_->held(), 1);
  EXPECT_TRUE(state_->perform(true).ok());  // already held: nothing new
  EXPECT_EQ(power_->creates(), 1);

  audio::testing::arrange(*engine_).playing(true);
  EXPECT_TRUE(state_->perform(false).ok());
  EXPECT_EQ(power_->held(), 1);  // the engine still plays
  audio::testing::arrange(*engine_).playing(false);
  let_cycles_pass(2);
  EXPECT_EQ(power_->held(), 0);
  EXPECT_TRUE(events().empty());
}

TEST_F(StagePowerTest, RepeatedFailureIsToldOnceAndRetriedAfterTheDelay) {
  power_->fail_with("Could not prevent idle system/display sleep");
  start();
  for (int i = 0; i < 3; ++i) {
    auto r = state_->perform(true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), "Could not prevent idle system/display sleep");
  }
  EXPECT_EQ(power_->creates(), 3);  // each request forces an attempt
  // Three equal failures make one event. The payload is JSON, hence the quotes inside the raw
  // string.
  EXPECT_EQ(events(), std::vector<std::string>{R"("Could not prevent idle system/display sleep")"});
  EXPECT_EQ(log_lines_with("Could not prevent idle system/display sleep"), 1);

  // Without requests, nothing until the retry delay has passed on the worker's clock.
  let_cycles_pass(5);
  EXPECT_EQ(power_->creates(), 3);
  // The failures happened at 0 ms on the test clock and the default delay is 5000 ms, so 4999 is
  // still too early and 5000 is due.
  clock_ms_ = 4999;
  let_cycles_pass(5);
  EXPECT_EQ(power_->creates(), 3);
  clock_ms_ = 5000;
  let_cycles_pass(2);
  EXPECT_EQ(power_->creates(), 4);
  let_cycles_pass(5);
  EXPECT_EQ(power_->creates(), 4);  // the next retry is again 5 s later

  // A request one second after a failure tries at once.
  clock_ms_ = 6000;
  // The retry at 5000 put the next unprompted one at 10000, yet the request at 6000 is tried
  // without waiting for that.
  EXPECT_FALSE(state_->perform(true).ok());
  EXPECT_EQ(power_->creates(), 5);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(log_lines_with("Could not prevent idle system/display sleep"), 1);
}

TEST_F(StagePowerTest, ProblemChangesAndClears) {
  power_->fail_with("first");
  start();
  EXPECT_FALSE(state_->perform(true).ok());
  power_->fail_with("second");
  EXPECT_EQ(state_->perform(true).error_text(), "second");
  power_->fail_with("");
  EXPECT_TRUE(state_->perform(true).ok());  // success clears the problem
  EXPECT_TRUE(state_->perform(true).ok());
  // Each new text gives an event and the first success gives null. The second success finds no
  // problem left to clear and adds nothing.
  EXPECT_EQ(events(), (std::vector<std::string>{R"("first")", R"("second")", "null"}));
  EXPECT_EQ(log_lines_with("first"), 1);
  EXPECT_EQ(log_lines_with("second"), 1);
}

TEST_F(StagePowerTest, EndedWishClearsTheProblem) {
  power_->fail_with("no bus");
  start();
  EXPECT_FALSE(state_->perform(true).ok());
  // No attempt is made here; with the engine idle, taking back the request is enough to clear the
  // problem.
  EXPECT_TRUE(state_->perform(false).ok());
  EXPECT_EQ(events(), (std::vector<std::string>{R"("no bus")", "null"}));
}

TEST_F(StagePowerTest, InvalidUtf8InTheModuleTextIsReplaced) {
  power_->fail_with("bad \xFF byte");
  start();
  // The byte FF cannot occur in UTF-8 and becomes the replacement character U+FFFD, encoded as EF
  // BF BD.
  EXPECT_EQ(state_->perform(true).error_text(), "bad \xEF\xBF\xBD byte");
}

TEST_F(StagePowerTest, ShutdownReleasesAndStopsTheWorker) {
  start();
  EXPECT_TRUE(state_->perform(true).ok());
  state_->shutdown();
  // Needs no wait, because shutdown returns only after the thread has ended and released its
  // handle.
  EXPECT_EQ(power_->held(), 0);
  state_->shutdown();  // a second call does nothing
  EXPECT_EQ(state_->perform(true).error_text(), "Power worker stopped");
  EXPECT_TRUE(events().empty());
}

TEST_F(StagePowerTest, SilentWorkerIsReported) {
  start(20ms);
  // Stalls create beyond the 20 ms reply wait, so perform gives up while the worker is still busy
  // with the request.
  power_->block(true);
  EXPECT_EQ(state_->perform(true).error_text(), "Power worker did not respond");
  power_->block(false);
  // Once unblocked, the worker completes the late request and takes the assertion. It then
  // receives the stop message, and leaving its loop brings the count back to zero.
  state_->shutdown();
  EXPECT_EQ(power_->held(), 0);
}

}  // namespace
}  // namespace gw::stage_power
