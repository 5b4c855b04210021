#pragma once
// The LAN master's two-step start agreement: a start request is prepared (the transport to start under a
// start id), then committed with a start instant shortly ahead. All instants are native ms; the caller
// holds the transport-state lock and passes the current time in.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"

namespace gw::local_session {

// The owner of every record this program makes.
inline constexpr std::string_view kLanMasterOwner = "lan-master";

struct StartAgreementRecord {
  std::string owner;
  std::string command_id;
  json::Value transport;  // in `agreed` it carries "executeAt"
  double deadline = 0;    // prepared: the request's expiry; agreed: the start instant
  bool released = false;  // whether the agreed start has been handed to the peers
};

struct StartAgreement {
  std::optional<StartAgreementRecord> prepared;
  std::optional<StartAgreementRecord> agreed;
  double busy_until = 0.0;  // the last agreed start instant; joins wait until it has passed

  // Turns the prepared request of `command_id` into the agreed start at `execute_at`, 200 to 1000 ms
  // ahead of `now`, and gives its transport.
  Result<json::Value> validate_request(std::string_view command_id, double execute_at, double now);
  // Takes the agreed start out as its own cancellation (the transport stopped at `at`), unless its
  // instant has been reached (then it is dropped) or it belongs to another owner.
  std::optional<std::pair<std::string, json::Value>> take_cancellation(std::optional<std::string_view> owner,
                                                                       double at);
  // Drops an expired request; true while a start is being agreed or still ahead.
  bool expire_if_due(double now);
  void clear() { prepared.reset(); }
  void clear_all() {
    prepared.reset();
    agreed.reset();
  }
};

}  // namespace gw::local_session
