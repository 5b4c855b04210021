/*
 * Gives the companion tests a fixture that sends commands through the application's dispatcher and
 * waits for the answer. A test first registers a core, and an engine if it needs one, with use;
 * invoke then passes JSON arguments and waits with a 30 s limit. The fixture keeps its own
 * pointers to both objects, so tests can also inspect their state directly.
 */
#pragma once
// The application's commands as the page invokes them, with the companion's state, an audio engine without
// devices, and the stand-in companion reached over loopback.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "ab_host/ab_host_core.h"
#include "ab_host/testing/ab_host_test_support.h"
#include "app/commands/invoke_for_test.h"
#include "app/dispatch.h"
#include "audio/devices/fake_layer.h"
#include "audio/facade/audio_engine.h"

namespace gw::companion_tests {

namespace fs = std::filesystem;
using ab_host::AbHostCore;
using ab_host::CompanionSettings;
using namespace ab_host::testing;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the path
    // is taken from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "gw-companion-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class CompanionApp : public ::testing::Test {
 protected:
  void use(std::shared_ptr<AbHostCore> core) {
    core_ = core;
    states_->manage(std::move(core));
  }
  void use(std::shared_ptr<audio::AudioEngine> engine) {
    engine_ = engine;
    states_->manage(std::move(engine));
  }

  shell::Answer invoke(std::string name, json::Value args = json::Value::object()) {
    return app::invoke_and_wait(dispatcher_, std::move(name), std::move(args), std::chrono::seconds(30));
  }

  static std::shared_ptr<audio::AudioEngine> engine_without_devices(const fs::path& bridge_folder) {
    audio::EngineStartOptions options;
    options.sweep_temp_files = false;
    options.device_layer = std::make_shared<audio::devices::FakeDeviceLayer>(std::vector<audio::devices::FakeHost>{});
    options.output.channel_folder = bridge_folder;
    return audio::AudioEngine::start({}, std::move(options));
  }

  // Declared first and so destroyed last: the folder outlasts the engine and the core that were
  // given paths in it.
  TempDir temp_;
  std::shared_ptr<app::StateRegistry> states_ = std::make_shared<app::StateRegistry>();
  std::shared_ptr<AbHostCore> core_;
  std::shared_ptr<audio::AudioEngine> engine_;
  // services_ holds a bare pointer to this runtime, so it must be built before services_ and
  // destroyed after it.
  rt::Runtime runtime_{{.worker_threads = 4}};
  std::shared_ptr<app::CommandServices> services_ = [this] {
    auto s = std::make_shared<app::CommandServices>();
    s->runtime = &runtime_;
    return s;
  }();
  app::Dispatcher dispatcher_{app::AppHandle{states_, nullptr}, services_};
};

}  // namespace gw::companion_tests
