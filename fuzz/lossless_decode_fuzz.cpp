// decompress_lossless with fuzzed dimensions: the first 8 bytes are rows and cols (signed 32-bit,
// little-endian), the rest is the payload. Whatever decodes must survive a round trip through
// compress_lossless unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <opencv2/core.hpp>

#include "core/internal_fault.hpp"
#include "modules/codec/video_codec.hpp"

namespace {

std::int32_t little_endian_int32(const std::uint8_t* bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{bytes[i]} << (8 * i);
    return static_cast<std::int32_t>(value);
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    if (a.rows != b.rows || a.cols != b.cols || a.type() != b.type()) return false;
    return a.empty() || cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    const std::int32_t rows = little_endian_int32(data);
    const std::int32_t cols = little_endian_int32(data + 4);
    const std::span<const std::uint8_t> payload(data + 8, size - 8);

    marlune::Outcome<cv::Mat> frame{cv::Mat()};
    try {
        frame = marlune::VideoCodec::decompress_lossless(payload, rows, cols);
    } catch (const marlune::InternalFault&) {
        return 0;  // corrupt or too short for the dimensions
    }
    if (!frame) return 0;  // dimensions OpenCV refuses

    const auto packed = marlune::VideoCodec::compress_lossless(frame.value());
    if (!packed) std::abort();
    const auto again = marlune::VideoCodec::decompress_lossless(packed.value(), rows, cols);
    if (!again || !same_pixels(frame.value(), again.value())) std::abort();
    return 0;
}
