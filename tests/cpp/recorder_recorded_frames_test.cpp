/*
 * Tests RecordedFrames, which opens an LZDX recording by path and restores any frame index on
 * request. The answer is an Outcome<FrameLookup>: restored, not_yet while its background
 * read-ahead has not reached the index, or past_end beyond the last frame. A failed frame comes
 * back as a failed Outcome or as an InternalFault. The tests check four things: frames restored in
 * any order equal the in-order frames, frames handed out earlier stay unchanged, damage is met at
 * the damaged frame, and open reports OS-style errors.
 */
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/internal_fault.hpp"
#include "modules/recorder/recorded_frames.hpp"
#include "recorder_test_files.hpp"

namespace marlune {
namespace {

using testing::Bytes;

// folder is declared before path, so it is built first and path's initializer can use it; the
// folder is removed with the Recording.
struct Recording {
    testing::ScratchFolder folder;
    std::string path;
    explicit Recording(const Bytes& bytes) : path(folder.file("clip.lzdx")) {
        testing::write_bytes(path, bytes);
    }
};

// Checkpoints a few frames apart, so that going back and far ahead start from them.
constexpr ReadAheadLimits close_checkpoints{.memory = std::size_t{1} << 20, .first_spacing = 20000};

// Fifty 16x8 frames, then thirty 9x11 frames, so index 50 is a key frame; the checkpoints then lie
// on both sides of a size change.
std::vector<cv::Mat> two_sizes() {
    std::vector<cv::Mat> frames = testing::changing_frames(50, {16, 8}, 4);
    const std::vector<cv::Mat> second = testing::changing_frames(30, {9, 11}, 5);
    frames.insert(frames.end(), second.begin(), second.end());
    return frames;
}

TEST(RecordedFrames, AnyFrameInAnyOrderIsTheFrameRestoredInOrder) {
    const std::vector<cv::Mat> frames = two_sizes();
    const Recording recording(testing::recording_of(frames));
    std::vector<std::size_t> order(frames.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A fixed seed keeps the shuffled order, and any failure, reproducible.
    std::shuffle(order.begin(), order.end(), std::mt19937(6));
    // In order first, then back and forth, then every frame once more after the pass.
    order.insert(order.begin(), {0, 1, 2, 3, 70, 71, 72, 10, 9, 79});

    Outcome<RecordedFrames> opened = RecordedFrames::open(recording.path, close_checkpoints);
    ASSERT_TRUE(opened.ok()) << opened.failure().message;
    RecordedFrames& recorded = opened.value();
    for (std::size_t index : order) {
        Outcome<FrameLookup> found = recorded.restore(index);
        while (found.ok() && found.value() == FrameLookup::not_yet) found = recorded.restore(index);
        ASSERT_TRUE(found.ok()) << index << ": " << found.failure().message;
        ASSERT_EQ(found.value(), FrameLookup::restored) << index;
        EXPECT_TRUE(testing::same_pixels(recorded.frame(), frames[index])) << index;
    }
    // Once the pass has finished, the frame count is known, so past_end is a final answer and not
    // a not_yet.
    recorded.read_ahead().wait_until_finished();
    // frames.size() is 80; both index 80 and index 1080 lie past the last frame, 79.
    EXPECT_EQ(recorded.restore(frames.size()).value(), FrameLookup::past_end);
    EXPECT_EQ(recorded.restore(frames.size() + 1000).value(), FrameLookup::past_end);
    // A restore after a past_end answer still works, and still gives the last frame.
    EXPECT_EQ(recorded.restore(frames.size() - 1).value(), FrameLookup::restored);
    EXPECT_TRUE(testing::same_pixels(recorded.frame(), frames.back()));
}

TEST(RecordedFrames, AKeptFrameStaysAsItWasWhileOthersAreRestored) {
    const std::vector<cv::Mat> frames = testing::changing_frames(12, {6, 5}, 7);
    const Recording recording(testing::recording_of(frames));
    RecordedFrames recorded = RecordedFrames::open(recording.path).value();
    // Each kept Mat is checked only after every frame has been restored, so a later restore that
    // wrote into an earlier frame's pixels would show here.
    std::vector<cv::Mat> kept;
    for (std::size_t index = 0; index < frames.size(); ++index) {
        ASSERT_EQ(recorded.restore(index).value(), FrameLookup::restored);
        kept.push_back(recorded.frame());  // shared, not copied
    }
    for (std::size_t index = 0; index < frames.size(); ++index) {
        EXPECT_TRUE(testing::same_pixels(kept[index], frames[index])) << index;
    }
}

TEST(RecordedFrames, MeetsDamageWhereThePlayerMeetsIt) {
    const std::vector<cv::Mat> frames = testing::changing_frames(8, {5, 4}, 8);
    const Bytes whole = testing::recording_of(frames);
    const std::vector<std::size_t> offsets = testing::record_offsets(whole);
    // The cut falls 10 bytes into record 5, so frames 0 to 4 are whole.
    const Recording cut(Bytes(whole.begin(), whole.begin() + offsets[5] + 10));
    RecordedFrames recorded = RecordedFrames::open(cut.path).value();
    // Waiting first makes restore(5) meet the damage instead of a not_yet answer.
    recorded.read_ahead().wait_until_finished();
    EXPECT_EQ(recorded.restore(4).value(), FrameLookup::restored);
    EXPECT_THROW((void)recorded.restore(5), InternalFault);
    // After the fault, the frames before the damage are still there.
    EXPECT_EQ(recorded.restore(2).value(), FrameLookup::restored);
    EXPECT_TRUE(testing::same_pixels(recorded.frame(), frames[2]));

    // A 4-row, 5-column key frame followed by a 4x4 difference: the sizes cannot be combined.
    const Recording mismatch(testing::LzdxBuilder{}
                                 .key(frames[0])
                                 .difference(testing::random_frame(4, 4, 1), testing::random_frame(4, 4, 2))
                                 .bytes);
    RecordedFrames mismatched = RecordedFrames::open(mismatch.path).value();
    EXPECT_EQ(mismatched.restore(0).value(), FrameLookup::restored);
    const Outcome<FrameLookup> xored = mismatched.restore(1);
    // A size mismatch comes back as a failed Outcome with StsUnmatchedSizes, not as an
    // InternalFault.
    ASSERT_FALSE(xored.ok());
    EXPECT_EQ(xored.failure().code, codes::StsUnmatchedSizes);
}

TEST(RecordedFrames, OpensOnlyARecordingInARegularFile) {
    testing::ScratchFolder folder;
    const std::string text = folder.file("text");
    testing::write_bytes(text, Bytes{'h', 'e', 'l', 'l', 'o'});
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {folder.file("missing"), "No such file or directory (os error 2)"},
        {text, "Invalid Format"},
        {folder.file(""), "Is a directory (os error 21)"},
        {"/dev/null", "Illegal seek (os error 29)"},
        {std::string("a\0b", 3), "file name contained an unexpected NUL byte"},
    };
    // Every refusal uses StsError; the message tells the cases apart.
    for (const auto& c : cases) {
        const Outcome<RecordedFrames> opened = RecordedFrames::open(c.path);
        ASSERT_FALSE(opened.ok()) << c.path;
        EXPECT_EQ(opened.failure().code, codes::StsError) << c.path;
        EXPECT_EQ(opened.failure().message, c.message) << c.path;
    }
}

}  // namespace
}  // namespace marlune
