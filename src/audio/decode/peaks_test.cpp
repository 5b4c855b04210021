/*
 * Pins down the waveform's path from samples to reply: frames become a table of block peaks, a
 * stem's table is chosen and condensed into normalised buckets, and the values are written as
 * JSON. Each stage gets hand-made input. Floats are compared exactly, which works because the
 * scaled values are power-of-two fractions of the loudest.
 */
#include "audio/decode/peaks.h"

#include "audio/engine/loaded_stems.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace gw::audio {
namespace {

TEST(CondensePeaks, BucketsCoverTheTableAndTheLoudestIsOne) {
  struct Case {
    const char* what;
    std::vector<float> table;
    uint64_t buckets;
    std::vector<float> expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Bucket i runs from i x m / n to (i + 1) x m / n, rounded down: ten values in three buckets
  // split at 0, 3, 6 and 10, so the last takes four. The maxima 0.4, 0.2 and 0.8 are then divided
  // by 0.8.
  const std::vector<Case> cases = {
      {"no table", {}, 4, {}},
      {"no buckets", {0.5f}, 0, {}},
      {"ten values in three buckets: 0-2, 3-5, 6-9",
       {0.1f, 0.2f, 0.4f, 0.1f, 0.1f, 0.2f, 0.0f, 0.0f, 0.0f, 0.8f},
       3,
       {0.5f, 0.25f, 1.0f}},
      {"more buckets than values", {0.25f, 0.5f}, 10, {0.5f, 1.0f}},
      {"silence is not divided", {0.0f, 0.0f, 0.0f}, 2, {0.0f, 0.0f}},
      {"NaN values are ignored", {nan, 0.5f, nan, 0.25f}, 4, {0.0f, 1.0f, 0.0f, 0.5f}},
      {"loudness above full scale still scales to one", {4.0f, 2.0f}, 2, {1.0f, 0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(condense_peaks(c.table, c.buckets), c.expected);
  }
}

TEST(PeakTableBuilder, KeepsTheLargestMagnitudePerBlockAndClosesAPartialBlock) {
  PeakTableBuilder b;
  // Exactly one full block, so add() itself stores it; 16.0 sits on the limit and still counts.
  for (uint32_t i = 0; i < kPeakBlockFrames; ++i) b.add(i == 3 ? -0.5f : 0.1f, i == 9 ? 16.0f : 0.0f);
  b.add(std::nanf(""), 0.25f);
  b.add(std::nanf(""), std::nanf(""));
  b.add(1e30f, -16.5f);  // beyond any real over: ignored like a NaN
  EXPECT_EQ(b.close(), (PeakTable{16.0f, 0.25f}));
  // The first close() handed the table over and reset the open block, so nothing is left to
  // append.
  EXPECT_TRUE(b.close().empty());
}

TEST(LoadedStemPeaks, ChoosesTheNamedStemOrElseTheFirst) {
  auto stem = [](const char* id, PeakTable peaks, float volume, bool enabled) {
    LoadedStem s;
    s.id = id;
    s.peaks = std::make_shared<const PeakTable>(std::move(peaks));
    s.volume = volume;
    s.enabled = enabled;
    return s;
  };
  // Volume and the enabled flag do not shape the waveform.
  auto set = std::make_shared<const LoadedStemSet>(LoadedStemSet{{
      stem("drums", {0.2f, 0.4f}, 0.1f, false),
      stem("bass", {0.3f, 0.6f, 0.6f}, 2.0f, true),
      stem("bass", {1.0f}, 1.0f, true),
  }});
  EXPECT_EQ(loaded_stem_peaks(set, 8, std::nullopt), (std::vector<float>{0.5f, 1.0f}));
  // The first of two stems sharing an id wins, and 8 buckets shrink to the table's three values.
  EXPECT_EQ(loaded_stem_peaks(set, 8, std::string("bass")), (std::vector<float>{0.5f, 1.0f, 1.0f}));
  EXPECT_EQ(loaded_stem_peaks(set, 8, std::string("keys")), (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(loaded_stem_peaks(set, 0, std::nullopt), std::vector<float>{});

  std::shared_ptr<const LoadedStemSet> nothing;
  EXPECT_TRUE(loaded_stem_peaks(nothing, 8, std::nullopt).empty());
  EXPECT_TRUE(loaded_stem_peaks(std::make_shared<const LoadedStemSet>(), 8, std::nullopt).empty());
}

TEST(PeaksToJson, WritesShortestFloatsAndNullForNonFinite) {
  const float values[] = {0.1f, 1.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity()};
  EXPECT_EQ(peaks_to_json(values).dump(), "[0.1,1.0,0.0,null,null]");
}

}  // namespace
}  // namespace gw::audio
