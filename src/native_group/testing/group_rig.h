#pragma once
// A group for tests: a manual clock, recording transport links, a runtime of its own, and the
// real engine (on the fake device layer) reached through its native operations. The engine's answers can
// be made to fail by name, for the branches a healthy engine never takes.
//
//   GroupRig rig;
//   attach_transport(*rig.group, "lan", "7", "ROOM");
//   auto generation = rig.load_setlist(plan);           // the engine holds the plan's songs
//   rig.bind("ROOM", plan, *generation);

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/devices/fake_layer.h"
#include "audio/facade/audio_engine.h"
#include "audio/testing/audio_test_support.h"
#include "audio/testing/test_audio_files.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "midi/fake_port_layer.h"
#include "midi/midi_core.h"
#include "native_audio_driver/native_audio_driver.h"
#include "native_group/binding.h"
#include "native_group/native_group_state.h"
#include "native_group/plan/group_plan_fixtures.h"
#include "native_group/testing/recording_links.h"

namespace gw::native_group::testing {

// The engine behind the native operations, with a record of the calls and failures on demand.
class TestEngine {
 public:
  explicit TestEngine(std::shared_ptr<audio::devices::DeviceLayer> layer = nullptr) {
    audio::EngineStartOptions options;
    options.sweep_temp_files = false;
    options.pcm_cache.temp_folder = cache_dir_.path();
    options.device_layer = layer ? std::move(layer) : std::make_shared<audio::devices::FakeDeviceLayer>();
    audio::EngineSettings settings;
    settings.queue_capacity = 4096;
    settings.render_fill_frames = 2048;
    settings.render_idle_sleep = std::chrono::microseconds(500);
    engine = audio::AudioEngine::start(settings, options);
    states_ = native_states(engine, std::make_shared<midi::MidiCore>(std::make_shared<midi::FakePortLayer>()));
  }
  explicit TestEngine(std::shared_ptr<audio::AudioEngine> running, std::shared_ptr<midi::MidiCore> midi)
      : engine(std::move(running)) {
    states_ = native_states(engine, std::move(midi));
  }
  ~TestEngine() {
    if (engine) engine->cancel_setlist();
  }

  using Real = std::function<Result<json::Value>(json::Value)>;
  using Hook = std::function<Result<json::Value>(json::Value argument, const Real& real)>;

