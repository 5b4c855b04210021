#pragma once
// Test support: a command invoked as the page invokes it, waiting for its one answer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/dispatch.h"
#include "base/json.h"
#include "shell/shell.h"

namespace gw::app {

inline shell::Answer invoke_and_wait(const Dispatcher& dispatcher, std::string name, json::Value args,
                                     std::chrono::seconds limit = std::chrono::seconds(20)) {
  // Shared with the responder, which may run after a timed-out wait has returned.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<shell::Answer> answer;
  };
  auto slot = std::make_shared<Slot>();
  const std::string command = name;
  auto invocation = shell::Invocation::create(std::move(name), std::move(args), [slot](shell::Answer a) {
    std::lock_guard lock(slot->mu);
    slot->answer = std::move(a);
    slot->cv.notify_all();
  });
  EXPECT_TRUE(dispatcher.handle_invoke(invocation));
  std::unique_lock lock(slot->mu);
  EXPECT_TRUE(slot->cv.wait_for(lock, limit, [&] { return slot->answer.has_value(); }))
      << command << ": no answer in time";
  return slot->answer.value_or(shell::Answer{});
}

}  // namespace gw::app
