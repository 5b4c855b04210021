/*
 * Checks the simulated network against what Linux sockets do: error texts, accept order, datagram
 * routing and truncation. Each test gets a fresh network of three machines on a manual clock, and
 * drives coroutines either to completion with run or in the background with spawn. Limits on that
 * clock pass only when a test advances it, so the 2s limits do not depend on the speed of the
 * machine running the tests.
 */
#include "net/testing/fake_network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace gw::net::testing {
namespace {

using namespace std::chrono_literals;

const Address4 kA(10, 0, 0, 1), kB(10, 0, 0, 2), kC(10, 0, 1, 2);
// kA and kB share a broadcast address and kC has another, so a directed broadcast can be told from
// 255.255.255.255.
const Address4 kLanBroadcast(10, 0, 0, 255), kOtherBroadcast(10, 0, 1, 255);

class FakeNetworkTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the task ends and throws if the task itself failed. A Result that
  // the task returns comes back as a value, so tests can inspect expected errors.
  template <class T>
  T run(rt::Task<T> task) {
    auto r = rt.block_on(std::move(task));
    if (!r.ok()) throw std::runtime_error(r.error_text());
    if constexpr (!std::is_void_v<T>) return std::move(r).value();
  }

  // Declared first and so destroyed last, after the machines and the clock.
  rt::Runtime rt{{.worker_threads = 2}};
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  FakeNetwork lan{clock};
  std::shared_ptr<FakeHost> a = lan.add_host(kA, kLanBroadcast);
  std::shared_ptr<FakeHost> b = lan.add_host(kB, kLanBroadcast);
  std::shared_ptr<FakeHost> c = lan.add_host(kC, kOtherBroadcast);
};

TEST_F(FakeNetworkTest, AConnectionReachesTheListenerAndCarriesLinesBothWays) {
  auto listener = a->listen({Address4::any(), 0});
  ASSERT_TRUE(listener.ok());
  const std::uint16_t port = (*listener)->local().port;
  EXPECT_NE(port, 0);
  // The port is in use while `listener` lives, even for the same address.
  EXPECT_EQ(a->listen({Address4::any(), port}).error(), err("Address already in use (os error 98)", ErrorKind::Busy));

  auto seen = run([&]() -> rt::Task<std::vector<std::string>> {
    // Completes before anyone accepts, because the server end waits in the backlog; otherwise this
    // single coroutine would hang here.
    auto client = co_await b->connect({kA, port}, 2s);
    auto server = co_await (*listener)->accept();
    if (!client.ok() || !server.ok()) co_return std::vector<std::string>{"no connection"};
    (void)co_await client->write_line("hello", 2s);
    (void)co_await server->write_line("welcome", 2s);
    std::vector<std::string> out{server->remote().address.to_string(), client->remote().to_string(),
                                 (co_await server->read_line(64)).text(), (co_await client->read_line(64)).text()};
    out.push_back(server->remote() == client->local() ? "ends match" : "ends differ");
    client->close();
    // Closing the client marks its sending direction as finished, which the server reads as the
    // end of the stream.
    out.push_back((co_await server->read_line(64)).is_end() ? "END" : "?");
    co_return out;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.2", "10.0.0.1:" + std::to_string(port), "hello", "welcome",
                                            "ends match", "END"}));
}

