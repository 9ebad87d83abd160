#include "modules/gif/lzw_writer.hpp"

#include <algorithm>
#include <cstring>

#include "core/internal_fault.hpp"

namespace marlune::gif {
namespace {

std::uint32_t slot_of(std::uint32_t key, int slot_bits) noexcept {
    return (key * 2654435761u) >> (32 - slot_bits);  // Fibonacci hashing
}

}  // namespace

LzwWriter::LzwWriter(int min_code_size, std::vector<std::uint8_t>& out)
    : out_(out), min_code_size_(min_code_size), clear_code_(1 << min_code_size) {
    if (min_code_size < 2 || min_code_size > 8) MARLUNE_FAULT("GIF minimum code size out of 2..8");
    out_.push_back(static_cast<std::uint8_t>(min_code_size));
    start_table();
}

void LzwWriter::start_table() {
    slots_.fill(empty_slot);
    next_code_ = clear_code_ + 2;
    code_bits_ = min_code_size_ + 1;
}

void LzwWriter::write(std::span<const std::uint8_t> indices) {
    constexpr std::uint32_t mask = (1u << slot_bits) - 1;
    std::size_t at = 0;
    if (prefix_ < 0 && !indices.empty()) {
        emit(clear_code_);
        prefix_ = indices[at++];
    }
    // Hot loop: one table probe per index.
    for (; at < indices.size(); ++at) {
        const std::uint32_t index = indices[at];
        if (index >= static_cast<std::uint32_t>(clear_code_)) MARLUNE_FAULT("GIF index beyond the code size");
        const std::uint32_t key = static_cast<std::uint32_t>(prefix_) << 8 | index;
        std::uint32_t slot = slot_of(key, slot_bits);
        while (slots_[slot] != empty_slot && slots_[slot] >> 12 != key) slot = (slot + 1) & mask;
        if (slots_[slot] != empty_slot) {
            prefix_ = static_cast<int>(slots_[slot] & 0xFFF);
            continue;
        }
        emit(prefix_);
        slots_[slot] = key << 12 | static_cast<std::uint32_t>(next_code_++);
        // The decoder adds each entry one code later, so it widens its codes one code later too.
        if (next_code_ > (1 << code_bits_) && code_bits_ < max_code_bits) ++code_bits_;
        // A full table starts over, one code early as common decoders expect.
        if (next_code_ == table_codes - 1) {
            emit(clear_code_);
            start_table();
        }
        prefix_ = static_cast<int>(index);
    }
}

void LzwWriter::finish() {
    if (prefix_ < 0)
        emit(clear_code_);
    else
        emit_last(prefix_);
    emit(clear_code_ + 1);  // end of information
    if (bit_count_ > 0) {
        block_[block_size_++] = static_cast<std::uint8_t>(bit_buffer_);
        bit_buffer_ = 0;
        bit_count_ = 0;
        if (block_size_ == static_cast<int>(block_.size())) flush_block();
    }
    flush_block();
    out_.push_back(0);  // the block terminator
}

void LzwWriter::emit_last(int code) {
    emit(code);
    // The decoder adds an entry for this code too, and may widen its codes before the next one.
    if (next_code_ < table_codes) {
        ++next_code_;
        if (next_code_ > (1 << code_bits_) && code_bits_ < max_code_bits) ++code_bits_;
    }
}

void LzwWriter::emit(int code) {
    bit_buffer_ |= static_cast<std::uint32_t>(code) << bit_count_;
    bit_count_ += code_bits_;
    while (bit_count_ >= 8) {
        block_[block_size_++] = static_cast<std::uint8_t>(bit_buffer_);
        bit_buffer_ >>= 8;
        bit_count_ -= 8;
        if (block_size_ == static_cast<int>(block_.size())) flush_block();
    }
}

void LzwWriter::flush_block() {
    if (block_size_ == 0) return;
    out_.push_back(static_cast<std::uint8_t>(block_size_));
    out_.insert(out_.end(), block_.begin(), block_.begin() + block_size_);
    block_size_ = 0;
}

}  // namespace marlune::gif
