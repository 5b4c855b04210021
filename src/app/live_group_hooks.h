#pragma once
// The live socket's calls into group coordination, under the transport name "ws" and the socket's id.

#include <memory>
#include <mutex>

#include "native_group/native_group_state.h"
#include "native_live_socket/hooks.h"
#include "native_start/native_start_state.h"

namespace gw::app {

class LiveGroupHooks final : public native_live_socket::LiveSocketHooks {
 public:
  // The group holds the sockets (its live link) and the sockets hold these hooks, so the group and the
  // start state are held only weakly here: the registry owns them all. Set once they exist; calls before
  // that do nothing.
  void set_group(std::weak_ptr<native_group::NativeGroupState> group,
                 std::weak_ptr<native_start::NativeStartState> start);

  void start_group_worker(std::string_view socket_id, std::string_view code) override;
  void apply_group_state(std::string_view socket_id) override;
  void handle_confirmation(std::string_view socket_id, json::Value message) override;
  void handle_queue_failure(std::string_view socket_id, json::Value message,
                            native_live_socket::JsonCallback forward) override;
  void handle_queue_abort(std::string_view socket_id, json::Value message,
                          native_live_socket::JsonCallback forward) override;
  void cancel_socket_starts(std::string_view socket_id) override;
  void peer_start_readiness(std::string_view socket_id, json::Value participants) override;
  void prepare_scheduled_start(std::string_view socket_id, json::Value message, json::Value action,
                               native_live_socket::JsonCallback queue,
                               native_live_socket::JsonCallback forward) override;

 private:
  std::shared_ptr<native_group::NativeGroupState> group() const;
  std::shared_ptr<native_start::NativeStartState> start() const;

  mutable std::mutex mu_;
  std::weak_ptr<native_group::NativeGroupState> group_;
  std::weak_ptr<native_start::NativeStartState> start_;
};

}  // namespace gw::app
