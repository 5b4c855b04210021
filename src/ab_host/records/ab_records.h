#pragma once
// The companion's reply record, and the targets, bank slots and control changes that travel in replies,
// commands and plans. Readers accept the full 0..255 range of every byte member; narrower limits belong
// to the users.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace gw::ab_host {

// One target of the companion (from its replies).
struct AbHostTarget {
  std::string id;
  std::string name;
  std::string midiPort;
  bool ready = false;
  bool pluginsReady = false;
  bool active = false;
  std::string activeSlot;

  static Result<AbHostTarget> deserialize(const json::Value& v);
};

// One slot of the companion's resident bank (from its replies).
struct AbHostBankSlot {
  std::uint8_t slot = 0;
  bool ready = false;
  std::string targetId;
  std::uint8_t program = 0;
  std::uint8_t rack = 0;  // carried, not interpreted
  std::string physicalSlot;

  static Result<AbHostBankSlot> deserialize(const json::Value& v);
};

// One control change for a companion target.
struct AbControl {
  std::uint8_t cc = 0;
  std::uint8_t value = 0;

  static Result<AbControl> deserialize(const json::Value& v);
};

// One slot of a bank to load or stage.
struct AbBankSlot {
  std::uint8_t slot = 0;
  std::string targetId;
  std::uint8_t program = 0;
  std::vector<AbControl> ccs;

  static Result<AbBankSlot> deserialize(const json::Value& v);
};

// Every reply of the companion, whatever the request. Absent members take fixed defaults, so a reader
// never asks whether one was sent; the front end receives every member.
struct AbHostResponse {
  bool ok = false;
  std::uint32_t protocolVersion = 0;
  std::string hostVersion;
  std::string settingsSaveError;
  bool fullStatePending = false;
  bool parameterRecoveryRejected = false;
  std::vector<std::string> capabilities;
  double crossfadeMs = 0;
  double bankCrossfadeMs = 0;
  double maximumTailSeconds = 0;
  std::string instanceId;
  bool ready = false;
  bool pluginsReady = false;
  bool audioReady = false;
  double sampleRate = 0;
  std::uint32_t blockSize = 0;
  bool audioBridgeActive = false;
  bool audioBridgePlaying = false;
  double audioBridgeFill = 0;
  std::uint64_t audioBridgeUnderruns = 0;
  bool prepared = false;
  bool pending = false;
  std::string requestId;
  bool activated = false;
  std::uint64_t generation = 0;
  bool bankReady = false;
  std::string bankId;
  std::string bankLease;
  std::uint64_t bankRevision = 0;
  bool stagedBankReady = false;
  std::string stagedBankId;
  std::string stagedBankLease;
  std::uint64_t stagedBankRevision = 0;
  bool retryable = false;
  std::int32_t activeBankSlot = -1;
  std::vector<AbHostBankSlot> bankSlots;
  std::string activeSlot;
  std::string inactiveSlot;
  std::uint8_t programA = 0;
  std::uint8_t programB = 0;
  std::string targetId = "default";
  std::vector<AbHostTarget> targets;
  std::string error;

  // One reply line (without its line feed): an object or the array form, nothing but whitespace around it.
  // Strict where the companion could be misread: null, repeated keys and out-of-range numbers are refused.
  static Result<AbHostResponse> deserialize(std::string_view line);

  // True when one capability is exactly `name`.
  bool has_capability(std::string_view name) const;

  static std::int32_t no_active_bank_slot() { return -1; }
  static std::string default_target() { return "default"; }
};

// The reply as the front end receives it: every member, in declaration order.
json::OrderedValue to_front_end(const AbHostResponse& reply);

// Control changes as companion requests carry them: {"cc", "value"} objects in list order.
json::Value controls_to_json(const std::vector<AbControl>& controls);

// What the next-song warm-up achieved in the companion; kept in memory only, never read or written.
struct WarmedPedalboardBank {
  std::string bank_id;
  std::string lease_id;
  std::string instance_id;
  std::uint64_t revision = 0;
  std::optional<std::uint8_t> slot;
  bool resident = false;
};

}  // namespace gw::ab_host

