// compress_lossless / decompress_lossless: a frame's raw rows * cols * 3 bytes, row after row,
// as one zlib stream.
#include <cstring>
#include <string>

#include <opencv2/core.hpp>

#include "core/internal_fault.hpp"
#include "core/opencv_call.hpp"
#include "modules/codec/video_codec.hpp"
#include "modules/codec/zlib_deflate.hpp"
#include "modules/codec/zlib_inflate.hpp"

namespace marlune {
namespace {

constexpr int bytes_per_pixel = 3;
static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t), "byte counts of any int dimensions fit size_t");

// Callers see the wrap: it decides the overflow fault and the zero bytes of a matrix without pixels
// (codec_lossless_codec_test CompressLossless.FaultsWhenTheRawSizeDoesNotFitSigned32Bits); keep it.
// rows * cols * 3 as the format's signed 32-bit count, wrapping on overflow.
std::int32_t wrapped_raw_size(int rows, int cols) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(rows) * static_cast<std::uint32_t>(cols) *
                                     bytes_per_pixel);
}

// The most content one byte of deflate data can stand for (a 258-byte match per 2 bits or so):
// an allocation up to this many times the payload is one the payload can justify.
constexpr std::uint64_t deflate_max_expansion = 1032;

bool owns_reusable_memory(const cv::Mat& frame, std::int32_t rows, std::int32_t cols) {
    return frame.rows == rows && frame.cols == cols && frame.type() == CV_8UC3 && frame.isContinuous() &&
           frame.u != nullptr && frame.u->refcount == 1;
}

// The whole frame inflated in one call straight into `frame`, where the frame's size is one the
// payload can justify. False when this does not apply or did not work: the streaming path then
// gives the result, and the fault, as it always has.
bool inflate_whole_frame(std::span<const std::uint8_t> payload, std::int32_t rows, std::int32_t cols,
                         std::uint64_t needed, cv::Mat& frame) {
    if (rows <= 0 || cols <= 0) return false;
    if (needed > payload.size() * deflate_max_expansion) return false;
    if (!owns_reusable_memory(frame, rows, cols)) {
        Outcome<cv::Mat> fresh = opencv_call([&] { return cv::Mat(rows, cols, CV_8UC3); });
        if (!fresh) return false;
        frame = std::move(fresh).value();
    }
    return inflate_exactly(payload, {frame.data, static_cast<std::size_t>(needed)});
}

std::uint64_t content_bytes(std::int32_t rows, std::int32_t cols) {
    // 64-bit: rows and cols may be anything a record says.
    return rows > 0 && cols > 0
               ? static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * bytes_per_pixel
               : 0;
}

// The streaming path: bounded memory for any payload and any dimensions.
Outcome<cv::Mat> inflate_streaming(std::span<const std::uint8_t> payload, std::int32_t rows,
                                   std::int32_t cols) {
    const bool has_pixels = rows > 0 && cols > 0;
    const std::uint64_t needed = content_bytes(rows, cols);

    // The whole payload is inflated (and verified) before any matrix exists; at most `needed`
    // bytes of its content are kept.
    const InflatedPrefix content = inflate_prefix(payload, static_cast<std::size_t>(needed));

    // Checked before the matrix is made, so dimensions that the content cannot fill never
    // cause an allocation of their size.
    if (rows >= 0 && cols >= 0 && content.kept < needed) {
        // Python callers see this fault text (test_hostile_files.py); keep it exactly.
        MARLUNE_FAULT("frame payload inflates to " + std::to_string(content.content_size) +
                      " bytes, fewer than the " + std::to_string(needed) + " that " + std::to_string(rows) +
                      " x " + std::to_string(cols) + " pixels need");
    }

    return opencv_call([&] {
        if (!has_pixels) return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(0, 0, 0, 0));
        cv::Mat frame(rows, cols, CV_8UC3);  // fresh, hence continuous; every byte is set below
        std::memcpy(frame.data, content.bytes.get(), needed);
        return frame;
    });
}

// The payload of compress_lossless, compressed at `level`.
Outcome<std::vector<std::uint8_t>> compress_frame(const cv::Mat& frame, int level) {
    const int rows = frame.rows;
    const int cols = frame.cols;
    const std::int32_t raw_size = wrapped_raw_size(rows, cols);
    if (raw_size < 0) MARLUNE_FAULT("frame too large: rows * cols * 3 exceeds 2147483647 bytes");

    if (rows <= 0 || cols <= 0) {
        // No pixel to visit: the content is raw_size zero bytes (0, or 3 for the -1 by -1 header
        // of a matrix with more than two dimensions).
        const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(raw_size));
        return zlib_compress(zeros, level);
    }
    if (frame.type() != CV_8UC3) {
        return type_mismatch(frame.type(), CV_8UC3);
    }
    if (static_cast<std::int64_t>(rows) * cols * bytes_per_pixel != raw_size) {
        MARLUNE_FAULT("frame too large: rows * cols * 3 exceeds 2147483647 bytes");
    }

    const std::size_t row_bytes = static_cast<std::size_t>(cols) * bytes_per_pixel;
    if (frame.isContinuous()) {
        // The pixels already lie in content order: compress them where they are.
        return zlib_compress({frame.data, static_cast<std::size_t>(raw_size)}, level);
    }
    std::vector<std::uint8_t> content(static_cast<std::size_t>(raw_size));
    for (int r = 0; r < rows; ++r) {
        std::memcpy(content.data() + r * row_bytes, frame.ptr<std::uint8_t>(r), row_bytes);
    }
    return zlib_compress(content, level);
}

}  // namespace

Outcome<std::vector<std::uint8_t>> VideoCodec::compress_lossless(const cv::Mat& frame) {
    return compress_frame(frame, 6);
}

Outcome<std::vector<std::uint8_t>> VideoCodec::compress_lossless_fast(const cv::Mat& frame) {
    return compress_frame(frame, 1);
}

Outcome<cv::Mat> VideoCodec::decompress_lossless(std::span<const std::uint8_t> payload, std::int32_t rows,
                                                 std::int32_t cols) {
    cv::Mat frame;
    if (Status made = decompress_lossless_into(payload, rows, cols, frame); !made)
        return std::move(made).failure();
    return frame;
}

Status VideoCodec::decompress_lossless_into(std::span<const std::uint8_t> payload, std::int32_t rows,
                                            std::int32_t cols, cv::Mat& frame) {
    if (inflate_whole_frame(payload, rows, cols, content_bytes(rows, cols), frame)) return {};
    Outcome<cv::Mat> streamed = inflate_streaming(payload, rows, cols);
    if (!streamed) return std::move(streamed).failure();
    frame = std::move(streamed).value();
    return {};
}

}  // namespace marlune
