#include "modules/codec/sharpen_size_limit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include <opencv2/core.hpp>

#include "modules/codec/video_codec.hpp"

namespace marlune {
namespace {

constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();

TEST(SharpenSizeLimit, FactorsSides) {
    const struct {
        std::int32_t n;
        std::uint64_t sum;
        bool prime_above_4096;
    } cases[] = {
        {1, 0, false},
        {2, 2, false},
        {398, 2 + 199, false},
        {499, 499, false},
        {500, 2 + 2 + 5 + 5 + 5, false},
        {4093, 4093, false},  // the largest prime below 4096
        {4096, 24, false},
        {4099, 4099, true},  // the smallest above
        {2 * 4099, 2 + 4099, true},
        {150000, 36, false},
        {4093 * 4093, 2 * 4093, false},
        {1 << 30, 60, false},
        {int32_max, int32_max, true},  // a prime
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sum_of_prime_factors(c.n), c.sum) << c.n;
        EXPECT_EQ(has_prime_factor_above(c.n, largest_sharpened_prime_factor), c.prime_above_4096) << c.n;
    }
}

// Every character map of a terminal of 1..500 columns and 1..200 rows is sharpened, and the bound
// is exactly what the costliest of them needs: nothing costlier is admitted.
TEST(SharpenSizeLimit, AdmitsEveryMapOfATerminalUpTo500By200AndNothingCostlier) {
    std::uint64_t most = 0;
    std::string costliest;
    for (int rows = 1; rows <= largest_terminal_rows; ++rows) {
        const std::int32_t height = std::max(2 * rows - 2, 2);
        for (std::int32_t columns = 1; columns <= largest_terminal_columns; ++columns) {
            const Status admitted = check_sharpen_size(height, columns);
            ASSERT_TRUE(admitted.ok()) << columns << " x " << height << ": " << admitted.failure().message;
            const std::uint64_t cost = estimate_sharpen_cost(height, columns);
            if (cost > most) costliest = std::to_string(columns) + "x" + std::to_string(height);
            most = std::max(most, cost);
        }
    }
    EXPECT_EQ(most, largest_sharpen_cost);
    EXPECT_EQ(costliest, std::to_string(costliest_map_cols) + "x" + std::to_string(costliest_map_rows));
}

TEST(SharpenSizeLimit, RefusesFramesCostlierThanAnyTerminalMap) {
    const std::string costlier = "its transform costs more than that of any frame of a 500x200 terminal";
    const std::string prime = "a side with a prime factor above 4096 takes too long to transform";
    const struct {
        std::int32_t rows;
        std::int32_t cols;
        std::string reason;  // empty: admitted
    } cases[] = {
        {398, 499, ""},          // the costliest terminal map, at the bound
        {398, 503, costlier},    // the map of a terminal 503 columns wide
        {4093, 4093, costlier},  // 48 KB of file, 207 s and 836 MB before the bound
        {1024, 4093, costlier},
        {3, 4093, costlier},  // a group of 8 rows along 4093 already costs more
        {4093, 3, costlier},
        {1, 150001, prime},
        {4099, 1, prime},
        {int32_max, int32_max, prime},
        {1080, 1920, costlier},  // few steps, but a frame that outgrows the caches
        {972, 1458, ""},         // the most pixels admitted
        {1, 150000, ""},
        {2, 8192, ""},
        {1, 1, ""},
        {0, 5, ""},  // no pixels: sharpening reports these its own way
        {-1, 5, ""},
    };
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.cols) + "x" + std::to_string(c.rows);
        const Status size = check_sharpen_size(c.rows, c.cols);
        if (c.reason.empty()) {
            EXPECT_TRUE(size.ok()) << name << ": " << size.failure().message;
        } else {
            ASSERT_FALSE(size.ok()) << name;
            EXPECT_EQ(size.failure().code, codes::StsBadSize) << name;
            EXPECT_EQ(size.failure().message, "Cannot sharpen a " + name + " frame: " + c.reason);
        }
    }
}

// The refusal comes before any transform; an amount of 0 copies a frame of any size.
TEST(SharpenSizeLimit, SharpeningRefusesCostlyFramesBeforeTransformingThem) {
    const struct {
        int rows;
        int cols;
        float amount;
        const char* refusal;  // nullptr: sharpened (or copied)
    } cases[] = {
        {1, 4099, 0.5f,
         "Cannot sharpen a 4099x1 frame: a side with a prime factor above 4096 takes too long to transform"},
        {4099, 1, 0.5f,
         "Cannot sharpen a 1x4099 frame: a side with a prime factor above 4096 takes too long to transform"},
        {3, 4093, 0.5f,
         "Cannot sharpen a 4093x3 frame: its transform costs more than that of any frame of a 500x200 "
         "terminal"},
        {1, 4099, 0.0f, nullptr},
        {2, 8192, 0.5f, nullptr},
        {1, 1, 0.5f, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
        const cv::Mat frame(c.rows, c.cols, CV_8UC3, cv::Scalar(40, 80, 120));
        const Outcome<cv::Mat> sharpened = VideoCodec::sharpen_with_dft(frame, c.amount);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(sharpened.ok()) << sharpened.failure().message;
            EXPECT_EQ(sharpened.value().size(), frame.size());
        } else {
            ASSERT_FALSE(sharpened.ok());
            EXPECT_EQ(sharpened.failure().code, codes::StsBadSize);
            EXPECT_EQ(sharpened.failure().message, c.refusal);
        }
    }
}

}  // namespace
}  // namespace marlune
