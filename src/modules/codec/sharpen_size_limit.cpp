/*
 * Checks, from the dimensions alone, whether sharpening a frame fits the cost bound.
 * check_sharpen_size computes a saturating estimate through estimate_sharpen_cost and compares it
 * with largest_sharpen_cost. Only a refused size is then tested for a large prime factor, which
 * picks the wording of the failure.
 */
#include "modules/codec/sharpen_size_limit.hpp"

#include <limits>
#include <string>

namespace marlune {
namespace {

constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

// Saturating product: on overflow it gives the largest uint64, so an absurd size still compares
// above the bound.
std::uint64_t times(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? saturated : product;
}

std::uint64_t plus(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? saturated : sum;
}

// Rounds a positive count up to a multiple of 8, in 64 bits, so n + 7 cannot overflow: 398 gives
// 400, 7 gives 8.
std::uint64_t ceil8(std::int64_t n) noexcept {
    return static_cast<std::uint64_t>((n + 7) / 8 * 8);
}

}  // namespace

std::uint64_t sum_of_prime_factors(std::int32_t n) noexcept {
    std::uint64_t sum = 0;
    // Testing factor <= n / factor avoids the overflow of factor * factor. Any n left above 1 is a
    // prime: 398 drops 2, leaves 199 and stops after factor 14, giving 201.
    for (std::int32_t factor = 2; factor <= n / factor; ++factor) {
        while (n % factor == 0) {
            sum += static_cast<std::uint64_t>(factor);
            n /= factor;
        }
    }
    return n > 1 ? sum + static_cast<std::uint64_t>(n) : sum;
}

std::uint64_t estimate_sharpen_cost(std::int32_t rows, std::int32_t cols) noexcept {
    const auto r = static_cast<std::uint64_t>(rows), c = static_cast<std::uint64_t>(cols);
    const std::uint64_t row_pass = times(times(ceil8(rows), c), sum_of_prime_factors(cols));
    const std::uint64_t column_pass = times(times(ceil8(cols / 2 + 1), r), sum_of_prime_factors(rows));
    return plus(plus(row_pass, column_pass), times(times(r, c), sharpen_steps_per_pixel));
}

bool has_prime_factor_above(std::int32_t n, std::int32_t bound) noexcept {
    // Stops early once n reaches 1, so a small smooth n ends quickly.
    for (std::int32_t factor = 2; factor <= bound && n > 1; ++factor) {
        while (n % factor == 0) n /= factor;
    }
    return n > 1;
}

Status check_sharpen_size(std::int32_t rows, std::int32_t cols) {
    // Sides that are zero or negative pass without any estimate.
    if (rows <= 0 || cols <= 0 || estimate_sharpen_cost(rows, cols) <= largest_sharpen_cost) return {};
    const bool prime_side = has_prime_factor_above(rows, largest_sharpened_prime_factor) ||
                            has_prime_factor_above(cols, largest_sharpened_prime_factor);
    // Python callers see these texts (test_hostile_files.py); keep them exactly.
    return Failure{
        codes::StsBadSize,
        "Cannot sharpen a " + std::to_string(cols) + "x" + std::to_string(rows) + " frame: " +
            (prime_side ? "a side with a prime factor above " +
                              std::to_string(largest_sharpened_prime_factor) + " takes too long to transform"
                        : "its transform costs more than that of any frame of a " +
                              std::to_string(largest_terminal_columns) + "x" +
                              std::to_string(largest_terminal_rows) + " terminal")};
}

}  // namespace marlune
