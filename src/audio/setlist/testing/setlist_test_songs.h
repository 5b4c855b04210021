#pragma once
// Set-list songs for the tests and the benchmark, written as the front end sends them and read back through
// the song reader, so a song here is one the command would take.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/records/setlist_song.h"
#include "base/json.h"

namespace gw::audio::setlist::testing {

// A song of `seconds` with one block at 0 and no stems, cues or presets; `change` edits its JSON first.
inline json::Value song_json(uint32_t entry, const std::string& track, double seconds = 2.0) {
  json::Value block{{"seconds", 0.0},
                    {"grid", {{"bpm", 120.0}, {"beats", 4}, {"phaseSeconds", 0.0}}},
                    {"stems", json::Value::array()}};
  return json::Value{{"entryIndex", entry},
                     {"trackId", track},
                     {"stemSets", json::Value::array()},
                     {"plan", {{"trackId", track}, {"durationSeconds", seconds}, {"blocks", {block}}}},
                     {"playbackRate", 1.0},
                     {"offsetMs", 0.0},
                     {"backingVolume", 1.0},
                     {"breakAfterSec", 0.0},
                     {"midi", json::Value::array()},
                     {"loadMidi", json::Value::array()},
                     {"presets", json::Value::array()}};
}

inline json::Value stem_json(const std::string& id, const std::string& path, const std::string& output = "output-1") {
  return json::Value{{"id", id},      {"path", path},    {"enabled", true},
                     {"volume", 1.0}, {"offsetMs", 0.0}, {"outputId", output}};
}

// Without the test framework, for the benchmark.
inline Result<std::vector<SetlistSongInput>> parse_songs(const std::vector<json::Value>& list) {
  std::vector<SetlistSongInput> songs;
  for (const json::Value& v : list) {
    Result<SetlistSongInput> song = SetlistSongInput::deserialize(v);
    if (!song) return err(song.error_text() + " in " + v.dump());
    songs.push_back(std::move(song).value());
  }
  return songs;
}

inline SetlistSongInput read_song(const json::Value& v) {
  Result<SetlistSongInput> song = SetlistSongInput::deserialize(v);
  EXPECT_TRUE(song.ok()) << (song.ok() ? "" : song.error_text()) << " in " << v.dump();
  return song.ok() ? std::move(song).value() : SetlistSongInput{};
}

inline std::vector<SetlistSongInput> read_songs(const std::vector<json::Value>& list) {
  std::vector<SetlistSongInput> songs;
  for (const json::Value& v : list) songs.push_back(read_song(v));
  return songs;
}

}  // namespace gw::audio::setlist::testing
