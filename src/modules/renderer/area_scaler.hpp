// AreaScaler: scales CV_8UC3 frames down to the bytes cv::resize with INTER_AREA gives, several
// times faster, for the renderer's live frames. It keeps the plans of the last few size pairs and
// proves each new pair against OpenCV itself before using it (see scale()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "modules/renderer/area_plan.hpp"
#include "platform/instruction_sets.hpp"

namespace marlune {

// The instruction sets the weighted kernels are built for, fastest first; the integer-ratio method
// has one kernel, for the baseline.
inline constexpr InstructionSet area_kernels[] = {InstructionSet::avx512f, InstructionSet::avx2,
                                                  InstructionSet::sse2};

// The fastest of area_kernels this processor (and the build's cap) allows.
InstructionSet fastest_area_kernel() noexcept;

// Scratch memory of the kernels, kept between frames so that scaling allocates nothing.
struct AreaScratch {
    std::vector<float> floats;
    std::vector<std::int32_t> ints;
};

// Runs `plan` on `source` (any row stride, plan.source in size) into `target`, a CV_8UC3 matrix
// of plan.target size. The weighted method uses the kernel built for `kernel` (one of area_kernels).
void apply_area_plan(const AreaPlan& plan, InstructionSet kernel, const cv::Mat& source, cv::Mat& target,
                     AreaScratch& scratch);

class AreaScaler {
public:
    // What a result must equal: cv::resize with INTER_AREA by default.
    using Reference = void (*)(const cv::Mat& source, cv::Mat& target, cv::Size size);
    static void opencv_area(const cv::Mat& source, cv::Mat& target, cv::Size size);

    static constexpr std::size_t cache_capacity = 4;

    explicit AreaScaler(InstructionSet kernel = fastest_area_kernel(),
                        Reference reference = &opencv_area) noexcept
        : kernel_(kernel), reference_(reference) {}

    // `frame` scaled to `size`, or nothing where this scaler does not apply (other types, no
    // reduction, the 2 x 2 ratio) or has been switched off; the caller then uses cv::resize.
    //
    // The first time a size pair is met (again after it left the cache), a seeded random frame of
    // the source size is scaled both by this scaler and by the reference (core/self_check.hpp):
    // on any difference this scaler switches itself off for good; when that proof cannot get its
    // memory, this call leaves the work to the caller. May throw what cv::Mat allocation throws.
    std::optional<cv::Mat> scale(const cv::Mat& frame, cv::Size size);

    bool switched_off() const noexcept { return switched_off_; }
    std::size_t cached_pairs() const noexcept { return cache_.size(); }

private:
    struct CachedPlan {
        AreaPlan plan;
        std::uint64_t last_use = 0;
    };

    const AreaPlan* plan_for(cv::Size source, cv::Size target);
    bool matches_reference(const AreaPlan& plan);

    InstructionSet kernel_;
    Reference reference_;
    bool switched_off_ = false;
    std::uint64_t uses_ = 0;
    std::vector<CachedPlan> cache_;
    AreaScratch scratch_;
};

}  // namespace marlune
