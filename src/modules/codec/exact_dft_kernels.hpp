// The exact transform's kernels for each instruction set, and the choice among them.
#pragma once

#include <span>

#include "modules/codec/exact_dft_types.hpp"

namespace marlune {

extern const DftKernels sse2_dft_kernels;  // x86-64 baseline: always there
extern const DftKernels avx_dft_kernels;   // only where the processor has AVX

// The kernels this processor (and the build's cap) allows, fastest first.
std::span<const DftKernels* const> available_dft_kernels();

}  // namespace marlune
