#include "modules/codec/sharpen_size_limit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <opencv2/core.hpp>

#include "modules/codec/video_codec.hpp"

namespace marlune {
namespace {

TEST(SharpenSizeLimit, FindsPrimeFactorsAboveTheBound) {
    const struct {
        std::int32_t n;
        bool above;
    } cases[] = {
        {1, false},           {2, false},       {4093, false},  // the largest prime allowed
        {4096, false},        {4099, true},                     // the smallest prime refused
        {150000, false},      {150001, true},   {2 * 4099, true},
        {4093 * 4093, false}, {1 << 30, false}, {std::numeric_limits<std::int32_t>::max(), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_prime_factor_above(c.n, largest_sharpened_prime_factor), c.above) << c.n;
    }
}

// Sides with a large prime factor are refused before any transform; every other size is
// sharpened, and an amount of 0 copies a frame of any size.
TEST(SharpenSizeLimit, SharpeningRefusesSidesWithALargePrimeFactor) {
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
        {2, 8198, 0.5f,
         "Cannot sharpen a 8198x2 frame: a side with a prime factor above 4096 takes too long to transform"},
        {1, 4099, 0.0f, nullptr},
        {3, 4093, 0.5f, nullptr},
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
