#pragma once
// The inner loops of the render and mix paths, built twice: for the plain target and, where the processor
// has it, for AVX2, chosen at run time. Both do the same operations per sample in the same order and never
// fuse a multiply with an add, so they give the same result bit for bit.

#include <cstddef>

#include "base/realtime.h"

namespace gw::audio::kernels {

// Whether the AVX2 loops run. Tests turn them off to compare with the plain loops; they cannot be turned on
// where the processor lacks AVX2. Not while audio threads run.
bool wide() GW_REALTIME;
void set_wide(bool on);

// lr[i] = in[i] * k2[i] for `floats` samples of interleaved stereo frames (an even count). Returns the
// largest magnitude of a frame as the mixer counts it: per frame max(|left|, |right|), where a NaN on the
// left hides the frame and a NaN on the right hides only that sample.
float level(const float* in, const float* k2, float* lr, size_t floats) GW_REALTIME;

// The same peak of in * k, a sample gain for every sample, with the products written apart as a sum from
// silence has them: left[f * stride] = 0 + in[2f] * k, right[f * stride] = 0 + in[2f + 1] * k for `frames`
// frames.
float level_into(const float* in, float k, float* left, float* right, size_t stride, size_t frames) GW_REALTIME;

// For each of `frames` frames f: left[f * stride] += lr[2f] + c2[2f], right[f * stride] += lr[2f + 1] + c2[2f + 1].
// Left and right are different channels of one block, or of two.
void add_pairs(float* left, float* right, size_t stride, const float* lr, const float* c2, size_t frames) GW_REALTIME;

// dst[i] += x[i] * v.
void add_scaled(float* dst, const float* x, float v, size_t floats) GW_REALTIME;

}  // namespace gw::audio::kernels
