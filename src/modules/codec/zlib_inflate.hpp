// Inflation of one zlib-format (RFC 1950) stream: streaming, keeping only a bounded prefix of the
// content in memory, and in one call into a buffer of the content's exact size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace marlune {

struct InflatedPrefix {
    std::unique_ptr<std::uint8_t[]> bytes;  // the first `kept` bytes of the content
    std::size_t kept = 0;
    std::uint64_t content_size = 0;  // every byte inflated, kept or not

    std::span<const std::uint8_t> view() const noexcept { return {bytes.get(), kept}; }
};

// Inflates `payload` up to the end of its stream or of the payload, whichever comes first.
// Bytes after the end of the stream are ignored. A payload that stops inside the stream is no
// error: the content decoded so far is the result, and no checksum is compared. A bad header,
// damaged deflate data or an Adler-32 mismatch throw InternalFault("corrupt deflate stream").
//
// Only the first `keep_limit` bytes of the content are kept; the rest is still inflated (so the
// stream is verified to its trailer) through a small scratch buffer. Memory for the kept prefix
// grows with the content actually produced, never straight to `keep_limit`.
InflatedPrefix inflate_prefix(std::span<const std::uint8_t> payload, std::size_t keep_limit);

// Inflates `payload` straight into `content` with libdeflate (about twice zlib's speed), and
// says whether that worked: true only when the stream is sound to its Adler-32 trailer, its
// content has exactly content.size() bytes, and zlib reads it alike (inflate_agreement.hpp).
// Anything else, whatever the reason, is false and leaves `content` undefined; inflate_prefix
// then gives the result and the fault.
bool inflate_exactly(std::span<const std::uint8_t> payload, std::span<std::uint8_t> content) noexcept;

}  // namespace marlune
