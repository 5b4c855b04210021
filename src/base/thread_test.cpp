/*
 * Checks thread names and spawn_thread() by looking at real threads from inside their bodies. Most
 * tests spawn, check that the start succeeded, then call join() for the body's value or the text
 * of what it threw. The last one detaches, so it learns the outcome through a shared flag.
 */
#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace gw {
namespace {

TEST(OsThreadName, CutsAt15BytesOnACharacterBoundary) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"gigwarden-power", "gigwarden-power"},    // exactly 15
      {"gigwarden-setlist", "gigwarden-setli"},  // 17 -> 15
      {"gigwarden-группа", "gigwarden-гр"},      // a 2-byte letter would straddle byte 15
      {"", ""},
      {std::string("ab\0cd", 5), "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_thread_name(c.in), c.out) << c.in;
}

TEST(SpawnThread, NamesTheThreadAndReturnsItsValue) {
  // At 23 bytes the name exceeds Linux's 15-byte limit, so the system reports "gigwarden-midi-"
  // while current_thread_name() still gives all of it.
  const std::string name = "gigwarden-midi-timeline";
  auto t = spawn_thread({.name = name}, [] {
    char os[32] = {};
    pthread_getname_np(pthread_self(), os, sizeof os);
    return std::string(os) + "|" + current_thread_name();
  });
  ASSERT_TRUE(t.ok()) << t.error_text();
  EXPECT_EQ(t->name(), name);
  auto r = t->join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "gigwarden-midi-|" + name);
}

TEST(SpawnThread, UsesTheChosenStackSize) {
  constexpr size_t kStack = 8 * 1024 * 1024;
  auto t = spawn_thread({.name = "ctx", .stack_size = kStack}, [] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
  });
  ASSERT_TRUE(t.ok());
  // A lower bound, since the stack granted may be rounded up.
  EXPECT_GE(*t->join(), kStack);
}

TEST(SpawnThread, BodyThatThrowsGivesAnErrorOnJoin) {
  auto t = spawn_thread({.name = "gigwarden-power"}, []() -> int { throw std::runtime_error("boom"); });
  ASSERT_TRUE(t.ok());
  auto r = t->join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "thread 'gigwarden-power' panicked: boom");
}

TEST(SpawnThread, StartFailureIsReported) {
  // 2^52 bytes is 4 PiB, more than can be mapped, so the thread cannot start.
  auto t = spawn_thread({.name = "huge", .stack_size = size_t{1} << 52}, [] {});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error_text(), "failed to spawn thread");
}

TEST(SpawnThread, DetachedThreadRunsToTheEnd) {
  // Declared outside the block so that the flag outlives the handle.
  std::atomic<bool> done{false};
  {
    auto t = spawn_thread({}, [&] { done = true; });
    ASSERT_TRUE(t.ok());
    t->detach();
    EXPECT_FALSE(t->joinable());
  }
  // A detached thread cannot be joined, so poll: up to 2000 sleeps of 1 ms, about two seconds.
  for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace gw
