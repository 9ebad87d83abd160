// Payloads and dimensions meant to exhaust memory: decoding keeps at most rows * cols * 3 bytes
// of content and refuses dimensions the content cannot fill before allocating them.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "core/internal_fault.hpp"
#include "modules/codec/video_codec.hpp"

namespace marlune {
namespace {

using Bytes = std::vector<std::uint8_t>;

long peak_resident_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Bits of a deflate stream, least significant first; Huffman codes go in most significant bit
// first.
class BitWriter {
public:
    void put(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) push((value >> i) & 1u);
    }
    void put_code(std::uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) push((code >> i) & 1u);
    }
    Bytes finish() {
        if (used_ > 0) bytes_.push_back(pending_);
        return std::move(bytes_);
    }
    Bytes bytes_;

private:
    void push(std::uint32_t bit) {
        pending_ |= static_cast<std::uint8_t>(bit << used_);
        if (++used_ == 8) {
            bytes_.push_back(pending_);
            pending_ = 0;
            used_ = 0;
        }
    }
    std::uint8_t pending_ = 0;
    int used_ = 0;
};

// A zlib stream of `zeros` zero bytes: one fixed-Huffman block holding a literal 0 followed by
// matches of length 258 at distance 1 (13 bits each, about 1:160).
Bytes zero_bomb(std::uint64_t zeros) {
    BitWriter bits;
    bits.bytes_ = {0x78, 0x9C};
    bits.put(1, 1);          // last block
    bits.put(1, 2);          // fixed Huffman codes
    bits.put_code(0x30, 8);  // literal 0
    std::uint64_t left = zeros - 1;
    for (; left >= 258; left -= 258) {
        bits.put_code(0xC5, 8);  // length symbol 285: 258 bytes
        bits.put_code(0, 5);     // distance code 0: distance 1
    }
    for (; left > 0; --left) bits.put_code(0x30, 8);
    bits.put_code(0, 7);  // end of block
    Bytes stream = bits.finish();
    const std::uint32_t adler = static_cast<std::uint32_t>(zeros % 65521) << 16 | 1u;  // A = 1, B = n
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<std::uint8_t>(adler >> shift));
    return stream;
}

TEST(HostilePayload, HugeContentDecodesIntoOnePixelWithBoundedMemory) {
    // 64 MiB from 420 KB; decoding must not hold the content (zlib inflates such matches at a
    // few hundred MB/s, so this size keeps the test short while dwarfing the memory bound).
    const Bytes bomb = zero_bomb(std::uint64_t{64} << 20);
    const long before = peak_resident_kib();
    const auto frame = VideoCodec::decompress_lossless(bomb, 1, 1);
    const long growth_kib = peak_resident_kib() - before;

    ASSERT_TRUE(frame.ok()) << frame.failure().message;
    EXPECT_EQ(frame.value().at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
    EXPECT_LT(growth_kib, 16 * 1024);

    // The content past the frame is still checked against the trailer.
    Bytes damaged = bomb;
    damaged.back() ^= 0x01;
    EXPECT_THROW((void)VideoCodec::decompress_lossless(damaged, 1, 1), InternalFault);
}

TEST(HostilePayload, DimensionsTheContentCannotFillFaultBeforeAllocating) {
    // Six bytes of content: the 1 x 2 frame (10, 20, 30), (40, 50, 60).
    const Bytes payload = {0x78, 0x9C, 0xE3, 0x12, 0x91, 0xD3, 0x30,
                           0xB2, 0x01, 0x00, 0x02, 0x36, 0x00, 0xD3};
    const struct {
        int rows, cols;
    } cases[] = {{65535, 65535}, {46341, 46341}, {INT_MAX, INT_MAX}, {1, INT_MAX}, {INT_MAX, 1}};
    const long before = peak_resident_kib();
    for (const auto& c : cases) {
        EXPECT_THROW((void)VideoCodec::decompress_lossless(payload, c.rows, c.cols), InternalFault)
            << c.rows << " x " << c.cols;
    }
    EXPECT_LT(peak_resident_kib() - before, 16 * 1024);
    ASSERT_TRUE(VideoCodec::decompress_lossless(payload, 1, 2).ok());  // the payload itself is sound
}

}  // namespace
}  // namespace marlune
