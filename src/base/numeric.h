#pragma once
// Numeric conversions that never wrap or trap: float to integer stores saturate, halves round away from
// zero, and products of 64-bit values are carried in 128 bits.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace gw {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

// Float to integer, truncating toward zero. NaN gives 0; values beyond the type's range give its min/max
// (so a negative value gives 0 for an unsigned type).
template <std::integral I, std::floating_point F>
constexpr I saturating_cast(F value) {
  const long double v = value;  // exact for float and double
  if (std::isnan(v)) return 0;
  constexpr long double lo = static_cast<long double>(std::numeric_limits<I>::min());
  // 2^digits is exact in floating point, unlike max() for 64-bit types.
  constexpr long double hi_excl = static_cast<long double>(std::numeric_limits<I>::max()) + 1.0L;
  if (v >= hi_excl) return std::numeric_limits<I>::max();
  if (v <= lo) return std::numeric_limits<I>::min();
  return static_cast<I>(v);
}

// Nearest integer with halves away from zero (2.5 -> 3, -2.5 -> -3).
inline double round_half_away(double v) { return std::round(v); }

// Nearest integer (halves away from zero), then saturated into I.
template <std::integral I, std::floating_point F>
I round_saturating(F value) {
  return saturating_cast<I>(std::round(static_cast<double>(value)));
}

// A 128-bit value clamped into I.
template <std::integral I>
constexpr I saturate(i128 v) {
  if (v < static_cast<i128>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (v > static_cast<i128>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}
template <std::integral I>
constexpr I saturate(u128 v) {
  if (v > static_cast<u128>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

template <std::integral I>
constexpr I saturating_add(I a, I b) {
  I r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<I>) return b < 0 ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
  return std::numeric_limits<I>::max();
}

template <std::integral I>
constexpr I saturating_sub(I a, I b) {
  I r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<I>) return b > 0 ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
  return std::numeric_limits<I>::min();
}

template <std::integral I>
constexpr I saturating_mul(I a, I b) {
  I r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<I>) {
    return (a < 0) != (b < 0) ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
  }
  return std::numeric_limits<I>::max();
}

// floor(a * b / d) without overflow of the product; d must not be 0. The result may exceed 64 bits:
// callers choose saturate<uint64_t>() or a plain truncating cast.
constexpr u128 mul_div(uint64_t a, uint64_t b, uint64_t d) { return static_cast<u128>(a) * b / d; }

// (a * b + floor(d / 2)) / d: a * b / d to the nearest integer, halves up. d must not be 0.
constexpr u128 mul_div_nearest(uint64_t a, uint64_t b, uint64_t d) { return (static_cast<u128>(a) * b + d / 2) / d; }

}  // namespace gw
