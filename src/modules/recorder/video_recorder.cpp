/*
 * Turns character maps into LZDX frame records and writes them to a RecordingFile. Each record is
 * a key frame, or an XOR difference when the remembered previous map has the same size. Encoding
 * does not change the recorder. append() writes the record first and only then remembers its map,
 * so the next record's difference is taken against the map that was really written.
 */
#include "modules/recorder/video_recorder.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

#include "core/internal_fault.hpp"
#include "core/opencv_call.hpp"
#include "modules/codec/video_codec.hpp"
#include "modules/recorder/frame_difference.hpp"

namespace marlune {

Outcome<EncodedRecord> VideoRecorder::encode(const cv::Mat& map, TerminalSize size) const {
    // The caller keeps its map, so the record holds a deep copy.
    return encode_keeping(map, size, [&] { return clone_or_fault(map); });
}

Outcome<EncodedRecord> VideoRecorder::encode(cv::Mat&& map, TerminalSize size) const {
    // Moving is safe here because keep() runs last, after compression has finished reading `map`.
    return encode_keeping(map, size, [&] { return std::move(map); });
}

template <class Keep>
Outcome<EncodedRecord> VideoRecorder::encode_keeping(const cv::Mat& map, TerminalSize size,
                                                     Keep&& keep) const {
    // A different row or column count, as after a terminal resize, or no previous frame gives a
    // key frame.
    const bool difference =
        previous_frame_ && previous_frame_->rows == map.rows && previous_frame_->cols == map.cols;

    Outcome<std::vector<std::uint8_t>> payload = [&]() -> Outcome<std::vector<std::uint8_t>> {
        if (!difference) return VideoCodec::compress_lossless(map);
        Outcome<cv::Mat> xored = xor_frames(map, *previous_frame_);
        if (!xored) return std::move(xored).failure();
        return VideoCodec::compress_lossless(xored.value());
    }();
    if (!payload) return std::move(payload).failure();
    // The record stores the payload length in 32 bits, so a larger payload cannot be written at
    // all.
    if (payload.value().size() > std::numeric_limits<std::uint32_t>::max()) {
        MARLUNE_FAULT("A frame payload does not fit the 32-bit length of a record");
    }

    const lzdx::EncodedHeader header = lzdx::encode_record_header({
        .kind = difference ? lzdx::difference_frame : lzdx::key_frame,
        .term_cols = size.columns,
        .term_rows = size.rows,
        .frame_rows = map.rows,
        .frame_cols = map.cols,
        .payload_len = static_cast<std::uint32_t>(payload.value().size()),
    });
    // Kept (copied, where the map is not handed over; `map` may be empty afterwards) before
    // anything is written, so that a copy that cannot be made leaves the file and previous_frame
    // as they were.
    return EncodedRecord{header, std::move(payload).value(), keep()};
}

Status VideoRecorder::record(const cv::Mat& map, TerminalSize size, RecordingFile& recording) {
    return append(encode(map, size), recording);
}

Status VideoRecorder::record(cv::Mat&& map, TerminalSize size, RecordingFile& recording) {
    return append(encode(std::move(map), size), recording);
}

// An encoding failure returns before anything is written. A throwing append_record skips
// remember(), so previous_frame_ stays the last map that was written.
Status VideoRecorder::append(Outcome<EncodedRecord> encoded, RecordingFile& recording) {
    if (!encoded) return std::move(encoded).failure();
    recording.append_record(encoded.value().header, encoded.value().payload);
    remember(std::move(encoded).value());
    return {};
}

}  // namespace marlune
