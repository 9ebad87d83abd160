/*
 * Produces the records a viewer would append for count renders of one frame, without a terminal.
 * The frame is checked and scaled to a character map, then encoded once against recorder_'s
 * remembered frame. A second encode, by a scratch recorder that remembers only the first map,
 * gives the repeat record, which is copied count - 1 times. recorder_ is changed only after every
 * encode has succeeded.
 */
#include "viewer/offscreen_recorder.hpp"

#include <utility>

#include "viewer/frame_over.hpp"

namespace marlune {
namespace {

void append(const EncodedRecord& record, std::vector<std::uint8_t>& records) {
    records.insert(records.end(), record.header.begin(), record.header.end());
    records.insert(records.end(), record.payload.begin(), record.payload.end());
}

}  // namespace

Status OffscreenRecorder::record(std::span<const std::uint8_t> data, std::int32_t width, std::int32_t height,
                                 TerminalSize size, std::uint32_t count, std::vector<std::uint8_t>& records) {
    // Count 0 returns before the frame is even checked, so any data succeeds.
    if (count == 0) return {};
    Outcome<cv::Mat> frame = frame_over(data, width, height);
    if (!frame) return std::move(frame).failure();
    Outcome<cv::Mat> map = scaler_.scale(frame.value(), size);
    if (!map) return std::move(map).failure();

    Outcome<EncodedRecord> first = recorder_.encode(map.value(), size);
    // Failures up to here return before any append or remember, so records and recorder_ are left
    // unchanged.
    if (!first) return std::move(first).failure();
    if (count == 1) {
        append(first.value(), records);
        recorder_.remember(std::move(first).value());
        return {};
    }
    // Every repeat is the same difference of nothing against the map itself: encoded once.
    VideoRecorder after_first;
    // The scratch recorder starts from the first map alone, as recorder_ would stand after the
    // first record.
    after_first.remember(EncodedRecord{{}, {}, first.value().map});
    Outcome<EncodedRecord> repeat = after_first.encode(map.value(), size);
    if (!repeat) return std::move(repeat).failure();

    const std::size_t repeat_size = repeat.value().header.size() + repeat.value().payload.size();
    // One reservation covers the whole run: with count 4, the first record plus three copies of
    // the repeat.
    records.reserve(records.size() + first.value().header.size() + first.value().payload.size() +
                    repeat_size * (count - 1));
    append(first.value(), records);
    for (std::uint32_t i = 1; i < count; ++i) append(repeat.value(), records);
    // recorder_ ends holding the last record appended, as it would after count render calls.
    recorder_.remember(std::move(repeat).value());
    return {};
}

}  // namespace marlune
