// Frequency-domain sharpening, checked against a straightforward DFT in double precision and
// against the gain ramp written out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/internal_fault.hpp"
#include "modules/codec/sharpen_gain.hpp"
#include "modules/codec/video_codec.hpp"

namespace marlune {
namespace {

// Distance along a wrapped axis as the sharpening defines it: the shorter way round, except the
// middle index of an odd axis and the only index of a one-long axis, which go the long way.
int expected_distance(int i, int n) {
    // Worked cases: for n = 5 and i = 2, the middle index gives 5 - 2 = 3 and not 2; for n = 4 and
    // i = 2, both ways are 2; for n = 1, index 0 gives 1 and not 0, so a one-long axis never has a
    // zero distance.
    if (n == 1) return 1;
    if (n % 2 == 1 && i == n / 2) return n - i;
    return std::min(i, n - i);
}

// The gain grows with the radial distance, scaled by half the row count even when columns differ.
// For example, 4x4 at amount 1, cell (2, 2): sqrt(4 + 4) / 2 = 1.4142, so the gain is 2.4142; cell
// (1, 1) gives 1.7071.
double expected_gain(int y, int x, int rows, int cols, double amount) {
    const double dy = expected_distance(y, rows);
    const double dx = expected_distance(x, cols);
    return 1.0 + amount * std::sqrt(dx * dx + dy * dy) / (rows / 2.0);
}

// Each row lists the expected distance of every index 0..n-1. For example, n = 3 gives its middle
// index 1 the long way round (3 - 1 = 2), and n = 1 gives 1.
TEST(SharpenGain, WrappedDistancesUseStrictComparisons) {
    const struct {
        int n;
        std::vector<int> distances;
    } cases[] = {
        {1, {1}},          {2, {0, 1}},          {3, {0, 2, 1}},
        {4, {0, 1, 2, 1}}, {5, {0, 1, 3, 2, 1}}, {6, {0, 1, 2, 3, 2, 1}},
    };
    for (const auto& c : cases) {
        std::vector<int> distances;
        for (int i = 0; i < c.n; ++i) distances.push_back(wrapped_distance(i, c.n));
        EXPECT_EQ(distances, c.distances) << "n = " << c.n;
    }
}

// The table is the ramp worked by hand. For example, (1, 2) has dy = 1 and dx = 2, so sqrt(5) / 2
// = 1.1180 and the gain is 2.1180. The 5e-5 tolerance covers the four-decimal rounding of the
// table.
TEST(SharpenGain, FourByFourTableAtAmountOne) {
    const double expected[4][4] = {
        {1.0, 1.5, 2.0, 1.5},
        {1.5, 1.7071, 2.1180, 1.7071},
        {2.0, 2.1180, 2.4142, 2.1180},
        {1.5, 1.7071, 2.1180, 1.7071},
    };
    const std::vector<float> gains = sharpen_gain_table(4, 4, 1.0f);
    ASSERT_EQ(gains.size(), 16u);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) EXPECT_NEAR(gains[y * 4 + x], expected[y][x], 5e-5) << y << ", " << x;
    }
}

// The shapes mix odd, one-long and non-square axes, so the divisor rows / 2.0 is often fractional
// (2.5 for five rows, 0.5 for one). The tolerance is relative because the table is float.
TEST(SharpenGain, RampDividesByHalfTheRowsForEveryShape) {
    const struct { int rows, cols; } shapes[] = {{5, 4}, {4, 5}, {1, 3}, {3, 1}, {1, 1}, {2, 9}, {7, 6}};
    for (const auto& shape : shapes) {
        for (const float amount : {1.0f, 0.3f, 2.5f}) {
            const std::vector<float> gains = sharpen_gain_table(shape.rows, shape.cols, amount);
            ASSERT_EQ(gains.size(), static_cast<std::size_t>(shape.rows * shape.cols));
            for (int y = 0; y < shape.rows; ++y) {
                for (int x = 0; x < shape.cols; ++x) {
                    const double want = expected_gain(y, x, shape.rows, shape.cols, amount);
                    EXPECT_NEAR(gains[y * shape.cols + x], want, want * 1e-6)
                        << shape.rows << "x" << shape.cols << " at (" << y << ", " << x << "), amount "
                        << amount;
                }
            }
        }
    }
}