TEST_F(FakeNetworkTest, ConnectsThatFindNoListenerOrNoMachineFailAsOverSockets) {
  auto refused = run(b->connect({kA, 9}, 2s));
  EXPECT_EQ(refused.error_text(), "Connection refused (os error 111)");

  auto unanswered = rt.spawn(b->connect({Address4(10, 9, 9, 9), 9}, 2s));
  // The clock may advance only once the connect sleeps on it; earlier, the deadline would be
  // counted from the advanced time and the wait below would not end. The loop gives up after 20000
  // naps of 1 ms, at least 20 seconds.
  for (int i = 0; i < 20000 && clock->waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
  clock->advance(2s);
  auto r = unanswered.wait();
  EXPECT_EQ(r.value().error(), err("deadline has elapsed", ErrorKind::TimedOut));
}

TEST_F(FakeNetworkTest, AnInjectedAcceptFailureComesFirstAndTheListenerGoesOn) {
  auto listener = std::move(a->listen({Address4::any(), 0}).value());
  auto waiting = rt.spawn([&]() -> rt::Task<std::string> {
    auto first = co_await listener->accept();
    auto second = co_await listener->accept();
    co_return (first.ok() ? "ok" : first.error_text()) + "|" + (second.ok() ? "ok" : second.error_text());
  });
  // Injected before the connect starts, so the error comes first whether or not the accept is
  // already waiting.
  a->fail_next_accept(listener->local().port, err("Too many open files (os error 24)"));
  auto conn = run(b->connect({kA, listener->local().port}, 2s));
  EXPECT_TRUE(conn.ok());
  EXPECT_EQ(waiting.wait().value(), "Too many open files (os error 24)|ok");
}

TEST_F(FakeNetworkTest, DatagramsReachWhomLinuxWouldDeliverThemTo) {
  constexpr std::uint16_t kPort = 47821;
  auto at_a = std::move(a->bind({Address4::any(), kPort}).value());
  auto at_b = std::move(b->bind({Address4::any(), kPort}).value());
  auto at_c = std::move(c->bind({Address4::any(), kPort}).value());
  EXPECT_EQ(a->bind({Address4::any(), kPort}).error().kind, ErrorKind::Busy);
  // A second socket on machine a, with its own port, so that a's socket at kPort can be seen to
  // receive a's broadcasts.
  auto sender = std::move(a->bind({Address4::any(), 0}).value());
  const std::uint16_t from_port = sender->local().port;

  struct Case {
    Address4 to;
    bool broadcast_option;
    std::string send_result;
    std::vector<std::string> received;  // "machine from"
  };
  const std::string own = "10.0.0.1:" + std::to_string(from_port);
  const Case cases[] = {
      {Address4::broadcast(), false, "Permission denied (os error 13)", {}},
      {Address4::broadcast(), true, "", {"a " + own, "b " + own, "c " + own}},
      {kLanBroadcast, true, "", {"a " + own, "b " + own}},
      {kLanBroadcast, false, "Permission denied (os error 13)", {}},
      {Address4::loopback(), false, "", {"a 127.0.0.1:" + std::to_string(from_port)}},
      {kB, false, "", {"b " + own}},
      {Address4(10, 9, 9, 9), false, "", {}},  // nobody there: lost
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(sender->set_broadcast(k.broadcast_option).ok());
    Status sent = run(sender->send_to("GW_DISCOVER 123456", {k.to, kPort}));
    EXPECT_EQ(sent.ok() ? "" : sent.error_text(), k.send_result) << k.to.to_string();
    std::vector<std::string> got;
    // The sockets are read in the order a, b, c, which the expected lists follow. One receive each
    // empties the queues for the next case, since a case delivers at most one datagram per socket.
    for (auto [name, socket] : {std::pair{"a", at_a.get()}, {"b", at_b.get()}, {"c", at_c.get()}}) {
      // Delivery is done when send_to returns, and the receive runs before the sleep starts.
      auto r = run([&, s = socket]() -> rt::Task<std::optional<Datagram>> {
        auto [d, none] = co_await rt::select(s->receive(128), rt::sleep(10ms));
        if (d && d->ok()) co_return std::move(d->value());
        // Nothing arrived within 10 ms of runtime sleep, so this machine is left out of `got`.
        co_return std::nullopt;
      }());
      if (r) got.push_back(std::string(name) + " " + r->from.to_string());
    }
    EXPECT_EQ(got, k.received) << k.to.to_string();
  }
  // Seven cases less the two refused with EACCES leave five, including the one sent to an address
  // nobody has.
  EXPECT_EQ(a->sent().size(), 5u);  // refused sends are not sent
  EXPECT_EQ(a->sent().back(), (SentDatagram{{kA, from_port}, {Address4(10, 9, 9, 9), kPort}, "GW_DISCOVER 123456"}));
}

TEST_F(FakeNetworkTest, AReceiveCutsTheDatagramAndTakesAnInjectedFailureFirst) {
  auto receiver = std::move(b->bind({Address4::any(), 47821}).value());
  auto sender = std::move(a->bind({Address4::any(), 0}).value());
  // Injected before the send, yet it does not use up the datagram: the first receive fails and the
  // second gets the 300 bytes cut to 128.
  b->fail_next_receive(err("Connection refused (os error 111)"));
  (void)run(sender->send_to(std::string(300, 'x'), {kB, 47821}));
  auto failed = run(receiver->receive(128));
  EXPECT_EQ(failed.error_text(), "Connection refused (os error 111)");
  auto cut = run(receiver->receive(128));
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->bytes, std::string(128, 'x'));
}

}  // namespace
}  // namespace gw::net::testing
