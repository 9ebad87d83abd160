/*
 * Turns each record's payload into a frame using three matrices that trade places by swap.
 * restored_ holds the newest frame, and the other two keep their memory for the next record.
 */
#include "modules/recorder/frame_restorer.hpp"

#include <utility>

#include "core/internal_fault.hpp"
#include "modules/codec/video_codec.hpp"
#include "modules/recorder/frame_difference.hpp"

namespace marlune {

Status FrameRestorer::restore(const lzdx::RecordHeader& header, std::span<const std::uint8_t> payload) {
    Status decoded =
        VideoCodec::decompress_lossless_into(payload, header.frame_rows, header.frame_cols, decoded_);
    if (!decoded) {
        // With has_frame_ cleared, a following difference frame is a fault instead of being XORed
        // onto a stale base.
        has_frame_ = false;
        return decoded;
    }
    if (header.is_key_frame()) {
        std::swap(restored_, decoded_);
        has_frame_ = true;
        return {};
    }
    if (!has_frame_) MARLUNE_FAULT("The recording starts with a difference frame");
    // The XOR would reuse spare_'s memory in place: not while a kept picture still shares it.
    if (spare_.u != nullptr && spare_.u->refcount > 1) spare_.release();
    if (Status xored = xor_frames_into(decoded_, restored_, spare_); !xored) {
        has_frame_ = false;
        return xored;
    }
    // The previous frame moves into spare_, where the next difference overwrites it unless it is
    // still shared.
    std::swap(restored_, spare_);
    return {};
}

void FrameRestorer::resume_from(cv::Mat frame) noexcept {
    restored_ = std::move(frame);
    has_frame_ = true;
}

}  // namespace marlune
