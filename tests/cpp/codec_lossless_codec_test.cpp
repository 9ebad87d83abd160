// Frame payloads: what compress_lossless writes (checked with zlib's own decoder) and how
// decompress_lossless reads streams made by zlib's own encoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>
#include <opencv2/core.hpp>

#include "core/internal_fault.hpp"
#include "modules/codec/video_codec.hpp"

namespace marlune {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns count bytes counting up from first, each cast to uint8 so values past 255 wrap;
// iota_bytes(12) is 1..12 and iota_bytes(60, 100) is 100..159, so any misplaced byte shows up.
Bytes iota_bytes(int count, std::uint8_t first = 1) {
    Bytes bytes(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

// The pixels in content order, read one element at a time.
Bytes pixel_bytes(const cv::Mat& frame) {
    // Reading each pixel through at() follows the row's own stride, so a view into a wider matrix
    // yields only its own pixels and no padding or neighbouring columns.
    Bytes bytes;
    for (int r = 0; r < frame.rows; ++r) {
        for (int c = 0; c < frame.cols; ++c) {
            const cv::Vec3b& pixel = frame.at<cv::Vec3b>(r, c);
            bytes.insert(bytes.end(), {pixel[0], pixel[1], pixel[2]});
        }
    }
    return bytes;
}

// Inflates a complete zlib stream with zlib; fails the test unless the stream (checksum
// included) is valid and ends exactly at the end of the payload.
Bytes inflate_complete(const Bytes& payload) {
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    Bytes content;
    std::uint8_t buffer[4096];
    z.next_in = const_cast<Bytef*>(payload.data());
    z.avail_in = static_cast<uInt>(payload.size());
    int rc = Z_OK;
    // Each round drains up to 4096 bytes of output. The loop stops on Z_STREAM_END, which zlib
    // returns only once the Adler-32 trailer has matched, or on any error, such as Z_BUF_ERROR
    // when the input runs out early.
    while (rc == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        content.insert(content.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    // Unread bytes after the stream end count as a failure here, even though decompress_lossless
    // accepts them.
    EXPECT_EQ(z.avail_in, 0u);
    inflateEnd(&z);
    return content;
}

Bytes zlib_compress(const Bytes& content, int level = 6) {
    // compressBound is the most output compress2 can need for this input, so the buffer never runs
    // short. compress2 writes the real length back into size, and the vector is trimmed to it.
    // Level 0 gives stored blocks.
    uLongf size = compressBound(static_cast<uLong>(content.size()));
    Bytes stream(size);
    EXPECT_EQ(compress2(stream.data(), &size, content.data(), static_cast<uLong>(content.size()), level),
              Z_OK);
    stream.resize(size);
    return stream;
}

cv::Mat random_frame(int rows, int cols, int type = CV_8UC3) {
    cv::Mat frame(rows, cols, type);
    // randu's upper bound is exclusive, so 256 lets every byte value 0..255 appear. Values come
    // from cv::theRNG, which the round-trip test seeds so each run sees the same frames.
    cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
    return frame;
}

cv::Mat frame_from(const Bytes& bytes, int rows, int cols) {
    // The Mat only wraps the vector's memory, and the vectors passed in are temporaries in the
    // case tables, so clone() gives the frame its own copy before they go away.
    return cv::Mat(rows, cols, CV_8UC3, const_cast<std::uint8_t*>(bytes.data())).clone();
}

TEST(CompressLossless, WritesTheRawRowsAsOneLevel6ZlibStreamAndRoundTrips) {
    cv::RNG& rng = cv::theRNG();
    rng.state = 7;
    const cv::Mat larger = random_frame(9, 11);
    const struct {
        const char* name;
        cv::Mat frame;
        Bytes content;
    } cases[] = {
        {"1x2 example", frame_from({10, 20, 30, 40, 50, 60}, 1, 2), {10, 20, 30, 40, 50, 60}},
        {"2x2 row order", frame_from(iota_bytes(12), 2, 2), iota_bytes(12)},
        {"view with a wider stride", larger(cv::Rect(2, 3, 5, 4)), pixel_bytes(larger(cv::Rect(2, 3, 5, 4)))},
        {"one column of a view", larger(cv::Rect(10, 0, 1, 9)), pixel_bytes(larger(cv::Rect(10, 0, 1, 9)))},
        {"character map size", random_frame(118, 200), {}},
        {"no rows", cv::Mat(0, 5, CV_8UC3), {}},
        {"no columns, other type", cv::Mat(3, 0, CV_8UC1), {}},
        {"empty float matrix", cv::Mat(0, 0, CV_32FC2), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case with empty content and at least one pixel takes its expected bytes from the frame
        // itself. Empty matrices of any type expect empty content, but must still give a valid
        // zlib stream and a CV_8UC3 frame of the same shape.
        const Bytes expected = c.frame.total() > 0 && c.content.empty() ? pixel_bytes(c.frame) : c.content;
        const auto payload = VideoCodec::compress_lossless(c.frame);
        ASSERT_TRUE(payload.ok()) << payload.failure().message;
        ASSERT_GE(payload.value().size(), 2u);
        // 0x78 0x9C is the header zlib writes for a 32 KiB window at its default level, which is
        // level 6.
        EXPECT_EQ(payload.value()[0], 0x78);
        EXPECT_EQ(payload.value()[1], 0x9C);
        EXPECT_EQ(inflate_complete(payload.value()), expected);

        const auto restored = VideoCodec::decompress_lossless(payload.value(), c.frame.rows, c.frame.cols);
        ASSERT_TRUE(restored.ok()) << restored.failure().message;
        EXPECT_EQ(restored.value().type(), CV_8UC3);
        EXPECT_EQ(restored.value().rows, c.frame.rows);
        EXPECT_EQ(restored.value().cols, c.frame.cols);
        EXPECT_EQ(pixel_bytes(restored.value()), expected);
    }
}

TEST(CompressLossless, RefusesOtherTypesNamingBoth) {
    const struct {
        int type;
        const char* message;
    } cases[] = {
        {CV_8UC1, "Mat type is: CV_8UC1, but requested type is: CV_8UC3"},
        {CV_8UC4, "Mat type is: CV_8UC4, but requested type is: CV_8UC3"},
        {CV_16UC3, "Mat type is: CV_16UC3, but requested type is: CV_8UC3"},
        {CV_32FC3, "Mat type is: CV_32FC3, but requested type is: CV_8UC3"},
    };
    for (const auto& c : cases) {
        // Every case is two rows by one column of zeros and only the type differs, so the failure
        // comes from the type check alone; -205 is StsUnmatchedFormats.
        const auto payload = VideoCodec::compress_lossless(cv::Mat(2, 1, c.type, cv::Scalar::all(0)));
        ASSERT_FALSE(payload.ok()) << c.message;
        EXPECT_EQ(payload.failure().code, -205);
        EXPECT_EQ(payload.failure().message, c.message);
    }
}

TEST(CompressLossless, FaultsWhenTheRawSizeDoesNotFitSigned32Bits) {
    // Matrix headers over a tiny buffer: a correct encoder gives up before reading any pixel.
    std::uint8_t pixel[3] = {};
    const struct {
        int rows, cols;
    } cases[] = {
        {1, 715827883},  // 2^31 + 1 bytes: one pixel over the limit
        {2, 715827883},  // wraps round to +2 in 32 bits
        {50000, 50000},  // wraps to a negative count
        {46341, 46341},  // rows * cols alone already overflows 32 bits
    };
    for (const auto& c : cases) {
        // The header claims rows * cols pixels over a three-byte buffer, so any read past the
        // first pixel leaves it; the size check has to throw InternalFault first.
        const cv::Mat huge(c.rows, c.cols, CV_8UC3, pixel);
        EXPECT_THROW((void)VideoCodec::compress_lossless(huge), InternalFault) << c.rows << " x " << c.cols;
    }
}

// Frame expects a decoded CV_8UC3 frame with the given bytes, Corrupt expects the fault text
// "corrupt deflate stream", and TooShort expects a fault that begins "frame payload inflates to".
enum class Expect { Frame, Corrupt, TooShort };

// The description of the internal fault that decoding ends in, or "(no fault)".
std::string fault_of(const Bytes& payload, int rows, int cols) {
    // Failures returned inside the Outcome are not thrown, so they also give "(no fault)".
    try {
        (void)VideoCodec::decompress_lossless(payload, rows, cols);
    } catch (const InternalFault& fault) {
        return fault.what();
    }
    return "(no fault)";
}

TEST(DecompressLossless, FollowsTheStreamAndThePayloadEnd) {
    const Bytes content12 = iota_bytes(12);
    const Bytes content18 = iota_bytes(18);
    const Bytes stream12 = zlib_compress(content12);
    const Bytes stream18 = zlib_compress(content18);

    auto with_trailing = stream12;
    with_trailing.insert(with_trailing.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    // Losing one trailer byte, or all four, still yields the frame once the content fills it. The
    // damaged-checksum cases show that a complete trailer is still checked.
    const Bytes last_byte_cut(stream12.begin(), stream12.end() - 1);
    const Bytes trailer_cut(stream12.begin(), stream12.end() - 4);
    // A stored block: header (2), block header (5), then the content verbatim, so cutting the
    // payload after 40 content bytes leaves exactly those 40 decodable.
    const Bytes content60 = iota_bytes(60, 100);
    const Bytes stored = zlib_compress(content60, 0);
    // Keeps 40 content bytes, 100..139. A 1 x 13 frame needs 39 and decodes; a 1 x 14 frame needs
    // 42 and faults as too short.
    const Bytes stored_cut(stored.begin(), stored.begin() + 2 + 5 + 40);

    auto bad_check_bits = stream12;
    // A zlib header read as a 16-bit big-endian number must be a multiple of 31, and flipping the
    // lowest bit of 0x9C breaks that.
    bad_check_bits[1] ^= 0x01;
    auto bad_adler = stream12;
    bad_adler.back() ^= 0x40;
    auto bad_adler_long = stream18;
    // Flips a bit in the second checksum byte. Decoding as 1 x 1 needs only 3 of the 18 bytes, yet
    // the rest of the content is still checksummed, so the fault follows.
    bad_adler_long[bad_adler_long.size() - 3] ^= 0x01;
    const Bytes preset_dictionary = {0x78, 0x20, 0x00, 0x00, 0x00, 0x01};
    // After the header, 0x07 sets the last-block bit and block type 3, which deflate reserves.
    const Bytes reserved_block_type = {0x78, 0x9C, 0x07, 0x00};

    const auto first = [](const Bytes& bytes, std::size_t n) {
        return Bytes(bytes.begin(), bytes.begin() + n);
    };
    // Only rows * cols * 3 has to be met: 12 bytes fill 2 x 2, 1 x 4 and 4 x 1 alike, and longer
    // content gives only its leading bytes. An empty payload passes only while the frame has no
    // pixels. A damaged header faults even with rows of -1, so the header is checked before the
    // dimensions.
    const struct {
        const char* name;
        Bytes payload;
        int rows, cols;
        Expect expect;
        Bytes pixels;
    } cases[] = {
        {"exact", stream12, 2, 2, Expect::Frame, content12},
        {"exchanged shape 1x4", stream12, 1, 4, Expect::Frame, content12},
        {"exchanged shape 4x1", stream12, 4, 1, Expect::Frame, content12},
        {"longer content, leading bytes", stream18, 2, 2, Expect::Frame, content12},
        {"shorter content", stream12, 2, 3, Expect::TooShort, {}},
        {"bytes after the stream", with_trailing, 2, 2, Expect::Frame, content12},
        {"last trailer byte cut", last_byte_cut, 2, 2, Expect::Frame, content12},
        {"whole trailer cut", trailer_cut, 1, 4, Expect::Frame, content12},
        {"cut in the data, enough decoded", stored_cut, 1, 13, Expect::Frame, first(content60, 39)},
        {"cut in the data, too little decoded", stored_cut, 1, 14, Expect::TooShort, {}},
        {"empty payload, no rows", {}, 0, 0, Expect::Frame, {}},
        {"empty payload, no columns", {}, 4, 0, Expect::Frame, {}},
        {"empty payload, one pixel", {}, 1, 1, Expect::TooShort, {}},
        {"header check bits", bad_check_bits, 2, 2, Expect::Corrupt, {}},
        {"header damaged, negative rows", bad_check_bits, -1, 2, Expect::Corrupt, {}},
        {"preset dictionary", preset_dictionary, 0, 0, Expect::Corrupt, {}},
        {"reserved block type", reserved_block_type, 0, 0, Expect::Corrupt, {}},
        {"checksum", bad_adler, 2, 2, Expect::Corrupt, {}},
        {"checksum of content beyond the frame", bad_adler_long, 1, 1, Expect::Corrupt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        switch (c.expect) {
            case Expect::Frame: {
                const auto frame = VideoCodec::decompress_lossless(c.payload, c.rows, c.cols);
                ASSERT_TRUE(frame.ok()) << frame.failure().message;
                EXPECT_EQ(frame.value().type(), CV_8UC3);
                EXPECT_EQ(frame.value().rows, c.rows);
                EXPECT_EQ(frame.value().cols, c.cols);
                EXPECT_EQ(pixel_bytes(frame.value()), c.pixels);
                break;
            }
            case Expect::Corrupt:
                EXPECT_EQ(fault_of(c.payload, c.rows, c.cols), "corrupt deflate stream");
                break;
            case Expect::TooShort:
                EXPECT_THAT(fault_of(c.payload, c.rows, c.cols),
                            testing::StartsWith("frame payload inflates to"));
                break;
        }
    }
}

TEST(DecompressLossless, NegativeDimensionsGiveOpenCvsFailureAfterInflating) {
    const Bytes payload = zlib_compress(iota_bytes(12));
    const struct { int rows, cols; } cases[] = {{-1, 2}, {2, -1}, {-3, 0}, {0, -3}};
    for (const auto& c : cases) {
        // Building the same matrix directly captures OpenCV's own code and message.
        // decompress_lossless must return exactly that failure in the Outcome instead of throwing.
        std::optional<cv::Exception> opencv_error;
        try {
            cv::Mat(c.rows, c.cols, CV_8UC3, cv::Scalar(0, 0, 0, 0));
        } catch (const cv::Exception& error) {
            opencv_error = error;
        }
        ASSERT_TRUE(opencv_error.has_value());
        const auto frame = VideoCodec::decompress_lossless(payload, c.rows, c.cols);
        ASSERT_FALSE(frame.ok()) << c.rows << " x " << c.cols;
        EXPECT_EQ(frame.failure().code, opencv_error->code);
        EXPECT_EQ(frame.failure().message, opencv_error->what());
    }
}

}  // namespace
}  // namespace marlune

namespace marlune {
namespace {

TEST(DecompressLosslessInto, ReusesTheFramesMemoryButNeverMemoryAnotherMatrixShares) {
    const Bytes first = iota_bytes(12, 1);
    const Bytes second = iota_bytes(12, 101);
    const Bytes first_payload = zlib_compress(first);
    const Bytes second_payload = zlib_compress(second);
    Bytes second_cut = second_payload;  // no trailer: only the streaming path reads it
    second_cut.resize(second_cut.size() - 4);

    cv::Mat frame;
    ASSERT_TRUE(VideoCodec::decompress_lossless_into(first_payload, 2, 2, frame).ok());
    EXPECT_EQ(pixel_bytes(frame), first);
    // Kept so the test can check that a second decode of the same shape writes into the same
    // allocation.
    const std::uint8_t* memory = frame.data;
    ASSERT_TRUE(VideoCodec::decompress_lossless_into(second_payload, 2, 2, frame).ok());
    EXPECT_EQ(pixel_bytes(frame), second);
    EXPECT_EQ(frame.data, memory);

    // held shares the frame's buffer through OpenCV's reference count, so the next decode must
    // write into new memory: held keeps the second content while frame gets the first.
    const cv::Mat held = frame;
    ASSERT_TRUE(VideoCodec::decompress_lossless_into(first_payload, 2, 2, frame).ok());
    EXPECT_EQ(pixel_bytes(frame), first);
    EXPECT_EQ(pixel_bytes(held), second);

    // The same 12 bytes in a 1 x 4 shape reshape the frame; cv::Size lists width first, hence (4,
    // 1).
    ASSERT_TRUE(VideoCodec::decompress_lossless_into(second_cut, 1, 4, frame).ok());
    EXPECT_EQ(pixel_bytes(frame), second);
    EXPECT_EQ(frame.size(), cv::Size(4, 1));
}

}  // namespace
}  // namespace marlune
