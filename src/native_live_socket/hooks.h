#pragma once
// What a live socket tells group coordination and the group start about its room. The socket calls these
// on its own task, under none of its locks; each returns at once (group work that takes longer runs on
// the group's own threads). Every call concerns the socket's transport "ws" under the socket's id.

#include <functional>
#include <string_view>

#include "base/json.h"

namespace gw::native_live_socket {

// Shows a value to the front end, or offers it to the room; what happens to it never comes back.
using JsonCallback = std::function<void(json::Value)>;

class LiveSocketHooks {
 public:
  virtual ~LiveSocketHooks() = default;

  // A connection to the room `code` is open: the group registers the transport and runs its worker.
  virtual void start_group_worker(std::string_view socket_id, std::string_view code) = 0;
  // The transport is gone (a drop, a close, the socket's end); may come more than once.
  virtual void apply_group_state(std::string_view socket_id) = 0;
  // A "start_confirmed" whose times are native.
  virtual void handle_confirmation(std::string_view socket_id, json::Value message) = 0;
  // A "queue_aborted" notice.
  virtual void handle_queue_failure(std::string_view socket_id, json::Value message, JsonCallback forward) = 0;
  // A "command" carrying a "queue_abort" object.
  virtual void handle_queue_abort(std::string_view socket_id, json::Value message, JsonCallback forward) = 0;

  // The start agreements bound to this socket are called off.
  virtual void cancel_socket_starts(std::string_view socket_id) = 0;
  // The room's new participant list ("participants" member, null when missing).
  virtual void peer_start_readiness(std::string_view socket_id, json::Value participants) = 0;
  // An accepted group command: `message` as received (server times), `action` its copy with a native
  // "executeAt"; `queue` offers a value to the room, `forward` shows one to the front end.
  virtual void prepare_scheduled_start(std::string_view socket_id, json::Value message, json::Value action,
                                       JsonCallback queue, JsonCallback forward) = 0;
};

}  // namespace gw::native_live_socket
