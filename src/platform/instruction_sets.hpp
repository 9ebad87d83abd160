// The x86-64 vector instruction sets our kernels are built for, and the one place that asks the
// processor which of them it runs. A build may cap them (CMake option MARLUNE_ISA_CAP) so that
// every test can exercise the slower kernels on a machine that has faster ones.
#pragma once

#include <string_view>

namespace marlune {

// In rising order; a kernel for one set may use the sets before it.
enum class InstructionSet { sse2, avx, avx2, avx512f };

// The set's name as the build option and the benchmarks spell it: "sse2", "avx", "avx2", "avx512f".
std::string_view instruction_set_name(InstructionSet set) noexcept;

// The highest set the build lets a kernel use (CMake option MARLUNE_ISA_CAP; avx512f when uncapped).
InstructionSet instruction_set_cap() noexcept;

// Whether kernels built for `set` may run here: the processor has it and the build's cap allows
// it. SSE2, the x86-64 baseline, always.
bool instruction_set_usable(InstructionSet set) noexcept;

}  // namespace marlune
