#pragma once

namespace vemo {

/// The builds in which the hottest byte loops exist, slowest first.
enum class kernel_build { baseline, avx2, avx512 };

inline bool cpu_supports(kernel_build build)
{
    __builtin_cpu_init();
    switch (build) {
    case kernel_build::avx512: return __builtin_cpu_supports("avx512f");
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

}  // namespace vemo
