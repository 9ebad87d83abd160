// VideoRecorder: appends drawn character maps to an LZDX recording (key frames, and XOR
// differences against the previous map of the same size) and plays LZDX files back (the player
// itself is in video_player.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "core/outcome.hpp"
#include "modules/recorder/lzdx_format.hpp"
#include "modules/recorder/recording_file.hpp"
#include "modules/recorder/video_player.hpp"
#include "platform/terminal_size.hpp"

namespace marlune {

// One frame record, ready to be written: its fixed fields, its payload, and a copy of the map it
// stores (the reference of the difference that follows it).
struct EncodedRecord {
    lzdx::EncodedHeader header;
    std::vector<std::uint8_t> payload;
    cv::Mat map;
};

class VideoRecorder {
public:
    // Appends one frame record for `map`, drawn on a terminal of `size`: encode(), then the
    // record to `recording`, then remember(). A failure of the XOR or of the codec writes nothing
    // and keeps previous_frame; a failed write is an InternalFault that leaves the recording
    // closed (see RecordingFile).
    Status record(const cv::Mat& map, TerminalSize size, RecordingFile& recording);
    // The same for a map the caller hands over: previous_frame becomes `map` itself, without a
    // copy, so nothing may write into its pixels afterwards.
    Status record(cv::Mat&& map, TerminalSize size, RecordingFile& recording);

    // The record of `map`: a difference frame when previous_frame exists with the map's size,
    // else a key frame. The recorder is unchanged; a copy that cannot be made is an InternalFault.
    Outcome<EncodedRecord> encode(const cv::Mat& map, TerminalSize size) const;
    // The same for a map the caller hands over: the record keeps `map` itself, without a copy.
    Outcome<EncodedRecord> encode(cv::Mat&& map, TerminalSize size) const;
    // Makes the record's map the previous frame, once the record is written.
    void remember(EncodedRecord&& record) noexcept { previous_frame_ = std::move(record.map); }

    // Forgets the remembered frame, so the next record is a key frame.
    void clear() noexcept { previous_frame_.reset(); }
    const std::optional<cv::Mat>& previous_frame() const noexcept { return previous_frame_; }

    // Plays the LZDX file at `path` through `renderer`: see play_recording in video_player.hpp.
    static Status play(std::string_view path, TerminalRenderer& renderer, float amount,
                       PlaybackPause pause = &pause_33ms) {
        return play_recording(path, renderer, amount, pause);
    }

private:
    // encode(), keeping what `keep` gives as the record's map.
    template <class Keep>
    Outcome<EncodedRecord> encode_keeping(const cv::Mat& map, TerminalSize size, Keep&& keep) const;
    Status append(Outcome<EncodedRecord> encoded, RecordingFile& recording);

    std::optional<cv::Mat> previous_frame_;
};

}  // namespace marlune
