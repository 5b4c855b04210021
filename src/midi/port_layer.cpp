#include "midi/port_layer.h"

namespace gw::midi {

InputMessage read_input_message(std::span<const std::uint8_t> bytes) GW_REALTIME {
  if (bytes.empty()) return {};
  const std::uint8_t status = bytes[0];
  std::size_t length = 0;
  if (status < 0x80) {
    return {};  // running status: no status byte of its own
  } else if (status < 0xC0 || (status >= 0xE0 && status < 0xF0)) {
    length = 3;
  } else if (status < 0xE0) {
    length = 2;
  } else {
    switch (status) {
      case 0xF0:  // SysEx and its end
      case 0xF7:
      case 0xF1:  // time code quarter frame
      case 0xF8:  // timing clock
      case 0xFE:  // active sensing
        return {};
      case 0xF4:  // undefined
      case 0xF5:
        return {.malformed = true};
      case 0xF2:
        length = 3;
        break;
      case 0xF3:
        length = 2;
        break;
      default:
        length = 1;
    }
  }
  if (bytes.size() < length) return {.malformed = true};
  for (std::size_t i = 1; i < length; ++i)
    if (bytes[i] >= 0x80) return {.malformed = true};
  return {.bytes = bytes.first(length)};
}

}  // namespace gw::midi
