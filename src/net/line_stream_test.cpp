/*
 * Exercises line framing over two kinds of stream: a scripted one that hands out prepared chunks,
 * errors and endless waits, and an in-memory pair with a small buffer. The scripted stream fixes
 * where reads split, so limits, leftovers and cancellation can be checked exactly. Tests about
 * time run on a manual clock and advance it only once the task under test is known to wait; the
 * others run to completion on the current thread or exchange lines between worker threads.
 */
#include "net/line_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <variant>

#include "net/testing/fake_network.h"

namespace gw::net {
namespace {

using namespace std::chrono_literals;

// A read that waits until it is cancelled; `reached` is set when it starts waiting.
struct Block {
  // Not owned: the flag must outlive the task that reads.
  std::atomic<bool>* reached;
};
using Chunk = std::variant<std::string, Error, Block>;

// Hands out scripted chunks, then the end of the stream; records every write.
class ScriptedBytes final : public ByteStream {
 public:
  explicit ScriptedBytes(std::deque<Chunk> chunks, std::vector<std::string>* writes = nullptr)
      : chunks_(std::move(chunks)), writes_(writes) {}

  rt::Task<Result<std::size_t>> read_some(std::span<char> into) override {
    if (chunks_.empty()) co_return std::size_t{0};
    auto& next = chunks_.front();
    // An error stays at the front, so repeated reads fail alike and the chunks behind it are never
    // reached.
    if (auto* e = std::get_if<Error>(&next)) co_return *e;
    if (auto* b = std::get_if<Block>(&next)) {
      // The pointer is copied out first, because pop_front destroys the Block that b points to.
      // Popping before the wait lets the read after a cancellation go on with the next chunk.
      std::atomic<bool>* reached = b->reached;
      chunks_.pop_front();
      reached->store(true);
      co_await rt::sleep(std::chrono::hours(1));
      co_return std::size_t{0};
    }
    auto& bytes = std::get<std::string>(next);
    // A chunk larger than the buffer goes out in pieces: 100,001 bytes take 13 reads of at most
    // 8192. An empty string chunk would return 0, which the reader takes for the end of the
    // stream.
    const std::size_t n = std::min(into.size(), bytes.size());
    std::copy_n(bytes.data(), n, into.data());
    bytes.erase(0, n);
    if (bytes.empty()) chunks_.pop_front();
    co_return n;
  }
  rt::Task<Status> write_all(std::string_view bytes) override {
    // The bytes are copied, since LineStream reuses its outgoing buffer for the next line.
    if (writes_) writes_->emplace_back(bytes);
    co_return Status();
  }
  Status set_no_delay(bool) override { return {}; }
  void shutdown_send() override {}
  void close() override {}
  Endpoint local() const override { return {}; }
  Endpoint remote() const override { return {}; }

