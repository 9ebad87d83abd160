#include "modules/codec/inflate_agreement.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

namespace marlune {
namespace {

constexpr int max_code_length = 15;
constexpr int literal_length_symbols = 286;
constexpr int distance_symbols = 30;
constexpr int end_of_block = 256;

// Deflate's bits, least significant first, with up to 8 zero bytes made up past the end of the
// input so that look-ahead never reads beyond it; consuming any of those is running out.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes)
        : next_(bytes.data()), end_(next_ + bytes.size()) {}

    // At least 56 bits buffered afterwards; false once made-up bits have been consumed.
    bool refill() noexcept {
        if (end_ - next_ >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, next_, sizeof word);
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
            bits_ |= word << count_;
            next_ += (63 - count_) >> 3;
            count_ |= 56;
            return true;
        }
        if (!intact()) return false;
        while (count_ < 56) {
            if (next_ != end_) {
                bits_ |= std::uint64_t{*next_++} << count_;
            } else {
                ++made_up_;
            }
            count_ += 8;
        }
        return true;
    }

    // Whether every bit consumed so far came from the input.
    bool intact() const noexcept { return count_ >= 8 * made_up_; }

    unsigned count() const noexcept { return count_; }
    std::uint64_t peek() const noexcept { return bits_; }
    std::uint32_t take(unsigned n) noexcept {
        const auto value = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
        skip(n);
        return value;
    }
    void skip(unsigned n) noexcept {
        bits_ >>= n;
        count_ -= n;
    }

    // Drops the bits up to the next byte boundary and skips a stored block's LEN, NLEN and data;
    // false when they do not agree or the input ends first.
    bool skip_stored_block() noexcept {
        skip(count_ % 8);
        if (!intact()) return false;
        next_ -= count_ / 8 - made_up_;  // hand back the whole bytes still buffered
        bits_ = 0;
        count_ = 0;
        made_up_ = 0;
        if (end_ - next_ < 4) return false;
        const unsigned length = next_[0] | next_[1] << 8;
        const unsigned complement = next_[2] | next_[3] << 8;
        next_ += 4;
        if ((length ^ complement) != 0xffff || static_cast<std::size_t>(end_ - next_) < length) return false;
        next_ += length;
        return true;
    }

private:
    const std::uint8_t* next_;
    const std::uint8_t* end_;
    std::uint64_t bits_ = 0;
    unsigned count_ = 0;
    unsigned made_up_ = 0;
};

// What a decoded symbol means to the walk, packed into a table entry with the number of bits it
// takes (its code, and for a length or distance also its extra bits): the walk never needs the
// value of a literal, length or distance.
enum class Kind : std::uint8_t { plain = 0, length = 1, end_of_block = 2, refused = 3 };

constexpr std::uint8_t entry_of(Kind kind, unsigned bits) {
    return static_cast<std::uint8_t>(static_cast<unsigned>(kind) << 6 | bits);
}
constexpr unsigned bits_of(std::uint8_t entry) {
    return entry & 63;
}
constexpr Kind kind_of(std::uint8_t entry) {
    return static_cast<Kind>(entry >> 6);
}

constexpr std::uint8_t length_extra_bits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// Literal/length symbols: literals and lengths as zlib reads them, 286 and 287 refused.
std::uint8_t literal_length_entry(unsigned symbol, unsigned code_length) {
    if (symbol < end_of_block) return entry_of(Kind::plain, code_length);
    if (symbol == end_of_block) return entry_of(Kind::end_of_block, code_length);
    if (symbol >= literal_length_symbols) return entry_of(Kind::refused, code_length);
    return entry_of(Kind::length, code_length + length_extra_bits[symbol - 257]);
}

// Distance symbols with their extra bits, 30 and 31 refused.
std::uint8_t distance_entry(unsigned symbol, unsigned code_length) {
    if (symbol >= distance_symbols) return entry_of(Kind::refused, code_length);
    return entry_of(Kind::plain, code_length + (symbol < 4 ? 0 : symbol / 2 - 1));
}

// Code-length symbols: the symbol itself (0..18) above its code's length (at most 7).
std::uint8_t code_length_entry(unsigned symbol, unsigned code_length) {
    return static_cast<std::uint8_t>(symbol << 3 | code_length);
}

