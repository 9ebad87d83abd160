// The player inflates whole frames with libdeflate, but where libdeflate and zlib read a stream
// differently, zlib's verdict is the player's: streams crafted bit by bit with each construct that
// libdeflate accepts and zlib refuses, next to the same streams without it.
#include "modules/codec/inflate_agreement.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/internal_fault.hpp"
#include "modules/codec/video_codec.hpp"

namespace marlune {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A deflate stream, written bit by bit: fields least significant bit first, Huffman codes most
// significant bit first.
class DeflateWriter {
public:
    void field(unsigned value, int count) {
        for (int i = 0; i < count; ++i) bits_.push_back((value >> i) & 1);
    }
    void code(unsigned value, int length) {
        for (int i = length - 1; i >= 0; --i) bits_.push_back((value >> i) & 1);
    }
    void block(bool final_block, unsigned type) {
        field(final_block, 1);
        field(type, 2);
    }
    void align() {
        while (bits_.size() % 8 != 0) bits_.push_back(0);
    }
    void bytes(const Bytes& data) {
        for (const std::uint8_t byte : data) field(byte, 8);
    }

    // The zlib stream of these deflate bits for `content`: header, the bits, Adler-32.
    Bytes zlib_stream(const Bytes& content) const {
        Bytes stream = {0x78, 0x9C};
        for (std::size_t i = 0; i < bits_.size(); i += 8) {
            unsigned byte = 0;
            for (std::size_t j = 0; j < 8 && i + j < bits_.size(); ++j) byte |= bits_[i + j] << j;
            stream.push_back(static_cast<std::uint8_t>(byte));
        }
        const uLong adler = adler32(1, content.data(), static_cast<uInt>(content.size()));
        for (int shift = 24; shift >= 0; shift -= 8)
            stream.push_back(static_cast<std::uint8_t>(adler >> shift));
        return stream;
    }

private:
    std::vector<unsigned> bits_;
};

struct Code {
    unsigned value;
    int length;
};

// The canonical codes of a list of code lengths (0: unused).
std::vector<Code> canonical(const std::vector<int>& lengths) {
    int counts[16] = {};
    for (const int length : lengths) ++counts[length];
    counts[0] = 0;
    unsigned next[16] = {};
    for (int length = 1, code = 0; length < 16; ++length) {
        code = (code + counts[length - 1]) << 1;
        next[length] = static_cast<unsigned>(code);
    }
    std::vector<Code> codes(lengths.size());
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        if (lengths[symbol] != 0) codes[symbol] = {next[lengths[symbol]]++, lengths[symbol]};
    }
    return codes;
}

struct BlockCodes {
    std::vector<Code> literal_length, distance;
};

// A dynamic block's header sending the lengths one by one (code-length symbols 0..15, 4 bits each:
// a complete code), and then `overrun` more zero lengths in a run past the end when asked.
BlockCodes dynamic_block(DeflateWriter& out, bool final_block, const std::vector<int>& literal_length,
                         const std::vector<int>& distance, unsigned overrun = 0) {
    out.block(final_block, 2);
    out.field(static_cast<unsigned>(literal_length.size() - 257), 5);
    out.field(static_cast<unsigned>(distance.size() - 1), 5);
    // Order 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15: all 19 sent, 16 and 17
    // unused, 18 only with an overrun (then 15 gives way: the code stays complete).
    out.field(19 - 4, 4);
    std::vector<int> code_length_lengths(19, 4);
    code_length_lengths[16] = code_length_lengths[17] = 0;
    code_length_lengths[18] = overrun > 0 ? 4 : 0;
    code_length_lengths[15] = overrun > 0 ? 0 : 4;
    for (const int symbol : {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15})
        out.field(static_cast<unsigned>(code_length_lengths[symbol]), 3);
    const std::vector<Code> code_length_code = canonical(code_length_lengths);
    std::vector<int> all = literal_length;
    all.insert(all.end(), distance.begin(), distance.end());
    if (overrun > 0) all.resize(all.size() - 1);  // the last length rides on the run
    for (const int length : all) out.code(code_length_code[length].value, 4);
    if (overrun > 0) {
        out.code(code_length_code[18].value, 4);
        out.field(overrun + 1 - 11, 7);  // the last length and `overrun` more
    }
    return {canonical(literal_length), canonical(distance)};
}

BlockCodes fixed_block(DeflateWriter& out, bool final_block) {
    out.block(final_block, 1);
    std::vector<int> literal_length(288, 8), distance(32, 5);
    std::fill(literal_length.begin() + 144, literal_length.begin() + 256, 9);
    std::fill(literal_length.begin() + 256, literal_length.begin() + 280, 7);
    return {canonical(literal_length), canonical(distance)};
}

void put(DeflateWriter& out, const Code& code) {
    out.code(code.value, code.length);
}

// "A" and a match of 8 at distance 1: nine A's, in a block of the given codes.
void nine_as(DeflateWriter& out, const BlockCodes& codes, Code distance_code) {
    put(out, codes.literal_length['A']);
    put(out, codes.literal_length[262]);  // length 8
    put(out, distance_code);
    put(out, codes.literal_length[256]);
}

// Literal/length lengths for nine_as: 'A', end of block, 262 and one more to make the code complete.
std::vector<int> nine_as_lengths(std::size_t symbols = 286) {
    std::vector<int> lengths(symbols, 0);
    lengths['A'] = lengths[256] = lengths[262] = lengths[263] = 2;
    return lengths;
}

