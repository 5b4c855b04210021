/*
 * Drives the TCP and UDP networks over real loopback sockets, while the limits of TCP connects and
 * writes run on a clock the tests move by hand. The fixture holds a runtime, that clock and a TCP
 * network built on both; the UDP test makes its own runtime and needs no clock. To test a limit, a
 * task is started in the background, the test waits until the clock counts one waiter, and only
 * then advances it. Advanced sooner, the time would pass before the limit had begun, and the task
 * would go on waiting.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "net/system.h"

namespace gw::net {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system choose a free port, so tests running side by side don't collide; the real
// number is read back from local().
const Endpoint kAnyLoopbackPort{Address4::loopback(), 0};

// Polls for about 20 seconds of real time at the least, then asks once more for the answer. The
// condition is therefore called repeatedly and must have no side effects.
template <class F>
bool eventually_holds(F condition) {
  for (int i = 0; i < 20000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
  return condition();
}

class SystemTcpTest : public ::testing::Test {
 protected:
  // Removes only the outer result, that of running the task, and throws if the task gave no value.
  // An operation's own Result or Status is left for the test to check.
  template <class T>
  T run(rt::Task<T> task) {
    auto r = rt.block_on(std::move(task));
    if (!r.ok()) throw std::runtime_error(r.error_text());
    return std::move(r).value();
  }

  // The order matters: the network is built from the runtime and the clock, and members are
  // destroyed in reverse, so it goes before both.
  rt::Runtime rt{{.worker_threads = 2}};
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  std::shared_ptr<TcpNetwork> tcp = system_tcp(rt.executor(), clock);
};

TEST_F(SystemTcpTest, LinesGoBothWaysOverLoopbackAndTheEndIsSeen) {
  auto listener = std::move(tcp->listen(kAnyLoopbackPort).value());
  const Endpoint at = listener->local();
  EXPECT_NE(at.port, 0);
  // The first listener is still open, so its port counts as taken even though listeners set
  // address reuse.
  EXPECT_EQ(tcp->listen(at).error(), err("Address already in use (os error 98)", ErrorKind::Busy));

  auto seen = run([&]() -> rt::Task<std::vector<std::string>> {
    auto [client, server] = co_await [&]() -> rt::Task<std::pair<Result<LineStream>, Result<LineStream>>> {
      // Runs as a task of its own so that the accept can already be waiting while this coroutine
      // connects.
      auto accepting = rt::spawn(listener->accept());
      auto c = co_await tcp->connect(at, 2s);
      auto s = co_await accepting.join();
      co_return std::pair{std::move(c), std::move(s).into_result().value()};
    }();
    std::vector<std::string> out;
    if (!client.ok() || !server.ok()) co_return std::vector<std::string>{"no connection"};
    out.push_back(client->set_no_delay(true).ok() ? "nodelay" : "?");
    out.push_back(server->remote() == client->local() && client->remote() == at ? "ends match" : "ends differ");
    const std::string big(300'000, 'x');
    (void)co_await client->write_line("hello", 2s);
    (void)co_await client->write_line(big, 2s);
    (void)co_await server->write_line("welcome", 2s);
    // All the client's lines were written before this first read, so bytes of the second may
    // arrive with the first and must be kept for the next call.
    out.push_back((co_await server->read_line(64)).text());
    out.push_back((co_await server->read_line(1 << 20)).text() == big ? "big" : "?");
    out.push_back((co_await client->read_line(64)).text());
    client->shutdown_send();
    out.push_back((co_await server->read_line(64)).is_end() ? "END" : "?");
    co_return out;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"nodelay", "ends match", "hello", "big", "welcome", "END"}));
}

TEST_F(SystemTcpTest, AConnectNobodyAnswersEndsAtItsLimitAndARefusedOneAtOnce) {
  // Nothing listens on the port of a closed listener.
  Endpoint closed;
  {
    // No accept is in flight when this listener dies at the end of the block, so its destructor
    // closes the port at once and the connect below is sure to come later.
    auto gone = std::move(tcp->listen(kAnyLoopbackPort).value());
    closed = gone->local();
  }
  EXPECT_EQ(run(tcp->connect(closed, 2s)).error_text(), "Connection refused (os error 111)");

  // A listener whose queue is full drops further connection requests unanswered.
  boost::asio::io_context io;
  // The context is never run: the acceptor only has to exist, and nobody takes connections from
  // its queue.
  boost::asio::ip::tcp::acceptor full(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  const Endpoint full_at{Address4::loopback(), full.local_endpoint().port()};
  std::vector<Result<Result<LineStream>>> fillers;
  // The first filler can connect and take up the queue; later ones hang. Their limit of an hour is
  // on the manual clock, which stands still here, so the 300 ms timeout ends them.
  for (int i = 0; i < 3; ++i) fillers.push_back(run(rt::timeout(300ms, tcp->connect(full_at, 1h))));

  auto pending = rt.spawn(tcp->connect(full_at, 2s));
  // Exactly one waiter also shows that the abandoned fillers have left the clock.
  ASSERT_TRUE(eventually_holds([&] { return clock->waiting() == 1; }));
  clock->advance(2s);
  // These 20 seconds are real time, so a connect that misses its limit fails the test instead of
  // blocking it.
  auto r = pending.wait_for(20s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value().error(), err("deadline has elapsed", ErrorKind::TimedOut));
}

TEST_F(SystemTcpTest, AReadOrAcceptCancelledWhileWaitingLosesNothing) {
  auto listener = std::move(tcp->listen(kAnyLoopbackPort).value());
  auto seen = run([&]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    // Nobody has connected yet, so the sleep wins and select cancels the accept.
    auto [accepted, idle] = co_await rt::select(listener->accept(), rt::sleep(20ms));
    out.push_back(accepted ? "early accept" : "accept waited");
    auto client = co_await tcp->connect(listener->local(), 2s);
    auto server = co_await listener->accept();  // the connection made after the cancelled accept
    if (!client.ok() || !server.ok()) co_return std::vector<std::string>{"no connection"};
    auto [line, tick] = co_await rt::select(server->read_line(64), rt::sleep(20ms));
    out.push_back(line ? "early line" : "read waited");
    (void)co_await client->write_line("after", 2s);
    // The earlier read was cancelled before anything was sent; the line must reach this one whole.
    out.push_back((co_await server->read_line(64)).text());
    co_return out;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"accept waited", "read waited", "after"}));
}

TEST_F(SystemTcpTest, AWriteToAPeerThatStopsReadingEndsAtItsLimit) {
  auto listener = std::move(tcp->listen(kAnyLoopbackPort).value());
  auto client = run(tcp->connect(listener->local(), 2s));
  auto server = run(listener->accept());  // never read
  ASSERT_TRUE(client.ok() && server.ok());
  // A line is 1 MiB, so the 1000 writes below would need about 1000 MiB of buffers to succeed with
  // nobody reading.
  const std::string line(1 << 20, 'x');
  auto writer = rt.spawn([&]() -> rt::Task<std::pair<int, Status>> {
    for (int i = 0; i < 1000; ++i) {  // the socket buffers fill long before this
      Status s = co_await client->write_line(line, 2s);
      if (!s.ok()) co_return std::pair{i, s};
    }
    co_return std::pair{1000, Status()};
  });
  // Runs the clock past the limit of whichever write is waiting until one gives up.
  for (int i = 0; i < 20000 && !writer.is_finished(); ++i) {
    if (clock->waiting() == 1) clock->advance(2s);
    std::this_thread::sleep_for(1ms);
  }
  auto r = writer.wait();
  EXPECT_EQ(r.value().second.error(), err("deadline has elapsed", ErrorKind::TimedOut));
  EXPECT_LT(r.value().first, 1000);
  // Part of a line may already be on its way, so another line would be joined to the fragment; the
  // stream has to refuse it.
  EXPECT_EQ(run(client->write_line("x", 2s)).error_text(), kWriteCutShort);
}

TEST(SystemUdp, DatagramsCarryTheirSenderAndAreCutToTheBuffer) {
  rt::Runtime rt{{.worker_threads = 2}};
  auto udp = system_udp(rt.executor());
  auto a = std::move(udp->bind(kAnyLoopbackPort).value());
  auto b = std::move(udp->bind(kAnyLoopbackPort).value());
  EXPECT_EQ(udp->bind(b->local()).error(), err("Address already in use (os error 98)", ErrorKind::Busy));
  // Without the option a broadcast is refused before anything leaves the machine.
  EXPECT_EQ(rt.block_on(a->send_to("x", {Address4::broadcast(), 47821})).value().error_text(),
            "Permission denied (os error 13)");

  auto got = rt.block_on([&]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    (void)co_await a->send_to("GW_DISCOVER 123456", b->local());
    (void)co_await a->send_to(std::string(300, 'y'), b->local());
    // Both datagrams already wait in the socket's queue. The first has 18 characters and fits; the
    // second is cut from 300 to 128.
    for (int i = 0; i < 2; ++i) {
      auto d = co_await b->receive(128);
      out.push_back(d.ok() ? std::to_string(d->bytes.size()) + " from " + (d->from == a->local() ? "a" : "?")
                           : d.error_text());
    }
    co_return out;
  }());
  EXPECT_EQ(got.value(), (std::vector<std::string>{"18 from a", "128 from a"}));
}

}  // namespace
}  // namespace gw::net
