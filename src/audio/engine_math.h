#pragma once
// Saturating conversions and rounding rules shared by the engine: floats stored into counters saturate
// (negative or not-a-number gives 0), and rounding sends halves away from zero.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace gw::audio {

inline constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
inline constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Truncates towards zero.
inline uint64_t sat_u64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return kU64Max;
  return static_cast<uint64_t>(x);
}

inline uint32_t sat_u32(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 4294967296.0) return kU32Max;
  return static_cast<uint32_t>(x);
}

inline int64_t sat_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

inline uint64_t round_u64(double x) { return sat_u64(std::round(x)); }
inline uint32_t round_u32(double x) { return sat_u32(std::round(x)); }
inline int64_t round_i64(double x) { return sat_i64(std::round(x)); }

inline uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
inline uint64_t sat_sub(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }

inline int64_t sat_add_i64(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

// A rate of 0 per-mille is read as 0.001.
inline double rate_from_pm(uint32_t pm) { return static_cast<double>(std::max<uint32_t>(pm, 1)) / 1000.0; }

// (v * to + floor(from / 2)) / from in 128 bits, truncated to 64.
inline uint64_t rescale_rounded(uint64_t v, uint64_t from, uint64_t to) {
  __extension__ using u128 = unsigned __int128;
  const u128 r = (static_cast<u128>(v) * to + from / 2) / from;
  return static_cast<uint64_t>(r);
}

}  // namespace gw::audio
