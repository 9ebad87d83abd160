// The exact transform's kernels for baseline SSE2: four lanes.
#include "modules/codec/exact_dft_kernels.hpp"

namespace marlune {
namespace {

typedef float V __attribute__((vector_size(16)));
#include "modules/codec/exact_dft_kernel.inc"

}  // namespace

// Constant-initialised: no code of this file runs unless the kernels are chosen.
constinit const DftKernels sse2_dft_kernels{InstructionSet::sse2, lanes, rows_forward, columns, rows_inverse};

}  // namespace marlune
