// AreaPlan: how a CV_8UC3 frame of one size is reduced to another by area averaging, in the
// form OpenCV's INTER_AREA computes it, so that the kernels reproduce its bytes exactly.
//
// Two methods, chosen by the same double arithmetic OpenCV uses to choose between its own paths:
//  - integer_ratio: both scale factors are whole numbers; each target pixel is the integer sum
//    of its ratio_x by ratio_y block, times the float 1 / (ratio_x * ratio_y), rounded to even;
//  - weighted: every target column is a weighted sum of consecutive source pixels (weights in
//    float, accumulated in order from zero), every target row a weighted sum of such filtered
//    source rows, rounded to even and saturated.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core/types.hpp>

namespace marlune {

// The taps of one axis: target index i takes the source indices first[i], first[i] + 1, ...,
// one for each weight in weights[offset[i]] .. weights[offset[i + 1] - 1], in that order.
struct AreaTaps {
    std::vector<std::int32_t> first;
    std::vector<std::int32_t> offset;  // one entry more than first
    std::vector<float> weights;
    // The same weights, `span` per target index (the most any has), zero after its own: a sum
    // that adds zero products ends exactly where it would without them, and every target index
    // then runs the same number of taps, which keeps a kernel's loop free of mispredictions.
    std::int32_t span = 0;
    std::vector<float> padded;

    std::int32_t count(std::size_t target) const noexcept { return offset[target + 1] - offset[target]; }
};

struct AreaPlan {
    enum class Method { integer_ratio, weighted };

    Method method = Method::weighted;
    cv::Size source;
    cv::Size target;
    // integer_ratio
    int ratio_x = 0;
    int ratio_y = 0;
    // weighted
    AreaTaps columns;
    AreaTaps rows;
};

// The plan for scaling `source` to `target`, or nothing where cv::resize should do it: no
// reduction on either axis (equal sizes, upscaling), the 2 x 2 ratio (OpenCV's own vector code
// for it is faster and rounds differently), and blocks whose integer sum could overflow.
std::optional<AreaPlan> plan_area_scaling(cv::Size source, cv::Size target);

}  // namespace marlune
