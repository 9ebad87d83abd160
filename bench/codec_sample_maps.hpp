// Character maps for the codec benchmarks: what a scaled video frame looks like at 200 x 118
// (smooth gradients, soft-edged shapes, some fine texture), and the next frame of the same scene
// with a few things moved, so that their exclusive-or is mostly zero.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>

namespace marlune::bench {

inline constexpr int map_rows = 118;
inline constexpr int map_cols = 200;

// Frame `t` of the scene; frames t and t + 1 differ only where the moving shapes pass.
inline cv::Mat sample_map(int t) {
    cv::Mat map(map_rows, map_cols, CV_8UC3);
    const double disc_x = 60.0 + 2.0 * t, disc_y = 50.0, disc_radius = 22.0;
    const int box_top = 70 + t, box_left = 120;
    for (int y = 0; y < map_rows; ++y) {
        auto* pixel = map.ptr<cv::Vec3b>(y);
        for (int x = 0; x < map_cols; ++x) {
            // Sky-to-ground gradient with a slow horizontal swell.
            double b = 170.0 - 0.9 * y + 12.0 * std::sin(x * 0.031);
            double g = 120.0 + 0.4 * y + 10.0 * std::cos(x * 0.017 + y * 0.02);
            double r = 60.0 + 0.8 * y + 0.2 * x;
            // Static fine texture on the lower half (grass, fabric): a fixed hash of the position.
            if (y > 80) {
                const std::uint32_t h =
                    (static_cast<std::uint32_t>(x) * 73856093u) ^ (static_cast<std::uint32_t>(y) * 19349663u);
                const double grain = static_cast<double>(h % 13) - 6.0;
                g += grain;
                r += grain * 0.5;
            }
            // A moving, shaded, anti-aliased disc.
            const double dx = x - disc_x, dy = y - disc_y;
            const double coverage = std::clamp(disc_radius - std::sqrt(dx * dx + dy * dy) + 0.5, 0.0, 1.0);
            if (coverage > 0.0) {
                const double shade = 1.0 - 0.5 * (dx + dy) / (2.0 * disc_radius);
                b = b * (1.0 - coverage) + coverage * 40.0 * shade;
                g = g * (1.0 - coverage) + coverage * 90.0 * shade;
                r = r * (1.0 - coverage) + coverage * 230.0 * shade;
            }
            // A box sliding down, with its own gradient.
            if (y >= box_top && y < box_top + 30 && x >= box_left && x < box_left + 45) {
                b = 200.0 - 2.0 * (x - box_left);
                g = 200.0;
                r = 30.0 + 3.0 * (y - box_top);
            }
            pixel[x] = cv::Vec3b(cv::saturate_cast<std::uint8_t>(b), cv::saturate_cast<std::uint8_t>(g),
                                 cv::saturate_cast<std::uint8_t>(r));
        }
    }
    return map;
}

// The bytewise exclusive-or of two consecutive maps, as a difference frame stores it.
inline cv::Mat sample_difference() {
    cv::Mat difference;
    cv::bitwise_xor(sample_map(0), sample_map(1), difference);
    return difference;
}

}  // namespace marlune::bench
