#pragma once
// A song's timed automation: MIDI cues and preset blocks, in seconds of song position.
// Reading checks form only; counts, ranges and relations are validated when a timeline is scheduled.
// The array forms carry every member: defaults apply to the object form only.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ab_host/records/ab_records.h"
#include "base/json.h"
#include "base/result.h"
#include "midi/midi_message.h"

namespace gw::audio {

struct ScheduledMidiBatch {
  std::string portName;
  std::vector<midi::MidiOutputMessage> messages;

  static Result<ScheduledMidiBatch> deserialize(const json::Value& v);
};

struct ScheduledMidiCue {
  double atSec = 0;
  bool onPlay = false;  // sent when playback starts instead of at its position
  std::string portName;
  std::vector<midi::MidiOutputMessage> messages;

  static Result<ScheduledMidiCue> deserialize(const json::Value& v);
};

struct ScheduledPedalboardBank {
  std::string id;
  std::vector<ab_host::AbBankSlot> slots;
  std::optional<std::uint8_t> initialSlot;

  static Result<ScheduledPedalboardBank> deserialize(const json::Value& v);
};

// How a block's preset is applied, tagged by "kind".
struct ScheduledPresetRoute {
  struct None {};
  struct Midi {
    std::string portName;
    std::vector<midi::MidiOutputMessage> messages;         // what reaches the preset from the last one sent
    std::vector<midi::MidiOutputMessage> restoreMessages;  // what sets the preset completely
  };
  struct Mixloft {
    std::string targetId;
    std::optional<std::uint8_t> program;
    std::vector<ab_host::AbControl> ccs;
  };

  std::variant<None, Midi, Mixloft> kind;

  static Result<ScheduledPresetRoute> deserialize(const json::Value& v);
};

struct ScheduledPresetBlock {
  bool oneShot = false;
  std::optional<ScheduledPedalboardBank> bank;
  double atSec = 0;
  double prepareAtSec = 0;
  double repeatPrepareLeadSec = 0;
  ScheduledPresetRoute route;
  std::vector<ScheduledMidiBatch> mute;
  // Filled by the next-song warm-up; never part of the JSON form, so every read block has none.
  std::optional<ab_host::WarmedPedalboardBank> warmed_bank;

  static Result<ScheduledPresetBlock> deserialize(const json::Value& v);
};

}  // namespace gw::audio

namespace gw::json {

template <>
struct Record<audio::ScheduledMidiBatch> {
  using T = audio::ScheduledMidiBatch;
  static constexpr std::string_view name = "ScheduledMidiBatch";
  static constexpr bool full_array = true;
  static constexpr auto fields = std::make_tuple(field("portName", &T::portName), field("messages", &T::messages));
};

template <>
struct Record<audio::ScheduledMidiCue> {
  using T = audio::ScheduledMidiCue;
  static constexpr std::string_view name = "ScheduledMidiCue";
  static constexpr bool full_array = true;
  static constexpr auto fields = std::make_tuple(field("atSec", &T::atSec), field("onPlay", &T::onPlay).or_default(),
                                                 field("portName", &T::portName), field("messages", &T::messages));
};

template <>
struct Record<audio::ScheduledPedalboardBank> {
  using T = audio::ScheduledPedalboardBank;
  static constexpr std::string_view name = "ScheduledPedalboardBank";
  static constexpr bool full_array = true;
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("slots", &T::slots), field("initialSlot", &T::initialSlot));
};

template <>
struct Record<audio::ScheduledPresetRoute::Midi> {
  using T = audio::ScheduledPresetRoute::Midi;
  static constexpr std::string_view name = "ScheduledPresetRoute::Midi";
  static constexpr auto fields = std::make_tuple(field("portName", &T::portName), field("messages", &T::messages),
                                                 field("restoreMessages", &T::restoreMessages));
};

template <>
struct Record<audio::ScheduledPresetRoute::Mixloft> {
  using T = audio::ScheduledPresetRoute::Mixloft;
  static constexpr std::string_view name = "ScheduledPresetRoute::Mixloft";
  static constexpr auto fields =
      std::make_tuple(field("targetId", &T::targetId), field("program", &T::program), field("ccs", &T::ccs));
};

template <>
struct Record<audio::ScheduledPresetRoute> {
  static Result<audio::ScheduledPresetRoute> read(const Value& v) {
    return audio::ScheduledPresetRoute::deserialize(v);
  }
};

template <>
struct Record<audio::ScheduledPresetBlock> {
  using T = audio::ScheduledPresetBlock;
  static constexpr std::string_view name = "ScheduledPresetBlock";
  static constexpr bool full_array = true;
  static constexpr auto fields = std::make_tuple(field("oneShot", &T::oneShot).or_default(), field("bank", &T::bank),
                                                 field("atSec", &T::atSec), field("prepareAtSec", &T::prepareAtSec),
                                                 field("repeatPrepareLeadSec", &T::repeatPrepareLeadSec).or_default(),
                                                 field("route", &T::route), field("mute", &T::mute));
};

}  // namespace gw::json
