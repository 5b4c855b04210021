/*
 * Applies gains to interleaved stereo samples, adds the results into output channels and measures
 * peaks. Each public function reads one flag and calls either a plain or an AVX2 wrapper, and both
 * wrappers inline the same body, so the arithmetic is written once. The level bodies work on eight
 * samples at a time and finish the remainder frame by frame; if a NaN turned up among the vectors,
 * they measure the peak again in frame order.
 */
#include "audio/engine/mix_kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

// A fused multiply-add rounds once where the plain build rounds twice; the wide loops must match it.
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
// The wide build relies on the target attribute and the processor query of GCC and Clang on
// x86-64; elsewhere the plain loops are the whole choice.
#define GW_KERNELS_WIDE 1
#endif

namespace gw::audio::kernels {

namespace {

// Vector types of the compiler, not of one instruction set: where the target has no 32-byte
// registers, the operations are split into narrower ones, so one body compiles for both builds.
typedef float F8 __attribute__((vector_size(32)));
typedef float F2 __attribute__((vector_size(8)));
typedef int32_t I8 __attribute__((vector_size(32)));

// Inlining is forced because a body takes on the instruction set of the function it is inlined
// into. Left as a separate call, it would be compiled for the plain target even when a wide
// wrapper uses it.
#define GW_KERNEL_BODY inline __attribute__((always_inline))

// The frame's magnitude as the mixer has always taken it: std::max keeps its first argument on a NaN.
GW_KERNEL_BODY float frame_peak(float peak, float l, float r) GW_REALTIME {
  // With a NaN on the left the inner max yields NaN, and the outer one then keeps the old peak, so
  // the right sample is lost too. With a NaN on the right the inner max yields |l|, which still
  // counts.
  return std::max(peak, std::max(std::abs(l), std::abs(r)));
}

GW_KERNEL_BODY float level_body(const float* __restrict in, const float* __restrict k2, float* __restrict lr,
                                size_t floats) GW_REALTIME {
  F8 acc = {};
  I8 nan = {};
  size_t i = 0;
  for (; i + 8 <= floats; i += 8) {
    F8 a, k;
    // Copying through memcpy allows any alignment; the buffers need not start on a 32-byte
    // boundary.
    std::memcpy(&a, in + i, sizeof a);
    std::memcpy(&k, k2 + i, sizeof k);
    const F8 v = a * k;
    std::memcpy(lr + i, &v, sizeof v);
    // The cast reinterprets the bits, and the mask clears the sign bit of each lane: an absolute
    // value without a branch.
    const F8 m = (F8)((I8)v & 0x7fffffff);
    acc = m > acc ? m : acc;  // a NaN never enters
    // A value differs from itself only if it is a NaN. The lane's bits then stay set for the rest
    // of the loop.
    nan |= v != v;
  }
  float peak = 0.0f;
  bool any_nan = false;
  for (int l = 0; l < 8; ++l) {
    peak = std::max(peak, acc[l]);
    any_nan = any_nan || nan[l] != 0;
  }
  // Takes the frames left after the last full vector: of 26 floats, 24 go through the loop above
  // and one frame comes here.
  for (; i + 1 < floats; i += 2) {
    lr[i] = in[i] * k2[i];
    lr[i + 1] = in[i + 1] * k2[i + 1];
    peak = frame_peak(peak, lr[i], lr[i + 1]);
  }
  // Which samples a NaN hides depends on its side: count frame by frame.
  if (any_nan) {
    // The lanes were judged sample by sample, so a frame of NaN and 0.75 has put 0.75 into the
    // peak, although frame order hides it. Start over from the products already in lr.
    peak = 0.0f;
    for (size_t j = 0; j + 1 < floats; j += 2) peak = frame_peak(peak, lr[j], lr[j + 1]);
  }
  return peak;
}

GW_KERNEL_BODY float level_into_body(const float* __restrict in, float k, float* __restrict left,
                                     float* __restrict right, size_t stride, size_t frames) GW_REALTIME {
  const F8 kk = {k, k, k, k, k, k, k, k};
  const F8 zero = {};
  F8 acc = {};
  I8 nan = {};
  size_t f = 0;
  // The route's frames are read a piece at a time, its pieces apart by every other route's: each piece asks
  // for the next one as it goes, so that one comes from a near cache.
  if (stride == 1) {
    for (; f + 8 <= frames; f += 8) {
      __builtin_prefetch(in + 2 * (f + frames));
      F8 a, b;
      std::memcpy(&a, in + 2 * f, sizeof a);
      std::memcpy(&b, in + 2 * f + 8, sizeof b);
      const F8 va = a * kk;
      const F8 vb = b * kk;
      // The eight even places of the two vectors are the left samples, the odd ones the right.
      // Adding zero turns a product of -0.0 into +0.0, as adding it to a silent channel would.
      const F8 l = zero + __builtin_shufflevector(va, vb, 0, 2, 4, 6, 8, 10, 12, 14);
      const F8 r = zero + __builtin_shufflevector(va, vb, 1, 3, 5, 7, 9, 11, 13, 15);
      std::memcpy(left + f, &l, sizeof l);
      std::memcpy(right + f, &r, sizeof r);
      const F8 ma = (F8)((I8)va & 0x7fffffff);
      const F8 mb = (F8)((I8)vb & 0x7fffffff);
      acc = ma > acc ? ma : acc;  // a NaN never enters
      acc = mb > acc ? mb : acc;
      nan |= va != va;
      nan |= vb != vb;
    }
  }
  // Strides above 1 skipped the loop above, so f is still 0 here. Other channel layouts fall
  // through to the scalar loop.
  if (stride > 1 && right == left + 1) {
    // Neighbouring channels of an interleaved block: each frame's pair goes out as one 8-byte store.
    for (; f + 4 <= frames; f += 4) {
      __builtin_prefetch(in + 2 * (f + frames));
      F8 a;
      std::memcpy(&a, in + 2 * f, sizeof a);
      const F8 va = a * kk;
      const F8 v = zero + va;
      float* o = left + f * stride;
      const F2 p0 = __builtin_shufflevector(v, v, 0, 1);
      const F2 p1 = __builtin_shufflevector(v, v, 2, 3);
      const F2 p2 = __builtin_shufflevector(v, v, 4, 5);
      const F2 p3 = __builtin_shufflevector(v, v, 6, 7);
      // Each store covers just its own two channels, so the block's other channels keep their
      // contents.
      std::memcpy(o, &p0, sizeof p0);
      std::memcpy(o + stride, &p1, sizeof p1);
      std::memcpy(o + 2 * stride, &p2, sizeof p2);
      std::memcpy(o + 3 * stride, &p3, sizeof p3);
      const F8 m = (F8)((I8)va & 0x7fffffff);
      acc = m > acc ? m : acc;  // a NaN never enters
      nan |= va != va;
    }
  }
  float peak = 0.0f;
  bool any_nan = false;
  for (int l = 0; l < 8; ++l) {
    peak = std::max(peak, acc[l]);
    any_nan = any_nan || nan[l] != 0;
  }
  // Finishes what the vector loops left, or does all the frames when the two channels are neither
  // separate buffers nor neighbours.
  for (; f < frames; ++f) {
    const float vl = in[2 * f] * k;
    const float vr = in[2 * f + 1] * k;
    left[f * stride] = 0.0f + vl;
    right[f * stride] = 0.0f + vr;
    peak = frame_peak(peak, vl, vr);
  }
  if (any_nan) {
    peak = 0.0f;
    // The products were written apart, so they are formed again from the input; the peak is taken
    // before zero is added.
    for (size_t j = 0; j < frames; ++j) peak = frame_peak(peak, in[2 * j] * k, in[2 * j + 1] * k);
  }
  return peak;
}

GW_KERNEL_BODY void add_pairs_body(float* __restrict left, float* __restrict right, size_t stride,
                                   const float* __restrict lr, const float* __restrict c2, size_t frames) GW_REALTIME {
  if (stride == 1) {
    for (size_t f = 0; f < frames; ++f) {
      // In all three layouts lr and c2 are summed first and the channel is added last. Float
      // addition depends on grouping, so another order could change the last bits.
      left[f] += lr[2 * f] + c2[2 * f];
      right[f] += lr[2 * f + 1] + c2[2 * f + 1];
    }
    return;
  }
  if (right == left + 1) {
    // Neighbouring channels of an interleaved block: the pair is one 8-byte load and store.
    float* o = left;
    for (size_t f = 0; f < frames; ++f, o += stride) {
      const float l = lr[2 * f] + c2[2 * f];
      const float r = lr[2 * f + 1] + c2[2 * f + 1];
      o[0] += l;
      o[1] += r;
    }
    return;
  }
  for (size_t f = 0; f < frames; ++f) {
    left[f * stride] += lr[2 * f] + c2[2 * f];
    right[f * stride] += lr[2 * f + 1] + c2[2 * f + 1];
  }
}

GW_KERNEL_BODY void add_scaled_body(float* __restrict dst, const float* __restrict x, float v,
                                    size_t floats) GW_REALTIME {
  // Product and sum are rounded separately, in either build.
  for (size_t i = 0; i < floats; ++i) dst[i] += x[i] * v;
}

float level_plain(const float* in, const float* k2, float* lr, size_t floats) GW_REALTIME {
  return level_body(in, k2, lr, floats);
}
float level_into_plain(const float* in, float k, float* left, float* right, size_t stride, size_t frames) GW_REALTIME {
  return level_into_body(in, k, left, right, stride, frames);
}
void add_pairs_plain(float* left, float* right, size_t stride, const float* lr, const float* c2,
                     size_t frames) GW_REALTIME {
  add_pairs_body(left, right, stride, lr, c2, frames);
}
void add_scaled_plain(float* dst, const float* x, float v, size_t floats) GW_REALTIME {
  add_scaled_body(dst, x, v, floats);
}

#ifdef GW_KERNELS_WIDE
// AVX2 only: with FMA enabled the compiler could still fuse (the pragma above forbids it as well).
#define GW_WIDE __attribute__((target("avx2")))
GW_WIDE float level_wide(const float* in, const float* k2, float* lr, size_t floats) GW_REALTIME {
  return level_body(in, k2, lr, floats);
}
GW_WIDE float level_into_wide(const float* in, float k, float* left, float* right, size_t stride,
                              size_t frames) GW_REALTIME {
  return level_into_body(in, k, left, right, stride, frames);
}
GW_WIDE void add_pairs_wide(float* left, float* right, size_t stride, const float* lr, const float* c2,
                            size_t frames) GW_REALTIME {
  add_pairs_body(left, right, stride, lr, c2, frames);
}
GW_WIDE void add_scaled_wide(float* dst, const float* x, float v, size_t floats) GW_REALTIME {
  add_scaled_body(dst, x, v, floats);
}

bool processor_has_avx2() {
  // The query runs while static objects are being initialised, so the processor data is set up
  // explicitly first.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#else
bool processor_has_avx2() { return false; }
#endif

// Must stay above g_wide, which is initialised from it: within one source file, initialisation
// follows the order of definition.
const bool kHasAvx2 = processor_has_avx2();
std::atomic<bool> g_wide{kHasAvx2};

}  // namespace

// Relaxed order is enough, since the flag publishes no other data.
bool wide() { return g_wide.load(std::memory_order_relaxed); }

// A request for the wide loops is dropped where AVX2 is missing, since running them there would
// hit an illegal instruction. Callers can read wide() afterwards to see what took effect.
void set_wide(bool on) { g_wide.store(on && kHasAvx2, std::memory_order_relaxed); }

float level(const float* in, const float* k2, float* lr, size_t floats) {
#ifdef GW_KERNELS_WIDE
  if (wide()) return level_wide(in, k2, lr, floats);
#endif
  return level_plain(in, k2, lr, floats);
}

float level_into(const float* in, float k, float* left, float* right, size_t stride, size_t frames) {
#ifdef GW_KERNELS_WIDE
  if (wide()) return level_into_wide(in, k, left, right, stride, frames);
#endif
  return level_into_plain(in, k, left, right, stride, frames);
}

void add_pairs(float* left, float* right, size_t stride, const float* lr, const float* c2, size_t frames) {
#ifdef GW_KERNELS_WIDE
  if (wide()) return add_pairs_wide(left, right, stride, lr, c2, frames);
#endif
  add_pairs_plain(left, right, stride, lr, c2, frames);
}

void add_scaled(float* dst, const float* x, float v, size_t floats) {
#ifdef GW_KERNELS_WIDE
  if (wide()) return add_scaled_wide(dst, x, v, floats);
#endif
  add_scaled_plain(dst, x, v, floats);
}

}  // namespace gw::audio::kernels
