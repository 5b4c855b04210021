#pragma once
// A stand-in for the companion application: speaks its line protocol on a loopback port with a small model
// of targets, a resident and a staged bank, asynchronous preparations and the shared-memory audio channel,
// and misbehaves on request (per command: silence, late or split replies, closed connections, malformed or
// oversized lines, refusals, stray identities, endless preparations, a restart).
//
// It records every request line as received and checks each one: a JSON object with a text "command",
// compact, its keys in ascending byte order at every level.
//
//   auto standin = StandIn::start({.port = 0});     // an ephemeral port
//   (*standin)->serve(std::move(end));              // or one end of an in-memory pair
//   settings.port = (*standin)->port();
//   (*standin)->add_fault({.command = "status", .kind = FaultKind::Silent, .times = 1});

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "net/byte_stream.h"

namespace gw::companion {

enum class FaultKind {
  Silent,          // no reply at all
  Late,            // the reply after delay_ms
  CloseBefore,     // the connection closed instead of a reply
  CloseDuring,     // half the reply, then closed
  Split,           // the reply in `pieces` writes, delay_ms apart
  TwoLines,        // the reply and a second line (`text`, or a refusal) in one write
  Raw,             // `text` as the reply line
  PadTo,           // an ok reply padded to exactly `size` bytes before its line feed
  Reject,          // {"ok": false} with "error": `text` unless it is empty
  OtherRequestId,  // a poll answered for `text` as its requestId (none when empty), with `ok` and `pending`
  Pending,         // carried out, but answered pending (`text` as requestId when not empty) for `polls` polls
  Restart,         // a new process identity before the request: new instanceId, no banks, no preparations
};

struct Fault {
  std::string command;  // the request it applies to; "*" every request
  FaultKind kind = FaultKind::Silent;
  int delay_ms = 0;
  std::string text;
  std::size_t size = 0;
  int pieces = 3;
  bool ok = true;
  bool pending = false;
  int polls = -1;  // -1: never done
  int times = -1;  // requests it applies to; -1: all
};

struct Target {
  std::string id;
  std::string name;
  std::string midi_port;
};

struct StandInConfig {
  std::uint16_t port = 0;  // 0: an ephemeral port
  std::string instance_id = "standin-1";
  std::uint32_t protocol_version = 3;
  std::vector<std::string> capabilities = {"asyncPreparation", "stagedBanks", "audioBridgeTimeline"};
  bool audio_ready = true;
  double sample_rate = 48000;
  std::uint32_t block_size = 256;
  std::vector<Target> targets = {{"default", "Default", ""}, {"guitar", "Guitar rig", "Rig In"}};
  int pending_polls = 2;     // polls an asynchronous preparation stays pending
  int prepare_delay_ms = 0;  // how long a synchronous preparation takes
  std::vector<Fault> faults;
  // Called with every request line; given here rather than by on_request() when no request may go unseen,
  // since a client can connect as soon as start() listens.
  std::function<void(const std::string&)> on_request;

  // The program's configuration file: {"port", "instanceId", "protocolVersion", "capabilities", "audioReady",
  // "sampleRate", "blockSize", "pendingPolls", "prepareDelayMs", "faults": [{"command", "kind", ...}]}.
  static Result<StandInConfig> from_json(const nlohmann::json& config);
};

// What the audio channel reader has done.
struct ReaderReport {
  bool active = false;
  std::uint64_t frames_pulled = 0;
  std::uint64_t underruns = 0;
  std::uint32_t sample_rate = 0;
};

class StandIn {
 public:
  static Result<std::unique_ptr<StandIn>> start(StandInConfig config);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::uint16_t port() const;
  // Serves a connection made without a socket (one end of an in-memory pair) as it serves those it accepts;
  // false, leaving it unserved, once stopped.
  bool serve(std::unique_ptr<net::ByteStream> connection);
  // Closes the listener and every connection and stops reading the audio channel, as a process that ends.
  void stop();

  // Every request line as received, in order; what was wrong with any of them.
  std::vector<std::string> requests() const;
  std::vector<std::string> commands() const;
  std::vector<std::string> violations() const;
  void clear_requests();
  // Called with each request line as it arrives (the program writes them to its log).
  void on_request(std::function<void(const std::string&)> hook);

  void add_fault(Fault fault);
  void clear_faults();
  void set_protocol_version(std::uint32_t version);
  void set_capabilities(std::vector<std::string> capabilities);
  void set_audio(bool ready, double sample_rate, std::uint32_t block_size);

  // The model, for checks.
  std::optional<std::string> resident_bank() const;
  // "<bank id>@<lease>" of the staged next bank.
  std::optional<std::string> staged_bank() const;
  std::int32_t active_bank_slot() const;
  std::vector<std::string> cancelled() const;
  std::size_t connections() const;
  // The most requests answered at once over all connections.
  int most_in_flight() const;
  // Writes `line` and a line feed, unasked, on every open connection between replies, and returns once the
  // client's side holds them; how many got it.
  std::size_t send_unasked(const std::string& line);

  ReaderReport reader() const;
  // Stops taking frames (the engine sees the reader stall) until released.
  void hold_reader(bool hold);

  struct Impl;

 private:
  explicit StandIn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace gw::companion
