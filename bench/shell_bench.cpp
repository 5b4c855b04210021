// A command's round trip from a page to the command thread and back: through the hub alone and
// through the loopback bridge's WebSocket, each against a bare two-thread hand-off (the floor for
// any answer that crosses threads).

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

class WaitingPage final : public PageLink {
 public:
  void send(std::string) override {
    std::lock_guard lock(mu_);
    ++received_;
    cv_.notify_one();
  }
  void wait(std::uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return received_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t received_ = 0;
};

bool echo_handler(std::shared_ptr<Invocation> inv) {
  inv->resolve(R"({"nowMs":1.5,"generation":3,"outputLatencyMs":0})");
  return true;
}

constexpr std::string_view kFrame = R"({"id":1,"cmd":"audio_clock","args":{}})";

void hub_round_trip(benchmark::State& state) {
  auto hub = std::make_shared<Hub>();
  hub->set_handler(echo_handler);
  auto page = std::make_shared<WaitingPage>();
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto parsed = parse_page_message(kFrame);
    hub->invoke(std::move(std::get<PageMessage>(parsed)), page);
    page->wait(++n);
  }
}

void websocket_round_trip(benchmark::State& state) {
  static const std::string index = "<html><head></head></html>";
  static const Asset files[] = {
      {"/index.html", "text/html", {reinterpret_cast<const std::uint8_t*>(index.data()), index.size()}}};
  auto context = generate_context(files);
  auto hub = std::make_shared<Hub>();
  hub->set_handler(echo_handler);
  net::io_context io;
  BridgeServer server(io, hub, *context, {});
  const auto port = *server.start();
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
    buffer.consume(buffer.size());
  }
  ws.close(boost::beast::websocket::close_code::normal);
  net::post(io, [&] { server.stop(); });
  io.stop();
  io_thread.join();
}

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
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  worker.join();
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (!run.error_occurred && run.iterations > 0)
        us_[run.benchmark_name()] = run.real_accumulated_time * 1e6 / static_cast<double>(run.iterations);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double ref = us_["reference_handoff/real_time"];
    std::printf("\nsummary (reference = bare two-thread hand-off, %.2f us)\n", ref);
    for (const char* name : {"hub_round_trip/real_time", "websocket_round_trip/real_time"})
      if (us_.count(name))
        std::printf("  %-32s %8.2f us per command; %5.1fx the reference\n", name, us_[name], us_[name] / ref);
  }

 private:
  std::map<std::string, double> us_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("hub_round_trip", hub_round_trip)->UseRealTime();
  benchmark::RegisterBenchmark("websocket_round_trip", websocket_round_trip)->UseRealTime();
  benchmark::RegisterBenchmark("reference_handoff", reference_handoff)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
