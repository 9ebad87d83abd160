// The player's sharpener: the exact transform proved against cv::dft at the first frame of a size,
// and what it does when that proof fails or finds no memory.
#include "modules/codec/dft_sharpener.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/core.hpp>

#include "modules/codec/video_codec.hpp"

namespace marlune {
namespace {

// References that disagree with cv::dft in the last bit of one float stand for a linked OpenCV that
// computes differently: one in the forward spectrum, one only in the sharpened floats.
void off_in_forward(const cv::Mat& input, cv::Mat& output, int flags) {
    DftSharpener::opencv_dft(input, output, flags);
    if (!(flags & cv::DFT_INVERSE)) output.ptr<float>()[3] = std::nextafter(output.ptr<float>()[3], 1e30f);
}

void off_in_inverse(const cv::Mat& input, cv::Mat& output, int flags) {
    DftSharpener::opencv_dft(input, output, flags);
    if (flags & cv::DFT_INVERSE) output.ptr<float>()[3] = std::nextafter(output.ptr<float>()[3], 1e30f);
}

TEST(DftSharpener, LeavesEveryLaterFrameToCvDftOnceTheSelfCheckDiffers) {
    cv::Mat first(118, 200, CV_8UC3), later(118, 200, CV_8UC3), other(64, 90, CV_8UC3);
    cv::randu(first, 0, 256);
    cv::randu(later, 0, 256);
    cv::randu(other, 0, 256);
    const struct {
        DftSharpener::Reference reference;
        bool refused;
    } cases[] = {{&DftSharpener::opencv_dft, false}, {&off_in_forward, true}, {&off_in_inverse, true}};
    for (const auto& c : cases) {
        DftSharpener sharpener(DftEngine::exact_where_it_applies, c.reference);
        DftSharpener opencv(DftEngine::opencv_only);
        for (const cv::Mat* frame : {&first, &later, &other}) {
            const auto expected = VideoCodec::sharpen_with_dft(*frame, 0.7f, opencv);
            const auto actual = VideoCodec::sharpen_with_dft(*frame, 0.7f, sharpener);
            ASSERT_TRUE(expected.ok());
            ASSERT_TRUE(actual.ok());
            EXPECT_EQ(cv::norm(actual.value(), expected.value(), cv::NORM_INF), 0.0) << frame->rows;
            EXPECT_EQ(sharpener.switched_off(), c.refused) << frame->rows;
            EXPECT_EQ(sharpener.exact_transform(frame->rows, frame->cols) == nullptr, c.refused)
                << frame->rows;
        }
    }
}

// A reference that finds no memory (OpenCV's StsNoMem) for its next `dft_shortages` calls.
int dft_shortages = 0;
void dft_short_of_memory_at_first(const cv::Mat& input, cv::Mat& output, int flags) {
    if (dft_shortages > 0) {
        --dft_shortages;
        throw cv::Exception(cv::Error::StsNoMem, "Failed to allocate", "", "", 0);
    }
    DftSharpener::opencv_dft(input, output, flags);
}

TEST(DftSharpener, LeavesAFrameToCvDftWhenItsSelfCheckFindsNoMemory) {
    cv::Mat frame(118, 200, CV_8UC3);
    cv::randu(frame, 0, 256);
    DftSharpener opencv(DftEngine::opencv_only);
    const auto expected = VideoCodec::sharpen_with_dft(frame, 0.7f, opencv);
    ASSERT_TRUE(expected.ok());

    dft_shortages = 1;
    DftSharpener sharpener(DftEngine::exact_where_it_applies, &dft_short_of_memory_at_first);
    sharpener.gains(frame.rows, frame.cols, 0.7f);
    EXPECT_EQ(sharpener.exact_transform(frame.rows, frame.cols), nullptr);
    EXPECT_FALSE(sharpener.switched_off());
    // The next frame proves the size and runs the exact transform, with cv::dft's bytes.
    const auto actual = VideoCodec::sharpen_with_dft(frame, 0.7f, sharpener);
    ASSERT_TRUE(actual.ok());
    EXPECT_EQ(cv::norm(actual.value(), expected.value(), cv::NORM_INF), 0.0);
    EXPECT_NE(sharpener.exact_transform(frame.rows, frame.cols), nullptr);
    EXPECT_FALSE(sharpener.switched_off());
}

}  // namespace
}  // namespace marlune