 private:
  std::deque<Chunk> chunks_;
  std::vector<std::string>* writes_;
};

// Every read until the stream is done, written as text: "abc" a line, "abc~" one the end cut off, "END",
// "TOO LONG", "FAILED:text".
std::vector<std::string> read_all(std::deque<Chunk> chunks, std::size_t max) {
  LineStream lines(std::make_unique<ScriptedBytes>(std::move(chunks)));
  return rt::run_on_current_thread([](LineStream& s, std::size_t limit) -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (;;) {
      LineRead r = co_await s.read_line(limit);
      switch (r.kind()) {
        case LineRead::Kind::Line:
          seen.push_back(r.text() + (r.terminated() ? "" : "~"));
          // This continues the outer loop, while the breaks below leave only the switch and fall
          // through to the repeated read.
          continue;
        case LineRead::Kind::End:
          seen.push_back("END");
          break;
        case LineRead::Kind::TooLong:
          seen.push_back("TOO LONG");
          break;
        case LineRead::Kind::Failed:
          seen.push_back("FAILED:" + r.error_text());
          break;
      }
      // The outcome stays: a second read says the same.
      LineRead again = co_await s.read_line(limit);
      // A changed outcome adds an extra entry, so the comparison with the expected list fails.
      if (again.kind() != r.kind()) seen.push_back("CHANGED");
      co_return seen;
    }
  }(lines, max));
}

TEST(LineStream, SplitsAtLineFeedsAndKeepsEverythingElse) {
  using V = std::vector<std::string>;
  struct Case {
    std::deque<Chunk> chunks;
    std::size_t max;
    V expected;
  };
  // Longer than one 8192-byte read, so the line has to be gathered over many.
  const std::string long_line(100'000, 'x');
  const Case cases[] = {
      {{"a\nb\n"}, 64, {"a", "b", "END"}},
      {{"a\r\n"}, 64, {"a\r", "END"}},  // a carriage return is the caller's to remove
      {{"\n"}, 64, {"", "END"}},
      {{"a\n\nb\n"}, 64, {"a", "", "b", "END"}},
      {{"abc"}, 64, {"abc~", "END"}},
      {{"abc\r"}, 64, {"abc\r~", "END"}},
      {{}, 64, {"END"}},
      {{"a", "b", "c\nd", "e\n"}, 64, {"abc", "de", "END"}},  // lines across reads
      {{long_line + "\n"}, 1 << 20, {long_line, "END"}},
      // The limit counts the bytes before the line feed; more is an error as soon as they are there.
      {{"abcd\n"}, 4, {"abcd", "END"}},
      {{"abcde\n"}, 4, {"TOO LONG"}},
      {{"abcde"}, 4, {"TOO LONG"}},
      {{"ab", "cd", "e"}, 4, {"TOO LONG"}},
      {{"ok\n", err("Connection reset by peer (os error 104)"), "never\n"},
       64,
       {"ok", "FAILED:Connection reset by peer (os error 104)"}},
  };
  // Each case is const, so read_all gets its own copy of the chunks to consume.
  for (const auto& c : cases) EXPECT_EQ(read_all(c.chunks, c.max), c.expected) << ::testing::PrintToString(c.expected);
}

TEST(LineStream, EachReadHasItsOwnLimitAndDiscardDropsWhatFollowedTheLine) {
  auto seen = rt::run_on_current_thread([]() -> rt::Task<std::vector<std::string>> {
    // The first read takes in all 23 bytes of this chunk. That exceeds the limit of 4, but the
    // line feed at index 4 is found first, so the limit applies to the line and not to what is
    // buffered.
    LineStream s(std::make_unique<ScriptedBytes>(std::deque<Chunk>{"abcd\n0123456789\nab\nrest", "later\n"}));
    std::vector<std::string> out;
    out.push_back((co_await s.read_line(4)).text());   // a first line held to 4 bytes
    out.push_back((co_await s.read_line(10)).text());  // later ones to more
    out.push_back((co_await s.read_line(10)).text());
    // Without the discard the last read would join both chunks into "restlater".
    s.discard_buffered();  // "rest" came with "ab" and is dropped
    out.push_back((co_await s.read_line(10)).text());
    co_return out;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"abcd", "0123456789", "ab", "later"}));
}

TEST(LineStream, ALineGoesOutAsOneWriteWithItsLineFeed) {
  std::vector<std::string> writes;
  LineStream s(std::make_unique<ScriptedBytes>(std::deque<Chunk>{}, &writes));
  auto r = rt::run_on_current_thread(s.write_line(R"({"id":3,"type":"ping"})", 2s));
  ASSERT_TRUE(r.ok());
  // A line feed sent separately would appear as a second element.
  EXPECT_EQ(writes, std::vector<std::string>{"{\"id\":3,\"type\":\"ping\"}\n"});
}

// Waits with a generous limit for a condition another thread makes true.
template <class F>
bool eventually(F condition) {
  // At least 20 seconds in all; the condition is tested once more after the last sleep.
  for (int i = 0; i < 20000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
  return condition();
}

TEST(LineStream, AReadThatLosesASelectLosesNoByte) {
  rt::Runtime rt{{.worker_threads = 2}};
  auto clock = std::make_shared<clock::ManualClock>();
  std::atomic<bool> waiting{false};
  LineStream s(std::make_unique<ScriptedBytes>(std::deque<Chunk>{"he", "l", Block{&waiting}, "lo\nnext\n"}), clock);
  auto reader = rt.spawn([&]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    while (seen.size() < 3) {
      // When the sleep wins, the read is cancelled inside read_some and LineStream trims its
      // buffer back to "hel". The next round adds "lo\nnext\n" and returns "hello"; "next" then
      // comes from the buffer without another read.
      auto [line, tick] = co_await rt::select(s.read_line(64), rt::sleep(*clock, 1s));
      if (line) seen.push_back(line->text());
      if (tick) seen.push_back("tick");
    }
    co_return seen;
  });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));  // "hel" read, the next read waits
  clock->advance(1s);
  auto r = reader.wait_for(20s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value(), (std::vector<std::string>{"tick", "hello", "next"}));
}