// A complete distance code of 30 symbols.
std::vector<int> thirty_distances() {
    std::vector<int> lengths(30, 5);
    lengths[0] = lengths[1] = 4;
    return lengths;
}

const Bytes nine_a_bytes(9, 'A');

struct Stream {
    std::string name;
    Bytes payload;
    Bytes content;  // what it inflates to where zlib reads it
};

// Streams only zlib refuses, each with its counterpart that both read.
std::vector<std::pair<Stream, Stream>> crafted_pairs() {
    std::vector<std::pair<Stream, Stream>> pairs;
    const auto add = [&](const std::string& name, auto&& write, const Bytes& content) {
        DeflateWriter refused, read;
        write(refused, true);
        write(read, false);
        pairs.push_back({{name, refused.zlib_stream(content), content},
                         {name + " (counterpart)", read.zlib_stream(content), content}});
    };
    add(
        "one-symbol distance code: its unused codeword",
        [](DeflateWriter& out, bool crafted) {
            const BlockCodes codes =
                dynamic_block(out, true, nine_as_lengths(), crafted ? std::vector{1} : std::vector{1, 1});
            nine_as(out, codes, {crafted ? 1u : 0u, 1});
        },
        nine_a_bytes);
    add(
        "empty distance code: a match",
        [](DeflateWriter& out, bool crafted) {
            const BlockCodes codes =
                dynamic_block(out, true, nine_as_lengths(), crafted ? std::vector{0} : std::vector{1, 1});
            nine_as(out, codes, {0, 1});
        },
        nine_a_bytes);
    add(
        "one-symbol literal/length code: its unused codeword ends a block",
        [](DeflateWriter& out, bool crafted) {
            std::vector<int> end_only(257, 0);
            end_only[256] = 1;
            if (!crafted) end_only[0] = 1;
            const BlockCodes empty = dynamic_block(out, false, end_only, {1, 1});
            out.code(crafted ? 1 : empty.literal_length[256].value, 1);
            nine_as(out, fixed_block(out, true), {0, 5});
        },
        nine_a_bytes);
    add(
        "32 distance codes",
        [](DeflateWriter& out, bool crafted) {
            const BlockCodes codes = dynamic_block(out, true, nine_as_lengths(),
                                                   crafted ? std::vector(32, 5) : thirty_distances());
            nine_as(out, codes, codes.distance[0]);
        },
        nine_a_bytes);
    add(
        "288 literal/length codes",
        [](DeflateWriter& out, bool crafted) {
            const BlockCodes codes = dynamic_block(out, true, nine_as_lengths(crafted ? 288 : 286), {1, 1});
            nine_as(out, codes, codes.distance[0]);
        },
        nine_a_bytes);
    add(
        "a run of code lengths past the codes",
        [](DeflateWriter& out, bool crafted) {
            // The last distance length is 0, so that the run repeats it; it goes 12 past the end.
            const BlockCodes codes = dynamic_block(out, true, nine_as_lengths(), {1, 1, 0}, crafted ? 12 : 0);
            nine_as(out, codes, codes.distance[0]);
        },
        nine_a_bytes);
    add(
        "fixed block: length symbol 286",
        [](DeflateWriter& out, bool crafted) {
            const BlockCodes codes = fixed_block(out, true);
            for (int i = 0; i < 3; ++i) put(out, codes.literal_length['A']);
            put(out, codes.literal_length[crafted ? 286 : 285]);  // libdeflate: 258, as 285
            put(out, codes.distance[0]);
            put(out, codes.literal_length[256]);
        },
        Bytes(261, 'A'));
    // 24579 bytes stored, then a match of 3 at distance symbol 30 (libdeflate: as 29, from 24577).
    const Bytes far(24582, 'B');
    add(
        "fixed block: distance symbol 30",
        [](DeflateWriter& out, bool crafted) {
            out.block(false, 0);
            out.align();
            out.field(24579, 16);
            out.field(~24579u & 0xffff, 16);
            out.bytes(Bytes(24579, 'B'));
            const BlockCodes codes = fixed_block(out, true);
            put(out, codes.literal_length[257]);  // length 3
            put(out, codes.distance[crafted ? 30 : 29]);
            out.field(0, 13);
            put(out, codes.literal_length[256]);
        },
        far);
    return pairs;
}

// What the player's decoder makes of a payload for one row of pixels: the frame's bytes, or the
// failure or fault that ends it.
std::string verdict_on(const Bytes& payload, const Bytes& content) {
    try {
        const int cols = static_cast<int>(content.size() / 3);
        const auto frame = VideoCodec::decompress_lossless(payload, 1, cols);
        if (!frame.ok()) return frame.failure().message;
        return Bytes(frame.value().data, frame.value().data + content.size()) == content ? "the content"
                                                                                         : "other bytes";
    } catch (const InternalFault& fault) {
        return fault.what();
    }
}

TEST(InflateAgreement, ZlibsVerdictStandsWhereLibdeflateReadsAStreamOtherwise) {
    for (const auto& [refused, read] : crafted_pairs()) {
        SCOPED_TRACE(refused.name);
        ASSERT_EQ(refused.content.size() % 3, 0u);
        EXPECT_FALSE(reads_alike_in_libdeflate_and_zlib(refused.payload));
        EXPECT_EQ(verdict_on(refused.payload, refused.content), "corrupt deflate stream");
        EXPECT_TRUE(reads_alike_in_libdeflate_and_zlib(read.payload));
        EXPECT_EQ(verdict_on(read.payload, read.content), "the content");
    }
}

}  // namespace
}  // namespace marlune
