/*
 * Sends invocations through a Dispatcher, over small tables of probe commands and over the full
 * command table, and checks what comes back. Each answer arrives by callback on whichever thread
 * the row answers from, and the test waits for it or polls the invocation. The dispatchers of one
 * test share the fixture's state registry and its two-worker runtime, so a state managed halfway
 * through is seen by later calls. Error texts are mostly compared whole, so a change of wording
 * shows up here.
 */
#include "app/dispatch.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ab_host/ab_host_core.h"

namespace gw::app {
namespace {

// Collects the one answer of an invocation, from whichever thread gives it.
struct Answers {
  // Guards got, which a runtime thread may fill while the test thread waits on cv.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<shell::Answer> got;

  std::shared_ptr<shell::Invocation> invocation(std::string name, shell::Arguments args) {
    // The callback holds a plain pointer to this object, so an Answers must stay alive until its
    // invocation has been answered.
    return shell::Invocation::create(std::move(name), std::move(args), [this](shell::Answer a) {
      std::lock_guard lock(mu);
      got.push_back(std::move(a));
      // Notifying under the lock keeps the waiter from returning, and its Answers from being
      // destroyed, before notify_all is done.
      cv.notify_all();
    });
  }
  shell::Answer wait_one() {
    std::unique_lock lock(mu);
    // The time limit turns an answer that never comes into a failed check instead of a hang. In
    // that case got is empty, and the return below gives a default Answer rather than calling
    // front() on nothing.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !got.empty(); }));
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? shell::Answer{} : got.front();
  }
};

// A minimal state; its value appears in the recorded calls, which shows that the handler received
// the managed instance.
struct Probe {
  int value = 0;
};

class DispatchTest : public testing::Test {
 protected:
  // Returns only once the answer is in, so handlers may capture a test's locals by reference.
  shell::Answer invoke(const Dispatcher& d, std::string name, json::Value args) {
    Answers answers;
    EXPECT_TRUE(d.handle_invoke(answers.invocation(std::move(name), std::move(args))));
    return answers.wait_one();
  }

  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  // The order of these members matters: app_ is built from states_, and services_ stores the
  // address of runtime_, so each must come after what it uses.
  AppHandle app_{states_, nullptr};
  // The last part of AnswerOnlyWorkOfAPageThatHasGoneIsDropped occupies exactly two workers;
  // change both numbers together.
  rt::Runtime runtime_{{.worker_threads = 2}};
  std::shared_ptr<CommandServices> services_ = [this] {
    auto s = std::make_shared<CommandServices>();
    s->runtime = &runtime_;
    return s;
  }();
  // Needs no lock, as it is filled by a sync handler, which runs on the test's own thread.
  std::vector<std::string> calls_;
};

TEST_F(DispatchTest, ValuesAreReadInOrderAndTheFirstFailureRunsNothing) {
  std::vector<CommandRow> table = {
      run_sync(
          "probe",
          [this](std::shared_ptr<Probe> p, double x, std::optional<std::string> label) -> Reply {
            // Records value, x and label, with "-" for an empty label. std::to_string writes six
            // decimals, so 12 is recorded as 12.000000.
            calls_.push_back(std::to_string(p->value) + ":" + std::to_string(x) + ":" + label.value_or("-"));
            return json::OrderedValue(x);
          },
          state<Probe>(), arg<double>("x"), arg<std::optional<std::string>>("label")),
  };
  Dispatcher d(app_, services_, table);

  // The supplied state is read first: without it the arguments are not even looked at.
  EXPECT_EQ(invoke(d, "probe", json::Value::object()).text,
            "state not managed for field `state` on command `probe`. You must register the state with the "
            "application before using this command");
  // The dispatcher already exists, yet finds this state, because a state is looked up at each read
  // and not when the table is built.
  states_->manage(std::make_shared<Probe>(Probe{7}));
  EXPECT_EQ(invoke(d, "probe", json::Value::object()).text,
            "invalid args `x` for command `probe`: command probe missing required key x");
  // Here the state and x are read and only the last value fails; calls_ staying empty shows that
  // the handler does not run on a partial set.
  EXPECT_EQ(invoke(d, "probe", {{"x", 1}, {"label", 5}}).text,
            "invalid args `label` for command `probe`: invalid type: integer `5`, expected a string");
  EXPECT_TRUE(calls_.empty());

  // The integer 12 is accepted for a double and answered as 12.0, and a null label reads like an
  // absent one. The next call adds a key the row does not declare, which is ignored.
  EXPECT_EQ(invoke(d, "probe", {{"x", 12}, {"label", nullptr}}), (shell::Answer{true, "12.0"}));
  EXPECT_EQ(invoke(d, "probe", {{"x", 0.5}, {"label", "a"}, {"extra", true}}), (shell::Answer{true, "0.5"}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"7:12.000000:-", "7:0.500000:a"}));
}

TEST_F(DispatchTest, BytesPayloadIsRefusedPerKey) {
  std::vector<CommandRow> table = {
      run_sync(
          "takes_path", [](std::string) -> Reply { return null_reply(); }, arg<std::string>("path")),
      run_sync("takes_nothing", []() -> Reply { return json::OrderedValue(true); }),
  };
  Dispatcher d(app_, services_, table);
  Answers a;
  ASSERT_TRUE(d.handle_invoke(a.invocation("takes_path", std::vector<std::uint8_t>{1, 2})));
  EXPECT_EQ(a.wait_one().text,
            "invalid args `path` for command `takes_path`: command takes_path expected a value for key path but the "
            "IPC call used a bytes payload");
  Answers b;
  // The refusal comes from looking up a key, and this row has none to look up, so the same kind of
  // payload does no harm.
  ASSERT_TRUE(d.handle_invoke(b.invocation("takes_nothing", std::vector<std::uint8_t>{1})));
  EXPECT_EQ(b.wait_one(), (shell::Answer{true, "true"}));
}

TEST_F(DispatchTest, TaskRowsReadAndAnswerInsideTheirTask) {
  std::vector<CommandRow> table = {
      run_task(
          "later",
          [](std::uint32_t n) -> rt::Task<Reply> {
            // Suspends the handler, so the answer is given after a resume. n is taken by value and
            // therefore lives in the coroutine's frame across the wait.
            co_await rt::sleep(std::chrono::milliseconds(1));
            co_return json::OrderedValue(n + 1);
          },
          arg<std::uint32_t>("n")),
  };
  Dispatcher d(app_, services_, table);
  EXPECT_EQ(invoke(d, "later", {{"n", 41}}), (shell::Answer{true, "42"}));
  // A value that cannot be read is rejected from inside the task, before the handler is called.
  EXPECT_EQ(invoke(d, "later", {{"n", -1}}).text,
            "invalid args `n` for command `later`: invalid value: integer `-1`, expected u32");
}

TEST_F(DispatchTest, EachRowRunsItsHandlerWhereItsTagSays) {
  const auto thread_name = [] {
    // Linux limits a thread name to 15 characters and a NUL. The longest name expected below,
    // gigwarden-block, has exactly 15.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return json::OrderedValue(std::string(name));
  };
  std::vector<CommandRow> table = {
      run_sync("here", [&]() -> Reply { return thread_name(); }),
      run_task("task", [&]() -> rt::Task<Reply> { co_return thread_name(); }),
      run_on_pool("pool", "", [&]() -> Reply { return thread_name(); }),
  };
  // The tag is checked apart from the thread, since handle_invoke does not consult it: the closure
  // built with the row decides where the handler runs.
  EXPECT_EQ(table[0].runs, Runs::Sync);
  EXPECT_EQ(table[1].runs, Runs::Task);
  EXPECT_EQ(table[2].runs, Runs::Pool);
  Dispatcher d(app_, services_, table);
  // Gives the calling thread a name of its own, so the sync row's answer proves that its handler
  // ran on this thread.
  pthread_setname_np(pthread_self(), "gw-test-caller");
  EXPECT_EQ(invoke(d, "here", json::Value::object()), (shell::Answer{true, R"("gw-test-caller")"}));
  EXPECT_EQ(invoke(d, "task", json::Value::object()), (shell::Answer{true, R"("gigwarden-rt")"}));
  EXPECT_EQ(invoke(d, "pool", json::Value::object()), (shell::Answer{true, R"("gigwarden-block")"}));
}

TEST_F(DispatchTest, PoolRowsReadInTheirTaskAndNameAJobThatEndedAbnormally) {
  std::vector<CommandRow> table = {
      run_on_pool(
          "hash", "could not hash: ",
          [](std::string path) -> Reply {
            // The exception leaves the handler on the blocking pool and comes back as a failed
            // job, whose description is put after the row's failure phrase.
            if (path == "throw") throw std::runtime_error("disk gone");
            return json::OrderedValue(path.size());
          },
          arg<std::string>("path")),
  };
  Dispatcher d(app_, services_, table);
  EXPECT_EQ(invoke(d, "hash", {{"path", "abc"}}), (shell::Answer{true, "3"}));
  EXPECT_EQ(invoke(d, "hash", json::Value::object()).text,
            "invalid args `path` for command `hash`: command hash missing required key path");
  const shell::Answer failed = invoke(d, "hash", {{"path", "throw"}});
  EXPECT_FALSE(failed.ok);
  // The runtime numbers its tasks, so the number is matched by a pattern; the rest of the text
  // must match in full.
  EXPECT_TRUE(std::regex_match(failed.text, std::regex("could not hash: task [0-9]+ panicked"))) << failed.text;
}

TEST_F(DispatchTest, UnknownNamesAreLeftToTheShell) {
  Dispatcher d(app_, services_);
  // Near misses in case, length and trailing space, and the empty name: the lookup is exact and
  // trims nothing.
  for (const char* name : {"Metro_set", "metro_se", "audio_clockx", "metro_set ", "native_bluetooth_open", ""}) {
    Answers a;
    auto inv = a.invocation(name, json::Value::object());
    EXPECT_FALSE(d.handle_invoke(inv)) << name;
    EXPECT_FALSE(inv->answered()) << name;
    inv->reject("x");  // the shell would answer
  }
}

// Room for an answer's text is held before the text is made, at least as much as it will take, then
// exactly: for an asker without the room nothing is written, and nothing answered.
TEST_F(DispatchTest, AnAnswerHoldsItsRoomBeforeItsTextIsMade) {
  // Grants a request that fits the given room and records each one, refused ones included, so that
  // the order and sizes can be compared. Requests are not added up: each is measured against the
  // whole room.
  class Room final : public shell::AnswerRoom {
   public:
    explicit Room(std::size_t room) : room_(room) {}
    bool hold(std::size_t bytes) override {
      std::lock_guard lock(mu_);
      holds_.push_back(bytes);
      return bytes <= room_;
    }
    std::size_t hand_over() override { return 0; }
    std::vector<std::size_t> holds() {
      std::lock_guard lock(mu_);
      return holds_;
    }

   private:
    const std::size_t room_;
    std::mutex mu_;
    std::vector<std::size_t> holds_;
  };
  // Written as ["a\n",0.5]: 11 bytes; at least 2 brackets, a comma, the text's 2 + 2 and one digit.
  const std::vector<CommandRow> table = {
      run_sync("peek", [] { return Reply(json::OrderedValue::array({"a\n", 0.5})); }),
  };
  Dispatcher d(app_, services_, table);
  struct Case {
    std::size_t room;
    std::vector<std::size_t> holds;
    std::size_t answers;
  };
  // With room for 64, both the estimate of 8 and the exact 11 are granted and the answer goes out.
  // With 8, the estimate passes and the exact size is refused. With 4, the estimate is refused
  // already, so no second request is made.
  const Case cases[] = {{64, {8, 11}, 1}, {8, {8, 11}, 0}, {4, {8}, 0}};
  for (const Case& c : cases) {
    auto room = std::make_shared<Room>(c.room);
    std::atomic<std::size_t> answers{0};
    auto inv =
        shell::Invocation::create("peek", json::Value::object(), [&](shell::Answer) { ++answers; }, {}, {}, {}, room);
    ASSERT_TRUE(d.handle_invoke(inv));
    // An invocation counts as answered even when its answer was dropped for want of room; only the
    // callback count tells the two apart.
    EXPECT_TRUE(inv->answered()) << c.room;
    EXPECT_EQ(room->holds(), c.holds) << c.room;
    EXPECT_EQ(answers, c.answers) << c.room;
  }
}

// A page that has gone takes no answers: work whose one product is the answer is dropped unrun, whether
// it is still on the command thread's queue or its task has not started yet; work that changes something
// still runs, and its answer is not made. Neither answers anybody.
TEST_F(DispatchTest, AnswerOnlyWorkOfAPageThatHasGoneIsDropped) {
  std::atomic<int> runs{0};
  // Shared by the four rows, so runs counts the handlers that really ran, while answered counts
  // the callbacks that reached the asker.
  const auto counted = [&]() -> Reply {
    ++runs;
    return json::OrderedValue("done");
  };
  std::vector<CommandRow> table = {
      answer_only(run_sync("peek", counted)),
      answer_only(run_task("read", [&]() -> rt::Task<Reply> { co_return counted(); })),
      answer_only(run_on_pool("digest", "", counted)),
      run_task("save", [&]() -> rt::Task<Reply> { co_return counted(); }),
  };
  Dispatcher d(app_, services_, table);
  auto gone = std::make_shared<std::atomic<bool>>(true);
  std::atomic<int> answered{0};
  const auto asked = [&](std::string name) {
    return shell::Invocation::create(
        std::move(name), json::Value::object(), [&](shell::Answer) { ++answered; }, {}, {},
        [gone] { return gone->load(); });
  };
  const auto settled = [](const std::shared_ptr<shell::Invocation>& inv) {
    // Polls for at most 12000 times 5 ms, one minute. Waiting for the callback would not do, as a
    // dropped invocation never calls it.
    for (int i = 0; i < 12000 && !inv->answered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return inv->answered();
  };

  // The page has gone before the call, so handle_invoke drops all three itself and starts no task
  // for the last two.
  for (const char* name : {"peek", "read", "digest"}) {
    auto inv = asked(name);
    EXPECT_TRUE(d.handle_invoke(inv));
    EXPECT_TRUE(inv->answered()) << name;  // settled on the spot
  }
  EXPECT_EQ(runs, 0);
  // Not marked answer-only, so its handler runs although the page has gone; the final check on
  // answered shows that its reply reached nobody.
  auto save = asked("save");
  ASSERT_TRUE(d.handle_invoke(save));
  EXPECT_TRUE(settled(save));
  EXPECT_EQ(runs, 1);

  // Gone while its task waited for a worker: both workers are held until then. The holding tasks share the
  // latch, as they may still be leaving it when the test ends; a failed check releases them.
  auto hold = std::make_shared<std::latch>(1);
  auto held = std::make_shared<std::atomic<int>>(0);
  struct Release {
    std::shared_ptr<std::latch> latch;
    ~Release() {
      // A latch of 1 must not be counted down twice, so this first asks whether the test has
      // opened it already.
      if (!latch->try_wait()) latch->count_down();
    }
  } release{hold};
  for (int i = 0; i < 2; ++i)
    runtime_.spawn([hold, held]() -> rt::Task<void> {
      // Raised before the wait, so a count of 2 means that both workers are taken.
      ++*held;
      // Blocks the worker thread itself on purpose; a co_await would hand the worker back and let
      // the tasks under test start.
      hold->wait();
      co_return;
    });
  for (int i = 0; i < 12000 && *held < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(*held, 2);
  // The page has to be present during handle_invoke, or its early check would drop both
  // invocations before their tasks are spawned.
  gone->store(false);
  auto read = asked("read");
  auto digest = asked("digest");
  ASSERT_TRUE(d.handle_invoke(read));
  ASSERT_TRUE(d.handle_invoke(digest));
  EXPECT_FALSE(read->answered());
  // Must come before the latch opens; otherwise a freed worker could start a task while the page
  // still seems to be there.
  gone->store(true);
  hold->count_down();
  EXPECT_TRUE(settled(read));
  EXPECT_TRUE(settled(digest));
  // Still the one run from save: neither the task handler nor the pool job was started.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(answered, 0);
}

TEST_F(DispatchTest, EveryCommandOfTheTableFindsItsStateOrSaysWhichIsMissing) {
  // Pins the size of the joined table, so adding or removing a command means changing this number
  // too.
  EXPECT_EQ(command_table().size(), 75u);
  Dispatcher d(app_, services_);
  // Without states, the first supplied state is reported by its parameter name.
  EXPECT_EQ(invoke(d, "audio_seek", {{"seconds", 1}}).text,
            "state not managed for field `state` on command `audio_seek`. You must register the state with the "
            "application before using this command");
  // With this state managed, ab_host_prepare is refused for the one it knows as audio, which shows
  // that the error carries the row's own field name and not just the default "state".
  states_->manage(std::make_shared<ab_host::AbHostCore>());
  EXPECT_EQ(invoke(d, "ab_host_prepare", json::Value::object()).text,
            "state not managed for field `audio` on command `ab_host_prepare`. You must register the state with "
            "the application before using this command");
}

}  // namespace
}  // namespace gw::app
