#pragma once
// Companion targets, bank slots and control changes as they travel in replies, commands and plans.
// Readers accept the full 0..255 range of every byte member; narrower limits belong to the users.

#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace gw::json
