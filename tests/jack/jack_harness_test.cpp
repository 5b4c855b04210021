#include "jack_harness.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace gw::jack_harness {
namespace {

TEST(JackServer, RunsUnderItsOwnNameAndLeavesNothingBehind) {
  auto server = JackServer::start({.period = 128});
  ASSERT_TRUE(server.ok()) << server.error_text();
  const std::string name = (*server)->name();
  const pid_t pid = (*server)->pid();
  ASSERT_NE(std::getenv("JACK_DEFAULT_SERVER"), nullptr);
  EXPECT_EQ(name, std::getenv("JACK_DEFAULT_SERVER"));

  auto capture = JackCapture::open({.channels = 1});
  ASSERT_TRUE(capture.ok()) << capture.error_text();
  EXPECT_EQ((*capture)->period(), 128u);
  EXPECT_EQ((*capture)->sample_rate(), 48000u);
  capture->reset();

  // Killed outright, as a crashing server would be: the harness still reaps it, clears its files and gives its
  // slot in the machine's server table back (a handful of leaked slots stop every later server from starting).
  ASSERT_TRUE((*server)->stop(SIGKILL).ok());
  EXPECT_FALSE((*server)->running());
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_EQ(std::getenv("JACK_DEFAULT_SERVER"), nullptr);
  server->reset();
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
    EXPECT_EQ(entry.path().filename().string().find(name), std::string::npos) << entry.path();
  std::ifstream registry("/dev/shm/jack-shm-registry");
  const std::string table((std::istreambuf_iterator<char>(registry)), std::istreambuf_iterator<char>());
  EXPECT_EQ(table.find(name), std::string::npos);
}

TEST(JackServer, TwoServersRunSideBySide) {
  auto a = JackServer::start({.export_default_server = false});
  auto b = JackServer::start({.export_default_server = false});
  ASSERT_TRUE(a.ok()) << a.error_text();
  ASSERT_TRUE(b.ok()) << b.error_text();
  EXPECT_NE((*a)->name(), (*b)->name());
  auto capture = JackCapture::open({.server = (*b)->name()});
  EXPECT_TRUE(capture.ok()) << capture.error_text();
}

TEST(BestMatch, FindsTheNeedleWhateverItsGain) {
  std::vector<float> hay(2000, 0.0f);
  std::vector<float> needle(64);
  for (size_t i = 0; i < needle.size(); ++i) needle[i] = std::sin(0.001f * float(i * i));  // a chirp: one best place
  for (size_t i = 0; i < needle.size(); ++i) hay[777 + i] = 0.25f * needle[i];
  auto m = best_match(hay, needle);
  EXPECT_EQ(m.offset, 777u);
  EXPECT_NEAR(m.score, 1.0, 1e-6);

  EXPECT_EQ(best_match(std::vector<float>(10, 0.0f), needle).score, 0.0);   // too short
  EXPECT_EQ(best_match(std::vector<float>(100, 0.0f), needle).score, 0.0);  // silence matches nothing
}

}  // namespace
}  // namespace gw::jack_harness
