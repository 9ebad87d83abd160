// Whole-buffer compression into one zlib-format (RFC 1950) stream: header (78 9C at level 6),
// deflate data, Adler-32 trailer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace marlune {

// Throws InternalFault when the encoder cannot be set up or reports an error.
std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> content, int level);

inline std::vector<std::uint8_t> zlib_compress_level6(std::span<const std::uint8_t> content) {
    return zlib_compress(content, 6);
}

}  // namespace marlune
