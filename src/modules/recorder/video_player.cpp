#include "modules/recorder/video_player.hpp"

#include <cerrno>
#include <ctime>
#include <optional>

#include <opencv2/core.hpp>

#include "core/internal_fault.hpp"
#include "modules/codec/video_codec.hpp"
#include "modules/recorder/frame_difference.hpp"
#include "modules/recorder/lzdx_reader.hpp"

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

// A restored frame sharpened when amount > 0 (NaN is not); otherwise the frame itself.
Outcome<cv::Mat> sharpen_if_asked(cv::Mat frame, float amount) {
    if (amount > 0.0f) return VideoCodec::sharpen_with_dft(frame, amount);
    return frame;
}

}  // namespace

void pause_33ms() {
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

Status play_recording(std::string_view path, TerminalRenderer& renderer, float amount, PlaybackPause pause) {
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

        Outcome<cv::Mat> picture = sharpen_if_asked(std::move(restored).value(), amount);
        if (!picture) return std::move(picture).failure();
        if (Status drawn = renderer.draw_recorded_map(picture.value()); !drawn) return drawn;
        pause();
    }
    renderer.channel().write_and_flush(sequences::show);
    return {};
}

}  // namespace marlune
