#include "viewer/frame_over.hpp"

#include <string>

#include "core/opencv_call.hpp"

namespace marlune {

Outcome<cv::Mat> frame_over(std::span<const std::uint8_t> data, std::int32_t width, std::int32_t height) {
    if (width > 0 && height > 0 &&
        data.size() == static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 3) {
        return cv::Mat(height, width, CV_8UC3, const_cast<std::uint8_t*>(data.data()));
    }
    Outcome<cv::Mat> frame = opencv_call([&] { return cv::Mat(height, width, CV_8UC3); });
    if (!frame) return frame;
    const std::size_t needed = frame.value().total() * frame.value().elemSize();
    if (data.size() != needed) {
        // Python callers see this text in a RuntimeError (test_failures.py, viewer_pelmora_test); keep it.
        return Failure{codes::StsUnmatchedSizes, "data holds " + std::to_string(data.size()) +
                                                     " bytes, but a " + std::to_string(width) + "x" +
                                                     std::to_string(height) + " frame needs " +
                                                     std::to_string(needed)};
    }
    return frame;  // empty: a zero width or height, which the scaling refuses
}

}  // namespace marlune
