#include "midi/port_layer.h"

namespace gw::midi {

std::span<const std::uint8_t> complete_input_message(std::span<const std::uint8_t> bytes) GW_REALTIME {
  if (bytes.empty()) return {};
  const std::uint8_t status = bytes[0];
  std::size_t length = 0;
  if (status < 0x80) {
    length = 0;  // running status: no status byte of its own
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
        length = 0;
        break;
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
  if (length == 0 || bytes.size() < length) return {};
  return bytes.first(length);
}

}  // namespace gw::midi
