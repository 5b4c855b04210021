#include "net/on_strand.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/post.hpp>

namespace gw::net::detail {
namespace {

// Waits cancelled by their time limit at about the moment their operation ends on another strand, with the
// two on different worker threads: under AddressSanitizer a cancellation that reaches freed memory fails.
TEST(OnStrand, WaitsCancelledAsTheirOperationEndsOnAnotherStrand) {
  rt::Runtime rt{{.worker_threads = 4}};
  Strand strand = boost::asio::make_strand(rt.executor());
  std::atomic<int> ended{0}, cut{0};
  auto r = rt.block_on([&]() -> rt::Task<void> {
    for (int i = 0; i < 4000; ++i) {
      const int hops = i % 7;
      auto got = co_await rt::timeout(
          std::chrono::microseconds(i % 40), on_strand<int>(strand, [hops]() -> rt::Task<int> {
            for (int h = 0; h < hops; ++h) {
              co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
            }
            co_return hops;
          }));
      (got.ok() ? ended : cut).fetch_add(1);
      if (got.ok()) EXPECT_EQ(*got, hops);
    }
  }());
  ASSERT_TRUE(r.ok());
  EXPECT_GT(ended.load(), 0);
  EXPECT_GT(cut.load(), 0);
}

}  // namespace
}  // namespace gw::net::detail
