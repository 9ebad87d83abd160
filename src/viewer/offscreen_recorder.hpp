// OffscreenRecorder: records frames as a viewer on a terminal of a given size records them, without
// a terminal: the same character map (CharacterMapScaler) and the same records (VideoRecorder),
// byte for byte, handed back instead of written. It holds no file and writes nowhere.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/outcome.hpp"
#include "modules/recorder/video_recorder.hpp"
#include "modules/renderer/character_map.hpp"
#include "platform/terminal_size.hpp"

namespace marlune {

class OffscreenRecorder {
public:
    // Appends to `records` the LZDX records that `count` render calls with this frame append on a
    // terminal of `size`: the first a key or difference frame as usual, the repeats differences
    // of nothing. `data` is as for Pelmora::render. A failure (the frame, the scaling, the codec)
    // appends nothing and leaves the recorder as it was; count 0 does nothing at all.
    Status record(std::span<const std::uint8_t> data, std::int32_t width, std::int32_t height,
                  TerminalSize size, std::uint32_t count, std::vector<std::uint8_t>& records);

    // Forgets the last frame, so that the next record is a key frame.
    void clear() noexcept { recorder_.clear(); }

private:
    CharacterMapScaler scaler_;
    VideoRecorder recorder_;
};

}  // namespace marlune
