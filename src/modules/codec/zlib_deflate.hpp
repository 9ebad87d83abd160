// Whole-buffer compression into one zlib-format (RFC 1950) stream at level 6: header 78 9C,
// deflate data, Adler-32 trailer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace marlune {

// Throws InternalFault when the encoder cannot be set up or reports an error.
std::vector<std::uint8_t> zlib_compress_level6(std::span<const std::uint8_t> content);

}  // namespace marlune
