/*
 * Reads a set-list song from JSON through its record's fields.
 */
#include "audio/records/setlist_song.h"

namespace gw::audio::setlist {

Result<SetlistSongInput> SetlistSongInput::deserialize(const json::Value& v) { return json::read<SetlistSongInput>(v); }

}  // namespace gw::audio::setlist
