// The LZW coder of GIF image data (GIF89a, appendix F): variable-length codes from the minimum
// code size + 1 bits up to 12, packed least significant bit first into sub-blocks of at most
// 255 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace marlune::gif {

// Writes one image's data: construct, write() the indices in raster order (in pieces of any
// length), then finish(). The bytes go to the end of `out`: the minimum code size, the
// sub-blocks and the empty sub-block that ends them.
class LzwWriter {
public:
    // `min_code_size`: 2..8; every index written must be below 2^min_code_size.
    LzwWriter(int min_code_size, std::vector<std::uint8_t>& out);
    LzwWriter(const LzwWriter&) = delete;
    LzwWriter& operator=(const LzwWriter&) = delete;

    void write(std::span<const std::uint8_t> indices);
    void finish();

private:
    static constexpr int max_code_bits = 12;
    static constexpr int table_codes = 1 << max_code_bits;
    // Open addressing on (prefix code, index): at most table_codes entries in twice the slots.
    // A slot holds prefix << 20 | index << 12 | code; codes are never 0, so 0 is free.
    static constexpr int slot_bits = 13;
    static constexpr std::uint32_t empty_slot = 0;

    void emit(int code);
    void emit_last(int code);
    void start_table();
    void flush_block();

    std::vector<std::uint8_t>& out_;
    int min_code_size_;
    int clear_code_;
    int next_code_ = 0;
    int code_bits_ = 0;
    int prefix_ = -1;  // the code of the string matched so far; -1 before the first index
    std::uint32_t bit_buffer_ = 0;
    int bit_count_ = 0;
    std::array<std::uint8_t, 255> block_{};
    int block_size_ = 0;
    std::array<std::uint32_t, 1 << slot_bits> slots_{};
};

}  // namespace marlune::gif
