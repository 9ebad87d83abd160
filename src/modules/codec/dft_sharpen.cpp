// sharpen_with_dft: each of the first three planes goes through a forward DFT, a radial gain ramp
// and an inverse DFT, then back to 8 bits with saturation.
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/opencv_call.hpp"
#include "modules/codec/sharpen_gain.hpp"
#include "modules/codec/sharpen_size_limit.hpp"
#include "modules/codec/video_codec.hpp"

namespace marlune {
namespace {

constexpr std::size_t planes_used = 3;

// Multiplies both parts of every complex element (CV_32FC2) by its gain, in place.
void scale_spectrum(cv::Mat& spectrum, std::span<const float> gains) {
    const auto cols = static_cast<std::size_t>(spectrum.cols);
    for (int y = 0; y < spectrum.rows; ++y) {
        float* element = spectrum.ptr<float>(y);
        const float* gain = gains.data() + static_cast<std::size_t>(y) * cols;
        for (std::size_t x = 0; x < cols; ++x) {
            element[2 * x] *= gain[x];
            element[2 * x + 1] *= gain[x];
        }
    }
}

}  // namespace

Outcome<cv::Mat> VideoCodec::sharpen_with_dft(const cv::Mat& frame, float amount) {
    if (amount <= 0.0f) return clone_or_fault(frame);  // NaN is not <= 0: it is sharpened
    if (Status size = check_sharpen_size(frame.rows, frame.cols); !size) return std::move(size).failure();

    std::vector<cv::Mat> planes;
    if (Status split = opencv_call([&] { cv::split(frame, planes); }); !split) {
        return std::move(split).failure();
    }

    std::vector<cv::Mat> sharpened(planes_used);
    std::vector<float> gains;              // every plane has the same size: computed once
    cv::Mat as_float, spectrum, restored;  // one plane's temporaries, reused by the next
    for (std::size_t k = 0; k < planes_used; ++k) {
        if (k >= planes.size()) {
            return Failure{codes::StsOutOfRange, "Index: " + std::to_string(k) + " out of bounds: 0.." +
                                                     std::to_string(planes.size())};
        }
        const Status plane = opencv_call([&] {
            planes[k].convertTo(as_float, CV_32F, 1.0, 0.0);
            cv::dft(as_float, spectrum, cv::DFT_COMPLEX_OUTPUT, 0);
            if (spectrum.rows > 0 && spectrum.cols > 0) {
                if (gains.empty()) gains = sharpen_gain_table(spectrum.rows, spectrum.cols, amount);
                scale_spectrum(spectrum, gains);
            }
            cv::dft(spectrum, restored, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT, 0);
            restored.convertTo(sharpened[k], CV_8U, 1.0, 0.0);
        });
        if (!plane) return std::move(plane).failure();
    }

    return opencv_call([&] {
        cv::Mat result;
        cv::merge(sharpened, result);
        return result;
    });
}

}  // namespace marlune
