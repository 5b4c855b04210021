#pragma once
// Text of a failed system call as the performer sees it.

#include <cstring>
#include <string>

namespace gw::audio::detail {

inline std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace gw::audio::detail
