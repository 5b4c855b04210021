#pragma once
// Test stand-ins around a live socket: hooks that record what the socket tells the group (and keep the
// callbacks it hands over), and an event emitter that records what the pages would receive. Both are
// usable from any thread; tests wait on what was recorded with a generous limit.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/events.h"
#include "base/json.h"
#include "native_live_socket/hooks.h"

namespace gw::native_live_socket::testing {

struct HookCall {
  std::string name;     // the hook
  std::string socket;   // the socket id
  json::Value payload;  // the code, message, participants, or {"message", "action"}
  JsonCallback queue;   // prepare_scheduled_start's
  JsonCallback forward;
};

template <class Item>
class Recorder {
 public:
  std::vector<Item> items() const {
    std::lock_guard l(mu_);
    return items_;
  }
  // Waits until `done(items)` holds; false when `limit` passed first.
  bool wait_for(const std::function<bool(const std::vector<Item>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return done(items_); });
  }
  void clear() {
    std::lock_guard l(mu_);
    items_.clear();
  }

 protected:
  void add(Item item) const {
    std::lock_guard l(mu_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Item> items_;
};

class RecordingHooks final : public LiveSocketHooks, public Recorder<HookCall> {
 public:
  std::vector<HookCall> named(std::string_view name) const {
    std::vector<HookCall> out;
    for (auto& c : items()) {
      if (c.name == name) out.push_back(std::move(c));
    }
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : items()) out.push_back(c.name);
    return out;
  }

  void start_group_worker(std::string_view id, std::string_view code) override {
    add({"start_group_worker", std::string(id), std::string(code)});
  }
  void apply_group_state(std::string_view id) override { add({"apply_group_state", std::string(id), nullptr}); }
  void handle_confirmation(std::string_view id, json::Value message) override {
    add({"handle_confirmation", std::string(id), std::move(message)});
  }
  void handle_queue_failure(std::string_view id, json::Value message, JsonCallback forward) override {
    add({"handle_queue_failure", std::string(id), std::move(message), {}, std::move(forward)});
  }
  void handle_queue_abort(std::string_view id, json::Value message, JsonCallback forward) override {
    add({"handle_queue_abort", std::string(id), std::move(message), {}, std::move(forward)});
  }
  void cancel_socket_starts(std::string_view id) override { add({"cancel_socket_starts", std::string(id), nullptr}); }
  void peer_start_readiness(std::string_view id, json::Value participants) override {
    add({"peer_start_readiness", std::string(id), std::move(participants)});
  }
  void prepare_scheduled_start(std::string_view id, json::Value message, json::Value action, JsonCallback queue,
                               JsonCallback forward) override {
    add({"prepare_scheduled_start", std::string(id),
         json::Value{{"message", std::move(message)}, {"action", std::move(action)}}, std::move(queue),
         std::move(forward)});
  }
};

struct EmittedEvent {
  std::string name;
  json::Value payload;
};

class RecordingEmitter final : public EventEmitter, public Recorder<EmittedEvent> {
 public:
  void emit(std::string_view event, std::string payload_json) const override {
    add({std::string(event), json::Value::parse(payload_json)});
  }
  // The event words of one socket, in order.
  std::vector<std::string> words(std::string_view id) const {
    std::vector<std::string> out;
    for (const auto& e : items()) {
      if (e.payload.value("id", "") == id) out.push_back(e.payload.value("event", ""));
    }
    return out;
  }
  // The data of one socket's "message" events, in order.
  std::vector<json::Value> messages(std::string_view id) const {
    std::vector<json::Value> out;
    for (const auto& e : items()) {
      if (e.payload.value("id", "") == id && e.payload.value("event", "") == "message")
        out.push_back(e.payload["data"]);
    }
    return out;
  }
};

}  // namespace gw::native_live_socket::testing
