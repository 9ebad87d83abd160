#include "modules/codec/sharpen_size_limit.hpp"

#include <string>

namespace marlune {

bool has_prime_factor_above(std::int32_t n, std::int32_t bound) noexcept {
    for (std::int32_t factor = 2; factor <= bound && n > 1; ++factor) {
        while (n % factor == 0) n /= factor;
    }
    return n > 1;
}

Status check_sharpen_size(std::int32_t rows, std::int32_t cols) {
    for (const std::int32_t side : {rows, cols}) {
        if (side > 1 && has_prime_factor_above(side, largest_sharpened_prime_factor)) {
            // Python callers see this text (test_hostile_files.py); keep it exactly.
            return Failure{codes::StsBadSize, "Cannot sharpen a " + std::to_string(cols) + "x" +
                                                  std::to_string(rows) +
                                                  " frame: a side with a prime factor above " +
                                                  std::to_string(largest_sharpened_prime_factor) +
                                                  " takes too long to transform"};
        }
    }
    return {};
}

}  // namespace marlune
