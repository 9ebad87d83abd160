// The frame sizes that sharpening takes on, decided from the dimensions alone before anything is
// allocated or transformed: the transform holds the interpreter lock and cannot be interrupted,
// so a crafted recording of a few kilobytes must not make it run for minutes or take gigabytes.
//
// The bound is what the costliest character map of a terminal of up to 500 columns x 200 rows
// needs (maps of 1..500 columns by a display height of 2..398 pixels): every such map is
// sharpened, and no frame whose estimate is higher is tried.
#pragma once

#include <cstdint>

#include "core/outcome.hpp"

namespace marlune {

// The estimated cost of sharpening one rows x cols frame (rows, cols > 0).
//
// work: a mixed-radix transform of length n spends about f steps per element on each prime
// factor f of n, so W(n), the sum of n's prime factors with multiplicity, steps per element in
// all. The row pass transforms all rows along the columns; the column pass transforms columns
// 0..cols/2 along the rows (the inverse reads no others). SIMD lanes carry 8 rows (row pass) or 8
// columns (column pass) at once, so both counts are rounded up to a multiple of 8; cv::dft, which
// takes single rows and columns, spends about as much on one of them as the lanes on eight. So
//   work = ceil8(rows) * cols * W(cols) + ceil8(cols / 2 + 1) * rows * W(rows)
// for one plane in one direction; all six transforms of a frame are that many times it.
//
// memory: the bytes sharpening holds at its peak, the first frame of a size (gains, the exact
// transform's buffers, its self-check against cv::dft and the result planes): about 48 a pixel,
// measured (cv::dft alone: 30 to 40), counted as 52.
struct SharpenCost {
    std::uint64_t work = 0;
    std::uint64_t memory = 0;
};

// W(n): the sum of the prime factors of n (> 0) with multiplicity; 0 for 1.
std::uint64_t sum_of_prime_factors(std::int32_t n) noexcept;

// Saturates instead of overflowing, so absurd sizes compare as absurd.
SharpenCost estimate_sharpen_cost(std::int32_t rows, std::int32_t cols) noexcept;

inline constexpr std::uint64_t sharpen_bytes_per_pixel = 52;
// The terminal these limits are made for, and its costliest map: 499 columns (a prime) by the
// display height of 200 rows, 398 = 2 x 199.
inline constexpr int largest_terminal_columns = 500;
inline constexpr int largest_terminal_rows = 200;
inline constexpr std::int32_t costliest_map_rows = 398;
inline constexpr std::int32_t costliest_map_cols = 499;
// estimate_sharpen_cost(398, 499).work; codec_sharpen_size_limit_test proves that no map of such
// a terminal needs more.
inline constexpr std::uint64_t largest_sharpen_work = 120'079'888;
// A 1920 x 1080 frame needs 103 MiB of it, the largest terminal map under 10 MiB.
inline constexpr std::uint64_t largest_sharpen_memory = std::uint64_t{128} << 20;

// A frame refused for its work that has a side with a prime factor above this is told so: eight
// rows or columns of that length alone cost more than the bound.
inline constexpr std::int32_t largest_sharpened_prime_factor = 4096;

// True when `n` (> 0) has a prime factor above `bound`.
bool has_prime_factor_above(std::int32_t n, std::int32_t bound) noexcept;

// Fails with -201 (StsBadSize), naming the size and the reason, when sharpening a rows x cols
// frame would cost more than the bounds above. Frames without pixels pass (sharpening reports
// them its own way).
Status check_sharpen_size(std::int32_t rows, std::int32_t cols);

}  // namespace marlune
