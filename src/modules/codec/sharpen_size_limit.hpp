// The frame sizes that sharpening takes on. A transform along a side costs about the side's
// length times its largest prime factor per row: a side with a large prime factor (a crafted
// 1 x 150001 frame) takes minutes to hours, with no way to interrupt it. Terminal frames never
// have such sides.
#pragma once

#include <cstdint>

#include "core/outcome.hpp"

namespace marlune {

// The largest prime factor a side may have: four times the widest terminal one meets. A 1 x 4093
// plane (the largest prime below it) takes about 20 ms for both transforms, a 1 x 16381 plane
// over 200 ms, a 1 x 65521 plane 5 s.
inline constexpr std::int32_t largest_sharpened_prime_factor = 4096;

// True when `n` (> 0) has a prime factor above `bound`.
bool has_prime_factor_above(std::int32_t n, std::int32_t bound) noexcept;

// Fails with -201 (StsBadSize), naming the size, when a side of a rows x cols frame has a prime
// factor above largest_sharpened_prime_factor. Decided from the dimensions alone, before any
// transform starts.
Status check_sharpen_size(std::int32_t rows, std::int32_t cols);

}  // namespace marlune
