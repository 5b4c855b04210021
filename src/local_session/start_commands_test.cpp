/*
 * Checks when cancel_start accepts an operation number: it has to match the state's counter, and
 * the slot's lock must not be poisoned.
 */
#include "local_session/start_commands.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace gw::local_session {
namespace {

TEST(CancelStart, CurrentOperationWithoutSessionSucceedsEveryTime) {
  LocalSessionState state;
  EXPECT_TRUE(cancel_start(state, 0, "lan-1").ok());
  EXPECT_TRUE(cancel_start(state, 0, "lan-1").ok());  // nothing left to forget is no failure
}

TEST(CancelStart, StaleOperationIsRefused) {
  LocalSessionState state;
  state.operation.store(3);
  // With 3 current, older numbers (0, 2) and a later one (4) are all refused, so only equality
  // passes.
  for (std::uint64_t op : {0u, 2u, 4u}) {
    auto r = cancel_start(state, op, "lan-1");
    ASSERT_FALSE(r.ok()) << op;
    EXPECT_EQ(r.error_text(), "Подключение группы изменилось");
  }
  EXPECT_TRUE(cancel_start(state, 3, "lan-1").ok());
}

TEST(CancelStart, PoisonedSlotIsReported) {
  LocalSessionState state;
  try {
    // The throw unwinds through this guard, which is what poisons the slot.
    auto guard = state.slot.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto r = cancel_start(state, 0, "lan-1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "local session state poisoned");
}

}  // namespace
}  // namespace gw::local_session
