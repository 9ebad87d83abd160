#include <gtest/gtest.h>

#include "platform/instruction_sets.hpp"

namespace marlune {
namespace {

constexpr InstructionSet all_sets[] = {InstructionSet::sse2, InstructionSet::avx, InstructionSet::avx2,
                                       InstructionSet::avx512f};

// The build passes its MARLUNE_ISA_CAP here too, so that a cap lost on the way to the library fails.
TEST(InstructionSets, KernelsStayWithinTheBuildsCap) {
    EXPECT_EQ(instruction_set_name(instruction_set_cap()), MARLUNE_EXPECTED_ISA_CAP);
    EXPECT_TRUE(instruction_set_usable(InstructionSet::sse2));
    for (InstructionSet set : all_sets) {
        if (set > instruction_set_cap()) {
            EXPECT_FALSE(instruction_set_usable(set)) << instruction_set_name(set);
        }
    }
}

}  // namespace
}  // namespace marlune
