// The XOR of two frames of one size: what a difference record stores, and how playback undoes it.
#pragma once

#include <opencv2/core.hpp>

#include "core/opencv_call.hpp"
#include "core/outcome.hpp"

namespace marlune {

// Into `result`, whose memory is reused when it already has the frame's size and type; `result`
// must share no memory with either frame.
inline Status xor_frames_into(const cv::Mat& frame, const cv::Mat& other, cv::Mat& result) {
    return opencv_call([&] { cv::bitwise_xor(frame, other, result, cv::noArray()); });
}

inline Outcome<cv::Mat> xor_frames(const cv::Mat& frame, const cv::Mat& other) {
    cv::Mat result;
    if (Status made = xor_frames_into(frame, other, result); !made) return std::move(made).failure();
    return result;
}

}  // namespace marlune
