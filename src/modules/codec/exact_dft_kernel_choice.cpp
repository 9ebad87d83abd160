#include <array>

#include "modules/codec/exact_dft_kernels.hpp"

namespace marlune {

std::span<const DftKernels* const> available_dft_kernels() {
    static const std::array<const DftKernels*, 2> with_avx{&avx_dft_kernels, &sse2_dft_kernels};
    if (__builtin_cpu_supports("avx")) return with_avx;
    return std::span(with_avx).subspan(1);
}

}  // namespace marlune
