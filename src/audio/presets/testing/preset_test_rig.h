#pragma once
// The preset worker's test rig: an engine without devices (nothing moves the position but the test), the
// stand-in companion and a fake MIDI port "Pedal", handed to the worker as its connections; the stand-in's
// requests are recorded with the song position at which they arrived.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "ab_host/presets.h"
#include "ab_host/testing/ab_host_test_support.h"
#include "audio/devices/fake_layer.h"
#include "audio/engine/setlist_state.h"
#include "audio/engine/transport.h"
#include "audio/presets/preset_timeline.h"
#include "audio/testing/engine_state_builder.h"
#include "midi/fake_port_layer.h"
#include "midi/midi_core.h"

namespace gw::audio::preset_testing {

using namespace std::chrono_literals;
using ab_host::testing::Fault;
using ab_host::testing::FaultKind;
using ab_host::testing::StandInConfig;
using Lines = std::vector<std::string>;
using Bytes = midi::FakePortLayer::Bytes;

#ifdef GW_TSAN
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

constexpr uint32_t kRate = 48000;

inline std::vector<ScheduledPresetBlock> blocks(std::string_view text) {
  std::vector<ScheduledPresetBlock> out;
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  if (!parsed) return out;
  for (const json::Value& item : *parsed) {
    auto block = ScheduledPresetBlock::deserialize(item);
    EXPECT_TRUE(block.ok()) << (block.ok() ? "" : block.error_text());
    if (block) out.push_back(std::move(block).value());
  }
  return out;
}

inline uint64_t frames(double seconds) { return static_cast<uint64_t>(seconds * kRate + 0.5); }

// "preparing, pending, failed" as three digits.
inline std::string flags(const EngineState& st) {
  const SetlistFields& s = st.setlist;
  return fmt::format("{:d}{:d}{:d}", s.pedalboard_preparing.load(), s.pedalboard_pending.load(),
                     s.pedalboard_failed.load());
}

class Rig {
 public:
  // Ends the last worker with the song; the stand-in goes before the requests it records into.
  ~Rig() {
    engine->unload();
    if (standin) standin->stop();
  }

  void start(StandInConfig config = {}) {
    standin = ab_host::testing::start_standin(std::move(config));
    if (!standin) return;
    core = std::make_shared<ab_host::AbHostCore>(ab_host::testing::quick_settings(standin->port()));
    connections.companion = core;
    // Known capabilities, so that the requests below are the worker's own.
    EXPECT_TRUE(ab_host::status(*core).ok());
    standin->clear_requests();
    standin->on_request([this](const std::string& line) { record(line); });
  }

  void record(const std::string& line) {
    auto request = json::parse(line);
    if (!request) return;
    const std::string command = (*request)["command"].get<std::string>();
    if (command == "preparationStatus") return;  // the polls of a pending preparation
    std::function<void()> act;
    {
      std::lock_guard lock(mu);
      requests.push_back(fmt::format("{}@{:.1f}", command, playback_position_seconds(st())));
      if (command == held_command) {
        act = std::move(held_act);
        held_command.clear();
      }
    }
    if (act) act();
  }

  // Runs `act` when the next `command` arrives, before the stand-in answers it.
  void before_answer(std::string command, std::function<void()> act) {
    std::lock_guard lock(mu);
    held_command = std::move(command);
    held_act = std::move(act);
  }

  // Returns once the worker has let go of the companion connection: what it made of its last reply is
  // decided.
  void await_connection() { EXPECT_TRUE(core->lock_connection().ok()); }

  Lines recorded() {
    std::lock_guard lock(mu);
    return requests;
  }

  void at(double seconds) { audio::testing::arrange(st()).position(frames(seconds)); }
  void looping(double loop_start, double end) {
    auto plan = std::make_shared<CompiledPerformancePlan>();
    plan->track_id = "song";
    plan->loop_start_seconds = loop_start;
    plan->duration_seconds = end;
    audio::testing::arrange(st()).plan(std::move(plan));
  }
  // The mixer runs past the loop end and lands `into` seconds after the loop start.
  void wrap(double into) {
    const auto plan = st().plan_slot.load();
    const uint64_t before = st().transport.position.load();
    const uint64_t after = frames(*plan->duration_seconds + into);
    audio::testing::arrange(st()).position(after);
    advance_plan_position(st(), before, after);
  }

  Status schedule(std::string_view text, bool replay_current) {
    return schedule_preset_timeline(connections, *engine, blocks(text), replay_current);
  }

  EngineState& st() { return *engine->state; }

  std::shared_ptr<AudioEngine> engine = AudioEngine::start(
      {}, {.sweep_temp_files = false,
           .device_layer = std::make_shared<devices::FakeDeviceLayer>(std::vector<devices::FakeHost>{})});
  std::shared_ptr<midi::FakePortLayer> ports = std::make_shared<midi::FakePortLayer>();
  int pedal = ports->add_output("Pedal");
  std::shared_ptr<midi::MidiCore> midi_core = [this] {
    auto c = std::make_shared<midi::MidiCore>(ports);
    c->sync_output_ports({"Pedal"}, false);
    return c;
  }();
  PresetConnections connections{nullptr, midi_core};
  std::unique_ptr<companion::StandIn> standin;
  std::shared_ptr<ab_host::AbHostCore> core;
  std::mutex mu;
  Lines requests;
  std::string held_command;
  std::function<void()> held_act;
};

// Waits until `done` holds or a generous limit passes; the caller then checks what it expected.
inline void wait_for(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(2ms);
}

}  // namespace gw::audio::preset_testing
