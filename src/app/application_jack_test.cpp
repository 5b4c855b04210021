// The program's end on a real JACK dummy server: the process ends without destructors, so whatever client of
// ours is still on the server then vanishes in the middle of its cycle, which holds the server (and every
// other client on it) for its client time-out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/application.h"
#include "app/testing/no_power.h"
#include "audio/devices/rtaudio_layer.h"
#include "jack_harness.h"
#include "jack_midi_peer.h"
#include "midi/rtmidi_layer.h"

namespace gw::app {
namespace {

using jack_harness::JackServer;
using jack_midi_peer::JackMidiPeer;

// Runs one command and waits for its answer.
shell::Answer invoke(Application& app, std::string name, json::Value args) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<shell::Answer> answer;
  auto inv = shell::Invocation::create(std::move(name), std::move(args), [&](shell::Answer a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
    cv.notify_all();
  });
  EXPECT_TRUE(app.handle_invoke(inv));
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answer.has_value(); }));
  return answer.value_or(shell::Answer{false, "no answer"});
}

TEST(ApplicationOnJack, TheFinalExitTakesEveryClientOfOursOffTheServer) {
  auto server = JackServer::start({.period = 2048});
  ASSERT_TRUE(server.ok()) << server.error_text();
  auto peer = JackMidiPeer::open({});
  ASSERT_TRUE(peer.ok()) << peer.error_text();
  ApplicationSettings settings;
  settings.engine_start.sweep_temp_files = false;
  auto app =
      Application::create(settings, std::make_shared<testing::NoPower>(), std::make_shared<platform::FakeOpener>());
  ASSERT_TRUE(app.ok()) << app.error_text();

  const auto init = invoke(
      **app, "audio_init",
      json::Value{
          {"outputs", json::Value::array({json::Value{
                          {"id", "main"}, {"device", "JACK::system"}, {"channels", json::Value::array({0, 1})}}})},
          {"metroOutputId", "main"},
          {"outputMode", "direct"},
          {"force", true}});
  ASSERT_TRUE(init.ok) << init.text;
  const auto out =
      invoke(**app, "midi_sync_ports", json::Value{{"portNames", json::Value::array({(*peer)->input_port()})}});
  ASSERT_NE(out.text.find(R"("connected":true)"), std::string::npos) << out.text;
  const auto in =
      invoke(**app, "midi_sync_input_ports", json::Value{{"portNames", json::Value::array({(*peer)->output_port()})}});
  ASSERT_NE(in.text.find(R"("connected":true)"), std::string::npos) << in.text;

  const midi::RtMidiLayerOptions midi_names;
  const std::vector<std::string> clients{audio::devices::RtAudioLayerOptions{}.client_name, midi_names.output_client,
                                         midi_names.input_client, midi_names.watch_client};
  EXPECT_EQ(jack_harness::clients_on_server(clients).value(), clients);

  (*app)->on_run_event(shell::RunEvent::Exit);
  EXPECT_EQ(jack_harness::clients_on_server(clients).value(), std::vector<std::string>{});
}

// The pages ask for the MIDI ports all the time (a controller's input is synced every second). A JACK server
// told to stop while such a listing is under way ends at once: no client of ours comes or goes for a listing,
// so no request of ours keeps the stopping server waiting for a cycle it no longer runs.
TEST(ApplicationOnJack, AServerStoppedDuringMidiListingsEndsAtOnce) {
  // A correct end takes a tenth of a second; one held by a request of ours, twice the client time-out.
  auto server = JackServer::start({.period = 2048, .stop_timeout = std::chrono::seconds(3)});
  ASSERT_TRUE(server.ok()) << server.error_text();
  ApplicationSettings settings;
  settings.engine_start.sweep_temp_files = false;
  auto app =
      Application::create(settings, std::make_shared<testing::NoPower>(), std::make_shared<platform::FakeOpener>());
  ASSERT_TRUE(app.ok()) << app.error_text();
  const std::pair<const char*, json::Value> listings[] = {
      {"midi_list_ports", json::Value::object()},
      {"midi_list_input_ports", json::Value::object()},
      {"midi_sync_input_ports", json::Value{{"portNames", json::Value::array({"gw-midi-peer:out"})}}},
  };
  std::atomic<bool> asking{true};
  std::atomic<int> answered{0};
  std::vector<std::thread> pages;
  for (const auto& [name, args] : listings) {
    pages.emplace_back([&, name = name, args = args] {
      while (asking.load()) {
        (void)invoke(**app, name, args);
        answered.fetch_add(1);
      }
    });
  }
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       answered.load() < 40 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The listings under way meet the stop; none begins after it.
  asking.store(false);
  EXPECT_TRUE((*server)->stop(SIGTERM).ok());
  EXPECT_FALSE((*server)->killed()) << "the server did not end by itself";
  for (auto& page : pages) page.join();
}

}  // namespace
}  // namespace gw::app
