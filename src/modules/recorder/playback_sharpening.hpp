// The sharpening step of playback: every restored frame sharpened by the same amount, with the
// gains and transform tables kept from frame to frame; nothing when the amount is 0, negative or
// NaN.
#pragma once

#include <opencv2/core/mat.hpp>

#include "core/outcome.hpp"
#include "modules/codec/dft_sharpener.hpp"

namespace marlune {

class PlaybackSharpening {
public:
    explicit PlaybackSharpening(float amount) : amount_(amount) {}

    // The frame sharpened into a new matrix, or the frame itself (shared) when not sharpening:
    // the restored frame is never written into, so the difference chain stays on restored frames.
    Outcome<cv::Mat> apply(const cv::Mat& frame);

private:
    float amount_;
    DftSharpener sharpener_;
};

}  // namespace marlune
