/*
 * Checks that OffscreenRecorder, given raw pixels and a terminal size, appends the same lzdx bytes
 * that a live Pelmora viewer writes to its recording file. recorded_by_a_viewer records the shared
 * frames through a viewer into a scratch file, then returns those bytes and the terminal size.
 * recorded_offscreen rebuilds that stream from the lzdx magic plus one record call per frame. The
 * remaining tests show that a failed or empty record leaves both the buffer and the recorder's
 * last good frame untouched, and that clear() makes the next record a key frame again.
 */
#include "viewer/offscreen_recorder.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "captured_output.hpp"
#include "modules/recorder/lzdx_format.hpp"
#include "modules/renderer/terminal_renderer.hpp"
#include "recorder_test_files.hpp"
#include "viewer/pelmora.hpp"

namespace marlune {
namespace {

using testing::Bytes;

// Smaller, larger and as large as an 80 x 24 map (80 x 46), so that both scalers take part.
const std::vector<cv::Mat>& frames() {
    // Built once, so the viewer run and the offscreen run see identical pixels.
    static const std::vector<cv::Mat> made = {
        testing::random_frame(90, 160, 1), testing::random_frame(20, 30, 2), testing::random_frame(46, 80, 3),
        testing::random_frame(301, 499, 4)};
    return made;
}

// What a viewer records for `frames`, each drawn `repeats` times in a row, and the terminal size it
// drew them at.
std::pair<Bytes, TerminalSize> recorded_by_a_viewer(int repeats) {
    testing::ScratchFolder folder;
    const std::string path = folder.file("viewer.lzdx");
    testing::CapturedOutput output;
    TerminalSize size{};
    {
        Pelmora viewer = Pelmora::create(output.channel()).value();
        // A separate renderer on the same channel measures the size the viewer drew at, which the
        // offscreen recorder must be given to match.
        size = TerminalRenderer::create(output.channel()).value().get_terminal_size();
        EXPECT_TRUE(viewer.start_recording(path).ok());
        for (const cv::Mat& frame : frames()) {
            for (int i = 0; i < repeats; ++i) {
                EXPECT_TRUE(viewer.render(testing::raw_pixels(frame), frame.cols, frame.rows).ok());
            }
        }
        viewer.stop_recording();
    }
    return {testing::read_bytes(path), size};
}

Bytes recorded_offscreen(OffscreenRecorder& recorder, TerminalSize size, std::uint32_t count) {
    // record only appends frame records, while the viewer's file begins with the magic, so the
    // buffer is seeded with it to compare whole files.
    Bytes records(lzdx::magic.begin(), lzdx::magic.end());
    for (const cv::Mat& frame : frames()) {
        EXPECT_TRUE(
            recorder.record(testing::raw_pixels(frame), frame.cols, frame.rows, size, count, records).ok());
    }
    return records;
}

TEST(OffscreenRecorder, RecordsWhatAViewerOfThatTerminalSizeRecordsByteForByte) {
    // With 3, one record call with count 3 must equal three identical render calls on the viewer.
    for (const int repeats : {1, 3}) {
        const auto [expected, size] = recorded_by_a_viewer(repeats);
        OffscreenRecorder recorder;
        EXPECT_EQ(recorded_offscreen(recorder, size, static_cast<std::uint32_t>(repeats)), expected)
            << repeats << " render calls per frame";
    }
}

TEST(OffscreenRecorder, AFailedFrameAppendsNothingAndTheNextDiffersFromTheLastGoodOne) {
    const TerminalSize size{40, 12};
    const cv::Mat first = testing::random_frame(30, 50, 5);
    const cv::Mat second = testing::random_frame(30, 50, 6);

    OffscreenRecorder recorder;
    Bytes expected;
    // This recorder sees only the two good frames, so the second record is encoded against the
    // first.
    ASSERT_TRUE(recorder.record(testing::raw_pixels(first), 50, 30, size, 1, expected).ok());
    ASSERT_TRUE(recorder.record(testing::raw_pixels(second), 50, 30, size, 1, expected).ok());

    OffscreenRecorder interrupted;
    Bytes records;
    ASSERT_TRUE(interrupted.record(testing::raw_pixels(first), 50, 30, size, 1, records).ok());
    const std::size_t after_first = records.size();
    // A 50 x 30 frame needs 50 * 30 * 3 = 4500 bytes, so 17 is rejected.
    const Bytes short_data(17);
    const Status wrong_length = interrupted.record(short_data, 50, 30, size, 1, records);
    EXPECT_EQ(wrong_length.failure().code, codes::StsUnmatchedSizes);
    // Zero columns is rejected even though the pixel data is valid.
    const Status no_columns = interrupted.record(testing::raw_pixels(second), 50, 30, {0, 12}, 2, records);
    EXPECT_FALSE(no_columns.ok());
    // A count of 0 succeeds but appends nothing, as the size check below confirms for all three
    // calls.
    EXPECT_TRUE(interrupted.record(testing::raw_pixels(second), 50, 30, size, 0, records).ok());
    EXPECT_EQ(records.size(), after_first);
    ASSERT_TRUE(interrupted.record(testing::raw_pixels(second), 50, 30, size, 1, records).ok());
    // Equality holds only if none of the failed calls replaced the remembered first frame.
    EXPECT_EQ(records, expected);
}

TEST(OffscreenRecorder, ClearMakesTheNextRecordAKeyFrame) {
    const cv::Mat frame = testing::random_frame(30, 50, 7);
    OffscreenRecorder recorder;
    Bytes first;
    ASSERT_TRUE(recorder.record(testing::raw_pixels(frame), 50, 30, {40, 12}, 1, first).ok());
    recorder.clear();
    Bytes again;
    ASSERT_TRUE(recorder.record(testing::raw_pixels(frame), 50, 30, {40, 12}, 1, again).ok());
    EXPECT_EQ(again, first);
    // With no magic prepended, the first byte is the record's own type marker.
    EXPECT_EQ(again[0], lzdx::key_frame);
}

}  // namespace
}  // namespace marlune
