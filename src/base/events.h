#pragma once
// Events the core sends to the pages, and the interface code is given to send them without reaching
// for the application.

#include <array>
#include <string>
#include <string_view>

namespace gw {

namespace events {
inline constexpr std::string_view kLocalSession = "local-session-event";
inline constexpr std::string_view kLiveSocket = "native-live-socket";
inline constexpr std::string_view kMidiInput = "midi-input-message";
inline constexpr std::string_view kStagePowerProblem = "stage-power-problem";

// Every event name, as the command contract lists them.
inline constexpr std::array kAll = {kLocalSession, kLiveSocket, kMidiInput, kStagePowerProblem};
}  // namespace events

// Sends an event (its name and the JSON text of its payload) to every connected page. Usable from any
// thread; never fails: an event nobody can receive is dropped.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view event, std::string payload_json) const = 0;

  template <class Json>
    requires requires(const Json& j) { j.dump(); }
  void emit_json(std::string_view event, const Json& payload) const {
    emit(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
};

}  // namespace gw