using EntryOf = std::uint8_t (*)(unsigned symbol, unsigned code_length);

// A complete canonical Huffman code: a code up to max_table_bits long (fewer when the code's
// longest is shorter) by one look-up of the next bits, a longer one bit by bit. Entry 0 marks
// where a longer code starts.
class HuffmanCode {
public:
    // False unless the lengths (0: unused) make a complete code.
    bool build(std::span<const std::uint8_t> lengths, EntryOf entry_of_symbol) noexcept {
        entry_of_symbol_ = entry_of_symbol;
        counts_.fill(0);
        for (const std::uint8_t length : lengths) ++counts_[length];
        counts_[0] = 0;
        int left = 1, longest = 0;
        for (int length = 1; length <= max_code_length; ++length) {
            left = 2 * left - counts_[length];
            if (left < 0) return false;
            if (counts_[length] != 0) longest = length;
        }
        if (left != 0) return false;

        std::array<std::uint16_t, max_code_length + 2> offsets{};
        for (int length = 1; length <= max_code_length; ++length)
            offsets[length + 1] = offsets[length] + counts_[length];
        for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
            if (lengths[symbol] != 0)
                sorted_[offsets[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
        }

        const int bits = std::min(longest, max_table_bits);
        mask_ = (1u << bits) - 1;
        if (longest > bits) std::fill_n(table_.begin(), mask_ + 1, std::uint8_t{0});
        unsigned code = 0, index = 0;
        for (int length = 1; length <= bits; ++length, code <<= 1) {
            for (unsigned i = 0; i < counts_[length]; ++i, ++code, ++index) {
                const std::uint8_t entry = entry_of_symbol(sorted_[index], static_cast<unsigned>(length));
                const unsigned reversed = bit_reversed[code << (max_table_bits - length)];
                for (unsigned slot = reversed; slot <= mask_; slot += 1u << length) table_[slot] = entry;
            }
        }
        return true;
    }

    // Takes the next symbol's code (and a length's or distance's extra bits) from the reader,
    // which holds at least max_code_length + 13 bits, and gives its entry.
    std::uint8_t next(BitReader& bits) const noexcept {
        std::uint8_t entry = table_[bits.peek() & mask_];
        if (entry == 0) entry = decode_long(bits.peek());
        bits.skip(bits_of(entry));
        return entry;
    }

    // The next code-length symbol (0..18), taking its code from the reader.
    unsigned next_code_length_symbol(BitReader& bits) const noexcept {
        const std::uint8_t entry = table_[bits.peek() & mask_];
        bits.skip(entry & 7);
        return entry >> 3;
    }

private:
    static constexpr int max_table_bits = 10;

    // Canonical decoding one bit at a time of the bits ahead: the code is complete, so some length
    // ends it. Gives the entry as the table would.
    std::uint8_t decode_long(std::uint64_t ahead) const noexcept {
        int code = 0, first = 0, index = 0;
        for (int length = 1;; ++length, ahead >>= 1) {
            code |= static_cast<int>(ahead & 1);
            const int count = counts_[length];
            if (code - first < count) return entry_of_symbol_(sorted_[index + code - first], length);
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
    }

    static constexpr std::array<std::uint16_t, 1 << max_table_bits> bit_reversed = [] {
        std::array<std::uint16_t, 1 << max_table_bits> reversed{};
        for (unsigned i = 0; i < reversed.size(); ++i) {
            for (int bit = 0; bit < max_table_bits; ++bit)
                reversed[i] |= static_cast<std::uint16_t>(((i >> bit) & 1) << (max_table_bits - 1 - bit));
        }
        return reversed;
    }();

    EntryOf entry_of_symbol_ = nullptr;
    unsigned mask_ = 0;
    std::array<std::uint16_t, max_code_length + 1> counts_{};
    std::array<std::uint16_t, 288> sorted_{};
    std::array<std::uint8_t, 1 << max_table_bits> table_{};
};

struct BlockCodes {
    HuffmanCode literal_length;
    HuffmanCode distance;
};

const BlockCodes& fixed_codes() {
    static const BlockCodes codes = [] {
        std::array<std::uint8_t, 288> literal_length{};
        std::fill_n(literal_length.begin(), 144, 8);
        std::fill_n(literal_length.begin() + 144, 112, 9);
        std::fill_n(literal_length.begin() + 256, 24, 7);
        std::fill_n(literal_length.begin() + 280, 8, 8);
        std::array<std::uint8_t, 32> distance{};
        distance.fill(5);
        BlockCodes fixed;
        fixed.literal_length.build(literal_length, &literal_length_entry);
        fixed.distance.build(distance, &distance_entry);
        return fixed;
    }();
    return codes;
}

// Reads a dynamic block's header into `codes`: false for anything zlib would take differently
// (more than 286 or 30 codes, a run of lengths past them, an incomplete code) or cannot read.
bool read_dynamic_codes(BitReader& bits, BlockCodes& codes) noexcept {
    if (!bits.refill()) return false;
    const unsigned literal_lengths = bits.take(5) + 257;
    const unsigned distances = bits.take(5) + 1;
    const unsigned code_lengths = bits.take(4) + 4;
    if (literal_lengths > literal_length_symbols || distances > distance_symbols) return false;

    static constexpr std::uint8_t order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};
    std::array<std::uint8_t, 19> code_length_lengths{};
    for (unsigned i = 0; i < code_lengths; ++i) {
        if (bits.count() < 3 && !bits.refill()) return false;
        code_length_lengths[order[i]] = static_cast<std::uint8_t>(bits.take(3));
    }
    HuffmanCode code_length_code;  // codes of at most 7 bits: always one look-up
    if (!code_length_code.build(code_length_lengths, &code_length_entry)) return false;

    std::array<std::uint8_t, literal_length_symbols + distance_symbols> lengths{};
    const unsigned total = literal_lengths + distances;
    for (unsigned i = 0; i < total;) {
        if (bits.count() < 14 && !bits.refill()) return false;
        const unsigned symbol = code_length_code.next_code_length_symbol(bits);
        if (symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        std::uint8_t repeated = 0;
        unsigned run = 0;
        if (symbol == 16) {
            if (i == 0) return false;
            repeated = lengths[i - 1];
            run = 3 + bits.take(2);
        } else {
            run = symbol == 17 ? 3 + bits.take(3) : 11 + bits.take(7);
        }
        if (run > total - i) return false;
        std::fill_n(lengths.begin() + i, run, repeated);
        i += run;
    }
    return codes.literal_length.build(std::span(lengths).first(literal_lengths), &literal_length_entry) &&
           codes.distance.build(std::span(lengths).subspan(literal_lengths, distances), &distance_entry);
}

// Walks one block's symbols to its end: false at a symbol zlib refuses or when the input ends.
bool walk_symbols(BitReader& reader, const BlockCodes& codes) noexcept {
    BitReader bits = reader;  // a local copy, which stays in registers
    const auto end = [&](bool ended) {
        reader = bits;
        return ended;
    };
    for (;;) {  // hot loop: one literal, or one length and distance, per turn
        if (bits.count() < 48 && !bits.refill()) return end(false);
        switch (kind_of(codes.literal_length.next(bits))) {
            case Kind::plain:
                continue;
            case Kind::length:
                if (kind_of(codes.distance.next(bits)) == Kind::refused) return end(false);
                continue;
            case Kind::end_of_block:
                return end(true);
            case Kind::refused:
                return end(false);
        }
    }
}

}  // namespace

bool reads_alike_in_libdeflate_and_zlib(std::span<const std::uint8_t> zlib_stream) noexcept {
    // The header both check alike (zlib holds no distance to a smaller window than its own).
    if (zlib_stream.size() < 2) return false;
    BitReader bits(zlib_stream.subspan(2));
    BlockCodes dynamic;
    for (bool final_block = false; !final_block;) {
        if (!bits.refill()) return false;
        final_block = bits.take(1) == 1;
        switch (bits.take(2)) {
            case 0:
                if (!bits.skip_stored_block()) return false;
                break;
            case 1:
                if (!walk_symbols(bits, fixed_codes())) return false;
                break;
            case 2:
                if (!read_dynamic_codes(bits, dynamic)) return false;
                // With complete codes of at most 286 and 30 symbols, every codeword is a symbol
                // both read alike: the final block's symbols need no walk.
                if (final_block) return bits.intact();
                if (!walk_symbols(bits, dynamic)) return false;
                break;
            default:
                return false;
        }
    }
    return bits.intact();
}

}  // namespace marlune
