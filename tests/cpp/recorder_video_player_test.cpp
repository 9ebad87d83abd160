/*
 * Plays recordings through VideoRecorder::play into a captured terminal channel, then checks the
 * exact bytes written against pictures drawn separately with a fresh TerminalRenderer. Every run
 * goes through play. It resets the shared pause counter, keeps either a returned failure or a
 * thrown InternalFault, and reads the captured output only after its renderer is gone. play_bytes
 * first writes a file built in memory with LzdxBuilder to a scratch folder. A clean playback must
 * write the hide sequence, one picture per frame and the show sequence, with one pause per frame,
 * while a broken record stops after the frames before it and never writes show.
 */
#include <sys/time.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <limits>
#include <optional>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "captured_output.hpp"
#include "core/internal_fault.hpp"
#include "modules/codec/video_codec.hpp"
#include "modules/recorder/video_recorder.hpp"
#include "recorder_test_files.hpp"

namespace marlune {
namespace {

using testing::Bytes;
using testing::CapturedOutput;
using testing::LzdxBuilder;

// Asks a renderer on a throwaway capture for its size, so expectations use whatever size the
// player's renderer sees in this environment.
TerminalSize terminal_size() {
    CapturedOutput capture;
    return TerminalRenderer::create(capture.channel()).value().get_terminal_size();
}

// The map as the renderer draws it, rescaled the way playback must rescale it.
std::string picture_of(const cv::Mat& frame) {
    const TerminalSize size = terminal_size();
    cv::Mat map = frame;
    // A frame already columns by display_height(rows) is drawn unchanged; any other size is
    // rescaled first, as playback does.
    if (frame.cols != size.columns || frame.rows != display_height(size.rows)) {
        // Linear interpolation here must give the same pixels as the player's own rescale, because
        // whole output strings are compared.
        cv::resize(frame, map, cv::Size(size.columns, display_height(size.rows)), 0, 0, cv::INTER_LINEAR);
    }
    CapturedOutput capture;
    // A fresh renderer and capture for each picture keep each expected picture's bytes apart, so
    // they can be joined in playback order.
    TerminalRenderer renderer = TerminalRenderer::create(capture.channel()).value();
    EXPECT_TRUE(renderer.render_character_map(map, size.columns).ok());
    return capture.written();
}

cv::Mat sharpened(const cv::Mat& frame) {
    // Sharpens with amount 0.5, the amount the sharpened playback case passes; value() assumes the
    // codec succeeds.
    return VideoCodec::sharpen_with_dft(frame, 0.5f).value();
}

// Counted by the pause callback handed to play; play sets it back to zero so each case counts only
// its own pauses.
int pauses = 0;

// Result of one playback: the tests expect at most one of failure and fault to be set, and output
// holds every byte the channel received.
struct Playback {
    std::optional<Failure> failure;
    std::optional<std::string> fault;
    std::string output;
};

Playback play(const std::string& path, float amount = 0.0f) {
    pauses = 0;
    Playback result;
    CapturedOutput capture;
    {
        TerminalRenderer renderer = TerminalRenderer::create(capture.channel()).value();
        try {
            // Each pause the player makes increments pauses; the drawing tests expect exactly one
            // per frame.
            Status status = VideoRecorder::play(path, renderer, amount, [] { ++pauses; });
            if (!status) result.failure = status.failure();
        } catch (const InternalFault& fault) {
            result.fault = fault.what();
        }
    }
    result.output = capture.written();
    return result;
}

Playback play_bytes(const Bytes& file, float amount = 0.0f) {
    testing::ScratchFolder folder;
    const std::string path = folder.file("clip.lzdx");
    testing::write_bytes(path, file);
    return play(path, amount);
}

// The lowest free descriptor: it moves up when a call leaks one.
int lowest_free_fd() {
    // dup returns the lowest descriptor not in use, and closing it at once leaves the table as it
    // was, so a higher number on a later call means something stayed open.
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

// Written first and, only when playback finishes cleanly, last.
const std::string hide(sequences::hide), show(sequences::show);

TEST(Playback, RefusesWhatIsNotARecordingBeforeTouchingTheTerminal) {
    testing::ScratchFolder folder;
    const struct {
        const char* what;
        std::optional<Bytes> content;        // none: the path does not exist
        std::optional<std::string> message;  // none: an internal fault
    } cases[] = {
        {"missing", std::nullopt, "No such file or directory (os error 2)"},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, "Invalid Format"},
        {"empty", Bytes{}, std::nullopt},
        {"three bytes", Bytes{'L', 'Z', 'D'}, std::nullopt},
    };
    // Measured once before any case, so every case is compared against the same starting
    // descriptor.
    const int free_fd = lowest_free_fd();
    for (const auto& c : cases) {
        const std::string path = folder.file(c.what);
        // The missing case has no content, so its path is never created.
        if (c.content) testing::write_bytes(path, *c.content);
        const Playback result = play(path);
        // A refused file must be rejected before the renderer writes anything, not even the hide
        // sequence.
        EXPECT_EQ(result.output, "") << c.what;
        if (c.message) {
            ASSERT_TRUE(result.failure.has_value()) << c.what;
            EXPECT_EQ(result.failure->code, -2);
            EXPECT_EQ(result.failure->message, *c.message);
        } else {
            EXPECT_TRUE(result.fault.has_value()) << c.what;
        }
        EXPECT_EQ(lowest_free_fd(), free_fd) << c.what << " left a descriptor open";
    }
    // Built with an explicit length of 3 so the embedded NUL stays in the path instead of ending
    // it.
    const Playback nul = play(std::string("a\0b", 3));
    ASSERT_TRUE(nul.failure.has_value());
    EXPECT_EQ(nul.failure->message, "file name contained an unexpected NUL byte");
}

TEST(Playback, DrawsEveryRestoredFrameAtTheTerminalSize) {
    const TerminalSize size = terminal_size();
    // display_height(24) is 46, so on an 80 x 24 terminal the full frame is 46 rows by 80 columns
    // and is drawn without rescaling.
    const int height = display_height(size.rows);
    const cv::Mat full = testing::random_frame(height, size.columns, 10);
    cv::Mat full_moved = full.clone();
    // Recolours at most a 9 x 2 block in the top-left corner, capped by the terminal's width, so
    // the difference record is not all zeros.
    full_moved(cv::Rect(0, 0, std::min<int>(size.columns, 9), 2)).setTo(cv::Scalar(200, 100, 0));
    const cv::Mat small = testing::random_frame(5, 7, 11);
    const cv::Mat small_next = testing::random_frame(5, 7, 12);
    const cv::Mat small_last = testing::random_frame(5, 7, 13);
    // A NaN amount must play like no sharpening, the same as a negative one.
    const float nan = std::numeric_limits<float>::quiet_NaN();

    const struct {
        const char* what;
        Bytes file;
        float amount;
        std::vector<cv::Mat> pictures;  // the frames drawn, in order, before any rescaling
    } cases[] = {
        {"no records", LzdxBuilder{}.bytes, 0.0f, {}},
        {"key frame at the terminal's size", LzdxBuilder{}.key(full).bytes, 0.0f, {full}},
        {"key frame rescaled", LzdxBuilder{}.key(small).bytes, 0.0f, {small}},
        {"difference chain, kind 2 included",
         LzdxBuilder{}.key(small).difference(small_next, small).difference(small_last, small_next, 2).bytes,
         0.0f,
         {small, small_next, small_last}},
        {"sharpened, differences applied to unsharpened frames",
         LzdxBuilder{}.key(full).difference(full_moved, full).key(small).difference(small_next, small).bytes,
         0.5f,
         {sharpened(full), sharpened(full_moved), sharpened(small), sharpened(small_next)}},
        {"negative amount", LzdxBuilder{}.key(small).bytes, -1.0f, {small}},
        {"NaN amount", LzdxBuilder{}.key(small).bytes, nan, {small}},
    };
    for (const auto& c : cases) {
        const Playback result = play_bytes(c.file, c.amount);
        EXPECT_FALSE(result.failure.has_value()) << c.what << ": " << result.failure->message;
        EXPECT_FALSE(result.fault.has_value()) << c.what << ": " << *result.fault;
        std::string expected = hide;
        // The expected output is built from independently drawn pictures, each rescaled by
        // picture_of when its size differs from the terminal's.
        for (const cv::Mat& picture : c.pictures) expected += picture_of(picture);
        EXPECT_TRUE(result.output == expected + show) << c.what;
        // One pause per drawn frame, and none when the file has no records.
        EXPECT_EQ(pauses, static_cast<int>(c.pictures.size())) << c.what;
    }
}

TEST(Playback, StopsAtABrokenRecordLeavingTheTerminalHidden) {
    const cv::Mat first = testing::random_frame(2, 2, 20);
    const cv::Mat second = testing::random_frame(2, 2, 21);
    const Bytes two_frames = LzdxBuilder{}.key(first).difference(second, first).bytes;
    // Length of a file holding only the first key frame, which is also the offset where the second
    // record starts in two_frames.
    const std::size_t second_record = LzdxBuilder{}.key(first).bytes.size();
    Bytes huge_payload = LzdxBuilder{}.key(first).bytes;
    // Extends the one-frame file by one 21-byte header and 5 payload bytes.
    huge_payload.resize(second_record + 21 + 5, 0x78);
    // Header bytes 17 to 20 hold payload_len in little-endian order; all four set to 0xFF claim
    // 0xFFFFFFFF payload bytes though only 5 follow, and the player must report this as
    // truncation.
    std::fill_n(huge_payload.begin() + static_cast<std::ptrdiff_t>(second_record) + 17, 4, 0xFF);

    const auto cut = [&](std::size_t length) {
        return Bytes(two_frames.begin(), two_frames.begin() + length);
    };
    const std::string cut_record = "Truncated recording: the file ends inside a frame record";
    // A difference with nothing before it is a fault with nothing drawn; the other cases draw only
    // the first key frame before stopping.
    const struct {
        const char* what;
        Bytes file;
        std::size_t pictures;
        std::optional<int> code;  // none: an internal fault
        std::string fault = {};
    } cases[] = {
        {"difference frame first", LzdxBuilder{}.difference(first, first).bytes, 0, std::nullopt},
        {"2x2 then a 4x4 difference",
         LzdxBuilder{}
             .key(first)
             .difference(testing::random_frame(4, 4, 1), testing::random_frame(4, 4, 2))
             .bytes,
         1, -209},
        {"cut inside the fixed fields", cut(second_record + 7), 1, std::nullopt, cut_record},
        {"cut inside the payload", cut(two_frames.size() - 3), 1, std::nullopt, cut_record},
        {"payload_len 0xFFFFFFFF", huge_payload, 1, std::nullopt, cut_record},
    };
    for (const auto& c : cases) {
        const Playback result = play_bytes(c.file);
        std::string expected = hide;
        // Only the first frame is ever drawn here, and the show sequence never follows it.
        if (c.pictures == 1) expected += picture_of(first);
        EXPECT_TRUE(result.output == expected) << c.what;
        if (c.code) {
            ASSERT_TRUE(result.failure.has_value()) << c.what;
            EXPECT_EQ(result.failure->code, *c.code) << c.what;
        } else {
            ASSERT_TRUE(result.fault.has_value()) << c.what;
            if (!c.fault.empty()) {
                EXPECT_EQ(*result.fault, c.fault) << c.what;
            }
        }
    }
    // A cut exactly after the first record leaves a valid one-frame file; only a record that
    // starts and does not finish counts as truncation.
    EXPECT_FALSE(play_bytes(cut(second_record)).fault.has_value()) << "a cut at a record boundary is an end";
}

// Global because the handler is a lambda without captures, which is what lets it convert to a
// plain signal-handler function.
int interruptions = 0;

TEST(Playback, PauseLastsItsFull33MillisecondsThroughSignals) {
    // Value-initialised, so the signal mask is empty and no flags are set.
    struct sigaction on_alarm {
    }, saved{};
    on_alarm.sa_handler = [](int) { ++interruptions; };  // no SA_RESTART: the sleep is interrupted
    ::sigaction(SIGALRM, &on_alarm, &saved);
    // Fires after 3 ms and then every 3 ms, about ten times within the pause; stopped is all zero,
    // which disarms the timer.
    const itimerval every_3ms{{0, 3000}, {0, 3000}}, stopped{};
    ::setitimer(ITIMER_REAL, &every_3ms, nullptr);

    // The steady clock cannot be moved by changes to the wall clock, so the measured sleep is real
    // elapsed time.
    const auto started = std::chrono::steady_clock::now();
    pause_33ms();
    const auto slept = std::chrono::steady_clock::now() - started;

    ::setitimer(ITIMER_REAL, &stopped, nullptr);
    ::sigaction(SIGALRM, &saved, nullptr);
    // A nonzero count proves the sleep really was cut short; the next check proves pause_33ms then
    // slept on for the rest.
    EXPECT_GT(interruptions, 0);
    EXPECT_GE(slept, std::chrono::milliseconds(33));
}

}  // namespace
}  // namespace marlune
