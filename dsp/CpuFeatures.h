#pragma once

// The run-time CPU query behind the choice between the SSE and the AVX2
// forms of the block kernels and of the clipper's tanh. Each of those makes
// its choice once, while the program loads, so nothing is queried on the
// audio thread.

namespace pentamor::dsp
{

/// True when the CPU running the program has AVX2; false on other
/// architectures. [any thread]
inline bool cpuHasAvx2() noexcept
{
#if defined (__x86_64__) || defined (__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2");
#else
    return false;
#endif
}

} // namespace pentamor::dsp
