#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/commands/audio_commands.h"
#include "app/commands/shell_commands.h"
#include "platform/opener.h"

namespace gw::app::commands {
namespace {

namespace fs = std::filesystem;

TEST(OpenExternalUrl, OnlyFourSchemesByExactPrefix) {
  auto opener = std::make_shared<platform::FakeOpener>();
  auto services = std::make_shared<CommandServices>();
  services->opener = opener;
  struct Case {
    std::string url;
    bool opened;
  };
  const Case cases[] = {
      {"https://example.org/a?b", true}, {"http://", true},        {"mailto:band@example.org", true},
      {"tel:", true},                    {"HTTPS://example.org", false}, {"Mailto:x@example.org", false},
      {"http:/example.org", false},      {" https://example.org", false}, {"file:///etc/passwd", false},
      {"", false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    auto r = open_external_url(services, c.url);
    if (c.opened) {
      EXPECT_TRUE(r.ok()) << c.url;
      expected.push_back(c.url);
    } else {
      EXPECT_EQ(r.error_text(), "unsupported external URL scheme") << c.url;
    }
  }
  EXPECT_EQ(opener->opened(), expected);  // handed over unchanged

  opener->fail_with("xdg-open failed with exit status 4");
  EXPECT_EQ(open_external_url(services, "https://example.org").error_text(), "xdg-open failed with exit status 4");
}

TEST(PathExists, OnlyFilesAndLinksToFiles) {
  const fs::path dir = fs::temp_directory_path() / ("gw-path-exists-" + std::to_string(::getpid()));
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_symlink(dir / "folder", dir / "folder-link");
  const std::pair<fs::path, bool> cases[] = {
      {dir / "file", true},     {dir / "link", true},         {dir / "folder", false},
      {dir / "dangling", false}, {dir / "folder-link", false}, {dir / "missing", false},
      {"", false},
  };
  for (const auto& [path, exists] : cases) EXPECT_EQ(path_exists(path.string())->get<bool>(), exists) << path;
  fs::remove_all(dir);
}

TEST(AudioClock, ReadsTheEngineClockWithoutALock) {
  auto engine = audio::AudioEngine::start({}, {.sweep_temp_files = false});
  auto first = audio_clock(engine);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(json::write(*first).find(R"({"nowMs":)"), 0u);
  EXPECT_EQ((*first)["generation"], 0u);
  EXPECT_EQ((*first)["outputLatencyMs"], 0.0);  // nothing measured yet

  engine->state->output_latency_us.store(12500);
  engine->state->transport_generation.store(9);
  auto second = audio_clock(engine);
  EXPECT_GE((*second)["nowMs"].get<double>(), (*first)["nowMs"].get<double>());
  EXPECT_EQ((*second)["generation"], 9u);
  EXPECT_EQ((*second)["outputLatencyMs"], 12.5);

  engine->state->bridge_mode.store(true);  // the companion's audio channel hides the device latency
  EXPECT_EQ((*audio_clock(engine))["outputLatencyMs"], 0.0);
}

}  // namespace
}  // namespace gw::app::commands
