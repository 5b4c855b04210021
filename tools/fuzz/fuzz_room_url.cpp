// The room address checks: any text is refused with one of their texts or rewritten into an address that
// passes them again unchanged, with its six-digit code and this build's protocol levels.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "native_live_socket/room_url.h"

namespace nls = gw::native_live_socket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  auto room = nls::check_room_url(url);
  if (!room.ok()) {
    const std::string& t = room.error_text();
    if (t != "invalid group socket URL" && t != "invalid group socket endpoint" && t != "missing room code" &&
        t != "invalid room code") {
      std::abort();
    }
    return 0;
  }
  const auto& r = room.value();
  if (r.code.size() != 6) std::abort();
  for (char c : r.code) {
    if (c < '0' || c > '9') std::abort();
  }
  if (r.url.find("queue_failure_protocol=1&start_protocol=4") == std::string::npos) std::abort();
  if (r.target.resource.empty() || r.target.resource.front() != '/' || r.target.host.empty()) std::abort();
  auto again = nls::check_room_url(r.url);
  if (!again.ok() || again.value().url != r.url || again.value().code != r.code ||
      again.value().target.resource != r.target.resource) {
    std::abort();
  }
  const auto query = r.url.substr(r.url.find('?') + 1);
  for (const auto& pair : nls::collect_kept_query_pairs(query)) {
    if (!nls::keep_query_pair(pair.name)) std::abort();
  }
  return 0;
}
