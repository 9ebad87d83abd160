// VideoRecorder: appends drawn character maps to an LZDX recording (key frames, and XOR
// differences against the previous map of the same size) and plays LZDX files back (the player
// itself is in video_player.hpp).
#pragma once

#include <optional>
#include <string_view>

#include <opencv2/core/mat.hpp>

#include "core/outcome.hpp"
#include "modules/recorder/recording_file.hpp"
#include "modules/recorder/video_player.hpp"
#include "platform/terminal_size.hpp"

namespace marlune {

class VideoRecorder {
public:
    // Appends one frame record for `map`, drawn on a terminal of `size`. A difference frame when
    // previous_frame exists with the map's size, else a key frame. Afterwards previous_frame is a
    // copy of `map`. A failure of the XOR or of the codec writes nothing and keeps previous_frame;
    // a failed write is an InternalFault that leaves the recording closed (see RecordingFile).
    Status record(const cv::Mat& map, TerminalSize size, RecordingFile& recording);
    // The same for a map the caller hands over: previous_frame becomes `map` itself, without a
    // copy, so nothing may write into its pixels afterwards.
    Status record(cv::Mat&& map, TerminalSize size, RecordingFile& recording);

    // Forgets the remembered frame, so the next record is a key frame.
    void clear() noexcept { previous_frame_.reset(); }
    const std::optional<cv::Mat>& previous_frame() const noexcept { return previous_frame_; }

    // Plays the LZDX file at `path` through `renderer`: see play_recording in video_player.hpp.
    static Status play(std::string_view path, TerminalRenderer& renderer, float amount,
                       PlaybackPause pause = &pause_33ms) {
        return play_recording(path, renderer, amount, pause);
    }

private:
    // Appends the record; on success previous_frame becomes what `keep` gives.
    template <class Keep>
    Status append(const cv::Mat& map, TerminalSize size, RecordingFile& recording, Keep&& keep);

    std::optional<cv::Mat> previous_frame_;
};

}  // namespace marlune
