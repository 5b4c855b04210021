#pragma once
// What the master of a LAN session keeps about its group: the participants and the transport record
// (command-id fence, start agreement, last command, transition reports), each behind its own lock, and
// the callable through which the master's own side hears what its peers hear.
//
// Lock order: the session lock, then the transport lock, then the participants lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/json.h"
#include "base/poison_mutex.h"
#include "local_session/records/start_agreement.h"
#include "native_group/records/group_records.h"
#include "native_group/start_log/cancelled_start_log.h"
#include "net/address.h"

namespace gw::local_session {

// The master's own participant id; a peer's is "lan-" and a number.
inline constexpr std::string_view kMasterId = "lan-master";
// Names are cut to this many characters (Unicode scalar values) after trimming.
inline constexpr std::size_t kNameMaxChars = 32;
// Entries of the participant map, the master's own included.
inline constexpr std::size_t kMaxParticipants = 32;
// Entries one peer address may hold. A band's computers each have an address of their own; a few on one
// address (copies of the program on one computer, or devices behind one router) still fit, while one device
// that knows the code cannot take every place.
inline constexpr std::size_t kMaxPlacesPerAddress = 4;
// Lines the broadcast channel keeps for a receiver that is behind.
inline constexpr std::size_t kBroadcastCapacity = 64;

struct LanParticipant {
  std::string id;
  std::string name;
  bool master = false;
  bool ready = false;
  std::optional<native_group::QueueReadyFor> readyFor;
  std::string connection = "local";
  std::uint8_t startProtocol = 0;
  std::uint8_t queueFailureProtocol = 0;
  std::optional<net::Address4> address;  // where a peer connects from; the master's own record has none

  // The wire form: "readyFor" only when present (the address is never sent).
  json::Value to_value() const;
  bool operator==(const LanParticipant&) const = default;
};

using ParticipantMap = std::map<std::string, LanParticipant, std::less<>>;

// A participant's latest accepted report of the queue entry it is ready to move to.
struct TransitionReport {
  native_group::TransitionReady report;
  double received_at = 0;  // native ms at which the master stored it
};

struct LanTransport {
  native_group::CancelledStartLog fence;
  StartAgreement agreement;
  // {"type": "command", "action", "command_id"}, later with "confirmation" and "queue_abort".
  std::optional<json::Value> last_command;
  std::map<std::string, TransitionReport, std::less<>> transition_reports;
};

using SharedTransport = std::shared_ptr<PoisonMutex<LanTransport>>;
using SharedParticipants = std::shared_ptr<PoisonMutex<ParticipantMap>>;

// Takes one JSON value; callable from any thread. The master's sink must never take the session lock.
using EventSink = std::function<void(json::Value)>;

// The parts of a hosted session that its commands, connections and group services share.
struct MasterLink {
  std::string code;
  rt::BroadcastSender<std::string> broadcast;  // lines to every peer connection
  SharedTransport transport;
  SharedParticipants participants;
  EventSink sink;
};

// The name as the group shows it: Unicode white space trimmed from both ends, then cut to 32 characters.
std::string participant_name(std::string_view given);

// The master's own entry.
LanParticipant master_participant(std::string_view name);

// The participant list of a "participants" line: the master first, then by lower-cased name (full
// Unicode lower-casing, compared as UTF-8 bytes); entries that compare equal keep their order.
bool compare_participants(const LanParticipant& a, const LanParticipant& b);
// Participant objects read back from JSON: by their "id" text as bytes (none: the empty text).
bool compare_by_id(const json::Value& a, const json::Value& b);

// Some participant (the master's own entry too) cannot take part: no queue-failure protocol 1, or no
// start protocol 4 while `action` is a confirmed automatic queue that plays.
bool any_participant_lacks_protocols(const ParticipantMap& participants, const json::Value& action);
// Some participant other than the master is not ready for `expected` (none: ready for nothing).
bool any_participant_not_ready_for(const ParticipantMap& participants,
                                   const std::optional<native_group::QueueReadyFor>& expected);

// {"participants": [...], "server_ms": now, "type": "participants"} as compact text; a poisoned
// participants lock gives an empty list.
std::string participants_message(PoisonMutex<ParticipantMap>& participants, double now_ms);
std::string participants_message(const ParticipantMap& participants, double now_ms);

}  // namespace gw::local_session
