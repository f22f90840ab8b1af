#pragma once

#include <cpuid.h>

namespace vemo {

/// The builds in which the hottest byte loops exist, slowest first.
enum class kernel_build { baseline, avx2, avx512 };

/// Whether this processor runs `build`'s kernels. The AVX-512 ones need byte and word instructions.
inline bool cpu_supports(kernel_build build)
{
    __builtin_cpu_init();
    switch (build) {
    case kernel_build::avx512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    case kernel_build::avx2: return __builtin_cpu_supports("avx2");
    case kernel_build::baseline: break;
    }
    return true;
}

inline kernel_build best_kernel_build()
{
    if (cpu_supports(kernel_build::avx512)) return kernel_build::avx512;
    return cpu_supports(kernel_build::avx2) ? kernel_build::avx2 : kernel_build::baseline;
}

inline bool cpu_has_aes()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes");
}

/// Whether this processor has AES-NI, AVX2 and VAES, which runs AES on two blocks at a time in a 256-bit
/// register, and the system saves those registers. Asked of the processor itself, since not every
/// compiler's built-in check knows VAES.
inline bool cpu_has_wide_aes()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    constexpr unsigned aes_and_avx = bit_AES | bit_OSXSAVE | bit_AVX;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & aes_and_avx) != aes_and_avx) return false;
    // The system's enabled state (XCR0), of which bits 1 and 2 save the 128-bit and 256-bit registers.
    unsigned enabled = 0, enabled_high = 0;
    asm("xgetbv" : "=a"(enabled), "=d"(enabled_high) : "c"(0));
    if ((enabled & 0b110) != 0b110) return false;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_AVX2) && (ecx & bit_VAES);
}

}  // namespace vemo