TEST(LineStream, AWriteThatRunsOutOfTimeLeavesTheConnectionUnusableForWriting) {
  rt::Runtime rt{{.worker_threads = 2}};
  auto clock = std::make_shared<clock::ManualClock>();
  auto [a, b] = testing::line_pair(clock, 8);  // the peer holds 8 unread bytes, and reads none
  auto writer = rt.spawn([&]() -> rt::Task<std::pair<Status, Status>> {
    // With its line feed the line has 11 bytes, so 3 find no room and the write waits for its
    // limit.
    Status stuck = co_await a.write_line("0123456789", 2s);
    // Refused before any waiting, so the clock need not move again for the task to end.
    Status after = co_await a.write_line("x", 2s);
    co_return std::pair{stuck, after};
  });
  // The limit must be registered on the clock before it moves, or the 2 seconds would count from a
  // later instant.
  ASSERT_TRUE(eventually([&] { return clock->waiting() == 1; }));
  clock->advance(1999ms);
  // One millisecond short of the limit the write must still be waiting; the 20 ms here are real
  // time.
  EXPECT_FALSE(writer.wait_for(20ms).has_value());
  clock->advance(1ms);
  auto r = writer.wait_for(20s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value().first.error(), err("deadline has elapsed", ErrorKind::TimedOut));
  EXPECT_EQ(r->value().second.error_text(), kWriteCutShort);
}

TEST(LineStream, TwoTasksExchangeLinesBothWaysAtOnce) {
  // A small buffer makes writers wait for readers on other threads throughout.
  rt::Runtime rt{{.worker_threads = 4}};
  // A line such as "a499" takes 5 bytes with its line feed, so three fit into 16 and a fourth has
  // to wait.
  auto [a, b] = testing::line_pair(clock::system_clock(), 16);
  constexpr int kLines = 500;
  auto talk = [](LineStream& s, std::string me) -> rt::Task<int> {
    // Writing runs as a task of its own. If both sides wrote all their lines before reading, both
    // buffers would fill and neither side could go on.
    auto writer = rt::spawn([&s, me]() -> rt::Task<bool> {
      for (int i = 0; i < kLines; ++i)
        if (!(co_await s.write_line(me + std::to_string(i), 10s)).ok()) co_return false;
      co_return true;
    });
    int in_order = 0;
    const std::string other = me == "a" ? "b" : "a";
    for (int i = 0; i < kLines; ++i) {
      LineRead r = co_await s.read_line(64);
      // The text must carry the expected number, so a lost, repeated or merged line leaves the
      // count below 500.
      if (r.is_line() && r.text() == other + std::to_string(i)) ++in_order;
    }
    // The writer uses s by reference, so it is joined before this task ends.
    auto wrote = co_await writer.join();
    // A failed writer gives -1, which can never equal kLines, however many lines were read.
    co_return wrote.ok() && wrote.value() ? in_order : -1;
  };
  auto one = rt.spawn(talk(a, "a"));
  auto two = rt.spawn(talk(b, "b"));
  EXPECT_EQ(one.wait().value(), kLines);
  EXPECT_EQ(two.wait().value(), kLines);
}

}  // namespace
}  // namespace gw::net
