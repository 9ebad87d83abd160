// Where libdeflate and zlib read a zlib stream differently. libdeflate decodes whole frames about
// twice as fast, but it accepts some streams that zlib refuses, and zlib's verdict is the one every
// reader of a recording gives (the player's streaming path, `marlune info`, `export`, the page):
//
//   - a dynamic block that declares more than 286 literal/length or 30 distance codes;
//   - a run of code lengths that reaches past the codes the block declares;
//   - an incomplete code (zlib takes a code of one symbol, or a distance code of none, but refuses
//     the codeword it leaves unused; libdeflate reads that codeword as the symbol, or as distance 1);
//   - in a fixed block, the literal/length symbols 286 and 287 and the distance symbols 30 and 31,
//     which zlib refuses and libdeflate reads as a length of 258 and as far distances.
//
// Everything else (stored blocks, fixed blocks without those symbols, dynamic blocks whose codes
// are complete) both decode alike, to the same content or to the same refusal. Encoders never
// write the constructs above; a crafted payload can.
#pragma once

#include <cstdint>
#include <span>

namespace marlune {

// True when the zlib stream, walked block by block, uses none of the constructs above: libdeflate's
// reading of it is then zlib's. False for a stream that uses one, and for one that cannot be
// walked (cut short or damaged): zlib must judge those. The final block's symbols are walked only
// when it is a fixed block (a dynamic one's header decides); no distance, trailer or checksum is
// checked. It costs about what libdeflate spends inflating the stream.
bool reads_alike_in_libdeflate_and_zlib(std::span<const std::uint8_t> zlib_stream) noexcept;

}  // namespace marlune
