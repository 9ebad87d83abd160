// VideoRecorder::play: reads an LZDX file record by record, restores each frame, sharpens and
// rescales it for the terminal and draws it, one frame per pause.
#include <cerrno>
#include <ctime>
#include <optional>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/internal_fault.hpp"
#include "core/opencv_call.hpp"
#include "modules/codec/video_codec.hpp"
#include "modules/recorder/frame_difference.hpp"
#include "modules/recorder/lzdx_reader.hpp"
#include "modules/recorder/video_recorder.hpp"

namespace marlune {
namespace {

// The frame a record stands for: decoded, and for a difference frame XORed onto the frame of the
// record before it.
Outcome<cv::Mat> restore_frame(const LzdxRecord& record, const std::optional<cv::Mat>& previous) {
    Outcome<cv::Mat> decoded =
        VideoCodec::decompress_lossless(record.payload, record.header.frame_rows, record.header.frame_cols);
    if (!decoded || record.header.is_key_frame()) return decoded;
    if (!previous) MARLUNE_FAULT("The recording starts with a difference frame");
    return xor_frames(decoded.value(), *previous);
}

// What is drawn for a restored frame: sharpened when amount > 0 (NaN is not), rescaled when the
// recorded size is not the terminal's columns by display height.
Outcome<cv::Mat> prepare_picture(cv::Mat frame, const lzdx::RecordHeader& header, float amount,
                                 const TerminalRenderer& renderer) {
    if (amount > 0.0f) {
        Outcome<cv::Mat> sharpened = VideoCodec::sharpen_with_dft(frame, amount);
        if (!sharpened) return sharpened;
        frame = std::move(sharpened).value();
    }
    const TerminalSize size = renderer.get_terminal_size();
    const std::int32_t height = display_height(size.rows);
    if (header.frame_cols == size.columns && header.frame_rows == height) return frame;
    return opencv_call([&] {
        cv::Mat picture;
        cv::resize(frame, picture, cv::Size(size.columns, height), 0.0, 0.0, cv::INTER_LINEAR);
        return picture;
    });
}

}  // namespace

void VideoRecorder::pause_33ms() {
    // An absolute deadline: a signal handler that interrupts the sleep does not shorten it.
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += 33'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_nsec -= 1'000'000'000;
        ++deadline.tv_sec;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

Status VideoRecorder::play(std::string_view path, TerminalRenderer& renderer, float amount, Pause pause) {
    Outcome<LzdxReader> opened = LzdxReader::open(path);
    if (!opened) return std::move(opened).failure();
    LzdxReader& reader = opened.value();
    if (Status magic = reader.read_magic(); !magic) return magic;

    renderer.channel().write_and_flush(sequences::hide);
    std::optional<cv::Mat> previous;
    while (std::optional<LzdxRecord> record = reader.next_record()) {
        Outcome<cv::Mat> restored = restore_frame(*record, previous);
        if (!restored) return std::move(restored).failure();
        record->payload = {};

        // Shared, not copied: sharpening and rescaling write into new matrices, never into the
        // restored frame, so the difference chain stays on restored frames.
        previous = restored.value();

        Outcome<cv::Mat> picture =
            prepare_picture(std::move(restored).value(), record->header, amount, renderer);
        if (!picture) return std::move(picture).failure();
        if (Status drawn = renderer.render_character_map(picture.value()); !drawn) return drawn;
        pause();
    }
    renderer.channel().write_and_flush(sequences::show);
    return {};
}

}  // namespace marlune
