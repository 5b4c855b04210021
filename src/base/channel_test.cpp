/*
 * Exercises the three channel kinds through their polling, timed, blocking and awaited receives,
 * and checks how each reports a value, nothing yet, a timeout, a lag or a closed channel. Ends are
 * dropped mid-test by moving them into a local of an inner scope, because the variables bound from
 * the pair otherwise live to the end of their block. Waits meant to expire last a few
 * milliseconds; waits meant to succeed get 20 s, so a lost wakeup shows as a failed check and not
 * a hang.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace gw::rt {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, DeliversOnceOrReportsTheDroppedSender) {
  {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_TRUE(rx.try_recv().empty());
    EXPECT_TRUE(tx.send("ok"));
    // The channel carries one value in its life, so this is refused even though the first value is
    // still unread.
    EXPECT_FALSE(tx.send("again"));
    auto r = rx.recv_blocking();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "ok");
    // Once the value is taken the receiver reports closed rather than empty, so a polling loop can
    // end.
    EXPECT_TRUE(rx.try_recv().closed());
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_TRUE(rx.recv_for(2ms).timed_out());
    std::thread([t = std::move(tx)] {}).join();  // dropped unsent on another thread
    EXPECT_TRUE(rx.recv_for(20s).closed());
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

struct Request {
  int value;
  OneshotSender<int> reply;
};

TEST(Unbounded, ManyProducersOneConsumerInOrderPerProducer) {
  Runtime rt{{.worker_threads = 2}};
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  constexpr int kProducers = 4, kEach = 500;
  // A coroutine lambda reaches its captures through the closure object, not its own frame, so the
  // closure holding rx has to live until the task ends.
  auto consumer = rt.spawn([rx = std::move(rx)]() mutable -> Task<std::vector<int>> {
    // Starting at -1 makes 0 the first number accepted from each producer.
    std::vector<int> last(kProducers, -1);
    for (;;) {
      auto m = co_await rx.recv();
      if (m.closed()) co_return last;
      auto [p, i] = *m;
      // The empty vector cannot equal the four-element vector expected at the end, so a gap or
      // swap fails the test there.
      if (i != last[p] + 1) co_return std::vector<int>{};  // out of order
      last[p] = i;
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread owns a copy of the sender. The consumer sees closed only after these copies and
    // the original are gone, which is why the original is dropped before the consumer is waited
    // for.
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(tx.send({p, i}));
    });
  }
  { auto last_sender = std::move(tx); }
  for (auto& t : producers) t.join();
  auto r = consumer.wait();
  // Each producer's last number is 499, so the result is four times 499.
  EXPECT_EQ(r.value(), std::vector<int>(kProducers, kEach - 1));
}

TEST(Unbounded, BlockingReceiveAndClosing) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_TRUE(rx.recv_for(2ms).timed_out());
  EXPECT_TRUE(rx.try_recv().empty());
  std::thread sender([tx = tx] {
    // The pause lets the receive below start waiting first, so the send has to wake it.
    std::this_thread::sleep_for(5ms);
    tx.send(3);
  });
  EXPECT_EQ(*rx.recv_for(20s), 3);
  sender.join();

  tx.send(4);
  // Closing from the receiving side refuses new sends but leaves the queue readable: 4 still
  // arrives, 5 never enters.
  rx.close();
  EXPECT_FALSE(tx.send(5));
  EXPECT_EQ(*rx.recv_blocking(), 4);  // queued before close
  EXPECT_TRUE(rx.recv_blocking().closed());
}

TEST(Unbounded, DroppingTheReceiverClosesQueuedReplyChannels) {
  auto [tx, rx] = unbounded_channel<Request>();
  auto [reply_tx, reply_rx] = oneshot<int>();
  // The queued request owns the reply sender. Destroying the queue with its receiver destroys that
  // sender too, so whoever waits for the reply is told closed instead of waiting for good.
  ASSERT_TRUE(tx.send(Request{1, std::move(reply_tx)}));
  { auto worker_gone = std::move(rx); }
  EXPECT_TRUE(reply_rx.recv_for(20s).closed());
  EXPECT_TRUE(tx.is_closed());
}

TEST(Broadcast, EveryReceiverGetsEveryMessage) {
  auto [tx, rx1] = broadcast_channel<int>();
  auto rx2 = tx.subscribe();
  // A successful send returns the number of receivers: 2 here, 3 after the late subscription.
  EXPECT_EQ(tx.send(1).value(), 2u);
  auto late = tx.subscribe();  // sees only what follows
  EXPECT_EQ(tx.send(2).value(), 3u);
  for (auto* rx : {&rx1, &rx2}) {
    EXPECT_EQ(*rx->try_recv(), 1);
    EXPECT_EQ(*rx->try_recv(), 2);
    EXPECT_TRUE(rx->try_recv().empty());
  }
  EXPECT_EQ(*late.try_recv(), 2);
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissedThenContinues) {
  auto [tx, rx] = broadcast_channel<int>(4);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(i).ok());
  auto r = rx.try_recv();
  ASSERT_TRUE(r.lagged());
  // With room for 4, sending 0 to 9 keeps 6 to 9, so 0 to 5 are missed. The lag report carries no
  // message and moves the receiver to 6, the oldest one kept.
  EXPECT_EQ(r.missed(), 6u);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(*rx.recv_blocking(), i);
  EXPECT_TRUE(rx.recv_for(1ms).timed_out());
}

TEST(Broadcast, DefaultCapacityIs64) {
  auto [tx, rx] = broadcast_channel<int>();
  // One send more than the capacity pushes out only message 0, so reading resumes at 1.
  for (int i = 0; i < 65; ++i) (void)tx.send(i);
  auto r = rx.try_recv();
  ASSERT_TRUE(r.lagged());
  EXPECT_EQ(r.missed(), 1u);
  EXPECT_EQ(*rx.try_recv(), 1);
}

TEST(Broadcast, NoReceiverAndClosing) {
  auto [tx, rx] = broadcast_channel<std::string>();
  { auto gone = std::move(rx); }
  auto sent = tx.send("lost");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error_text(), "channel closed");

  // The sender outlives its last receiver and can gain new ones; this one starts after "lost".
  auto rx2 = tx.subscribe();
  ASSERT_TRUE(tx.send("kept").ok());
  { auto last_sender = std::move(tx); }
  EXPECT_EQ(*rx2.recv_blocking(), "kept");  // kept messages are read before Closed
  EXPECT_TRUE(rx2.recv_blocking().closed());
}

TEST(Broadcast, TasksAwaitMessages) {
  Runtime rt{{.worker_threads = 2}};
  auto [tx, rx] = broadcast_channel<int>();
  std::vector<TaskHandle<int>> readers;
  // The receiver is a parameter and so is stored in the coroutine frame; the lambda has no
  // captures and can start both readers.
  auto make_reader = [](BroadcastReceiver<int> r) -> Task<int> {
    int sum = 0;
    for (;;) {
      auto m = co_await r.recv();
      if (m.closed()) co_return sum;
      if (m.ok()) sum += *m;
    }
  };
  readers.push_back(rt.spawn(make_reader(std::move(rx))));
  // Both receivers exist before the first send, and 10 messages fit the default capacity of 64, so
  // neither reader can lag and each sums 1 to 10 to 55.
  readers.push_back(rt.spawn(make_reader(tx.subscribe())));
  for (int i = 1; i <= 10; ++i) (void)tx.send(i);
  { auto last_sender = std::move(tx); }
  for (auto& r : readers) EXPECT_EQ(r.wait().value(), 55);
}

}  // namespace
}  // namespace gw::rt
