// Gains of the frequency-domain sharpening: element (y, x) of an R x C spectrum (zero frequency
// at (0, 0), frequencies wrapping around) is scaled by 1 + amount * d / (R / 2), where d is its
// distance from the zero frequency. Everything is single precision, in a fixed order of
// operations, so results do not depend on the compiler.
#pragma once

#include <span>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace marlune {

// Distance of index i from 0 along a wrapped axis of n entries: i below n / 2 (integer
// division), else n - i. The comparison is strict, so for odd n the middle index takes the
// long way round (n = 5 gives 0, 1, 3, 2, 1) and for n = 1 the only index gets 1.
int wrapped_distance(int i, int n) noexcept;

// Row-major rows x cols table (rows > 0, cols > 0): gain = (d / hr) * amount + 1, with
// d = sqrt(dx * dx + dy * dy) and hr = rows * 0.5, each step in float.
std::vector<float> sharpen_gain_table(int rows, int cols, float amount);

// Multiplies both parts of every element of a CV_32FC2 spectrum by its gain from such a table.
void scale_spectrum(cv::Mat& spectrum, std::span<const float> gains);

}  // namespace marlune
