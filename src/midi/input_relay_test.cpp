#include "midi/input_relay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace gw::midi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Log lines written while it lives.
class LogCapture {
 public:
  LogCapture() : dir_(fs::temp_directory_path() / ("gw-midi-relay-" + std::to_string(::getpid()))) {
    console_ = std::tmpfile();
    EXPECT_TRUE(log::configure({.folder = dir_, .app_name = "relay-test", .console = console_}).ok());
  }
  ~LogCapture() {
    log::reset();
    std::fclose(console_);
    fs::remove_all(dir_);
  }
  // Read through a descriptor of its own: moving the logger's own position back would make its next line
  // overwrite earlier ones.
  std::vector<std::string> lines_with(std::string_view needle) {
    std::fflush(console_);
    std::ifstream in("/proc/self/fd/" + std::to_string(::fileno(console_)));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  fs::path dir_;
  std::FILE* console_;
};

// What the relay thread hands on; the first delivery can be held until the test lets it go.
class Sink {
 public:
  InputHandler handler() {
    return [this](std::uint64_t timestamp_us, std::span<const std::uint8_t> bytes) {
      std::unique_lock lock(mu_);
      got_.push_back({timestamp_us, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holding_; });
    };
  }
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
  }
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> got_;
};

std::vector<std::uint8_t> note(std::uint32_t i) {
  return {0x90, static_cast<std::uint8_t>(i & 0x7F), static_cast<std::uint8_t>((i >> 7) & 0x7F)};
}

TEST(InputRelay, HandsOnEveryMessageInOrderFromAnotherThread) {
  Sink sink;
  auto relay = InputRelay::start("Keys", sink.handler(), {.capacity = 64});
  ASSERT_TRUE(relay.ok());
  constexpr std::uint32_t kCount = 5000;
  // Chunks of half the ring, each pushed while the relay hands on the one before: the ring wraps many times.
  std::thread producer([&] {
    for (std::uint32_t i = 0; i < kCount; ++i) {
      if (i % 32 == 0) ASSERT_TRUE(sink.wait_for(i >= 32 ? i - 32 : 0));
      ASSERT_TRUE((*relay)->push(i * 1000, note(i))) << i;
    }
  });
  producer.join();
  ASSERT_TRUE(sink.wait_for(kCount));
  EXPECT_EQ((*relay)->dropped(), 0u);
  const auto got = sink.got();
  ASSERT_EQ(got.size(), kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(got[i].first, i * 1000ull) << i;
    ASSERT_EQ(got[i].second, note(i)) << i;
  }
}

TEST(InputRelay, AFullRingDropsCountsAndLogsOncePerBurst) {
  LogCapture logs;
  Sink sink;
  auto relay = InputRelay::start("Keys", sink.handler(), {.capacity = 8, .poll = 200us});
  ASSERT_TRUE(relay.ok());
  InputRelay& r = **relay;

  for (int burst = 1; burst <= 2; ++burst) {
    sink.hold();
    ASSERT_TRUE(r.push(0, note(0)));
    ASSERT_TRUE(sink.wait_for(static_cast<std::size_t>(burst - 1) * 9 + 1));  // the relay is stuck in delivery
    int accepted = 0;
    for (std::uint32_t i = 1; i <= 20; ++i) accepted += r.push(i, note(i)) ? 1 : 0;
    EXPECT_EQ(accepted, 8);
    EXPECT_EQ(r.dropped(), static_cast<std::uint64_t>(burst) * 12);
    sink.release();
    ASSERT_TRUE(sink.wait_for(static_cast<std::size_t>(burst) * 9));

    // The ring's messages come first and in order; the dropped ones never.
    const auto got = sink.got();
    for (std::uint32_t i = 1; i <= 8; ++i) EXPECT_EQ(got[static_cast<std::size_t>(burst - 1) * 9 + i].second, note(i));
    // The report follows the delivery on the relay's thread, which a busy machine may hold back.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until &&
           logs.lines_with("dropped").size() < static_cast<std::size_t>(burst))
      std::this_thread::sleep_for(1ms);
    const auto lines = logs.lines_with("dropped");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(burst));
    EXPECT_NE(lines.back().find("[app_lib::midi][WARN] MIDI input Keys: 12 messages dropped, the input queue was full"),
              std::string::npos)
        << lines.back();
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(logs.lines_with("dropped").size(), 2u);
  EXPECT_EQ(sink.got().size(), 18u);

  // Messages the input refused for their bytes are counted and reported the same way, once per burst.
  for (int i = 0; i < 3; ++i) r.count_malformed();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until && logs.lines_with("grammar").empty())
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  const auto lines = logs.lines_with("grammar");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("MIDI input Keys: 3 messages dropped, their bytes break the MIDI message grammar"),
            std::string::npos)
      << lines[0];
}

TEST(InputRelay, HoldsASecondOfTenThousandMessagesWhileItsThreadIsStarved) {
  Sink sink;
  auto relay = InputRelay::start("Keys", sink.handler());
  ASSERT_TRUE(relay.ok());
  sink.hold();
  struct Release {
    Sink& sink;
    ~Release() { sink.release(); }  // before the relay stops, even when an assertion ends the test
  } release{sink};
  ASSERT_TRUE((*relay)->push(0, note(0)));
  ASSERT_TRUE(sink.wait_for(1));  // the relay thread is stuck in its first delivery
  constexpr std::uint32_t kBurst = 10000;
  for (std::uint32_t i = 1; i <= kBurst; ++i) ASSERT_TRUE((*relay)->push(i, note(i))) << i;
  sink.release();
  ASSERT_TRUE(sink.wait_for(kBurst + 1));
  EXPECT_EQ((*relay)->dropped(), 0u);
  const auto got = sink.got();
  for (std::uint32_t i = 0; i <= kBurst; ++i) ASSERT_EQ(got[i].second, note(i)) << i;
}

}  // namespace
}  // namespace gw::midi
