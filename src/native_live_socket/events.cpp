/*
 * Wraps a socket's news in one JSON event for the front end, and builds two callbacks that own
 * what they need, so they can run after the code that made them has returned.
 */
#include "native_live_socket/events.h"

#include "base/events.h"

namespace gw::native_live_socket {

void emit_socket_event(const LiveSocketEnvironment& env, std::string_view id, std::string_view word, json::Value data) {
  // Checked before the payload is built, so without an emitter no JSON is assembled.
  if (!env.events) return;
  json::Value payload = json::Value::object();
  payload["id"] = std::string(id);
  payload["event"] = std::string(word);
  payload["data"] = std::move(data);
  env.events->emit(events::kLiveSocket, json::write(payload));
}

JsonCallback forward_message_closure(std::shared_ptr<const LiveSocketEnvironment> env, std::string id) {
  return [env = std::move(env), id = std::move(id)](json::Value value) {
    emit_socket_event(*env, id, words::kMessage, std::move(value));
  };
}

JsonCallback queue_message_closure(OutgoingSender sender) {
  return [sender = std::move(sender)](json::Value value) { (void)sender.offer(json::write(value)); };
}

}  // namespace gw::native_live_socket
