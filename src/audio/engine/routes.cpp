/*
 * Turns an output id into route bits, where bit i stands for entry i of the configured ids, and
 * reports an id it cannot find as an error.
 */
#include "audio/engine/routes.h"

#include <algorithm>
#include <string>
#include <vector>

namespace gw::audio {

Result<uint64_t> resolve_output_mask(const EngineState& state, std::string_view output_id) {
  if (output_id == kAllRoutes) {
    const uint32_t n = std::min<uint32_t>(state.output.route_count.load(), kRouteQueueCount);
    if (n == 0) return uint64_t{1};
    // Three routes give 0b111; with none configured, bit 0 is used.
    return (uint64_t{1} << n) - 1;
  }
  GW_TRY(const std::vector<std::string> ids, state.output.route_ids.read_or("audio output route lock is poisoned"));
  const size_t routes = std::min(ids.size(), kRouteQueueCount);
  for (size_t i = 0; i < routes; ++i) {
    if (ids[i] == output_id) return uint64_t{1} << i;
  }
  return err("unknown audio output id: " + std::string(output_id));
}

}  // namespace gw::audio
