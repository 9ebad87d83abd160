// Any frame of a recording on demand. Going on in order, each frame is restored from the one
// before, as playback always has; a frame elsewhere is restored from the read-ahead's nearest
// checkpoint at or before it, once the pass has gone past it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <opencv2/core/mat.hpp>

#include "core/outcome.hpp"
#include "modules/recorder/frame_restorer.hpp"
#include "modules/recorder/lzdx_reader.hpp"
#include "modules/recorder/read_ahead.hpp"

namespace marlune {

// What restore() found: the frame, the end of the recording before it, or a frame the read-ahead
// has not reached yet and that is too far from any place to start (ask again a little later).
enum class FrameLookup { restored, past_end, not_yet };

class RecordedFrames {
public:
    // Opens the recording at `path` (any bytes but NUL) and starts its read-ahead. Failures as
    // the player's (code -2): the I/O error's text, "Invalid Format"; fewer than 4 bytes is an
    // internal fault. A file that is not a regular file fails with the text of ESPIPE.
    static Outcome<RecordedFrames> open(std::string_view path, ReadAheadLimits limits = {});

    // Restores frame `index` (counted from 0) into frame(). Damage is met as the player meets it:
    // a decoding or XOR failure is returned, a record cut short or a difference frame first is an
    // internal fault, and the frames before them restore as usual.
    Outcome<FrameLookup> restore(std::size_t index);

    // The frame restored last; may be kept, but not written into.
    const cv::Mat& frame() const noexcept { return restorer_.frame(); }
    const ReadAhead& read_ahead() const noexcept { return *read_ahead_; }
    ReadAhead& read_ahead() noexcept { return *read_ahead_; }

    // How far from its start, in frames, restore() goes ahead of the read-ahead rather than wait
    // for it: five seconds at the usual pace, some 20 ms for a 200-column terminal.
    static constexpr std::size_t going_on_frames = 150;

private:
    RecordedFrames(std::shared_ptr<const UniqueFd> file, ReadAheadLimits limits);
    // Positions the cursor at `checkpoint`: its record is the next to read.
    Status start_at(const Checkpoint& checkpoint);

    std::shared_ptr<const UniqueFd> file_;
    std::unique_ptr<ReadAhead> read_ahead_;
    std::optional<LzdxReader> cursor_;  // reads the record of frame next_
    std::size_t next_ = 0;
    FrameRestorer restorer_;  // holds frame next_ - 1 when it has a frame
};

}  // namespace marlune
