/*
 * Decides which vector instruction sets kernels may use by combining a build-time cap with what
 * the processor reports. A set above the cap is refused without asking the processor; a set within
 * it is checked with __builtin_cpu_supports.
 */
#include "platform/instruction_sets.hpp"

namespace marlune {
namespace {

// Set by the build (MARLUNE_ISA_CAP): the highest set a kernel may use.
#ifdef MARLUNE_ISA_CAP
constexpr InstructionSet cap = InstructionSet::MARLUNE_ISA_CAP;
#else
// Uncapped builds allow every set, since avx512f is the highest enumerator.
constexpr InstructionSet cap = InstructionSet::avx512f;
#endif

bool processor_has(InstructionSet set) noexcept {
    switch (set) {
        case InstructionSet::sse2:
            return true;
        case InstructionSet::avx:
            return __builtin_cpu_supports("avx");
        case InstructionSet::avx2:
            return __builtin_cpu_supports("avx2");
        case InstructionSet::avx512f:
            return __builtin_cpu_supports("avx512f");
    }
    // Reached only for a value outside the four enumerators, which then counts as absent.
    return false;
}

}  // namespace

std::string_view instruction_set_name(InstructionSet set) noexcept {
    switch (set) {
        case InstructionSet::sse2:
            return "sse2";
        case InstructionSet::avx:
            return "avx";
        case InstructionSet::avx2:
            return "avx2";
        case InstructionSet::avx512f:
            return "avx512f";
    }
    return "?";
}

InstructionSet instruction_set_cap() noexcept {
    return cap;
}

bool instruction_set_usable(InstructionSet set) noexcept {
    // Relies on the enum's rising order. With the cap at avx2, avx512f compares above it and is
    // refused even on a processor that has it.
    return set <= cap && processor_has(set);
}

}  // namespace marlune
