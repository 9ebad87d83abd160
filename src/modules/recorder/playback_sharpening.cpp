/*
 * Sharpens through VideoCodec only for a positive amount; otherwise returns the frame unchanged.
 */
#include "modules/recorder/playback_sharpening.hpp"

#include "modules/codec/video_codec.hpp"

namespace marlune {

Outcome<cv::Mat> PlaybackSharpening::apply(const cv::Mat& frame) {
    if (amount_ > 0.0f) return VideoCodec::sharpen_with_dft(frame, amount_, sharpener_);
    return frame;
}

}  // namespace marlune
