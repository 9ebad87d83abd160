// VideoCodec: stateless frame operations. A frame payload is one zlib stream (level 6, header
// 78 9C) of the frame's rows * cols * 3 raw bytes, row after row, whatever the row stride.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "core/outcome.hpp"

namespace marlune {

class DftSharpener;

class VideoCodec {
public:
    VideoCodec() = delete;

    // The payload of a CV_8UC3 frame. A frame with pixels of another type fails with -205
    // (StsUnmatchedFormats); one whose rows * cols * 3 exceeds 2^31 - 1 bytes is an InternalFault.
    static Outcome<std::vector<std::uint8_t>> compress_lossless(const cv::Mat& frame);

    // The same payload at level 1: several times faster, somewhat larger. For frames kept in
    // memory (playback's checkpoints), not for files.
    static Outcome<std::vector<std::uint8_t>> compress_lossless_fast(const cv::Mat& frame);

    // A rows x cols CV_8UC3 frame from the first rows * cols * 3 bytes of the payload's content.
    // The whole payload is inflated first: a corrupt stream is an InternalFault ("corrupt deflate
    // stream"); a payload cut short gives the content decoded so far. Content too short for the
    // frame is an InternalFault, raised before the frame is allocated; dimensions OpenCV refuses
    // (negative ones) give OpenCV's failure. At most rows * cols * 3 bytes of content are held.
    static Outcome<cv::Mat> decompress_lossless(std::span<const std::uint8_t> payload, std::int32_t rows,
                                                std::int32_t cols);

    // The same frame, results and faults, made in `frame`: its memory is reused when it is a
    // continuous CV_8UC3 matrix of rows x cols that no other matrix shares, so that playback
    // allocates nothing per frame. On a failure `frame` is left undefined.
    static Status decompress_lossless_into(std::span<const std::uint8_t> payload, std::int32_t rows,
                                           std::int32_t cols, cv::Mat& frame);

    // Sharpens the first three planes in the frequency domain with gain 1 + amount * d / (rows / 2)
    // at distance d from the zero frequency, and returns them as a new CV_8UC3 frame. An amount
    // <= 0 returns a deep copy (InternalFault "Cannot clone Mat" if it cannot be made); NaN is
    // sharpened. Fewer than three planes fail with -211 (StsOutOfRange); a side whose transform
    // would take too long fails with -201 (StsBadSize, see sharpen_size_limit.hpp).
    static Outcome<cv::Mat> sharpen_with_dft(const cv::Mat& frame, float amount);

    // The same, keeping gains, tables and buffers in sharpener for the next frame.
    static Outcome<cv::Mat> sharpen_with_dft(const cv::Mat& frame, float amount, DftSharpener& sharpener);
};

}  // namespace marlune
