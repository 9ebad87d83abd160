// Frequency-domain sharpening: one 200 x 118 character map, the step of each playback frame with
// cv::dft and with the exact transform, side by side at several sizes, and frames at the size limit.
//
// `--dump=PATH` writes the map and its sharpened form (amount 0.5) as raw bytes, one after the
// other, and exits: codec_sharpen_compare.py uses them to run its numpy reference on the same
// planes and to check that both agree.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec_sample_maps.hpp"
#include "modules/codec/dft_sharpener.hpp"
#include "modules/codec/sharpen_gain.hpp"
#include "modules/codec/sharpen_size_limit.hpp"
#include "modules/codec/video_codec.hpp"

namespace marlune {
namespace {

constexpr float bench_amount = 0.5f;

void BM_SharpenWithDft(benchmark::State& state) {
    const cv::Mat map = bench::sample_map(0);
    for (auto _ : state) {
        auto sharpened = VideoCodec::sharpen_with_dft(map, bench_amount);
        benchmark::DoNotOptimize(sharpened);
    }
    state.counters["rows"] = map.rows;
    state.counters["cols"] = map.cols;
}
BENCHMARK(BM_SharpenWithDft)->Unit(benchmark::kMillisecond);

// The sample map resampled (nearest pixel) to another size.
cv::Mat map_of_size(int rows, int cols) {
    const cv::Mat source = bench::sample_map(0);
    cv::Mat map(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            map.at<cv::Vec3b>(y, x) = source.at<cv::Vec3b>(y * source.rows / rows, x * source.cols / cols);
        }
    }
    return map;
}

// The sharpening step of one playback frame after the first: the gain table (and, for the exact
// transform, its tables and buffers) kept by the sharpener. Arguments: engine (0 cv::dft, 1 the
// exact transform), rows, columns. Goal: the exact transform at least 5x faster than cv::dft at
// 118 x 200 and 4x at every listed size, single-threaded.
void BM_SharpenStep(benchmark::State& state) {
    const auto engine = state.range(0) == 0 ? DftEngine::opencv_only : DftEngine::exact_where_it_applies;
    const cv::Mat map = map_of_size(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    DftSharpener sharpener(engine);
    for (auto _ : state) {
        auto sharpened = VideoCodec::sharpen_with_dft(map, bench_amount, sharpener);
        benchmark::DoNotOptimize(sharpened);
    }
    if (engine == DftEngine::exact_where_it_applies && sharpener.switched_off())
        state.SkipWithError("the exact transform refused this size");
}
BENCHMARK(BM_SharpenStep)
    ->ArgsProduct({{0, 1}, {118}, {200}})
    ->ArgsProduct({{0, 1}, {58}, {120}})
    ->ArgsProduct({{0, 1}, {166}, {318}})
    ->ArgsProduct({{0, 1}, {46}, {80}})
    ->ArgsProduct({{0, 1}, {238}, {400}})
    ->ArgNames({"exact", "rows", "cols"})
    ->Unit(benchmark::kMicrosecond);

// The first frame of a playback: a new sharpener builds its tables and checks itself against
// cv::dft on a random plane before sharpening.
void BM_SharpenFirstFrame(benchmark::State& state) {
    const cv::Mat map = bench::sample_map(0);
    for (auto _ : state) {
        DftSharpener sharpener;
        auto sharpened = VideoCodec::sharpen_with_dft(map, bench_amount, sharpener);
        benchmark::DoNotOptimize(sharpened);
    }
}
BENCHMARK(BM_SharpenFirstFrame)->Unit(benchmark::kMicrosecond);

// Frames at the sharpening size limit (sharpen_size_limit.hpp), each the costliest of its kind that
// the limit admits: the costliest map of a 500 x 200 terminal (398 x 499, the bound itself), eight
// rows or columns along a prime (the transform's lanes half used, long factors), one row along a
// prime (cv::dft alone), and the frame of the most pixels (small factors).
// Arguments: rows, columns, and whether each frame is a playback's first (a new sharpener, which
// checks itself against cv::dft) or a later one. The slowest is the worst a crafted file can make
// a frame take.
void BM_SharpenAtTheLimit(benchmark::State& state) {
    const auto rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
    const bool first = state.range(2) == 1;
    cv::Mat frame(rows, cols, CV_8UC3);
    cv::randu(frame, 0, 256);
    DftSharpener kept;
    if (!first) (void)VideoCodec::sharpen_with_dft(frame, bench_amount, kept);  // its first frame
    for (auto _ : state) {
        DftSharpener fresh;
        auto sharpened = VideoCodec::sharpen_with_dft(frame, bench_amount, first ? fresh : kept);
        if (!sharpened.ok()) state.SkipWithError(sharpened.failure().message.c_str());
        benchmark::DoNotOptimize(sharpened);
    }
    state.counters["cost_of_bound"] =
        static_cast<double>(estimate_sharpen_cost(rows, cols)) / static_cast<double>(largest_sharpen_cost);
}
BENCHMARK(BM_SharpenAtTheLimit)
    ->ArgsProduct({{costliest_map_rows}, {costliest_map_cols}, {0, 1}})
    ->ArgsProduct({{8}, {3863}, {0, 1}})
    ->ArgsProduct({{3863}, {8}, {0, 1}})
    ->ArgsProduct({{42}, {1579}, {0, 1}})
    ->ArgsProduct({{1}, {3863}, {0, 1}})
    ->ArgsProduct({{972}, {1458}, {0, 1}})
    ->ArgNames({"rows", "cols", "first"})
    ->Unit(benchmark::kMillisecond);

// The gain table alone, computed once per call.
void BM_SharpenGainTable(benchmark::State& state) {
    for (auto _ : state) {
        auto gains = sharpen_gain_table(bench::map_rows, bench::map_cols, bench_amount);
        benchmark::DoNotOptimize(gains.data());
    }
}
BENCHMARK(BM_SharpenGainTable)->Unit(benchmark::kMicrosecond);

bool write_bytes(std::FILE* file, const cv::Mat& mat) {
    return std::fwrite(mat.data, 1, mat.total() * mat.elemSize(), file) == mat.total() * mat.elemSize();
}

int dump(const char* path) {
    const cv::Mat map = bench::sample_map(0);
    const auto sharpened = VideoCodec::sharpen_with_dft(map, bench_amount);
    if (!sharpened.ok()) {
        std::fprintf(stderr, "sharpen failed: %s\n", sharpened.failure().message.c_str());
        return 1;
    }
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return 1;
    const bool written = write_bytes(file, map) && write_bytes(file, sharpened.value());
    return std::fclose(file) == 0 && written ? 0 : 1;
}

}  // namespace
}  // namespace marlune

int main(int argc, char** argv) {
    constexpr const char* dump_flag = "--dump=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], dump_flag, std::strlen(dump_flag)) == 0) {
            return marlune::dump(argv[i] + std::strlen(dump_flag));
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
