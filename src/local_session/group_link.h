#pragma once
// What the LAN session offers the group below it: the group reaches the session only through this link
// (queue failures, transition reports, readiness replies and the steps of a joint start).

#include <memory>

#include "local_session/state/local_session_state.h"
#include "native_group/transport_links.h"

namespace gw::local_session {

class SessionGroupLink final : public native_group::LanGroupLink {
 public:
  // Holds the session state only weakly: the state's own hooks reach the group.
  explicit SessionGroupLink(std::weak_ptr<LocalSessionState> state) : state_(std::move(state)) {}

  std::uint64_t current_operation() const override;
  bool hosts(std::uint64_t operation) const override;
  Status deliver_queue_failure(std::uint64_t operation, const native_group::QueueFailure& failure) override;
  Status send_transition_ready(std::uint64_t operation, const native_group::TransitionReady& report) override;
  Status report_ready(std::uint64_t operation, const json::Value& report) override;
  Result<native_group::SessionParticipants> session_participants(std::uint64_t operation) override;
  Status prepare_start_for_group(std::uint64_t operation, const json::Value& action,
                                 std::string_view command_id) override;
  Status commit_agreed_start(std::uint64_t operation, std::string_view command_id, double execute_at) override;
  Status release_agreed_start(std::uint64_t operation, std::string_view command_id) override;
  Status cancel_start(std::uint64_t operation, std::string_view command_id) override;
  Status confirm_start(std::uint64_t operation, std::string_view command_id) override;
  void apply_start_transport(std::uint64_t operation, std::string_view withdrawn_command_id,
                             const json::Value& stop_action, std::string_view new_command_id) override;

 private:
  std::weak_ptr<LocalSessionState> state_;
};

}  // namespace gw::local_session
