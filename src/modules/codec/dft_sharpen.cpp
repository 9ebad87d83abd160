// sharpen_with_dft: each of the first three planes goes through a forward DFT, a radial gain ramp
// and an inverse DFT, then back to 8 bits with saturation. The exact transform gives cv::dft's
// floats bit for bit, several times faster; cv::dft does what it does not cover.
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/opencv_call.hpp"
#include "modules/codec/dft_sharpener.hpp"
#include "modules/codec/sharpen_gain.hpp"
#include "modules/codec/sharpen_size_limit.hpp"
#include "modules/codec/video_codec.hpp"

namespace marlune {
namespace {

constexpr std::size_t planes_used = 3;

// The exact transform serves 8-bit frames of at least three channels and of a size it covers, at a finite
// amount; cv::dft serves everything else, and every size the sharpener's self-check refused.
std::optional<Outcome<cv::Mat>> sharpen_exactly(const cv::Mat& frame, float amount, DftSharpener& sharpener) {
    if (frame.dims != 2 || frame.depth() != CV_8U || frame.channels() < static_cast<int>(planes_used) ||
        !ExactDft::covers(frame.rows, frame.cols) || !std::isfinite(amount)) {
        return std::nullopt;
    }
    std::optional<Outcome<cv::Mat>> result;
    const Status done = opencv_call([&] {
        sharpener.gains(frame.rows, frame.cols, amount);
        ExactDft* exact = sharpener.exact_transform(frame.rows, frame.cols);
        if (exact == nullptr) return;
        std::vector<cv::Mat> sharpened(planes_used);
        for (std::size_t k = 0; k < planes_used; ++k) {
            exact->sharpen(frame.data + k, frame.step, frame.elemSize(), sharpener.padded_gains());
            const cv::Mat restored(frame.rows, frame.cols, CV_32F,
                                   const_cast<float*>(exact->restored().data()));
            restored.convertTo(sharpened[k], CV_8U, 1.0, 0.0);
        }
        cv::Mat merged;
        cv::merge(sharpened, merged);
        result = std::move(merged);
    });
    if (!done) return Outcome<cv::Mat>(std::move(done).failure());
    return result;
}

}  // namespace

Outcome<cv::Mat> VideoCodec::sharpen_with_dft(const cv::Mat& frame, float amount) {
    DftSharpener sharpener;
    return sharpen_with_dft(frame, amount, sharpener);
}

Outcome<cv::Mat> VideoCodec::sharpen_with_dft(const cv::Mat& frame, float amount, DftSharpener& sharpener) {
    if (amount <= 0.0f) return clone_or_fault(frame);  // NaN is not <= 0: it is sharpened
    if (Status size = check_sharpen_size(frame.rows, frame.cols); !size) return std::move(size).failure();
    if (auto exact = sharpen_exactly(frame, amount, sharpener)) return std::move(*exact);

    std::vector<cv::Mat> planes;
    if (Status split = opencv_call([&] { cv::split(frame, planes); }); !split) {
        return std::move(split).failure();
    }

    std::vector<cv::Mat> sharpened(planes_used);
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
                scale_spectrum(spectrum, sharpener.gains(spectrum.rows, spectrum.cols, amount));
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
