#pragma once

// The single-precision hyperbolic tangent of the clipper.
//
// On x86-64 with glibc it is the C library's vector tanhf (libmvec), which
// is many times faster than calling scalar tanhf per sample and differs from
// it by at most 2 units in the last place. The 8-lane AVX2 form is used when
// the CPU has it, else the 4-lane SSE form; each lane's result depends only
// on its own input, so clipperTanh (one value) and tanh8 (eight values) give
// identical results. Elsewhere it is scalar tanhf. The clipper kernels
// (ClipKernel.h) call the same vector functions directly.
//
// No allocation, no locks: safe on the audio thread.

namespace pentamor::dsp
{

/// out[i] = tanh (in[i]) for i = 0..7. in and out may be the same array.
void tanh8 (const float* in, float* out) noexcept;

/// The clipper's argument limit: tanh is exactly +-1 in float32 for every
/// |x| >= 10 (checked for every such float against libmvec), while the
/// vector tanhf takes a slow scalar path for large and infinite arguments
/// (an infinite one is what a knee of 0 dB produces). So arguments are
/// limited to +-10 first, which changes no result.
inline constexpr float clipperTanhLimit = 10.0f;

/// tanh of one value as the clipper computes it: the argument limited to
/// +-clipperTanhLimit (NaN passes), then one lane of tanh8.
float clipperTanh (float x) noexcept;

} // namespace pentamor::dsp
