#include "audio/decode/peaks.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace gw::audio {

namespace {
__extension__ typedef unsigned __int128 u128;
}  // namespace

std::vector<float> condense_peaks(std::span<const float> table, uint64_t buckets) {
  const uint64_t m = table.size();
  if (buckets == 0 || m == 0) return {};
  const uint64_t n = buckets < m ? buckets : m;
  // 128-bit products: i * m must not wrap for any table the engine can hold.
  std::vector<float> out;
  out.reserve(n);
  float loudest = 0.0f;
  for (uint64_t i = 0; i < n; ++i) {
    auto s = static_cast<uint64_t>(u128(i) * m / n);
    auto e = static_cast<uint64_t>(u128(i + 1) * m / n);
    if (e < s + 1) e = s + 1;
    if (e > m) e = m;
    float v = 0.0f;
    for (uint64_t k = s; k < e; ++k) {
      if (table[k] > v && std::isfinite(table[k])) v = table[k];
    }
    if (v > loudest) loudest = v;
    out.push_back(v);
  }
  if (loudest > 0.0f) {
    for (float& v : out) v /= loudest;
  }
  return out;
}

nlohmann::json peaks_to_json(std::span<const float> values) {
  auto out = nlohmann::json::array();
  for (float v : values) {
    if (!std::isfinite(v)) {
      out.push_back(nullptr);
      continue;
    }
    // The double nearest the float's shortest decimal, so the reply reads 0.1 rather than 0.10000000149011612.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf - 1, v);
    *res.ptr = '\0';
    out.push_back(std::strtod(buf, nullptr));
  }
  return out;
}

}  // namespace gw::audio
