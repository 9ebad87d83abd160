// The XOR of two frames of one size: what a difference record stores, and how playback undoes it.
#pragma once

#include <opencv2/core.hpp>

#include "core/opencv_call.hpp"
#include "core/outcome.hpp"

namespace marlune {

inline Outcome<cv::Mat> xor_frames(const cv::Mat& frame, const cv::Mat& other) {
    return opencv_call([&] {
        cv::Mat result;
        cv::bitwise_xor(frame, other, result, cv::noArray());
        return result;
    });
}

}  // namespace marlune
