#include "modules/recorder/video_player.hpp"

#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>

#include <opencv2/core.hpp>

#include "core/internal_fault.hpp"
#include "modules/codec/dft_sharpener.hpp"
#include "modules/codec/video_codec.hpp"
#include "modules/recorder/frame_difference.hpp"
#include "modules/recorder/lzdx_reader.hpp"

namespace marlune {
namespace {

// The matrices of one playback, kept from record to record so that restoring reuses their
// memory instead of allocating every frame.
struct PlaybackFrames {
    cv::Mat decoded;   // the content of the current record
    cv::Mat restored;  // the frame of the record before (valid once has_restored)
    bool has_restored = false;
    cv::Mat spare;  // where the next difference frame is restored
};

// Restores the frame a record stands for into frames.restored: decoded, and for a difference
// frame XORed onto the frame of the record before it.
Status restore_frame(const LzdxRecord& record, PlaybackFrames& frames) {
    Status decoded = VideoCodec::decompress_lossless_into(record.payload, record.header.frame_rows,
                                                          record.header.frame_cols, frames.decoded);
    if (!decoded) return decoded;
    if (record.header.is_key_frame()) {
        std::swap(frames.restored, frames.decoded);
        frames.has_restored = true;
        return {};
    }
    if (!frames.has_restored) MARLUNE_FAULT("The recording starts with a difference frame");
    if (Status xored = xor_frames_into(frames.decoded, frames.restored, frames.spare); !xored) return xored;
    std::swap(frames.restored, frames.spare);
    return {};
}

// A restored frame sharpened when amount > 0 (NaN is not); otherwise the frame itself.
Outcome<cv::Mat> sharpen_if_asked(cv::Mat frame, float amount, DftSharpener& sharpener) {
    if (amount > 0.0f) return VideoCodec::sharpen_with_dft(frame, amount, sharpener);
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
    PlaybackFrames frames;
    DftSharpener sharpener;  // gains and transform tables, kept from frame to frame
    while (std::optional<LzdxRecord> record = reader.next_record()) {
        if (Status restored = restore_frame(*record, frames); !restored) return restored;
        record->payload = {};

        // Shared, not copied: sharpening and rescaling write into other matrices, never into the
        // restored frame, so the difference chain stays on restored frames.
        Outcome<cv::Mat> picture = sharpen_if_asked(frames.restored, amount, sharpener);
        if (!picture) return std::move(picture).failure();
        if (Status drawn = renderer.draw_recorded_map(picture.value()); !drawn) return drawn;
        pause();
    }
    renderer.channel().write_and_flush(sequences::show);
    return {};
}

}  // namespace marlune
