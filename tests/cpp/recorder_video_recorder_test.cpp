/*
 * Records maps with VideoRecorder into RecordingFile outputs and checks the written bytes with a
 * separate parser. parse_recording splits a file after its four-byte magic into 21-byte headers
 * and their payloads. header_bytes builds the header a record should carry, and xor_of gives the
 * pixels a difference record must inflate to. The tests cover the choice between key frames and
 * differences, whether previous_frame copies or keeps the map, clear starting a new chain, and
 * failed records leaving both the file and the previous frame untouched.
 */
#include "modules/recorder/video_recorder.hpp"

#include <gtest/gtest.h>

#include "recorder_test_files.hpp"

namespace marlune {
namespace {

using testing::Bytes;

struct ParsedRecord {
    Bytes header;  // the 21 fixed bytes as written
    Bytes payload;
};

// Splits a recorded file into records, trusting only the magic and each payload_len.
std::vector<ParsedRecord> parse_recording(const Bytes& file) {
    EXPECT_GE(file.size(), 4u);
    // The four magic bytes every recording starts with; records follow from offset 4.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{0x4C, 0x5A, 0x44, 0x58}));
    std::vector<ParsedRecord> records;
    std::size_t at = 4;
    while (at + 21 <= file.size()) {
        // payload_len is the little-endian 32-bit field at header offsets 17 to 20; the top byte
        // is widened to size_t before the 24-bit shift, so a byte of 0x80 or more cannot overflow
        // int.
        const std::size_t length =
            file[at + 17] | file[at + 18] << 8 | file[at + 19] << 16 | std::size_t{file[at + 20]} << 24;
        const auto header_end = file.begin() + static_cast<std::ptrdiff_t>(at + 21);
        // A payload running past the end stops the loop, and the check below then reports the
        // leftover bytes.
        if (at + 21 + length > file.size()) break;
        records.push_back({Bytes(header_end - 21, header_end),
                           Bytes(header_end, header_end + static_cast<std::ptrdiff_t>(length))});
        at += 21 + length;
    }
    // A file that parses cleanly ends exactly on a record boundary.
    EXPECT_EQ(at, file.size()) << "the file ends inside a record";
    return records;
}

// One kind byte, then columns, rows, frame rows, frame columns and payload length, each as four
// little-endian bytes, 21 bytes in all.
Bytes header_bytes(std::uint8_t kind, std::uint16_t cols, std::uint16_t rows, int frame_rows, int frame_cols,
                   std::size_t payload_len) {
    Bytes bytes{kind};
    for (const std::uint32_t field : {std::uint32_t{cols}, std::uint32_t{rows}, std::uint32_t(frame_rows),
                                      std::uint32_t(frame_cols), std::uint32_t(payload_len)}) {
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<std::uint8_t>(field >> shift));
    }
    return bytes;
}

cv::Mat xor_of(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat result;
    cv::bitwise_xor(a, b, result);
    return result;
}

TEST(VideoRecorder, WritesKeyFramesAndDifferencesAgainstTheLastMapOfTheSameSize) {
    const cv::Mat first = testing::random_frame(46, 80, 1);
    cv::Mat changed = first.clone();
    changed(cv::Rect(10, 5, 20, 8)).setTo(cv::Scalar(1, 2, 3));
    const cv::Mat other_size = testing::random_frame(4, 6, 2);
    // A 4 x 6 region with the same size and type as other_size, so it is recorded as a difference
    // against it.
    const cv::Mat view = testing::random_frame(30, 100, 3)(cv::Rect(3, 2, 6, 4));  // rows not contiguous

    // The kind follows the map's size, not the terminal's: step four's new size forces a key
    // frame, step five is a difference though its terminal became 65535 by 0, and the last is a
    // key frame because the map before it was 4 x 6.
    const struct {
        cv::Mat map;
        TerminalSize size;
        std::uint8_t kind;
        cv::Mat stored;  // what the payload must inflate to
    } steps[] = {
        {first, {80, 24}, 0, first},
        {first, {80, 24}, 1, cv::Mat::zeros(46, 80, CV_8UC3)},
        {changed, {80, 24}, 1, xor_of(changed, first)},
        {other_size, {6, 3}, 0, other_size},  // the terminal shrank: a new key frame
        {view, {65535, 0}, 1, xor_of(view, other_size)},
        {first, {80, 24}, 0, first},
    };
    // A map passed by reference is copied; a map handed over is kept as it is. The records are the same.
    for (const bool handed_over : {false, true}) {
        testing::ScratchFolder folder;
        const std::string path = folder.file("steps.lzdx");
        // One recorder across all steps, so each record depends on the map recorded before it.
        VideoRecorder recorder;
        {
            RecordingFile file = RecordingFile::create(path).value();
            for (const auto& step : steps) {
                // Copying a cv::Mat shares its buffer, so moving handed passes step.map's own
                // pixels.
                cv::Mat handed = step.map;  // shares the pixels
                ASSERT_TRUE((handed_over ? recorder.record(std::move(handed), step.size, file)
                                         : recorder.record(step.map, step.size, file))
                                .ok());
                ASSERT_TRUE(recorder.previous_frame().has_value());
                // A NORM_INF of 0 means every byte of the kept frame equals the map.
                EXPECT_EQ(cv::norm(*recorder.previous_frame(), step.map, cv::NORM_INF), 0);
                EXPECT_EQ(recorder.previous_frame()->data == step.map.data, handed_over)
                    << "previous_frame must be a copy unless the map was handed over";
            }
        }
        // The file's scope has closed, so every record is on disk before it is read back.
        const std::vector<ParsedRecord> records = parse_recording(testing::read_bytes(path));
        // Record 0's first 17 bytes below trace header_bytes(0, 80, 24, 46, 80, ...) without the
        // payload length: 80 is 0x50, 24 is 0x18 and 46 is 0x2E, each followed by three zero
        // bytes.
        ASSERT_EQ(records.size(), std::size(steps));
        // Spelled out once, as the bytes a key frame on an 80 x 24 terminal begins with.
        EXPECT_EQ(Bytes(records[0].header.begin(), records[0].header.begin() + 17),
                  (Bytes{0x00, 0x50, 0, 0, 0, 0x18, 0, 0, 0, 0x2E, 0, 0, 0, 0x50, 0, 0, 0}));
        // The payload length is taken from the parsed record, so this covers every header field
        // except the one parse_recording already used to split the file.
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto& step = steps[i];
            EXPECT_EQ(records[i].header,
                      header_bytes(step.kind, step.size.columns, step.size.rows, step.map.rows, step.map.cols,
                                   records[i].payload.size()))
                << "record " << i;
            ASSERT_GE(records[i].payload.size(), 2u);
            // The payload must start with this two-byte zlib header and inflate to exactly the raw
            // pixels of the stored matrix.
            EXPECT_EQ(records[i].payload[0], 0x78);
            EXPECT_EQ(records[i].payload[1], 0x9C);
            const Bytes raw = testing::raw_pixels(step.stored);
            EXPECT_EQ(testing::zlib_inflate(records[i].payload, raw.size()), raw) << "record " << i;
        }
    }
}