namespace gw::json {

template <>
struct Record<ab_host::AbHostTarget> {
  using T = ab_host::AbHostTarget;
  static constexpr std::string_view name = "AbHostTarget";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name).or_default(), field("midiPort", &T::midiPort).or_default(),
      field("ready", &T::ready).or_default(), field("pluginsReady", &T::pluginsReady).or_default(),
      field("active", &T::active).or_default(), field("activeSlot", &T::activeSlot).or_default());
};

template <>
struct Record<ab_host::AbHostBankSlot> {
  using T = ab_host::AbHostBankSlot;
  static constexpr std::string_view name = "AbHostBankSlot";
  static constexpr auto fields =
      std::make_tuple(field("slot", &T::slot), field("ready", &T::ready).or_default(),
                      field("targetId", &T::targetId).or_default(), field("program", &T::program).or_default(),
                      field("rack", &T::rack).or_default(), field("physicalSlot", &T::physicalSlot).or_default());
};

template <>
struct Record<ab_host::AbControl> {
  using T = ab_host::AbControl;
  static constexpr std::string_view name = "AbControl";
  static constexpr auto fields = std::make_tuple(field("cc", &T::cc), field("value", &T::value));
};

template <>
struct Record<ab_host::AbBankSlot> {
  using T = ab_host::AbBankSlot;
  static constexpr std::string_view name = "AbBankSlot";
  static constexpr auto fields = std::make_tuple(field("slot", &T::slot), field("targetId", &T::targetId),
                                                 field("program", &T::program), field("ccs", &T::ccs).or_default());
};

template <>
struct Record<ab_host::AbHostResponse> {
  using T = ab_host::AbHostResponse;
  static constexpr std::string_view name = "AbHostResponse";
  static constexpr auto fields = std::make_tuple(
      field("ok", &T::ok), field("protocolVersion", &T::protocolVersion).or_default(),
      field("hostVersion", &T::hostVersion).or_default(),
      field("settingsSaveError", &T::settingsSaveError).or_default(),
      field("fullStatePending", &T::fullStatePending).or_default(),
      field("parameterRecoveryRejected", &T::parameterRecoveryRejected).or_default(),
      field("capabilities", &T::capabilities).or_default(), field("crossfadeMs", &T::crossfadeMs).or_default(),
      field("bankCrossfadeMs", &T::bankCrossfadeMs).or_default(),
      field("maximumTailSeconds", &T::maximumTailSeconds).or_default(),
      field("instanceId", &T::instanceId).or_default(), field("ready", &T::ready).or_default(),
      field("pluginsReady", &T::pluginsReady).or_default(), field("audioReady", &T::audioReady).or_default(),
      field("sampleRate", &T::sampleRate).or_default(), field("blockSize", &T::blockSize).or_default(),
      field("audioBridgeActive", &T::audioBridgeActive).or_default(),
      field("audioBridgePlaying", &T::audioBridgePlaying).or_default(),
      field("audioBridgeFill", &T::audioBridgeFill).or_default(),
      field("audioBridgeUnderruns", &T::audioBridgeUnderruns).or_default(),
      field("prepared", &T::prepared).or_default(), field("pending", &T::pending).or_default(),
      field("requestId", &T::requestId).or_default(), field("activated", &T::activated).or_default(),
      field("generation", &T::generation).or_default(), field("bankReady", &T::bankReady).or_default(),
      field("bankId", &T::bankId).or_default(), field("bankLease", &T::bankLease).or_default(),
      field("bankRevision", &T::bankRevision).or_default(), field("stagedBankReady", &T::stagedBankReady).or_default(),
      field("stagedBankId", &T::stagedBankId).or_default(), field("stagedBankLease", &T::stagedBankLease).or_default(),
      field("stagedBankRevision", &T::stagedBankRevision).or_default(), field("retryable", &T::retryable).or_default(),
      field("activeBankSlot", &T::activeBankSlot).or_default(&ab_host::AbHostResponse::no_active_bank_slot),
      field("bankSlots", &T::bankSlots).or_default(), field("activeSlot", &T::activeSlot).or_default(),
      field("inactiveSlot", &T::inactiveSlot).or_default(), field("programA", &T::programA).or_default(),
      field("programB", &T::programB).or_default(),
      field("targetId", &T::targetId).or_default(&ab_host::AbHostResponse::default_target),
      field("targets", &T::targets).or_default(), field("error", &T::error).or_default());
};

}  // namespace gw::json
