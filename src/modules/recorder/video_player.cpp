/*
 * Plays an LZDX file frame by frame at about 30 frames a second. Each record is restored onto the
 * previous frame, sharpened, drawn, and followed by the pause.
 */
#include "modules/recorder/video_player.hpp"

#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>

#include "modules/recorder/frame_restorer.hpp"
#include "modules/recorder/lzdx_reader.hpp"
#include "modules/recorder/playback_sharpening.hpp"

namespace marlune {

void pause_33ms() {
    // An absolute deadline: a signal handler that interrupts the sleep does not shorten it.
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The 33 ms is added to the nanoseconds and carried into seconds. A tv_nsec of 980,000,000
    // becomes 1,013,000,000, then 13,000,000 with tv_sec one higher.
    deadline.tv_nsec += 33'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_nsec -= 1'000'000'000;
        ++deadline.tv_sec;
    }
    // Retrying with the same absolute deadline only sleeps for the time that is left.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

Status play_recording(std::string_view path, TerminalRenderer& renderer, float amount, PlaybackPause pause) {
    Outcome<LzdxReader> opened = LzdxReader::open(path);
    if (!opened) return std::move(opened).failure();
    LzdxReader& reader = opened.value();
    if (Status magic = reader.read_magic(); !magic) return magic;

    // The cursor is hidden only after the open and magic checks pass.
    renderer.channel().write_and_flush(sequences::hide);
    FrameRestorer restorer;
    PlaybackSharpening sharpening(amount);
    while (std::optional<LzdxRecord> record = reader.next_record()) {
        if (Status restored = restorer.restore(record->header, record->payload); !restored) return restored;
        // The compressed payload is no longer needed once restored, so it is emptied before
        // sharpening, drawing and pausing.
        record->payload = {};

        Outcome<cv::Mat> picture = sharpening.apply(restorer.frame());
        if (!picture) return std::move(picture).failure();
        if (Status drawn = renderer.draw_recorded_map(picture.value()); !drawn) return drawn;
        pause();
    }
    renderer.channel().write_and_flush(sequences::show);
    return {};
}

}  // namespace marlune
