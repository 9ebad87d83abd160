// The area table arithmetic in this file (cell edges, partial-cell weights and the 1e-3
// thresholds, in the same double-precision operations) follows computeResizeAreaTab in OpenCV's
// modules/imgproc/src/resize.cpp, release 4.6.0, under this licence:
//
//                           License Agreement
//                For Open Source Computer Vision Library
//
// Copyright (C) 2000-2008, 2017, Intel Corporation, all rights reserved.
// Copyright (C) 2009, Willow Garage Inc., all rights reserved.
// Copyright (C) 2014-2015, Itseez Inc., all rights reserved.
// Third party copyrights are property of their respective owners.
//
// Redistribution and use in source and binary forms, with or without modification,
// are permitted provided that the following conditions are met:
//
//   * Redistribution's of source code must retain the above copyright notice,
//     this list of conditions and the following disclaimer.
//
//   * Redistribution's in binary form must reproduce the above copyright notice,
//     this list of conditions and the following disclaimer in the documentation
//     and/or other materials provided with the distribution.
//
//   * The name of the copyright holders may not be used to endorse or promote products
//     derived from this software without specific prior written permission.
//
// This software is provided by the copyright holders and contributors "as is" and
// any express or implied warranties, including, but not limited to, the implied
// warranties of merchantability and fitness for a particular purpose are disclaimed.
// In no event shall the Intel Corporation or contributors be liable for any direct,
// indirect, incidental, special, exemplary, or consequential damages
// (including, but not limited to, procurement of substitute goods or services;
// loss of use, data, or profits; or business interruption) however caused
// and on any theory of liability, whether in contract, strict liability,
// or tort (including negligence or otherwise) arising in any way out of
// the use of this software, even if advised of the possibility of such damage.

#include "modules/renderer/area_plan.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

#include <opencv2/core/saturate.hpp>

namespace marlune {
namespace {

// The taps of one axis for a reduction of `source_size` to `target_size` by `scale` source
// units per target unit. Each target cell [t * scale, t * scale + scale) covers whole source
// units with weight 1 / cell and the cut units at its edges with the covered fraction / cell;
// fractions of at most 1e-3 are dropped.
AreaTaps area_taps(int source_size, int target_size, double scale) {
    AreaTaps taps;
    taps.first.reserve(static_cast<std::size_t>(target_size));
    taps.offset.reserve(static_cast<std::size_t>(target_size) + 1);
    taps.weights.reserve(static_cast<std::size_t>(source_size) + 2 * static_cast<std::size_t>(target_size));
    taps.offset.push_back(0);
    for (int t = 0; t < target_size; ++t) {
        const double cell_start = t * scale;
        const double cell_end = cell_start + scale;
        const double cell = std::min(scale, source_size - cell_start);
        int whole_end = static_cast<int>(std::floor(cell_end));
        whole_end = std::min(whole_end, source_size - 1);
        const int whole_start = std::min(static_cast<int>(std::ceil(cell_start)), whole_end);

        int first = whole_start;
        if (whole_start - cell_start > 1e-3) {
            first = whole_start - 1;
            taps.weights.push_back(static_cast<float>((whole_start - cell_start) / cell));
        }
        for (int s = whole_start; s < whole_end; ++s) taps.weights.push_back(static_cast<float>(1.0 / cell));
        if (cell_end - whole_end > 1e-3) {
            taps.weights.push_back(
                static_cast<float>(std::min(std::min(cell_end - whole_end, 1.), cell) / cell));
        }
        taps.first.push_back(first);
        taps.offset.push_back(static_cast<std::int32_t>(taps.weights.size()));
        taps.span = std::max(taps.span, taps.count(static_cast<std::size_t>(t)));
    }
    taps.padded.assign(static_cast<std::size_t>(target_size) * static_cast<std::size_t>(taps.span), 0.f);
    for (std::size_t t = 0; t < taps.first.size(); ++t) {
        std::copy(taps.weights.begin() + taps.offset[t], taps.weights.begin() + taps.offset[t + 1],
                  taps.padded.begin() + static_cast<std::ptrdiff_t>(t * static_cast<std::size_t>(taps.span)));
    }
    return taps;
}

}  // namespace

std::optional<AreaPlan> plan_area_scaling(cv::Size source, cv::Size target) {
    if (source.width <= 0 || source.height <= 0 || target.width <= 0 || target.height <= 0) return {};
    if (source == target) return {};

    // The factors as cv::resize derives them from the sizes it is given.
    const double inverse_x = static_cast<double>(target.width) / source.width;
    const double inverse_y = static_cast<double>(target.height) / source.height;
    const double scale_x = 1. / inverse_x;
    const double scale_y = 1. / inverse_y;
    if (!(scale_x >= 1 && scale_y >= 1)) return {};
    if (cv::saturate_cast<int>(source.width * inverse_x) != target.width ||
        cv::saturate_cast<int>(source.height * inverse_y) != target.height) {
        return {};
    }

    AreaPlan plan;
    plan.source = source;
    plan.target = target;
    const int ratio_x = cv::saturate_cast<int>(scale_x);
    const int ratio_y = cv::saturate_cast<int>(scale_y);
    if (std::abs(scale_x - ratio_x) < DBL_EPSILON && std::abs(scale_y - ratio_y) < DBL_EPSILON) {
        if (ratio_x == 2 && ratio_y == 2) return {};
        if (static_cast<std::int64_t>(ratio_x) * ratio_y * 255 > INT_MAX) return {};
        plan.method = AreaPlan::Method::integer_ratio;
        plan.ratio_x = ratio_x;
        plan.ratio_y = ratio_y;
        return plan;
    }
    plan.method = AreaPlan::Method::weighted;
    plan.columns = area_taps(source.width, target.width, scale_x);
    plan.rows = area_taps(source.height, target.height, scale_y);
    return plan;
}

}  // namespace marlune
