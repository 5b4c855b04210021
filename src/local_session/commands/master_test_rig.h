/*
 * Builds a MasterLink whose outgoing ends lead back to the test. Broadcast lines wait in the
 * receiver until lines() drains them, and sink values gather in a locked log until events() takes
 * them. Tests set up state through add() and add_peer(), or reach the shared parts through `link`.
 */
#pragma once
// Test support: a master's shared parts without a network. The broadcast lines and what reached the
// event sink are collected for the test to read.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "local_session/records/master_records.h"
#include "local_session/records/transport_records.h"
#include "native_group/plan/group_plan_fixtures.h"

namespace gw::local_session::testing {

// Shared by the rig and the sink closure; `mu` must be held to touch `values`.
struct SinkLog {
  std::mutex mu;
  std::vector<json::Value> values;
};

class MasterRig {
  std::shared_ptr<SinkLog> log_ = std::make_shared<SinkLog>();
  rt::BroadcastReceiver<std::string> receiver_;

 public:
  MasterRig() : MasterRig(rt::broadcast_channel<std::string>(kBroadcastCapacity)) {}

  MasterLink link;

  // A participant already stored under the same id is replaced.
  void add(LanParticipant p) { link.participants->lock()->insert_or_assign(p.id, std::move(p)); }
  void add_peer(std::string id, bool ready = false, std::optional<native_group::QueueReadyFor> ready_for = {},
                std::uint8_t start = 4, std::uint8_t failure = 1) {
    LanParticipant p;
    p.id = std::move(id);
    p.name = p.id;
    p.ready = ready;
    p.readyFor = std::move(ready_for);
    p.startProtocol = start;
    p.queueFailureProtocol = failure;
    add(std::move(p));
  }
  // Returns a copy taken under the lock, so later changes do not show in it; an unknown id throws.
  LanParticipant participant(const std::string& id) { return link.participants->lock()->at(id); }

  // Broadcast lines sent since the last call.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    // Any result that is not ok ends the drain, not just an empty channel.
    for (;;) {
      auto r = receiver_.try_recv();
      if (!r.ok()) break;
      out.push_back(std::move(r).value());
    }
    return out;
  }
  // Values given to the event sink since the last call.
  std::vector<json::Value> events() {
    std::lock_guard l(log_->mu);
    // Leaves an empty list behind, so each value is handed out once.
    return std::exchange(log_->values, {});
  }
  std::optional<json::Value> last_command() { return link.transport->lock()->last_command; }

 private:
  // Takes the channel as one pair so that the link's sender and receiver_ are two ends of the same
  // channel. log_ is declared before `link`, so it exists when the sink captures it, and the
  // captured pointer keeps the log alive for copies of the sink. The participant map starts with
  // the host already in it.
  explicit MasterRig(std::pair<rt::BroadcastSender<std::string>, rt::BroadcastReceiver<std::string>> channel)
      : receiver_(std::move(channel.second)),
        link{"1234", std::move(channel.first), std::make_shared<PoisonMutex<LanTransport>>(),
             std::make_shared<PoisonMutex<ParticipantMap>>(), [log = log_](json::Value v) {
               std::lock_guard l(log->mu);
               log->values.push_back(std::move(v));
             }} {
    add(master_participant("Host"));
  }
};

inline TransportAction action_of(const json::Value& v) { return *TransportAction::deserialize(v); }

}  // namespace gw::local_session::testing
