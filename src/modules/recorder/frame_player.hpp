// Playback one frame at a time, for a player that keeps its own time: draws frame K of a
// recording now, restored, sharpened and scaled to the terminal as play_recording draws it, and
// draws it again after a resize. Only pictures are written: no hide or show sequence, no pause.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <opencv2/core/mat.hpp>

#include "core/outcome.hpp"
#include "modules/recorder/playback_sharpening.hpp"
#include "modules/recorder/recorded_frames.hpp"
#include "modules/renderer/terminal_renderer.hpp"

namespace marlune {

// How a recording of another shape fills the terminal: stretched to it, as play_recording
// does, or rescaled to the largest size of its own shape and centred between black bars.
enum class PictureFit { stretch, keep_shape };

class FramePlayer {
public:
    // Opens the recording (failures as RecordedFrames::open's) and a renderer on `channel`.
    static Outcome<FramePlayer> open(std::string_view path, float amount, PictureFit fit,
                                     StdoutChannel& channel = StdoutChannel::standard_output(),
                                     ReadAheadLimits limits = {});

    // Restores frame `index` and draws it at the terminal's current size; draws nothing unless
    // the result is FrameLookup::restored. Failures and faults as RecordedFrames::restore, and
    // the sharpening and drawing failures of play_recording.
    Outcome<FrameLookup> show(std::size_t index);

    // Draws the frame shown last again at the terminal's current size; nothing before the first.
    Status redraw();

    const RecordedFrames& frames() const noexcept { return frames_; }
    RecordedFrames& frames() noexcept { return frames_; }

private:
    FramePlayer(TerminalRenderer renderer, RecordedFrames frames, float amount, PictureFit fit);

    TerminalRenderer renderer_;
    RecordedFrames frames_;
    PlaybackSharpening sharpening_;
    PictureFit fit_;
    std::optional<cv::Mat> picture_;  // the frame shown last, sharpened
};

}  // namespace marlune
