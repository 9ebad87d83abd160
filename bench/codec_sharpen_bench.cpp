// Frequency-domain sharpening of one 200 x 118 character map.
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
#include "modules/codec/sharpen_gain.hpp"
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
