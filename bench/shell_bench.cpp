// A command's round trip from a page to the command thread and back: through the hub alone and
// through the loopback bridge's WebSocket, each against a bare two-thread hand-off (the floor for
// any answer that crosses threads). And the making of a large answer (a 30 MB project text, as read_text
// answers it): as the dispatcher makes it (resolve_value) and as a text of unknown origin (written, then
// checked by resolve), each against one plain copy of the text.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "shell/bridge_server.h"

namespace {

using namespace gw::shell;
namespace net = boost::asio;

// Counts the messages the hub sends to this page and drops their text, so the benchmark thread can
// sleep until the answer it asked for is in.
class WaitingPage final : public PageLink {
 public:
  void send(std::string) override {
    std::lock_guard lock(mu_);
    ++received_;
    cv_.notify_one();
  }
  // Takes a running total, not a number still to come: the count is never reset, so the third
  // round trip waits for 3. An answer that comes before the call is not missed, because the
  // predicate is checked under the lock before the thread sleeps.
  void wait(std::uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return received_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t received_ = 0;
};

// Resolves at once with ready-made JSON, so the round trips measure the way there and back and not
// a command's work.
bool echo_handler(std::shared_ptr<Invocation> inv) {
  inv->resolve(R"({"nowMs":1.5,"generation":3,"outputLatencyMs":0})");
  return true;
}

constexpr std::string_view kFrame = R"({"id":1,"cmd":"audio_clock","args":{}})";

// Keeps one command in flight: the next is sent only when the last is answered. Parsing the frame
// is inside the loop and so counts in the time.
void hub_round_trip(benchmark::State& state) {
  auto hub = std::make_shared<Hub>();
  hub->set_handler(echo_handler);
  auto page = std::make_shared<WaitingPage>();
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto parsed = parse_page_message(kFrame);
    // std::get throws if the parser gave anything but a PageMessage, so a frame it refuses ends
    // the benchmark instead of being timed.
    hub->invoke(std::move(std::get<PageMessage>(parsed)), page);
    page->wait(++n);
  }
}

void websocket_round_trip(benchmark::State& state) {
  // The asset below is given a pointer and a length into this string, so the string is static and
  // outlives the function.
  static const std::string index = "<html><head></head></html>";
  static const Asset files[] = {
      {"/index.html", "text/html", {reinterpret_cast<const std::uint8_t*>(index.data()), index.size()}}};
  auto context = generate_context(files);
  auto hub = std::make_shared<Hub>();
  hub->set_handler(echo_handler);
  net::io_context io;
  BridgeServer server(io, hub, *context, {});
  const auto port = *server.start();
  // An io_context's run() returns as soon as it has no work, so the server is started before this
  // thread.
  std::thread io_thread([&] { io.run(); });

  net::io_context client_io;
  boost::beast::websocket::stream<net::ip::tcp::socket> ws(client_io);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  ws.handshake("127.0.0.1:" + std::to_string(port), "/bridge?token=" + server.token());
  ws.text(true);
  boost::beast::flat_buffer buffer;
  for (auto _ : state) {
    ws.write(net::buffer(kFrame));
    ws.read(buffer);
    // A read appends to the buffer; without this each answer would be kept behind the last and the
    // buffer would grow with the iterations.
    buffer.consume(buffer.size());
  }
  ws.close(boost::beast::websocket::close_code::normal);
  net::post(io, [&] { server.stop(); });
  io.stop();
  // The thread uses `io`, a local of this function, so it has to end before the locals are
  // destroyed.
  io_thread.join();
}

// About 30 MB of a project's text: quotes to escape and Cyrillic, as a real one has.
const gw::json::OrderedValue& large_text() {
  static const gw::json::OrderedValue value = [] {
    // In memory the record holds plain quotes and backslashes, and each of them has to be escaped
    // when the text is written as JSON.
    const std::string record = "{\"title\":\"Вечер\",\"bpm\":120,\"note\":\"a \\\"quoted\\\" word\"},\n";
    // Grows until it reaches 30 << 20 = 31,457,280 bytes, so it overshoots by less than one
    // record.
    std::string text;
    while (text.size() < (30u << 20)) text += record;
    return gw::json::OrderedValue(std::move(text));
  }();
  return value;
}

// The callback takes the answer by value and lets it go on return; DoNotOptimize keeps the
// compiler from removing the work of making it.
std::shared_ptr<Invocation> dropping_invocation() {
  return Invocation::create("read_text", nlohmann::json::object(), [](Answer a) { benchmark::DoNotOptimize(a); });
}

void large_answer_made(benchmark::State& state) {
  for (auto _ : state) dropping_invocation()->resolve_value(large_text());
}

// Both steps are inside the iteration: the value is written out as JSON here, and resolve is then
// given a finished string.
void large_answer_written_and_checked(benchmark::State& state) {
  for (auto _ : state) dropping_invocation()->resolve(gw::json::write(large_text()));
}

void reference_copy(benchmark::State& state) {
  for (auto _ : state) {
    // get_ref reaches the stored string without a temporary, so an iteration makes exactly one
    // copy.
    std::string copy = large_text().get_ref<const std::string&>();
    benchmark::DoNotOptimize(copy.data());
  }
}

// The two threads share a pair of counters: a request is open while `asked` is ahead of
// `answered`. In the first pass `asked` becomes 1, the worker sets `answered` to 1, and the
// benchmark thread goes on.
void reference_handoff(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t asked = 0, answered = 0;
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || asked > answered; });
      if (stop) return;
      answered = asked;
      // The worker still holds the lock here; the benchmark thread can go on only when the next
      // wait releases it.
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(mu);
    ++asked;
    cv.notify_all();
    cv.wait(lock, [&] { return answered == asked; });
  }
  {
    // Set under the lock, so the worker cannot check the predicate, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  worker.join();
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The usual table is printed first. The time kept for the summary is the total in seconds
    // divided by the iterations, in microseconds: 0.5 s over 100,000 iterations is stored as 5.
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (!run.error_occurred && run.iterations > 0)
        us_[run.benchmark_name()] = run.real_accumulated_time * 1e6 / static_cast<double>(run.iterations);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double ref = us_["reference_handoff/real_time"];
    std::printf("\nsummary (reference = bare two-thread hand-off, %.2f us)\n", ref);
    // UseRealTime adds "/real_time" to a benchmark's name, so the keys carry it. The count check
    // skips benchmarks that a filter left out, which operator[] would otherwise add as 0.
    for (const char* name : {"hub_round_trip/real_time", "websocket_round_trip/real_time"})
      if (us_.count(name))
        std::printf("  %-32s %8.2f us per command; %5.1fx the reference\n", name, us_[name], us_[name] / ref);
    const double copy = us_["reference_copy/real_time"];
    std::printf("\nlarge answer (reference = one copy of its 30 MB text, %.1f ms)\n", copy / 1e3);
    for (const char* name : {"large_answer_made/real_time", "large_answer_written_and_checked/real_time"})
      if (us_.count(name))
        std::printf("  %-42s %7.1f ms per answer; %5.1fx the reference\n", name, us_[name] / 1e3, us_[name] / copy);
  }

 private:
  std::map<std::string, double> us_;
};

}  // namespace

int main(int argc, char** argv) {
  // Wall-clock time is what counts here: the benchmark thread sleeps while another thread works,
  // and its own CPU time would leave that out.
  benchmark::RegisterBenchmark("hub_round_trip", hub_round_trip)->UseRealTime();
  benchmark::RegisterBenchmark("websocket_round_trip", websocket_round_trip)->UseRealTime();
  benchmark::RegisterBenchmark("reference_handoff", reference_handoff)->UseRealTime();
  benchmark::RegisterBenchmark("large_answer_made", large_answer_made)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("large_answer_written_and_checked", large_answer_written_and_checked)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("reference_copy", reference_copy)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
