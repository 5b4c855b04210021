#include "local_session/wire/line_framing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/testing/fake_network.h"

namespace gw::local_session {
namespace {

using namespace std::chrono_literals;

// Every outcome of reading `bytes` (then the end of the stream) line by line: the lines, then "END" or
// "ERROR".
std::vector<std::string> lines_of(std::string bytes, std::size_t max = kLineMaxBytes) {
  // Room for every byte, so that the whole input is written before reading begins.
  auto [writer, reader] = net::testing::byte_stream_pair({}, {}, bytes.size() + 1);
  return rt::run_on_current_thread([](std::unique_ptr<net::ByteStream> w, std::unique_ptr<net::ByteStream> r,
                                      std::string data, std::size_t limit) -> rt::Task<std::vector<std::string>> {
    EXPECT_TRUE((co_await w->write_all(data)).ok());
    w->shutdown_send();
    net::LineStream conn(std::move(r));
    std::vector<std::string> seen;
    for (;;) {
      SessionLine line = co_await read_session_line(conn, limit);
      if (line.is_line()) {
        seen.push_back(std::move(line.text));
        continue;
      }
      seen.push_back(line.kind == SessionLine::Kind::End ? "END" : "ERROR");
      co_return seen;
    }
  }(std::move(writer), std::move(reader), std::move(bytes), max));
}

TEST(LineFraming, TerminatorsAndTheFinalLine) {
  using Lines = std::vector<std::string>;
  const std::string long_line(100'000, 'x');
  struct Case {
    std::string bytes;
    Lines expected;
  };
  const Case cases[] = {
      {"a\r\n", {"a", "END"}},
      {"a\r\r\n", {"a\r", "END"}},
      {"\n", {"", "END"}},
      {"a\n\nb\n", {"a", "", "b", "END"}},
      {"abc", {"abc", "END"}},
      {"abc\r", {"abc\r", "END"}},
      {"", {"END"}},
      {" x \n", {" x ", "END"}},
      {long_line + "\n", {long_line, "END"}},
      {"caf\xC3\xA9\n", {"caf\xC3\xA9", "END"}},
      {"ok\n\xC3(\nlater\n", {"ok", "ERROR"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.bytes), c.expected) << c.bytes.substr(0, 20);
}

TEST(LineFraming, LineCaps) {
  const std::string first(kFirstLineMaxBytes, 'h');
  EXPECT_EQ(lines_of(first + "\n", kFirstLineMaxBytes), (std::vector<std::string>{first, "END"}));
  EXPECT_EQ(lines_of(first + "h\n", kFirstLineMaxBytes), (std::vector<std::string>{"ERROR"}));
  // A line that ends without a line feed is held to the cap too.
  EXPECT_EQ(lines_of(first + "h", kFirstLineMaxBytes), (std::vector<std::string>{"ERROR"}));
  const std::string later(kLineMaxBytes, 'l');
  EXPECT_EQ(lines_of(later + "\n"), (std::vector<std::string>{later, "END"}));
  EXPECT_EQ(lines_of(later + "l\n"), (std::vector<std::string>{"ERROR"}));
}

// Records writes and the socket option; reads end at once.
class RecordingBytes final : public net::ByteStream {
 public:
  RecordingBytes(std::vector<std::string>* writes, bool* no_delay) : writes_(writes), no_delay_(no_delay) {}
  rt::Task<Result<std::size_t>> read_some(std::span<char>) override { co_return std::size_t{0}; }
  rt::Task<Status> write_all(std::string_view bytes) override {
    writes_->emplace_back(bytes);
    co_return Status();
  }
  Status set_no_delay(bool on) override {
    *no_delay_ = on;
    return {};
  }
  void shutdown_send() override {}
  void close() override {}
  net::Endpoint local() const override { return {}; }
  net::Endpoint remote() const override { return {}; }

 private:
  std::vector<std::string>* writes_;
  bool* no_delay_;
};

TEST(LineFraming, ALineIsOneWriteOnASocketThatSendsAtOnce) {
  std::vector<std::string> writes;
  bool no_delay = false;
  net::LineStream conn(std::make_unique<RecordingBytes>(&writes, &no_delay));
  configure_session_socket(conn);
  EXPECT_TRUE(no_delay);
  rt::CancellationToken token;
  EXPECT_TRUE(rt::run_on_current_thread(write_line(conn, R"({"id":1,"type":"ping"})", token)));
  EXPECT_TRUE(rt::run_on_current_thread(write_line(conn, "", token)));
  EXPECT_EQ(writes, (std::vector<std::string>{"{\"id\":1,\"type\":\"ping\"}\n", "\n"}));

  // A write begun after the session was cancelled writes nothing.
  token.cancel();
  EXPECT_FALSE(rt::run_on_current_thread(write_line(conn, "late", token)));
  EXPECT_EQ(writes.size(), 2u);
}

// Waits until `n` waits are pending on the clock (the writes' time limits), so that an advance or a
// cancellation reaches a write that is blocked.
void wait_for_waiters(const clock::ManualClock& clock, std::size_t n) {
  for (int i = 0; i < 4000 && clock.waiting() < n; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(clock.waiting(), n);
}

TEST(LineFraming, ABlockedWriteEndsAtItsLimitOrOnCancellation) {
  const std::string line(64, 'x');  // outlives the writes, which only view it
  auto clock = std::make_shared<clock::ManualClock>();
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
  // Neither peer reads, and 64 bytes do not fit into the 16 their direction holds.
  auto [timed, timed_peer] = net::testing::line_pair(clock, 16);
  auto [cancelled, cancelled_peer] = net::testing::line_pair(clock, 16);
  rt::CancellationToken session;
  auto by_limit = runtime.spawn(write_line(timed, line, rt::CancellationToken()));
  auto by_cancel = runtime.spawn(write_line(cancelled, line, session));
  wait_for_waiters(*clock, 2);

  session.cancel();
  auto outcome = by_cancel.wait_for(20s);
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_FALSE(outcome->value());

  clock->advance(kWriteLimit);
  outcome = by_limit.wait_for(20s);
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_FALSE(outcome->value());
}

}  // namespace
}  // namespace gw::local_session
