// Restores the frames of a recording record after record: a key frame is its decoded content, a
// difference frame that content XORed onto the frame restored before it. The matrices are kept
// from record to record, so that restoring allocates nothing once the size is set.
#pragma once

#include <span>

#include <opencv2/core/mat.hpp>

#include "core/outcome.hpp"
#include "modules/recorder/lzdx_format.hpp"

namespace marlune {

class FrameRestorer {
public:
    // Restores the frame of the record with `header` and `payload`; afterwards frame() is it. A
    // difference frame with no frame before it is an internal fault; a decoding or XOR failure
    // (frames of different sizes) is returned and leaves no frame restored.
    Status restore(const lzdx::RecordHeader& header, std::span<const std::uint8_t> payload);

    // Goes on from `frame`, restored elsewhere (a checkpoint), as if this restorer had made it.
    void resume_from(cv::Mat frame) noexcept;
    void forget() noexcept { has_frame_ = false; }

    bool has_frame() const noexcept { return has_frame_; }
    // The last restored frame. It may be shared and kept (restoring never writes into memory
    // that someone else still holds), but not written into: the next difference is XORed onto it.
    const cv::Mat& frame() const noexcept { return restored_; }

private:
    cv::Mat decoded_;   // the content of the current record
    cv::Mat restored_;  // the frame of the record before (valid once has_frame_)
    bool has_frame_ = false;
    cv::Mat spare_;  // where the next difference frame is restored
};

}  // namespace marlune
