#pragma once
// A song's performance plan and its stem lists as the front end and the group driver send them.
// Reading checks form only; ranges and references are validated by the users.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace gw::audio {

struct PerformanceGrid {
  double bpm = 0;
  std::uint32_t beats = 0;
  double phaseSeconds = 0;

  static Result<PerformanceGrid> deserialize(const json::Value& v);
};

// Mix settings for a stem that is already loaded.
struct AudioStemStateInput {
  std::string id;
  bool enabled = false;
  double volume = 0;
  double offsetMs = 0;
  std::string outputId;

  static Result<AudioStemStateInput> deserialize(const json::Value& v);
};

// A stem to load.
struct AudioStemInput {
  std::string id;
  std::string path;
  bool enabled = false;
  double volume = 0;
  double offsetMs = 0;
  std::string outputId;

  static Result<AudioStemInput> deserialize(const json::Value& v);
  // The engine's default route; the default of `outputId` in both stem records.
  static std::string default_output_id();
};

struct PerformanceBlockInput {
  double seconds = 0;
  PerformanceGrid grid;
  std::vector<AudioStemStateInput> stems;

  static Result<PerformanceBlockInput> deserialize(const json::Value& v);
};

struct PerformancePlanInput {
  std::optional<std::string> trackId;
  std::vector<PerformanceBlockInput> blocks;
  std::optional<double> durationSeconds;
  std::optional<double> loopStartSeconds;

  static Result<PerformancePlanInput> deserialize(const json::Value& v);
};

// A set-list song's alternative stem lists: an array of arrays of stems.
Result<std::vector<std::vector<AudioStemInput>>> deserialize_stem_sets(const json::Value& v);

}  // namespace gw::audio

namespace gw::json {

template <>
struct Record<audio::PerformanceGrid> {
  using T = audio::PerformanceGrid;
  static constexpr std::string_view name = "PerformanceGrid";
  static constexpr bool refuse_duplicates = true;
  static constexpr auto fields =
      std::make_tuple(field("bpm", &T::bpm), field("beats", &T::beats), field("phaseSeconds", &T::phaseSeconds));
};

template <>
struct Record<audio::AudioStemStateInput> {
  using T = audio::AudioStemStateInput;
  static constexpr std::string_view name = "AudioStemStateInput";
  static constexpr bool refuse_duplicates = true;
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("enabled", &T::enabled), field("volume", &T::volume),
                      field("offsetMs", &T::offsetMs).or_default(),
                      field("outputId", &T::outputId).or_default(&audio::AudioStemInput::default_output_id));
};

template <>
struct Record<audio::AudioStemInput> {
  using T = audio::AudioStemInput;
  static constexpr std::string_view name = "AudioStemInput";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("path", &T::path), field("enabled", &T::enabled),
                      field("volume", &T::volume), field("offsetMs", &T::offsetMs).or_default(),
                      field("outputId", &T::outputId).or_default(&audio::AudioStemInput::default_output_id));
};

template <>
struct Record<audio::PerformanceBlockInput> {
  using T = audio::PerformanceBlockInput;
  static constexpr std::string_view name = "PerformanceBlockInput";
  static constexpr bool refuse_duplicates = true;
  static constexpr auto fields =
      std::make_tuple(field("seconds", &T::seconds), field("grid", &T::grid), field("stems", &T::stems));
};

template <>
struct Record<audio::PerformancePlanInput> {
  using T = audio::PerformancePlanInput;
  static constexpr std::string_view name = "PerformancePlanInput";
  static constexpr bool refuse_duplicates = true;
  static constexpr auto fields =
      std::make_tuple(field("trackId", &T::trackId), field("blocks", &T::blocks),
                      field("durationSeconds", &T::durationSeconds), field("loopStartSeconds", &T::loopStartSeconds));
};

}  // namespace gw::json
