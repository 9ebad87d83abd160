/*
 * Gives the kernel sets this processor can run, fastest first, by dropping unusable sets from the
 * front of the list.
 */
#include <array>

#include "modules/codec/exact_dft_kernels.hpp"

namespace marlune {

std::span<const DftKernels* const> available_dft_kernels() {
    static const std::array<const DftKernels*, 2> fastest_first{&avx_dft_kernels, &sse2_dft_kernels};
    std::span<const DftKernels* const> usable(fastest_first);
    while (!instruction_set_usable(usable.front()->set)) usable = usable.subspan(1);  // SSE2 always is
    return usable;
}

}  // namespace marlune
