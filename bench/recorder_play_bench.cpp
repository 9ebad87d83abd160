// What recording adds to a live frame, and what playback spends per frame besides its 33 ms pause,
// for a looping clip of real motion (drifting gradients and moving shapes) at 1280 x 720, scaled
// to the character map of a 200 x 60 terminal (200 x 118 pixels) as live rendering scales it.
//
// Goals: recording adds at most half the cost of drawing the same frame; playback's preparation
// (read, inflate, XOR, rescale, draw) takes at most 1 ms a frame without sharpening and 3.3 ms
// with it (3 % and 10 % of the pause).
//
// Playback asks the terminal for its size once a frame. Without a terminal that becomes two runs
// of "tput", which would swamp the figures, so run it on a pseudo-terminal of the intended size:
//   script -qec "stty cols 200 rows 60; build/bench/recorder_play_bench" /dev/null
#include <fcntl.h>
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "modules/recorder/video_recorder.hpp"
#include "platform/posix_file.hpp"

namespace marlune {
namespace {

constexpr TerminalSize bench_terminal{200, 60};
constexpr int clip_frames = 32;

// One period of motion, so that the clip loops without a jump.
const std::vector<cv::Mat>& motion_clip() {
    static const std::vector<cv::Mat> clip = [] {
        std::vector<cv::Mat> frames;
        const cv::Size size(1280, 720);
        for (int t = 0; t < clip_frames; ++t) {
            const double phase = 2.0 * CV_PI * t / clip_frames;
            cv::Mat frame(size, CV_8UC3);
            const int drift = 256 * t / clip_frames;
            for (int y = 0; y < size.height; ++y) {
                auto* pixel = frame.ptr<cv::Vec3b>(y);
                for (int x = 0; x < size.width; ++x) {
                    pixel[x] = cv::Vec3b(static_cast<uchar>(x / 5 + drift), static_cast<uchar>(y / 3),
                                         static_cast<uchar>((x + y) / 8 - drift));
                }
            }
            cv::circle(frame,
                       {640 + static_cast<int>(400 * std::cos(phase)),
                        360 + static_cast<int>(200 * std::sin(phase))},
                       120, {30, 200, 240}, cv::FILLED, cv::LINE_AA);
            cv::rectangle(frame, cv::Rect(100 + static_cast<int>(300 * (1 + std::sin(phase))), 80, 260, 180),
                          {200, 40, 90}, cv::FILLED);
            cv::ellipse(frame, {900, 520}, {220, 90}, 360.0 * t / clip_frames, 0, 360, {20, 240, 60},
                        cv::FILLED, cv::LINE_AA);
            frames.push_back(frame);
        }
        return frames;
    }();
    return clip;
}

struct NullOutput {
    UniqueFd device{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
    StdoutChannel channel{device.get()};
    TerminalRenderer renderer = std::move(TerminalRenderer::create(channel)).value();
};

std::vector<cv::Mat> clip_maps(TerminalSize size) {
    NullOutput out;
    std::vector<cv::Mat> maps;
    for (const cv::Mat& frame : motion_clip())
        maps.push_back(out.renderer.prepare_character_map(frame, size).value());
    return maps;
}

// The clip recorded on a terminal of `size`, as a file that lives as long as the process.
std::string recorded_clip(TerminalSize size) {
    const std::string path = "/tmp/marlune-bench-" + std::to_string(::getpid()) + "-" +
                             std::to_string(size.columns) + "x" + std::to_string(size.rows) + ".lzdx";
    RecordingFile file = RecordingFile::create(path).value();
    VideoRecorder recorder;
    for (const cv::Mat& map : clip_maps(size)) {
        if (!recorder.record(map, size, file).ok()) std::fprintf(stderr, "recording the clip failed\n");
    }
    return path;
}

// The live path without recording: scale the 1280 x 720 frame, draw the picture.
void BM_DrawFrame(benchmark::State& state) {
    NullOutput out;
    std::size_t i = 0;
    for (auto _ : state) {
        const cv::Mat map =
            out.renderer.prepare_character_map(motion_clip()[i++ % clip_frames], bench_terminal).value();
        if (!out.renderer.render_character_map(map, bench_terminal.columns).ok())
            state.SkipWithError("drawing failed");
    }
}
BENCHMARK(BM_DrawFrame)->Unit(benchmark::kMicrosecond);

// What recording adds to each live frame: XOR with the previous map, compress, append (the
// recording goes to /dev/null, so the kernel's share of the write is left out).
void BM_RecordFrame(benchmark::State& state) {
    const std::vector<cv::Mat> maps = clip_maps(bench_terminal);
    RecordingFile file = RecordingFile::create("/dev/null").value();
    VideoRecorder recorder;
    std::size_t i = 0;
    for (auto _ : state) {
        if (!recorder.record(maps[i++ % clip_frames], bench_terminal, file).ok())
            state.SkipWithError("record failed");
    }
}
BENCHMARK(BM_RecordFrame)->Unit(benchmark::kMicrosecond);

// Playback of the whole clip with the pause left out, per frame. Arguments: sharpening amount in
// tenths, and the columns of the terminal the clip was recorded on (200: drawn as recorded;
// 160: every frame rescaled).
void BM_PlayFrame(benchmark::State& state) {
    const float amount = static_cast<float>(state.range(0)) / 10.0f;
    const auto recorded_columns = static_cast<std::uint16_t>(state.range(1));
    const std::string path =
        recorded_clip({recorded_columns, static_cast<std::uint16_t>(recorded_columns * 60 / 200)});
    NullOutput out;
    const TerminalSize seen = out.renderer.get_terminal_size();
    state.SetLabel("terminal " + std::to_string(seen.columns) + "x" + std::to_string(seen.rows));
    for (auto _ : state) {
        if (!VideoRecorder::play(path, out.renderer, amount, [] {}).ok()) state.SkipWithError("play failed");
    }
    state.counters["bytes_per_frame"] = static_cast<double>(std::filesystem::file_size(path)) / clip_frames;
    ::unlink(path.c_str());
    state.counters["per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * clip_frames,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlayFrame)
    ->ArgsProduct({{0, 5}, {200, 160}})
    ->ArgNames({"sharpen_tenths", "recorded_cols"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlune

BENCHMARK_MAIN();
