/*
 * Scales a live frame to a terminal's character map inside opencv_call, so that an OpenCV error
 * comes back as a failed Outcome.
 */
#include "modules/renderer/character_map.hpp"

#include <optional>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "core/opencv_call.hpp"

namespace marlune {

Outcome<cv::Mat> CharacterMapScaler::scale(const cv::Mat& frame, TerminalSize size) {
    return opencv_call([&] {
        const cv::Size map_size(size.columns, display_height(size.rows));
        // An empty optional means the own area scaler does not take this frame; cv::resize then
        // makes the map.
        if (std::optional<cv::Mat> scaled = area_scaler_.scale(frame, map_size)) return std::move(*scaled);
        cv::Mat map;
        cv::resize(frame, map, map_size, 0.0, 0.0, cv::INTER_AREA);
        return map;
    });
}

}  // namespace marlune
