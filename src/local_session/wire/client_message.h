#pragma once
// The lines a peer sends to the LAN master: one JSON object per line, its kind named by "type" and the
// kind's members beside it. Read strictly, since the first line reaches the master before the peer is
// admitted: any fault refuses the whole line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/result.h"
#include "native_group/records/group_records.h"

namespace gw::local_session {

// What a peer of this program announces in its hello.
inline constexpr std::uint64_t kLanProtocol = 2;
inline constexpr std::uint8_t kStartProtocol = 4;
inline constexpr std::uint8_t kQueueFailureProtocol = 1;

// Pings either side of a connection may leave unanswered before the oldest is forgotten.
inline constexpr std::size_t kPendingPings = 8;

struct ClientMessage {
  struct TransitionReady {
    native_group::TransitionReady report;
    bool operator==(const TransitionReady&) const = default;
  };
  struct QueueFailure {
    native_group::QueueFailure failure;
    bool operator==(const QueueFailure&) const = default;
  };
  struct Hello {
    std::string code;
    std::string name;
    std::uint64_t lan_protocol = 0;  // absent: 0, a peer that does not announce it
    std::uint8_t start_protocol = 0;
    std::uint8_t queue_failure_protocol = 0;
    bool operator==(const Hello&) const = default;
  };
  struct Ready {
    bool ready = false;
    std::optional<native_group::QueueReadyFor> readyFor;
    bool operator==(const Ready&) const = default;
  };
  struct Ping {
    std::uint64_t id = 0;
    bool operator==(const Ping&) const = default;
  };
  struct Pong {
    std::uint64_t id = 0;
    bool operator==(const Pong&) const = default;
  };
  struct Clock {
    std::uint64_t id = 0;
    bool operator==(const Clock&) const = default;
  };

  std::variant<TransitionReady, QueueFailure, Hello, Ready, Ping, Pong, Clock> value;

  bool operator==(const ClientMessage&) const = default;

  // Reads one received line (the text without its line feed). The failure's text is for tests and logs
  // only; the master only asks whether the line read.
  static Result<ClientMessage> deserialize(std::string_view line);

  // The object with "type" and the kind's members ("readyFor" null when it names nothing).
  json::Value to_value() const;
  // Its compact text, members in ascending byte order of their names: the line without its line feed.
  std::string to_line() const;
};

// Arrays and objects nested deeper than this (the top level counted) refuse a line.
inline constexpr std::size_t kClientMessageMaxDepth = 127;

}  // namespace gw::local_session