TEST(VideoRecorder, NextRecordingStartsWithAKeyFrameAfterClear) {
    const cv::Mat map = testing::random_frame(4, 5, 4);
    testing::ScratchFolder folder;
    VideoRecorder recorder;
    for (const char* name : {"one.lzdx", "two.lzdx"}) {
        // Called before each file, so the first record of each file cannot be a difference against
        // the previous file's last map.
        recorder.clear();
        EXPECT_FALSE(recorder.previous_frame().has_value());
        RecordingFile file = RecordingFile::create(folder.file(name)).value();
        ASSERT_TRUE(recorder.record(map, {5, 3}, file).ok());
        // The same map again would be a difference, kind 1, while the first record of each file
        // must be a key frame, kind 0.
        ASSERT_TRUE(recorder.record(map, {5, 3}, file).ok());
        // Closed so both records are on disk before the file is parsed.
        file.close();
        const std::vector<ParsedRecord> records = parse_recording(testing::read_bytes(folder.file(name)));
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].header[0], 0) << name;
        EXPECT_EQ(records[1].header[0], 1) << name;
    }
}

TEST(VideoRecorder, FailedRecordWritesNothingAndKeepsThePreviousFrame) {
    const cv::Mat drawn = testing::random_frame(2, 2, 5);
    // The 16-bit map is 3 x 2 against a 2 x 2 previous frame, so it takes the key-frame path and
    // fails like the one-channel map; only a same-size map of another type reaches the difference
    // path.
    const struct {
        const char* what;
        bool has_previous;
        cv::Mat map;
        int code;
    } cases[] = {
        {"key frame of one channel", false, cv::Mat(2, 2, CV_8UC1, cv::Scalar(9)), -205},
        {"key frame of 16-bit pixels", true, cv::Mat(3, 2, CV_16UC3, cv::Scalar(9)), -205},
        {"difference against another type", true, cv::Mat(2, 2, CV_8UC1, cv::Scalar(9)), -209},
    };
    testing::ScratchFolder folder;
    for (const auto& c : cases) {
        // A new recorder per case, so only has_previous decides whether a frame is already held.
        VideoRecorder recorder;
        if (c.has_previous) {
            RecordingFile earlier = RecordingFile::create(folder.file("earlier.lzdx")).value();
            ASSERT_TRUE(recorder.record(drawn, {2, 2}, earlier).ok());
        }
        // The buffer held before the failure, used to show that the previous frame is neither
        // replaced nor copied.
        const uchar* kept = c.has_previous ? recorder.previous_frame()->data : nullptr;
        const std::string path = folder.file("failed.lzdx");
        {
            RecordingFile file = RecordingFile::create(path).value();
            const Status status = recorder.record(c.map, {2, 2}, file);
            ASSERT_FALSE(status.ok()) << c.what;
            EXPECT_EQ(status.failure().code, c.code) << c.what << ": " << status.failure().message;
        }
        // Only the magic written by create remains: a failed record adds no bytes.
        EXPECT_EQ(testing::read_bytes(path), (Bytes{'L', 'Z', 'D', 'X'})) << c.what;
        EXPECT_EQ(recorder.previous_frame().has_value(), c.has_previous) << c.what;
        if (c.has_previous) {
            EXPECT_EQ(recorder.previous_frame()->data, kept) << c.what;
        }
    }
}

}  // namespace
}  // namespace marlune
