/*
 * Tests Pelmora, the viewer that takes caller-owned rows of pixels. Its output is checked against
 * what a standalone TerminalRenderer draws for the same frame, and mapping_info must report the
 * terminal and frame geometry. Data of the wrong length must fail with StsUnmatchedSizes, print
 * nothing and still keep the requested frame size. Playing back a recording must reproduce the
 * live output, wrapped in hide and show sequences.
 */
#include "viewer/pelmora.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "captured_output.hpp"
#include "modules/renderer/terminal_renderer.hpp"
#include "recorder_test_files.hpp"

namespace marlune {
namespace {

using testing::Bytes;
using testing::CapturedOutput;

// Throws rather than using ASSERT, because gtest's fatal assertions cannot be used in a function
// that returns a value.
Pelmora make_viewer(StdoutChannel& channel) {
    Outcome<Pelmora> viewer = Pelmora::create(channel);
    if (!viewer) throw std::runtime_error(viewer.failure().message);
    return std::move(viewer).value();
}

// The picture a renderer of its own draws for the frame.
std::string picture_of(const cv::Mat& frame) {
    CapturedOutput capture;
    {
        TerminalRenderer renderer = TerminalRenderer::create(capture.channel()).value();
        EXPECT_TRUE(renderer.draw_frame(frame).ok());
    }
    return capture.written();
}

TEST(Pelmora, RenderDrawsTheCallersRowsOfPixelsAndReportsTheGeometry) {
    // 3 pixels wide, 2 high: a swapped width and height would draw another picture.
    const cv::Mat frame = testing::random_frame(2, 3, 7);
    const Bytes data = testing::raw_pixels(frame);
    CapturedOutput output;
    {
        Pelmora viewer = make_viewer(output.channel());
        ASSERT_TRUE(viewer.render(data, 3, 2).ok());

        const MappingInfo info = viewer.mapping_info();
        const TerminalSize size = TerminalRenderer::create(output.channel()).value().get_terminal_size();
        EXPECT_EQ(info.term_w, size.columns);
        EXPECT_EQ(info.term_h, size.rows);
        // display_h is derived from the row count through display_height, not copied from it.
        EXPECT_EQ(info.display_h, display_height(size.rows));
        EXPECT_EQ(info.frame_w, 3);
        EXPECT_EQ(info.frame_h, 2);
    }
    // Compared only after the viewer's scope closes, so both captures include teardown output.
    EXPECT_EQ(output.written(), picture_of(frame));
}

TEST(Pelmora, DataOfTheWrongSizeDrawsNothingButTheFrameSizeIsKept) {
    CapturedOutput output;
    {
        Pelmora viewer = make_viewer(output.channel());
        // A 3 x 2 frame needs 3 * 2 * 3 = 18 bytes, one short of which is 17.
        const Bytes data(17);
        const Status failed = viewer.render(data, 3, 2);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.failure().code, codes::StsUnmatchedSizes);
        EXPECT_EQ(failed.failure().message, "data holds 17 bytes, but a 3x2 frame needs 18");
        EXPECT_EQ(viewer.mapping_info().frame_w, 3);
        EXPECT_EQ(viewer.mapping_info().frame_h, 2);
    }
    // Not even an empty redraw or a cursor sequence may be written on failure.
    EXPECT_EQ(output.written(), "");
}

TEST(Pelmora, PlayingARecordingRedrawsWhatWasRecorded) {
    testing::ScratchFolder folder;
    const std::string path = folder.file("session.lzdx");
    // Two frames share a size and the third differs, so the recording holds both a repeat and a
    // size change.
    const std::vector<cv::Mat> frames = {testing::random_frame(5, 4, 1), testing::random_frame(5, 4, 2),
                                         testing::random_frame(9, 6, 3)};
    CapturedOutput live;
    {
        Pelmora viewer = make_viewer(live.channel());
        ASSERT_TRUE(viewer.start_recording(path).ok());
        for (const cv::Mat& frame : frames) {
            ASSERT_TRUE(viewer.render(testing::raw_pixels(frame), frame.cols, frame.rows).ok());
        }
        viewer.stop_recording();
    }

    CapturedOutput replay;
    {
        const Pelmora viewer = make_viewer(replay.channel());
        // play works on a const viewer, so replaying needs no recording state.
        ASSERT_TRUE(viewer.play(path, 0.0f).ok());
    }
    // Playback brackets the recorded output with hide and show sequences that the live renders did
    // not emit.
    EXPECT_EQ(replay.written(), std::string(sequences::hide) + live.written() + std::string(sequences::show));
}

}  // namespace
}  // namespace marlune
