// The LZDX file layout: the magic "LZDX", then frame records back to back until the end of the
// file. A record is 21 bytes of fixed fields (kind u8, term_cols u32, term_rows u32, frame_rows
// i32, frame_cols i32, payload_len u32, all little-endian, no padding) followed by payload_len
// bytes of zlib frame payload. Kind 0 is a key frame; any other kind is a difference frame, the
// XOR of the frame with the restored frame of the record before it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace marlune::lzdx {

inline constexpr std::array<std::uint8_t, 4> magic{0x4C, 0x5A, 0x44, 0x58};  // "LZDX"

inline constexpr std::uint8_t key_frame = 0;
inline constexpr std::uint8_t difference_frame = 1;

// The fields that follow the kind byte.
inline constexpr std::size_t header_fields_size = 20;
inline constexpr std::size_t record_header_size = 1 + header_fields_size;
// Widths of the fixed fields in record order: kind, then the five 32-bit integers.
inline constexpr std::array<std::size_t, 6> record_field_widths{1, 4, 4, 4, 4, 4};

struct RecordHeader {
    std::uint8_t kind;
    std::uint32_t term_cols;
    std::uint32_t term_rows;
    std::int32_t frame_rows;
    std::int32_t frame_cols;
    std::uint32_t payload_len;

    bool is_key_frame() const noexcept { return kind == key_frame; }
    friend bool operator==(const RecordHeader&, const RecordHeader&) = default;
};

using EncodedHeader = std::array<std::uint8_t, record_header_size>;

constexpr EncodedHeader encode_record_header(const RecordHeader& header) noexcept {
    EncodedHeader bytes{};
    bytes[0] = header.kind;
    const std::uint32_t fields[] = {header.term_cols, header.term_rows,
                                    static_cast<std::uint32_t>(header.frame_rows),
                                    static_cast<std::uint32_t>(header.frame_cols), header.payload_len};
    std::size_t at = 1;
    for (const std::uint32_t field : fields) {
        for (int shift = 0; shift < 32; shift += 8) bytes[at++] = static_cast<std::uint8_t>(field >> shift);
    }
    return bytes;
}

constexpr RecordHeader decode_record_header(
    std::uint8_t kind, std::span<const std::uint8_t, header_fields_size> fields) noexcept {
    const auto field = [&](std::size_t index) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{fields[4 * index + i]} << (8 * i);
        return value;
    };
    return RecordHeader{
        kind,    field(0), field(1), static_cast<std::int32_t>(field(2)), static_cast<std::int32_t>(field(3)),
        field(4)};
}

}  // namespace marlune::lzdx
