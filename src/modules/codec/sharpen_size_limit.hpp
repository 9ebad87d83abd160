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

// The estimated cost of sharpening one rows x cols frame (rows, cols > 0), in steps:
//
// - the transforms: a mixed-radix transform of length n spends about f steps per element on each
//   prime factor f of n, so W(n), the sum of n's prime factors with multiplicity, steps per
//   element in all. The row pass transforms all rows along the columns; the column pass
//   transforms columns 0..cols/2 along the rows (the inverse reads no others). SIMD lanes carry 8
//   rows (row pass) or 8 columns (column pass) at once, so both counts are rounded up to a
//   multiple of 8; cv::dft, which takes single rows and columns, spends about as much on one of
//   them as the lanes on eight;
// - memory: every pixel passes through memory several times (conversion, transposition, gains,
//   planes), which costs about as much as 64 steps once a frame outgrows the caches (measured:
//   a 1920 x 1080 frame took half as long again as the bound's frame, with half its steps).
//
//   cost = ceil8(rows) * cols * W(cols) + ceil8(cols / 2 + 1) * rows * W(rows) + 64 * rows * cols
//
// for one plane in one direction; all six transforms of a frame are that many times it.
// Saturates instead of overflowing, so absurd sizes compare as absurd.
std::uint64_t estimate_sharpen_cost(std::int32_t rows, std::int32_t cols) noexcept;

// W(n): the sum of the prime factors of n (> 0) with multiplicity; 0 for 1.
std::uint64_t sum_of_prime_factors(std::int32_t n) noexcept;

inline constexpr std::uint64_t sharpen_steps_per_pixel = 64;
// The terminal the bound is made for, and its costliest map: 499 columns (a prime) by the
// display height of 200 rows, 398 = 2 x 199.
inline constexpr int largest_terminal_columns = 500;
inline constexpr int largest_terminal_rows = 200;
inline constexpr std::int32_t costliest_map_rows = 398;
inline constexpr std::int32_t costliest_map_cols = 499;
// estimate_sharpen_cost(398, 499); codec_sharpen_size_limit_test proves that no map of such a
// terminal costs more.
inline constexpr std::uint64_t largest_sharpen_cost = 132'790'416;

// What sharpening holds at its peak, the first frame of a size (gains, the exact transform's
// buffers, its self-check against cv::dft, the result planes): about 48 bytes a pixel, measured
// (cv::dft alone: 30 to 40), counted as 52. The bound admits at most largest_sharpen_cost / 64
// pixels, so no admitted frame needs more than 108 MB.
inline constexpr std::uint64_t sharpen_bytes_per_pixel = 52;
static_assert(largest_sharpen_cost / sharpen_steps_per_pixel * sharpen_bytes_per_pixel < 108'000'000);

// A frame refused for its cost that has a side with a prime factor above this is told so: eight
// rows or columns of that length alone cost more than the bound.
inline constexpr std::int32_t largest_sharpened_prime_factor = 4096;

// True when `n` (> 0) has a prime factor above `bound`.
bool has_prime_factor_above(std::int32_t n, std::int32_t bound) noexcept;

// Fails with -201 (StsBadSize), naming the size and the reason, when sharpening a rows x cols
// frame would cost more than largest_sharpen_cost. Frames without pixels pass (sharpening
// reports them its own way).
Status check_sharpen_size(std::int32_t rows, std::int32_t cols);

}  // namespace marlune
