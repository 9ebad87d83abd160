/*
 * Tests ReadAhead, which scans a shared LZDX file in the background, counts its records, and keeps
 * checkpoints: a frame index, a file offset and optionally the previous frame in lossless
 * compressed form. restore_from shows how a checkpoint is used: FrameRestorer resumes from the
 * decompressed frame, and LzdxReader starts at the offset. Each test calls wait_until_finished
 * before it queries the pass. The tests check three things: every frame restored from its
 * checkpoint equals the original, the checkpoint bytes stay under the memory limit by thinning,
 * and damaged files stop the pass with only the whole records counted.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "modules/codec/video_codec.hpp"
#include "modules/recorder/frame_restorer.hpp"
#include "modules/recorder/lzdx_reader.hpp"
#include "modules/recorder/read_ahead.hpp"
#include "recorder_test_files.hpp"

namespace marlune {
namespace {

using testing::Bytes;

// The descriptor is shared, so that the ReadAhead pass and every restore_from reader can read the
// same open file.
std::shared_ptr<const UniqueFd> file_holding(const testing::ScratchFolder& folder, const Bytes& bytes) {
    const std::string path = folder.file("clip.lzdx");
    testing::write_bytes(path, bytes);
    return std::make_shared<const UniqueFd>(open_for_reading(path).value());
}

// Restores frames from `checkpoint` on, up to and including `last`.
std::vector<cv::Mat> restore_from(const std::shared_ptr<const UniqueFd>& file, const Checkpoint& checkpoint,
                                  std::size_t last) {
    FrameRestorer restorer;
    // Without a previous frame the restorer starts empty, so the record at the checkpoint's offset
    // has to restore on its own.
    if (checkpoint.previous) {
        restorer.resume_from(VideoCodec::decompress_lossless(*checkpoint.previous, checkpoint.previous_rows,
                                                             checkpoint.previous_cols)
                                 .value());
    }
    LzdxReader reader(file, checkpoint.offset);
    std::vector<cv::Mat> frames;
    // Reads one record per frame from checkpoint.frame through last inclusive, so the back of the
    // vector is frame `last`.
    for (std::size_t frame = checkpoint.frame; frame <= last; ++frame) {
        const std::optional<LzdxRecord> record = reader.next_record();
        EXPECT_TRUE(record.has_value());
        EXPECT_TRUE(restorer.restore(record->header, record->payload).ok());
        // clone gives each stored frame its own pixels; a plain cv::Mat copy would share the
        // restorer's buffer.
        frames.push_back(restorer.frame().clone());
    }
    return frames;
}

TEST(ReadAhead, EveryFrameRestoresFromItsCheckpointAsInOrder) {
    // Two sizes (a key frame where the size changes) and a spacing of a few frames.
    std::vector<cv::Mat> frames = testing::changing_frames(40, {12, 6}, 1);
    // These 25 frames have a different size, so recording_of writes index 40 as a key frame.
    const std::vector<cv::Mat> second = testing::changing_frames(25, {7, 9}, 2);
    frames.insert(frames.end(), second.begin(), second.end());
    testing::ScratchFolder folder;
    const auto file = file_holding(folder, testing::recording_of(frames));
    const std::uint64_t spacing = 5 * (12 * 6 * 3 + ReadAheadLimits::record_overhead);

    const ReadAhead pass(file, 4, {.memory = std::size_t{1} << 20, .first_spacing = spacing});
    pass.wait_until_finished();
    ASSERT_TRUE(pass.record_count().has_value());
    EXPECT_EQ(pass.record_count()->records, frames.size());
    EXPECT_TRUE(pass.record_count()->ends_cleanly);
    EXPECT_EQ(pass.frames_passed(), frames.size());

    std::size_t checkpoints = 0;
    for (std::size_t index = 0; index < frames.size(); ++index) {
        const std::optional<Checkpoint> checkpoint = pass.checkpoint_at_or_before(index);
        ASSERT_TRUE(checkpoint.has_value()) << index;
        // checkpoint_at_or_before returns a frame not after index, so this unsigned difference
        // cannot wrap.
        EXPECT_LE(index - checkpoint->frame, 5u) << index;
        checkpoints += checkpoint->frame == index;
        if (index == 40) {
            EXPECT_EQ(checkpoint->frame, 40u) << "the key frame of the new size";
        }
        const std::vector<cv::Mat> restored = restore_from(file, *checkpoint, index);
        EXPECT_TRUE(testing::same_pixels(restored.back(), frames[index])) << index;
    }
    // Checks that checkpoints fall densely enough, and not only that each index has one somewhere
    // before it.
    EXPECT_GE(checkpoints, frames.size() / 5);
}

TEST(ReadAhead, KeepsWithinItsMemoryByThinningOutCheckpoints) {
    // Frames of random pixels barely compress: each kept frame costs about its raw size.
    std::vector<cv::Mat> frames;
    for (std::uint64_t i = 0; i < 120; ++i) frames.push_back(testing::random_frame(20, 20, i));
    testing::ScratchFolder folder;
    const auto file = file_holding(folder, testing::recording_of(frames));
    // A 20x20 frame holds 1200 raw bytes, so the limit of 12000 fits about ten kept frames.
    const std::size_t frame_bytes = 20 * 20 * 3;
    const std::size_t limit = 10 * frame_bytes;

    const ReadAhead pass(file, 4, {.memory = limit, .first_spacing = 1});  // at first, every frame
    pass.wait_until_finished();
    EXPECT_LE(pass.checkpoint_bytes(), limit);
    // Still spread over the whole recording: the gaps doubled, the late frames kept theirs.
    const std::optional<Checkpoint> last = pass.checkpoint_at_or_before(frames.size() - 1);
    ASSERT_TRUE(last.has_value());
    // With 120 frames, the last checkpoint must be at frame 80 or later, so thinning has not taken
    // the late checkpoints.
    EXPECT_GE(last->frame, frames.size() - 40);
    const std::vector<cv::Mat> restored = restore_from(file, *last, frames.size() - 1);
    EXPECT_TRUE(testing::same_pixels(restored.back(), frames.back()));
}

TEST(ReadAhead, StopsAtDamageHavingCountedTheWholeRecords) {
    const std::vector<cv::Mat> frames = testing::changing_frames(6, {5, 4}, 3);
    const Bytes whole = testing::recording_of(frames);
    const std::vector<std::size_t> offsets = testing::record_offsets(whole);
    testing::ScratchFolder folder;

    const struct {
        const char* what;
        Bytes file;
        std::size_t records;
        bool ends_cleanly;
        std::size_t passed;
    } cases[] = {
        {"cut inside the fifth record", Bytes(whole.begin(), whole.begin() + offsets[4] + 30), 4, false, 4},
        {"a corrupt payload in the third",
         [&] {
             Bytes damaged = whole;
             // Flipping a payload byte leaves the framing intact: all six records still count and
             // the file ends cleanly, but restoring stops after frames 0 and 1.
             damaged[offsets[2] + lzdx::record_header_size + 3] ^= 0xFF;
             return damaged;
         }(),
         6, true, 2},
        {"a difference frame first", testing::LzdxBuilder{}.difference(frames[1], frames[0]).bytes, 1, true,
         0},
        {"no records", testing::LzdxBuilder{}.bytes, 0, true, 0},
    };
    for (const auto& c : cases) {
        const std::string path = folder.file(c.what);
        testing::write_bytes(path, c.file);
        // Built with the default limits; these cases test counting, not checkpoint spacing.
        const ReadAhead pass(std::make_shared<const UniqueFd>(open_for_reading(path).value()), 4);
        pass.wait_until_finished();
        ASSERT_TRUE(pass.record_count().has_value()) << c.what;
        EXPECT_EQ(pass.record_count()->records, c.records) << c.what;
        EXPECT_EQ(pass.record_count()->ends_cleanly, c.ends_cleanly) << c.what;
        EXPECT_EQ(pass.frames_passed(), c.passed) << c.what;
        // Damage ends the pass; it must still report finished and not wait forever.
        EXPECT_TRUE(pass.finished()) << c.what;
    }
}

}  // namespace
}  // namespace marlune
