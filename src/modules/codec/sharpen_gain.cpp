#include "modules/codec/sharpen_gain.hpp"

#include <algorithm>
#include <cmath>

namespace marlune {

int wrapped_distance(int i, int n) noexcept {
    return i < n / 2 ? i : n - i;
}

// Baseline x86-64 has no fused multiply-add, so the float steps below are rounded one by one as
// written. Rows at the same distance (y and R - y) share their gains: each distinct row is
// computed once and copied, halving the square roots and divisions.
std::vector<float> sharpen_gain_table(int rows, int cols, float amount) {
    const auto width = static_cast<std::size_t>(cols);
    const float half_rows = static_cast<float>(rows) * 0.5f;
    std::vector<float> column_squares(width);
    for (std::size_t x = 0; x < width; ++x) {
        const float dx = static_cast<float>(wrapped_distance(static_cast<int>(x), cols));
        column_squares[x] = dx * dx;
    }

    std::vector<float> gains(static_cast<std::size_t>(rows) * width);
    std::vector<int> row_at_distance(static_cast<std::size_t>(rows) + 1, -1);  // distances 0..rows
    for (int y = 0; y < rows; ++y) {
        const int distance = wrapped_distance(y, rows);
        float* row = gains.data() + static_cast<std::size_t>(y) * width;
        int& earlier = row_at_distance[static_cast<std::size_t>(distance)];
        if (earlier >= 0) {
            std::copy_n(gains.data() + static_cast<std::size_t>(earlier) * width, width, row);
            continue;
        }
        earlier = y;
        const float dy = static_cast<float>(distance);
        const float dy_square = dy * dy;
        for (std::size_t x = 0; x < width; ++x) {
            const float d = std::sqrt(column_squares[x] + dy_square);
            row[x] = (d / half_rows) * amount + 1.0f;
        }
    }
    return gains;
}

void scale_spectrum(cv::Mat& spectrum, std::span<const float> gains) {
    const auto cols = static_cast<std::size_t>(spectrum.cols);
    for (int y = 0; y < spectrum.rows; ++y) {
        float* element = spectrum.ptr<float>(y);
        const float* gain = gains.data() + static_cast<std::size_t>(y) * cols;
        for (std::size_t x = 0; x < cols; ++x) {
            element[2 * x] *= gain[x];
            element[2 * x + 1] *= gain[x];
        }
    }
}

}  // namespace marlune
