// The area scaler against cv::resize with INTER_AREA, side by side in one run, for live frames
// scaled to terminal-sized maps. Goal: the scaler at least 6 times faster on each pair (the
// speedup counter of BM_AreaScalerSpeedup, which times both in turn).
//   build/bench/renderer_area_bench --benchmark_filter=Speedup --benchmark_repetitions=5
#include <time.h>
#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "modules/renderer/area_scaler.hpp"

namespace marlune {
namespace {

// A frame with the smooth regions and edges of video, so neither scaler meets a special case.
cv::Mat camera_like_frame(cv::Size size) {
    cv::Mat frame(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y) {
        auto* pixel = frame.ptr<cv::Vec3b>(y);
        for (int x = 0; x < size.width; ++x) {
            pixel[x] =
                cv::Vec3b(static_cast<uchar>(x * 255 / size.width), static_cast<uchar>(y * 255 / size.height),
                          static_cast<uchar>((x ^ y) & 0xff));
        }
    }
    cv::circle(frame, {size.width / 2, size.height / 2}, size.height / 3, {30, 200, 240}, cv::FILLED,
               cv::LINE_AA);
    return frame;
}

void set_sizes(benchmark::State& state, cv::Size* source, cv::Size* target) {
    *source = cv::Size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    *target = cv::Size(static_cast<int>(state.range(2)), static_cast<int>(state.range(3)));
}

void BM_OpenCvResizeArea(benchmark::State& state) {
    cv::Size source, target;
    set_sizes(state, &source, &target);
    const cv::Mat frame = camera_like_frame(source);
    cv::Mat map;
    for (auto _ : state) {
        cv::resize(frame, map, target, 0.0, 0.0, cv::INTER_AREA);
        benchmark::DoNotOptimize(map.data);
    }
}

void scaler_bench(benchmark::State& state, InstructionSet kernel) {
    if (!instruction_set_usable(kernel)) {
        state.SkipWithError("this processor lacks the kernel's instructions");
        return;
    }
    cv::Size source, target;
    set_sizes(state, &source, &target);
    const cv::Mat frame = camera_like_frame(source);
    AreaScaler scaler(kernel);
    if (!scaler.scale(frame, target)) {  // the first call plans and proves the pair
        state.SkipWithError("the scaler does not take this pair");
        return;
    }
    for (auto _ : state) {
        std::optional<cv::Mat> map = scaler.scale(frame, target);
        benchmark::DoNotOptimize(map->data);
    }
}
void BM_AreaScalerBaseline(benchmark::State& state) {
    scaler_bench(state, InstructionSet::sse2);
}
void BM_AreaScalerAvx2(benchmark::State& state) {
    scaler_bench(state, InstructionSet::avx2);
}
void BM_AreaScalerAvx512(benchmark::State& state) {
    scaler_bench(state, InstructionSet::avx512f);
}

double thread_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                     values.end());
    return values[values.size() / 2];
}

// Both scalers in turn within each iteration, timed in this thread's CPU time, so that a load that
// comes and goes on a shared machine weighs on both alike. Counters: the median of each, in
// microseconds, their ratio (the goal: speedup >= 6), and the ratio of the fastest calls (what
// each costs undisturbed). Argument kernel: an InstructionSet, 0 SSE2 (the baseline), 2 AVX2, 3 AVX-512F.
void BM_AreaScalerSpeedup(benchmark::State& state) {
    cv::Size source, target;
    set_sizes(state, &source, &target);
    const cv::Mat frame = camera_like_frame(source);
    const auto kernel = static_cast<InstructionSet>(state.range(4));
    if (!instruction_set_usable(kernel)) {
        state.SkipWithError("this processor lacks the kernel's instructions");
        return;
    }
    AreaScaler scaler(kernel);
    cv::Mat map;
    if (!scaler.scale(frame, target)) {
        state.SkipWithError("the scaler does not take this pair");
        return;
    }
    std::vector<double> opencv_times;
    std::vector<double> scaler_times;
    for (auto _ : state) {
        const double start = thread_seconds();
        cv::resize(frame, map, target, 0.0, 0.0, cv::INTER_AREA);
        const double middle = thread_seconds();
        std::optional<cv::Mat> ours = scaler.scale(frame, target);
        const double end = thread_seconds();
        benchmark::DoNotOptimize(ours->data);
        opencv_times.push_back(middle - start);
        scaler_times.push_back(end - middle);
    }
    const double opencv = median(opencv_times);
    const double ours = median(scaler_times);
    const double opencv_best = *std::min_element(opencv_times.begin(), opencv_times.end());
    const double ours_best = *std::min_element(scaler_times.begin(), scaler_times.end());
    state.counters["opencv_us"] = 1e6 * opencv;
    state.counters["scaler_us"] = 1e6 * ours;
    state.counters["speedup"] = opencv / ours;
    state.counters["best_speedup"] = opencv_best / ours_best;
}

// What a size pair costs the first time: the plan, and the proof against cv::resize on a random
// frame of the source size.
void BM_AreaScalerFirstUse(benchmark::State& state) {
    cv::Size source, target;
    set_sizes(state, &source, &target);
    const cv::Mat frame = camera_like_frame(source);
    for (auto _ : state) {
        AreaScaler scaler;
        benchmark::DoNotOptimize(scaler.scale(frame, target));
    }
}

void pairs(benchmark::internal::Benchmark* bench) {
    bench->Args({1280, 720, 200, 118})
        ->Args({1920, 1080, 200, 118})
        ->Args({3840, 2160, 200, 118})
        ->Args({1280, 720, 80, 46})
        ->Args({1280, 720, 320, 180})
        ->ArgNames({"sw", "sh", "tw", "th"})
        ->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_AreaScalerSpeedup)
    ->ArgsProduct({{1280}, {720}, {200}, {118}, {0, 2, 3}})
    ->ArgsProduct({{1920}, {1080}, {200}, {118}, {0, 2, 3}})
    ->ArgsProduct({{3840}, {2160}, {200}, {118}, {0, 2, 3}})
    ->ArgsProduct({{1280}, {720}, {80}, {46}, {0, 2, 3}})
    ->ArgsProduct({{1280}, {720}, {320}, {180}, {0, 2, 3}})
    ->ArgNames({"sw", "sh", "tw", "th", "kernel"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCvResizeArea)->Apply(pairs);
BENCHMARK(BM_AreaScalerBaseline)->Apply(pairs);
BENCHMARK(BM_AreaScalerAvx2)->Apply(pairs);
BENCHMARK(BM_AreaScalerAvx512)->Apply(pairs);
BENCHMARK(BM_AreaScalerFirstUse)->Apply(pairs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlune

BENCHMARK_MAIN();
