// The cost of one live frame's terminal work: scaling, the picture itself, and the size query.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "modules/renderer/terminal_renderer.hpp"
#include "platform/posix_file.hpp"

namespace marlune {
namespace {

cv::Mat random_map(int rows, int columns) {
    cv::Mat map(rows, columns, CV_8UC3);
    cv::RNG(1).fill(map, cv::RNG::UNIFORM, 0, 256);
    return map;
}

// A 200 x 118 map (a 200 x 60 terminal) drawn to /dev/null: colour conversion, formatting and one
// write per picture.
void BM_RenderPicture(benchmark::State& state) {
    const UniqueFd null_device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    StdoutChannel channel(null_device.get());
    auto renderer = std::move(TerminalRenderer::create(channel)).value();
    const cv::Mat map = random_map(118, 200);
    for (auto _ : state) {
        if (!renderer.render_character_map(map, map.cols).ok()) state.SkipWithError("render failed");
    }
    state.SetItemsProcessed(state.iterations() * map.cols * ((map.rows + 1) / 2));
    state.counters["cells"] = map.cols * ((map.rows + 1) / 2);
}
BENCHMARK(BM_RenderPicture)->Unit(benchmark::kMicrosecond);

// The colour conversion alone, the part of a picture that is OpenCV's.
void BM_ConvertColour(benchmark::State& state) {
    const cv::Mat map = random_map(118, 200);
    for (auto _ : state) {
        cv::Mat rgb;
        cv::cvtColor(map, rgb, cv::COLOR_BGR2RGB);
        benchmark::DoNotOptimize(rgb.data);
    }
}
BENCHMARK(BM_ConvertColour)->Unit(benchmark::kMicrosecond);

// A 1280 x 720 frame scaled (INTER_AREA) to the 200 x 118 map, for comparison.
void BM_PrepareCharacterMap(benchmark::State& state) {
    const UniqueFd null_device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    StdoutChannel channel(null_device.get());
    const auto renderer = std::move(TerminalRenderer::create(channel)).value();
    const cv::Mat frame = random_map(720, 1280);
    for (auto _ : state) {
        auto map = renderer.prepare_character_map(frame, {200, 60});
        benchmark::DoNotOptimize(map.value().data);
    }
}
BENCHMARK(BM_PrepareCharacterMap)->Unit(benchmark::kMicrosecond);

// One terminal-size query as this process's environment answers it: the window-size request when
// there is a terminal, else two runs of "tput" (the label says which).
void BM_TerminalSizeQuery(benchmark::State& state) {
    const UniqueFd tty(::open("/dev/tty", O_RDONLY | O_CLOEXEC));
    state.SetLabel(tty.valid() || ::isatty(1) ? "window-size request" : "tput fallback");
    for (auto _ : state) benchmark::DoNotOptimize(query_terminal_size());
}
BENCHMARK(BM_TerminalSizeQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace marlune

BENCHMARK_MAIN();
