// The audio engine's record readers (routes, stems, plans, cues, set-list songs) on arbitrary JSON; the
// first byte picks the reader and whether repeated keys are refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio/records/cue_records.h"
#include "audio/records/plan_records.h"
#include "audio/records/route_records.h"
#include "audio/records/setlist_song.h"
#include "base/json.h"

namespace {

// The value read is thrown away: a refusal is a normal outcome, but one with an empty error text
// aborts, so the fuzzer reports it.
template <class T>
void read_as(const gw::json::Value& v) {
  auto r = gw::json::read<T>(v);
  if (!r.ok() && r.error_text().empty()) std::abort();
}

using Reader = void (*)(const gw::json::Value&);

// The position here is what an input's first byte selects, so inserting, removing or reordering
// entries sends saved inputs to other readers.
constexpr Reader kReaders[] = {
    read_as<std::vector<gw::audio::AudioRouteInput>>,
    read_as<std::vector<gw::audio::ScheduledMidiBatch>>,
    read_as<std::vector<gw::audio::ScheduledMidiCue>>,
    read_as<gw::audio::ScheduledPedalboardBank>,
    read_as<gw::audio::ScheduledPresetRoute>,
    read_as<std::vector<gw::audio::ScheduledPresetBlock>>,
    read_as<gw::audio::PerformanceGrid>,
    read_as<std::vector<gw::audio::AudioStemStateInput>>,
    read_as<std::vector<gw::audio::AudioStemInput>>,
    read_as<gw::audio::PerformanceBlockInput>,
    read_as<gw::audio::PerformancePlanInput>,
    [](const gw::json::Value& v) { (void)gw::audio::deserialize_stem_sets(v); },
    read_as<std::vector<gw::audio::setlist::SetlistSongInput>>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t kCount = sizeof kReaders / sizeof kReaders[0];
  // With a single byte of input this is an empty view, which still goes to the parser.
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // One byte makes both choices: 11 and 128 both give index 11 of 13 (128 = 9 * 13 + 11), the stem
  // sets, but only 128 refuses repeated keys.
  auto parsed = gw::json::parse(text, {.refuse_duplicate_keys = data[0] >= 128});
  if (parsed.ok()) kReaders[data[0] % kCount](*parsed);
  return 0;
}
