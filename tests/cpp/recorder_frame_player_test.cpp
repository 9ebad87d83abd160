/*
 * Checks that FramePlayer draws each frame of a recording exactly as play_recording draws it,
 * whatever order the frames are asked for in. played_pictures captures the whole output of
 * play_recording and splits it into pictures, while Shown keeps a FramePlayer on its own captured
 * channel and returns only the bytes written since it last looked. Each test first writes a
 * recording into a scratch folder, then compares the two outputs byte for byte.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "captured_output.hpp"
#include "modules/recorder/frame_player.hpp"
#include "modules/recorder/video_player.hpp"
#include "recorder_test_files.hpp"

namespace marlune {
namespace {

using testing::CapturedOutput;

// Each picture play_recording draws for the file at `path`, in order.
std::vector<std::string> played_pictures(const std::string& path, float amount) {
    CapturedOutput capture;
    {
        TerminalRenderer renderer = TerminalRenderer::create(capture.channel()).value();
        EXPECT_TRUE(play_recording(path, renderer, amount, [] {}).ok());
    }
    std::string output = capture.written();
    // The playback output is framed by the hide sequence at its start and the show sequence at its
    // end; cutting both leaves only the pictures.
    output = output.substr(sequences::hide.size());
    output.resize(output.size() - sequences::show.size());
    std::vector<std::string> pictures;
    for (std::size_t at = 0; at < output.size();) {
        // Searching from at + 1 skips the cursor-home that opens the current picture; when none
        // follows, next is npos and substr takes the rest.
        const std::size_t next = output.find(sequences::cursor_home, at + 1);
        pictures.push_back(output.substr(at, next - at));
        at = next == std::string::npos ? output.size() : next;
    }
    return pictures;
}

struct Shown {
    CapturedOutput capture;
    FramePlayer player;
    std::size_t seen = 0;

    Shown(const std::string& path, float amount, PictureFit fit)
        : player(FramePlayer::open(path, amount, fit, capture.channel()).value()) {}

    // What the last call drew.
    std::string drawn() {
        const std::string output = capture.written();
        const std::string last = output.substr(seen);
        // Remembering how much was already returned makes each call give only what the latest
        // player call added.
        seen = output.size();
        return last;
    }
};

TEST(FramePlayer, StretchedPicturesAreThePlayersInAnyOrder) {
    // Frames of another size than the terminal's and one of its size, a key frame at the size
    // change, differences, sharpening: every picture as play_recording draws that frame.
    const TerminalSize size =
        TerminalRenderer::create(CapturedOutput().channel()).value().get_terminal_size();
    std::vector<cv::Mat> frames = testing::changing_frames(3, {30, 14}, 9);
    const std::vector<cv::Mat> terminal_sized =
        testing::changing_frames(3, {size.columns, display_height(size.rows)}, 10);
    frames.insert(frames.end(), terminal_sized.begin(), terminal_sized.end());
    testing::ScratchFolder folder;
    const std::string path = folder.file("clip.lzdx");
    testing::write_bytes(path, testing::recording_of(frames));

    for (const float amount : {0.0f, 0.5f}) {
        const std::vector<std::string> expected = played_pictures(path, amount);
        ASSERT_EQ(expected.size(), frames.size());
        Shown shown(path, amount, PictureFit::stretch);
        // Jumping from 1 to 4 and back to 2 crosses the size change in both directions, so a frame
        // cannot lean on whichever frame was drawn just before it.
        for (const std::size_t index : {0, 1, 4, 5, 2, 3}) {
            ASSERT_EQ(shown.player.show(index).value(), FrameLookup::restored);
            EXPECT_TRUE(shown.drawn() == expected[index]) << "frame " << index << ", sharpen " << amount;
        }
        ASSERT_TRUE(shown.player.redraw().ok());
        // Index 3 is the last frame shown, so a redraw must repeat it.
        EXPECT_TRUE(shown.drawn() == expected[3]) << "redrawn, sharpen " << amount;
        EXPECT_EQ(shown.player.show(frames.size()).value(), FrameLookup::past_end);
        EXPECT_EQ(shown.drawn(), "");
    }
}

TEST(FramePlayer, KeepingTheShapeDrawsTheFittedPicture) {
    const cv::Mat wide = testing::random_frame(10, 40, 11);
    testing::ScratchFolder folder;
    const std::string path = folder.file("clip.lzdx");
    testing::write_bytes(path, testing::recording_of({wide}));

    Shown shown(path, 0.0f, PictureFit::keep_shape);
    ASSERT_EQ(shown.player.show(0).value(), FrameLookup::restored);
    CapturedOutput capture;
    TerminalRenderer renderer = TerminalRenderer::create(capture.channel()).value();
    // The expected picture comes from a separate renderer drawing the same frame fitted, with no
    // recording or player involved.
    ASSERT_TRUE(renderer.draw_recorded_map_fitted(wide).ok());
    EXPECT_TRUE(shown.drawn() == capture.written());
}

}  // namespace
}  // namespace marlune
