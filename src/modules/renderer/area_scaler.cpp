/*
 * Scales CV_8UC3 frames by area averaging, matching the bytes of a reference resize. scale()
 * rejects unsupported frames, then plan_for looks up the plan for the size pair in a small cache
 * ordered by last use. A new pair gets a plan from plan_area_scaling, and that plan is run on a
 * seeded random frame and compared with the reference before it is cached. apply_area_plan grows
 * the shared scratch and dispatches either to the integer-ratio kernel or to the weighted kernel
 * matching the chosen instruction set.
 */
#include "modules/renderer/area_scaler.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "core/self_check.hpp"
#include "modules/renderer/area_kernels.hpp"

namespace marlune {
namespace {

// The view only borrows the vectors' storage, so it stays valid while `taps` lives unchanged.
area::TapsView view_of(const AreaTaps& taps) noexcept {
    return {taps.first.data(), taps.offset.data(), taps.weights.data(), taps.span, taps.padded.data()};
}

// The seed of the frame a new size pair is proved on: any fixed value, so that a failure repeats.
constexpr std::uint64_t proof_seed = 0x5eed'a4ea;

// Compares row by row, so any padding between rows is ignored. It assumes both matrices have the
// same size and type, which the caller checks first.
bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
    const std::size_t row_bytes = static_cast<std::size_t>(a.cols) * a.elemSize();
    for (int row = 0; row < a.rows; ++row) {
        if (std::memcmp(a.ptr(row), b.ptr(row), row_bytes) != 0) return false;
    }
    return true;
}

}  // namespace

// area_kernels lists the fastest first, so the first usable one wins.
InstructionSet fastest_area_kernel() noexcept {
    for (InstructionSet kernel : area_kernels) {
        if (instruction_set_usable(kernel)) return kernel;
    }
    return InstructionSet::sse2;
}

void apply_area_plan(const AreaPlan& plan, InstructionSet kernel, const cv::Mat& source, cv::Mat& target,
                     AreaScratch& scratch) {
    const area::ImageView image{source.data, source.step[0], source.cols, source.rows,
                                target.data, target.step[0], target.cols, target.rows};
    if (plan.method == AreaPlan::Method::integer_ratio) {
        // The scratch only grows, so after the largest frame seen, later frames allocate nothing.
        scratch.ints.resize(std::max(scratch.ints.size(), area::integer_scratch_ints(source.cols)));
        area::integer_ratio(image, plan.ratio_x, plan.ratio_y, scratch.ints.data());
        return;
    }
    // For a target 200 wide, the row stride is (600 + 15) / 8 * 8 = 608, so the scratch is 5 * 608
    // + 8 = 3048 floats.
    scratch.floats.resize(std::max(scratch.floats.size(), area::weighted_scratch_floats(target.cols)));
    const area::TapsView columns = view_of(plan.columns);
    const area::TapsView rows = view_of(plan.rows);
    switch (kernel) {
        case InstructionSet::avx512f:
            return area::weighted_avx512(image, columns, rows, scratch.floats.data());
        case InstructionSet::avx2:
            return area::weighted_avx2(image, columns, rows, scratch.floats.data());
        case InstructionSet::avx:  // no kernel of its own: the baseline's
        case InstructionSet::sse2:
            return area::weighted_baseline(image, columns, rows, scratch.floats.data());
    }
}

void AreaScaler::opencv_area(const cv::Mat& source, cv::Mat& target, cv::Size size) {
    cv::resize(source, target, size, 0.0, 0.0, cv::INTER_AREA);
}

std::optional<cv::Mat> AreaScaler::scale(const cv::Mat& frame, cv::Size size) {
    if (switched_off_ || frame.dims != 2 || frame.type() != CV_8UC3 || frame.empty()) return {};
    // The kernels count the bytes of a row, source_width * 3, in an int.
    if (static_cast<std::int64_t>(frame.cols) * 3 > INT_MAX) return {};
    const AreaPlan* plan = plan_for(frame.size(), size);
    if (plan == nullptr) return {};
    cv::Mat scaled(size, CV_8UC3);
    apply_area_plan(*plan, kernel_, frame, scaled, scratch_);
    return scaled;
}

const AreaPlan* AreaScaler::plan_for(cv::Size source, cv::Size target) {
    // Each lookup gets a new use number, and last_use records it for eviction.
    ++uses_;
    for (CachedPlan& cached : cache_) {
        if (cached.plan.source == source && cached.plan.target == target) {
            cached.last_use = uses_;
            return &cached.plan;
        }
    }
    std::optional<AreaPlan> plan = plan_area_scaling(source, target);
    if (!plan) return nullptr;
    switch (run_self_check([&] { return matches_reference(*plan); })) {
        case SelfCheck::agrees:
            break;
        case SelfCheck::differs:
            switched_off_ = true;
            cache_.clear();
            return nullptr;
        case SelfCheck::undecided:  // not cached: proved when next met
            return nullptr;
    }
    if (cache_.size() == cache_capacity) {  // the pair used longest ago makes room
        cache_.erase(std::min_element(
            cache_.begin(), cache_.end(),
            [](const CachedPlan& a, const CachedPlan& b) { return a.last_use < b.last_use; }));
    }
    cache_.push_back({std::move(*plan), uses_});
    // push_back may reallocate, so this pointer holds only until the next call changes cache_.
    return &cache_.back().plan;
}

bool AreaScaler::matches_reference(const AreaPlan& plan) {
    cv::Mat probe(plan.source, CV_8UC3);
    cv::RNG random(proof_seed);
    random.fill(probe, cv::RNG::UNIFORM, 0, 256);
    cv::Mat expected;
    reference_(probe, expected, plan.target);
    cv::Mat ours(plan.target, CV_8UC3);
    apply_area_plan(plan, kernel_, probe, ours, scratch_);
    // Shape and type are compared first, so same_bytes only sees matrices of equal layout.
    return expected.size() == ours.size() && expected.type() == ours.type() && same_bytes(expected, ours);
}

}  // namespace marlune
