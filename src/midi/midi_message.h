#pragma once
// One MIDI message as the front end and the plan records send it, tagged by "kind".

#include <cstdint>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace gw::midi {

struct MidiOutputMessage {
  // Numbers are kept exactly as received (0..255); encoding masks them.
  struct Cc {
    std::uint8_t channel = 0;
    std::uint8_t controller = 0;
    std::uint8_t value = 0;
  };
  struct Pc {
    std::uint8_t channel = 0;
    std::uint8_t program = 0;
  };
  struct Sysex {
    std::vector<std::uint8_t> data;
  };

  // The alternative's index is the kind's index: 0 "cc", 1 "pc", 2 "sysex".
  std::variant<Cc, Pc, Sysex> kind;

  static Result<MidiOutputMessage> deserialize(const json::Value& v);
};

}  // namespace gw::midi

namespace gw::json {

template <>
struct Record<midi::MidiOutputMessage::Cc> {
  using T = midi::MidiOutputMessage::Cc;
  static constexpr std::string_view name = "MidiOutputMessage::Cc";
  static constexpr auto fields =
      std::make_tuple(field("channel", &T::channel), field("controller", &T::controller), field("value", &T::value));
};

template <>
struct Record<midi::MidiOutputMessage::Pc> {
  using T = midi::MidiOutputMessage::Pc;
  static constexpr std::string_view name = "MidiOutputMessage::Pc";
  static constexpr auto fields = std::make_tuple(field("channel", &T::channel), field("program", &T::program));
};

template <>
struct Record<midi::MidiOutputMessage::Sysex> {
  using T = midi::MidiOutputMessage::Sysex;
  static constexpr std::string_view name = "MidiOutputMessage::Sysex";
  static constexpr auto fields = std::make_tuple(field("data", &T::data));
};

template <>
struct Record<midi::MidiOutputMessage> {
  static Result<midi::MidiOutputMessage> read(const Value& v) { return midi::MidiOutputMessage::deserialize(v); }
};

}  // namespace gw::json
