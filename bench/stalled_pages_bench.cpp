// Pages that stop reading large answers: each of 8 pages asks for 12 answers of 30 MB on the loopback
// bridge, reads none of them, and then goes. Prints the most bytes ever held for one page (answers being
// made and frames unsent), how many answers were made and how many were dropped unmade, and the process's
// resident memory at its highest and once the pages have gone: with the program's allocator setting, and
// for reference without it, each run in a process of its own. The answers are made as a command that
// makes a large one does: room for it is held first.
//
//   stalled_pages_bench [pages] [answers per page] [megabytes per answer]

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/bridge_server.h"

namespace {

using namespace gw::shell;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

struct Shape {
  int pages = 8;
  int answers = 12;
  std::size_t answer_bytes = 30u << 20;
};

long resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE) / (1 << 20);
}

long peak_resident_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// The runtime's workers, as far as this load goes: a few threads that make the answers.
class Workers {
 public:
  explicit Workers(int n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        for (;;) {
          std::function<void()> job;
          {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
          }
          job();
        }
      });
  }
  ~Workers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

void run(const Shape& shape, bool policy) {
  if (policy) return_large_blocks_when_freed();
  static const std::string index = "<html><head></head></html>";
  static const Asset files[] = {
      {"/index.html", "text/html", {reinterpret_cast<const std::uint8_t*>(index.data()), index.size()}}};
  auto context = generate_context(files);
  auto hub = std::make_shared<Hub>();
  std::atomic<int> made{0}, dropped{0};
  {
    Workers workers(8);
    hub->set_handler([&](std::shared_ptr<Invocation> inv) {
      // Like a command that only reads: it holds room for its answer first, and is dropped unmade when its
      // page has no room or has gone.
      workers.post([&, inv] {
        (void)inv->hold_answer_room(shape.answer_bytes + 2);
        if (inv->drop_if_abandoned()) {
          ++dropped;
          return;
        }
        std::string answer = "\"" + std::string(shape.answer_bytes, 'x') + "\"";
        inv->resolve(std::move(answer));
        ++made;
      });
      return true;
    });
    net::io_context io;
    BridgeServer server(io, hub, *context, {});
    const auto port = *server.start();
    std::thread io_thread([&] { io.run(); });

    net::io_context client_io;
    std::vector<std::unique_ptr<websocket::stream<net::ip::tcp::socket>>> pages;
    for (int p = 0; p < shape.pages; ++p) {
      auto ws = std::make_unique<websocket::stream<net::ip::tcp::socket>>(client_io);
      ws->next_layer().open(net::ip::tcp::v4());
      const int small = 4096;
      ::setsockopt(ws->next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      ws->next_layer().connect({net::ip::make_address("127.0.0.1"), port});
      ws->handshake("127.0.0.1:" + std::to_string(port), "/bridge?token=" + server.token());
      ws->text(true);
      for (int a = 0; a < shape.answers; ++a)
        ws->write(net::buffer(R"({"id":)" + std::to_string(a) + R"(,"cmd":"read_text","args":{}})"));
      pages.push_back(std::move(ws));
    }
    const int asked = shape.pages * shape.answers;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (made + dropped < asked && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long while_open = resident_mb();

    for (auto& ws : pages) ws->next_layer().close();
    pages.clear();
    // Twice through the bridge's thread: the closes are seen and what they held is let go.
    for (int round = 0; round < 2; ++round) {
      std::promise<void> passed;
      net::post(io, [&] { passed.set_value(); });
      passed.get_future().wait();
    }
    const long after = resident_mb();
    std::printf(
        "  %-34s most held for a page %6.1f MB; answers made %3d, dropped %3d of %3d;\n"
        "  %-34s resident: highest %5ld MB (bound: pages x %zu MB), pages stalled %5ld MB, pages gone %5ld MB\n",
        policy ? "large blocks returned when freed" : "reference: allocator defaults",
        static_cast<double>(server.peak_queued_bytes()) / (1 << 20), made.load(), dropped.load(), asked, "",
        peak_resident_mb(), BridgeSettings{}.max_queued_bytes >> 20, while_open, after);
    std::fflush(stdout);
    net::post(io, [&] { server.stop(); });
    io.stop();
    io_thread.join();
    hub->stop();
  }
}

}  // namespace

int main(int argc, char** argv) {
  Shape shape;
  if (argc > 1) shape.pages = std::atoi(argv[1]);
  if (argc > 2) shape.answers = std::atoi(argv[2]);
  if (argc > 3) shape.answer_bytes = static_cast<std::size_t>(std::atol(argv[3])) << 20;
  std::printf("%d pages x %d answers of %zu MB, none read\n", shape.pages, shape.answers, shape.answer_bytes >> 20);
  std::fflush(stdout);
  for (bool policy : {true, false}) {
    const pid_t child = ::fork();
    if (child == 0) {
      run(shape, policy);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