using Spectrum = std::vector<std::complex<double>>;

// O(n^2) two-dimensional DFT; inverse includes the 1 / (rows * cols) scale.
Spectrum naive_dft(const Spectrum& values, int rows, int cols, bool inverse) {
    // The forward transform uses a negative exponent and the inverse a positive one.
    const double sign = inverse ? 1.0 : -1.0;
    Spectrum out(values.size());
    for (int u = 0; u < rows; ++u) {
        for (int v = 0; v < cols; ++v) {
            std::complex<double> sum;
            for (int y = 0; y < rows; ++y) {
                for (int x = 0; x < cols; ++x) {
                    const double angle =
                        sign * 2.0 * std::numbers::pi *
                        (static_cast<double>(u * y) / rows + static_cast<double>(v * x) / cols);
                    sum += values[y * cols + x] * std::polar(1.0, angle);
                }
            }
            // Only the inverse divides by rows * cols, so a forward then inverse pass with unit
            // gains returns the input.
            out[u * cols + v] = inverse ? sum / static_cast<double>(rows * cols) : sum;
        }
    }
    return out;
}

// The sharpened channel before the conversion to 8 bits, clamped to 0..255. Valid where the gains
// keep the spectrum conjugate-symmetric (even or one-long axes), so the inverse is real.
std::vector<double> reference_channel(const cv::Mat& frame, int channel, float amount) {
    // Each channel is transformed on its own, using the same gain ramp as the library table.
    const int rows = frame.rows, cols = frame.cols;
    Spectrum plane(static_cast<std::size_t>(rows * cols));
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) plane[y * cols + x] = frame.at<cv::Vec3b>(y, x)[channel];
    }
    Spectrum spectrum = naive_dft(plane, rows, cols, false);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) spectrum[y * cols + x] *= expected_gain(y, x, rows, cols, amount);
    }
    const Spectrum restored = naive_dft(spectrum, rows, cols, true);
    std::vector<double> values;
    // Taking the real part and clamping to 0..255 models the saturation of the 8-bit conversion;
    // rounding is left to the tolerance in the test.
    for (const auto& value : restored) values.push_back(std::clamp(value.real(), 0.0, 255.0));
    return values;
}

// cv::randu's upper bound is exclusive, so 256 yields the whole 0..255 byte range.
cv::Mat random_frame(int rows, int cols, int type = CV_8UC3) {
    cv::Mat frame(rows, cols, type);
    cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
    return frame;
}

bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
    // Type and size must match before any norm is taken, and two empty matrices count as equal
    // without computing one.
    return a.type() == b.type() && a.size == b.size && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

TEST(SharpenWithDft, MatchesAStraightforwardDftWithRoundingAndSaturation) {
    // The fixed RNG state makes the random frames repeatable from run to run.
    cv::theRNG().state = 11;
    // Every shape has even or one-long axes, the only case in which reference_channel's inverse is
    // real.
    const struct { int rows, cols; } shapes[] = {{1, 1}, {1, 6}, {6, 1}, {2, 2}, {4, 4}, {6, 8}, {8, 10}};
    for (const auto& shape : shapes) {
        const cv::Mat frame = random_frame(shape.rows, shape.cols);
        const cv::Mat before = frame.clone();
        for (const float amount : {0.05f, 0.5f, 1.0f, 3.0f}) {
            SCOPED_TRACE(std::to_string(shape.rows) + "x" + std::to_string(shape.cols) + " amount " +
                         std::to_string(amount));
            const auto sharpened = VideoCodec::sharpen_with_dft(frame, amount);
            ASSERT_TRUE(sharpened.ok()) << sharpened.failure().message;
            ASSERT_EQ(sharpened.value().type(), CV_8UC3);
            ASSERT_EQ(sharpened.value().size(), frame.size());
            for (int channel = 0; channel < 3; ++channel) {
                const std::vector<double> want = reference_channel(frame, channel, amount);
                for (int y = 0; y < shape.rows; ++y) {
                    for (int x = 0; x < shape.cols; ++x) {
                        // Round to nearest: within half a step of the exact value (float slack).
                        EXPECT_NEAR(sharpened.value().at<cv::Vec3b>(y, x)[channel], want[y * shape.cols + x],
                                    0.52)
                            << "channel " << channel << " at (" << y << ", " << x << ")";
                    }
                }
            }
            // Sharpening must read its input only; the clone taken before the loop shows that no
            // byte changed over all four amounts.
            EXPECT_TRUE(same_bytes(frame, before)) << "the input was changed";
        }
    }
}

