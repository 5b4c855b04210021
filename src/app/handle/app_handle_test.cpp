/*
 * Checks that a registry keeps the first value of a type, that handles with separate registries
 * share nothing, and that a failed mandatory lookup ends the process.
 */
#include "app/handle/app_handle.h"

#include <gtest/gtest.h>

namespace gw::app {
namespace {

struct Counter {
  int value = 0;
};
struct Unregistered {};

TEST(StateRegistry, OneValuePerType) {
  StateRegistry states;
  auto first = std::make_shared<Counter>(Counter{1});
  EXPECT_TRUE(states.manage(first));
  // Same type, so the 2 is refused and the lookup below still returns the pointer holding 1.
  EXPECT_FALSE(states.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ(states.state<Counter>(), first);
  EXPECT_EQ(states.try_state<Unregistered>(), nullptr);
}

TEST(StateRegistry, ApplicationsKeepTheirOwnStates) {
  AppHandle a(std::make_shared<StateRegistry>(), nullptr);
  AppHandle b(std::make_shared<StateRegistry>(), nullptr);
  a.states()->manage(std::make_shared<Counter>(Counter{1}));
  EXPECT_NE(a.try_state<Counter>(), nullptr);
  EXPECT_EQ(b.try_state<Counter>(), nullptr);
}

TEST(StateRegistryDeathTest, LookingUpAnUnregisteredStateFromCodeEndsTheProcess) {
  StateRegistry states;
  // The wildcard covers the anonymous namespace's spelling.
  EXPECT_DEATH(states.state<Unregistered>(), "state gw::app::.*Unregistered was looked up but is not managed");
}

}  // namespace
}  // namespace gw::app
