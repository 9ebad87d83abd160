// VideoRecorder: appends drawn character maps to an LZDX recording (key frames, and XOR
// differences against the previous map of the same size) and plays LZDX files back.
#pragma once

#include <optional>
#include <string_view>

#include <opencv2/core/mat.hpp>

#include "core/outcome.hpp"
#include "modules/recorder/recording_file.hpp"
#include "modules/renderer/terminal_renderer.hpp"
#include "platform/terminal_size.hpp"

namespace marlune {

class VideoRecorder {
public:
    // Appends one frame record for `map`, drawn on a terminal of `size`. A difference frame when
    // previous_frame exists with the map's size, else a key frame. Afterwards previous_frame is a
    // copy of `map`. A failure of the XOR or of the codec writes nothing and keeps previous_frame;
    // a failed write is an InternalFault that leaves the recording closed (see RecordingFile).
    Status record(const cv::Mat& map, TerminalSize size, RecordingFile& recording);

    // Forgets the remembered frame, so the next record is a key frame.
    void clear() noexcept { previous_frame_.reset(); }
    const std::optional<cv::Mat>& previous_frame() const noexcept { return previous_frame_; }

    // The pause after each played frame; replaceable so that tests and fuzzers need not sleep.
    using Pause = void (*)();
    // Sleeps 33 ms in full: a signal that interrupts the sleep does not shorten it.
    static void pause_33ms();

    // Plays the LZDX file at `path` through `renderer`, sharpening each frame when amount > 0.
    // Between the hide sequence and the show sequence each record is restored, drawn at the
    // terminal's current size (rescaled with INTER_LINEAR when it was recorded at another) and
    // followed by `pause`. Opening and magic failures leave the terminal untouched; after the hide
    // sequence only the normal end writes the show sequence.
    static Status play(std::string_view path, TerminalRenderer& renderer, float amount,
                       Pause pause = &pause_33ms);

private:
    std::optional<cv::Mat> previous_frame_;
};

}  // namespace marlune