// Uniform planes have only the zero-frequency bin. Its distance is 0 on any axis longer than one,
// so its gain is 1 and the value is kept, even on an odd 5x7 plane. A one-row plane has dy = 1 at
// that bin, so its gain is 1 + 2 * amount: at 0.25 that is 1.5, mapping 50 to 75, 10 to 15 and 200
// to 300, which saturates to 255. A 1x1 plane at 0.1 gets 1.2828, and 100 * 1.2828 rounds to 128.
TEST(SharpenWithDft, UniformPlanesAndSinglePixels) {
    const struct {
        const char* name;
        int rows, cols;
        cv::Scalar fill;
        float amount;
        cv::Vec3b expected;
    } cases[] = {
        {"1x1 at 0.1: gain 1 + 2 sqrt 2 * 0.1", 1, 1, {100, 100, 100}, 0.1f, {128, 128, 128}},
        {"1x1 at 1 saturates", 1, 1, {100, 100, 100}, 1.0f, {255, 255, 255}},
        {"uniform 2x2 keeps its value", 2, 2, {0, 77, 255}, 1.0f, {0, 77, 255}},
        {"uniform odd 5x7 keeps its value", 5, 7, {3, 128, 250}, 1.0f, {3, 128, 250}},
        {"uniform row: zero frequency gains 1 + 2 * amount", 1, 4, {50, 10, 200}, 0.25f, {75, 15, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sharpened =
            VideoCodec::sharpen_with_dft(cv::Mat(c.rows, c.cols, CV_8UC3, c.fill), c.amount);
        ASSERT_TRUE(sharpened.ok()) << sharpened.failure().message;
        ASSERT_EQ(sharpened.value().size(), cv::Size(c.cols, c.rows));
        sharpened.value().forEach<cv::Vec3b>(
            [&](const cv::Vec3b& pixel, const int*) { EXPECT_EQ(pixel, c.expected); });
    }
}

// One- and two-channel frames and an empty three-channel frame all fail with code -211 and the
// stated messages, rather than faulting.
TEST(SharpenWithDft, NeedsThreePlanesAndTakesTheFirstThree) {
    const struct {
        cv::Mat frame;
        const char* message;
    } too_few[] = {
        {cv::Mat(2, 2, CV_8UC1, cv::Scalar::all(9)), "Index: 1 out of bounds: 0..1"},
        {cv::Mat(2, 2, CV_8UC2, cv::Scalar::all(9)), "Index: 2 out of bounds: 0..2"},
        {cv::Mat(0, 0, CV_8UC3), "Index: 0 out of bounds: 0..0"},
    };
    for (const auto& c : too_few) {
        const auto sharpened = VideoCodec::sharpen_with_dft(c.frame, 1.0f);
        ASSERT_FALSE(sharpened.ok()) << c.message;
        EXPECT_EQ(sharpened.failure().code, -211);
        EXPECT_EQ(sharpened.failure().message, c.message);
    }

    // A four-channel frame sharpens to the same bytes as its first three channels copied out by
    // mixChannels, so the fourth plane plays no part in the result.
    cv::theRNG().state = 5;
    const cv::Mat four = random_frame(6, 8, CV_8UC4);
    cv::Mat three(four.size(), CV_8UC3);
    const int from_to[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&four, 1, &three, 1, from_to, 3);
    const auto from_four = VideoCodec::sharpen_with_dft(four, 0.7f);
    const auto from_three = VideoCodec::sharpen_with_dft(three, 0.7f);
    ASSERT_TRUE(from_four.ok() && from_three.ok());
    EXPECT_TRUE(same_bytes(from_four.value(), from_three.value()));
}

// At amount 0, -0, a negative amount or minus infinity, no channel check is made. A strided
// sub-matrix, one-channel, float and empty matrices all come back as byte-equal copies.
TEST(SharpenWithDft, AmountAtMostZeroGivesAnIndependentCopyOfAnyFrame) {
    cv::theRNG().state = 3;
    const cv::Mat larger = random_frame(7, 9);
    const cv::Mat frames[] = {larger(cv::Rect(1, 2, 5, 4)), cv::Mat(3, 2, CV_8UC1, cv::Scalar::all(4)),
                              cv::Mat(2, 2, CV_32FC2, cv::Scalar::all(-1.5)), cv::Mat()};
    for (const cv::Mat& frame : frames) {
        for (const float amount : {0.0f, -0.0f, -2.0f, -std::numeric_limits<float>::infinity()}) {
            const cv::Mat before = frame.clone();
            auto copy = VideoCodec::sharpen_with_dft(frame, amount);
            ASSERT_TRUE(copy.ok()) << copy.failure().message;
            EXPECT_TRUE(same_bytes(copy.value(), frame))
                << cv::typeToString(frame.type()) << " at " << amount;
            if (frame.empty()) continue;
            // The copy must own separate storage: overwriting it leaves the source as it was. An
            // empty matrix has no data to compare, so it is skipped.
            EXPECT_NE(copy.value().data, frame.data);
            copy.value().setTo(cv::Scalar::all(1));
            EXPECT_TRUE(same_bytes(frame, before));
        }
    }
}

// NaN fails the at-most-zero comparison, so it takes the sharpening path instead of the copy path;
// the uniform frame then no longer matches its input.
TEST(SharpenWithDft, NanAmountIsNotTreatedAsNoSharpening) {
    const cv::Mat frame(4, 4, CV_8UC3, cv::Scalar(100, 100, 100));
    const auto sharpened = VideoCodec::sharpen_with_dft(frame, std::numeric_limits<float>::quiet_NaN());
    ASSERT_TRUE(sharpened.ok()) << sharpened.failure().message;
    EXPECT_FALSE(same_bytes(sharpened.value(), frame));
}

// Refuses every allocation while installed as OpenCV's default allocator.
class RefusingAllocator : public cv::MatAllocator {
public:
    // The matrix overload raises StsNoMem through CV_Error, and the buffer overload reports
    // failure, so no Mat can be created while this allocator is installed.
    cv::UMatData* allocate(int, const int*, int, void*, size_t*, cv::AccessFlag,
                           cv::UMatUsageFlags) const override {
        CV_Error(cv::Error::StsNoMem, "allocation refused");
    }
    bool allocate(cv::UMatData*, cv::AccessFlag, cv::UMatUsageFlags) const override { return false; }
    // Nothing is ever allocated, so there is nothing to free.
    void deallocate(cv::UMatData*) const override {}
};

// Amount 0 takes the copy path. When that copy cannot be allocated, the result is an InternalFault
// exception carrying the text shown, not a failed Outcome.
TEST(SharpenWithDft, CopyThatCannotBeMadeIsAnInternalFault) {
    const cv::Mat frame(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    RefusingAllocator refusing;
    cv::MatAllocator* const previous = cv::Mat::getDefaultAllocator();
    cv::Mat::setDefaultAllocator(&refusing);
    try {
        (void)VideoCodec::sharpen_with_dft(frame, 0.0f);
        ADD_FAILURE() << "no fault";
    } catch (const InternalFault& fault) {
        EXPECT_STREQ(fault.what(), "Cannot clone Mat");
    } catch (...) {
        ADD_FAILURE() << "another exception";
    }
    // Every exception is caught above, so the previous default allocator is always restored before
    // later tests run.
    cv::Mat::setDefaultAllocator(previous);
}

}  // namespace
}  // namespace marlune
