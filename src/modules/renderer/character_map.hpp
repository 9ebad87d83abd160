// The character map of a live frame: the frame scaled (INTER_AREA) to a terminal's columns by its
// display height, the picture a terminal of that size shows and a recording stores. It needs no
// terminal: the renderer scales through it, and so does whatever records at a given size.
#pragma once

#include <cstdint>

#include <opencv2/core/mat.hpp>

#include "core/outcome.hpp"
#include "modules/renderer/area_scaler.hpp"
#include "platform/terminal_size.hpp"

namespace marlune {

// Pixel rows of the character map for a terminal of `rows` rows: 2 * rows - 2, at least 2.
constexpr std::int32_t display_height(std::uint16_t rows) noexcept {
    const std::int32_t height = 2 * static_cast<std::int32_t>(rows) - 2;
    return height < 3 ? 2 : height;
}

class CharacterMapScaler {
public:
    // The frame resized (INTER_AREA) to columns x display_height(rows): by the own area scaler
    // where it applies (same bytes, see AreaScaler), else by cv::resize. OpenCV's failure for an
    // empty frame or a terminal of 0 columns.
    Outcome<cv::Mat> scale(const cv::Mat& frame, TerminalSize size);

private:
    AreaScaler area_scaler_;  // a cache of plans and scratch memory, kept from frame to frame
};

}  // namespace marlune
