// The exact transform's kernels for AVX (compiled with -mavx, chosen at run time): eight lanes.
#include "modules/codec/exact_dft_kernels.hpp"

namespace marlune {
namespace {

typedef float V __attribute__((vector_size(32)));
#include "modules/codec/exact_dft_kernel.inc"

}  // namespace

// Constant-initialised: no code of this file runs unless the kernels are chosen.
constinit const DftKernels avx_dft_kernels{InstructionSet::avx, lanes, rows_forward, columns, rows_inverse};

}  // namespace marlune
