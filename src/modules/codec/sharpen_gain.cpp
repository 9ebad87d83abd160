#include "modules/codec/sharpen_gain.hpp"

#include <cmath>

namespace marlune::codec {

int wrapped_distance(int i, int n) noexcept { return i < n / 2 ? i : n - i; }

// Baseline x86-64 has no fused multiply-add, so the float steps below are rounded one by one as
// written; the column squares are computed once and the inner loop vectorises.
std::vector<float> sharpen_gain_table(int rows, int cols, float amount) {
    const float half_rows = static_cast<float>(rows) * 0.5f;
    std::vector<float> column_squares(static_cast<std::size_t>(cols));
    for (int x = 0; x < cols; ++x) {
        const float dx = static_cast<float>(wrapped_distance(x, cols));
        column_squares[static_cast<std::size_t>(x)] = dx * dx;
    }

    std::vector<float> gains(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    float* gain = gains.data();
    for (int y = 0; y < rows; ++y) {
        const float dy = static_cast<float>(wrapped_distance(y, rows));
        const float dy_square = dy * dy;
        for (int x = 0; x < cols; ++x) {
            const float d = std::sqrt(column_squares[static_cast<std::size_t>(x)] + dy_square);
            *gain++ = (d / half_rows) * amount + 1.0f;
        }
    }
    return gains;
}

}  // namespace marlune::codec
