#pragma once
// The application's managed states and the handle through which commands, tasks and threads reach them
// and emit events to the pages.
//
// A registry belongs to one application object, so one process (a test) can run several applications
// side by side. Each state type has at most one value; values are shared and do their own locking.
//
//   auto states = std::make_shared<StateRegistry>();
//   states->manage(std::make_shared<MidiCore>());         // false when a MidiCore is already there
//   AppHandle app(states, events);                       // events: std::shared_ptr<const EventEmitter>
//   std::shared_ptr<MidiCore> midi = app.state<MidiCore>();  // a missing state ends the process

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "base/events.h"

namespace gw::app {

// The readable name of a type, for messages.
std::string type_name(std::type_index type);

// Ends the process after naming the state that code asked for but nobody registered.
[[noreturn]] void missing_state(std::type_index type);

class StateRegistry {
 public:
  // Registers `value` as the one T. False, leaving the registered value in place, when a T exists.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered T, or null.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The registered T. Asking for a type that was never registered is a programming error: the
  // process ends.
  template <class T>
  std::shared_ptr<T> state() const {
    if (auto value = try_state<T>()) return value;
    missing_state(std::type_index(typeid(T)));
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// Cheap to copy, usable from any thread. A default-constructed handle has no states and emits nowhere.
class AppHandle {
 public:
  AppHandle() : states_(std::make_shared<StateRegistry>()) {}
  AppHandle(std::shared_ptr<StateRegistry> states, std::shared_ptr<const EventEmitter> events)
      : states_(std::move(states)), events_(std::move(events)) {}

  const std::shared_ptr<StateRegistry>& states() const { return states_; }
  // For code that only sends events; null when this handle emits nowhere.
  const std::shared_ptr<const EventEmitter>& events() const { return events_; }

  template <class T>
  std::shared_ptr<T> state() const {
    return states_->state<T>();
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return states_->try_state<T>();
  }

  // Never fails; an event nobody can receive is dropped.
  void emit(std::string_view event, std::string payload_json) const {
    if (events_) events_->emit(event, std::move(payload_json));
  }
  template <class Json>
    requires requires(const Json& j) { j.dump(); }
  void emit_json(std::string_view event, const Json& payload) const {
    emit(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

 private:
  std::shared_ptr<StateRegistry> states_;
  std::shared_ptr<const EventEmitter> events_;
};

}  // namespace gw::app