  AudioOperations operations() {
    return [this](std::string_view name, json::Value argument) -> Result<json::Value> {
      Hook hook;
      {
        std::lock_guard l(mu_);
        calls_.emplace_back(name);
        if (auto it = failures_.find(std::string(name)); it != failures_.end()) return err(it->second);
        if (auto it = hooks_.find(std::string(name)); it != hooks_.end()) hook = it->second;
      }
      const Real real = [this, name = std::string(name)](json::Value a) -> Result<json::Value> {
        auto answer = native_audio_driver::run_native_audio_operation(states_, name, std::move(a));
        if (!answer) return std::move(answer).error();
        return json::Value::parse(answer->dump());
      };
      return hook ? hook(std::move(argument), real) : real(std::move(argument));
    };
  }
  // Calls named `name` go through `hook`, which may call the real operation, change its answer or act
  // meanwhile; an empty hook removes it.
  void set_hook(const std::string& name, Hook hook) {
    std::lock_guard l(mu_);
    if (hook) {
      hooks_[name] = std::move(hook);
    } else {
      hooks_.erase(name);
    }
  }
  // Every later call named `name` fails with `text` until answer_ok(name).
  void fail(const std::string& name, std::string text) {
    std::lock_guard l(mu_);
    failures_[name] = std::move(text);
  }
  void answer_ok(const std::string& name) {
    std::lock_guard l(mu_);
    failures_.erase(name);
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::size_t count(std::string_view name) const {
    std::lock_guard l(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c == name;
    return n;
  }
  void clear_calls() {
    std::lock_guard l(mu_);
    calls_.clear();
  }

  Result<json::Value> run(std::string_view name, json::Value argument = json::Value::object()) {
    return operations()(name, std::move(argument));
  }

  std::shared_ptr<audio::AudioEngine> engine;

 private:
  audio::testing::TempFolder cache_dir_;
  // The songs of these tests carry no preset blocks: the set list's preset step has nothing to schedule.
  static native_audio_driver::NativeAudioStates native_states(std::shared_ptr<audio::AudioEngine> e,
                                                              std::shared_ptr<midi::MidiCore> midi) {
    return {std::move(e), {.midi = std::move(midi), .schedule_presets = [](audio::AudioEngine&, auto blocks) {
                             return blocks.empty() ? Status{} : err("no preset timeline in this rig");
                           }}};
  }
  native_audio_driver::NativeAudioStates states_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, Hook> hooks_;
};

// A set-list song of entry `index` of `plan`, click only, as the front end prepares it.
inline json::Value click_song(const GroupQueuePlan& plan, std::uint64_t index) {
  const auto& e = plan.entries.at(index);
  json::Value block{{"seconds", 0.0},
                    {"grid", {{"bpm", 120.0}, {"beats", 4}, {"phaseSeconds", 0.0}}},
                    {"stems", json::Value::array()}};
  return json::Value{{"entryIndex", index},
                     {"trackId", e.trackId},
                     {"groupPlanId", plan.id},
                     {"stemSets", json::Value::array()},
                     {"plan", {{"trackId", e.trackId}, {"durationSeconds", e.durationSeconds}, {"blocks", {block}}}},
                     {"playbackRate", e.rate},
                     {"offsetMs", 0.0},
                     {"backingVolume", 1.0},
                     {"breakAfterSec", e.breakAfterSec},
                     {"midi", json::Value::array()},
                     {"loadMidi", json::Value::array()},
                     {"presets", json::Value::array()}};
}

// The songs of the plan from entry `first` on (one for a manual plan).
inline std::vector<json::Value> click_songs(const GroupQueuePlan& plan, std::uint64_t first = 0) {
  std::vector<json::Value> out;
  const std::uint64_t end = plan.auto_advances() ? plan.entries.size() : first + 1;
  for (std::uint64_t k = first; k < end; ++k) out.push_back(click_song(plan, k));
  return out;
}

class GroupRig {
 public:
  // `manual`: the group runs on the rig's manual clock, else on the process's; `adjust` may
  // change the environment before the group is made.
  explicit GroupRig(std::unique_ptr<TestEngine> test_engine = nullptr, bool manual = true,
                    const std::function<void(GroupEnvironment&)>& adjust = {})
      : engine(test_engine ? std::move(test_engine) : std::make_unique<TestEngine>()) {
    GroupEnvironment env;
    env.audio = engine->operations();
    if (manual) env.clock = clock;
    env.runtime = runtime.get();
    env.lan = lan;
    env.live = live;
    if (adjust) adjust(env);
    group = std::make_shared<NativeGroupState>(std::move(env));
  }

  ~GroupRig() { stop(); }

  // Ends the worker and every job: the rig's runtime waits for running jobs.
  void stop() {
    if (!group) return;
    {
      auto data = group->lock();
      data->transports.clear();
      data->confirmation_windows.clear();
    }
    // A worker (or preparation) sleeping on the manual clock wakes when it moves; it ends at its next check.
    audio::testing::wait_until(
        [&] {
          clock->advance(std::chrono::seconds(1));
          return !group->worker_running.load();
        },
        std::chrono::seconds(20));
    runtime->shutdown();
    group.reset();
  }

  // The engine holds the native set list of `plan` from entry `first`; its generation.
  Result<std::uint64_t> load_setlist(const GroupQueuePlan& plan, std::uint64_t first = 0) {
    const std::vector<json::Value> songs = click_songs(plan, first);
    GW_TRY_STATUS(engine->run("load", {{"song", songs.front()}}));
    GW_TRY_STATUS(engine->run("plan", {{"plan", songs.front()["plan"]}}));
    GW_TRY(json::Value answer, engine->run("setlist", {{"songs", songs}, {"applyCurrent", false}}));
    if (!answer.contains("generation")) return err("no generation");
    return answer["generation"].get<std::uint64_t>();
  }

  Status bind(const std::string& code, const GroupQueuePlan& plan, std::uint64_t generation, std::uint64_t first = 0) {
    auto outcome = runtime->block_on(bind_group(group, code, native_group_plan::testing::to_json(plan),
                                                click_songs(plan, first), generation, std::nullopt));
    if (!outcome.ok()) return err(outcome.error_text());
    return std::move(outcome).value();
  }

  // Every job the group started has ended.
  bool quiet() {
    return audio::testing::wait_until([&] { return group->jobs_in_flight() == 0; }, std::chrono::seconds(20));
  }

  // Waits until `n` waits on the manual clock are pending (the worker or a preparation sleeps).
  bool sleeping(std::size_t n = 1) {
    return audio::testing::wait_until([&] { return clock->waiting() >= n; }, std::chrono::seconds(20));
  }

  // Runs `fn` on the runtime's blocking pool and waits for it (jobs that hold the operation lock).
  template <class F>
  auto blocking(F fn) {
    return runtime->spawn_blocking(std::move(fn)).wait();
  }

  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(1'000'000.0);
  std::shared_ptr<RecordingLanLink> lan = std::make_shared<RecordingLanLink>();
  std::shared_ptr<RecordingLiveLink> live = std::make_shared<RecordingLiveLink>();
  std::unique_ptr<rt::Runtime> runtime = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.worker_threads = 2});
  std::unique_ptr<TestEngine> engine;
  std::shared_ptr<NativeGroupState> group;
};

}  // namespace gw::native_group::testing
