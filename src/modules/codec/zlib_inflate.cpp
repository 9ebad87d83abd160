#include "modules/codec/zlib_inflate.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

#include <libdeflate.h>
#include <zlib.h>

#include "core/internal_fault.hpp"
#include "modules/codec/inflate_agreement.hpp"

namespace marlune {
namespace {

// zlib counts bytes in uInt; larger spans are fed in pieces of at most this size.
constexpr std::size_t max_piece = std::numeric_limits<uInt>::max();
// First allocation for the kept prefix: enough for a whole terminal-sized map in one go, or eight
// times the payload for larger frames. Later growth doubles, so hostile dimensions cost memory
// only as content actually arrives.
constexpr std::size_t first_capacity_floor = 256 * 1024;
constexpr std::size_t scratch_size = 32 * 1024;

class Inflater {
public:
    Inflater() {
        const int rc = inflateInit(&stream_);
        if (rc == Z_MEM_ERROR) MARLUNE_FAULT("out of memory while setting up inflate");
        if (rc != Z_OK) MARLUNE_FAULT("cannot set up inflate");
    }
    ~Inflater() { inflateEnd(&stream_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    z_stream& stream() noexcept { return stream_; }

private:
    z_stream stream_{};
};

std::size_t next_capacity(std::size_t capacity, std::size_t keep_limit, std::size_t payload_size) {
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    const std::size_t wanted =
        capacity == 0 ? std::max(first_capacity_floor, payload_size > most / 8 ? most : payload_size * 8)
                      : (capacity > most / 2 ? most : capacity * 2);
    return std::min(wanted, keep_limit);
}

void grow(InflatedPrefix& prefix, std::size_t& capacity, std::size_t keep_limit, std::size_t payload_size) {
    const std::size_t bigger = next_capacity(capacity, keep_limit, payload_size);
    std::unique_ptr<std::uint8_t[]> bytes;
    try {
        bytes = std::make_unique_for_overwrite<std::uint8_t[]>(bigger);
    } catch (const std::bad_alloc&) {
        MARLUNE_FAULT("out of memory for the inflated frame");
    }
    if (prefix.kept > 0) std::memcpy(bytes.get(), prefix.bytes.get(), prefix.kept);
    prefix.bytes = std::move(bytes);
    capacity = bigger;
}

}  // namespace

InflatedPrefix inflate_prefix(std::span<const std::uint8_t> payload, std::size_t keep_limit) {
    Inflater inflater;
    z_stream& z = inflater.stream();
    InflatedPrefix prefix;
    std::size_t capacity = 0;
    std::array<std::uint8_t, scratch_size> scratch;  // receives whatever is not kept

    const std::uint8_t* unread = payload.data();
    std::size_t unread_size = payload.size();
    for (;;) {
        if (z.avail_in == 0 && unread_size > 0) {
            const std::size_t piece = std::min(unread_size, max_piece);
            z.next_in = const_cast<Bytef*>(unread);  // zlib never writes through next_in
            z.avail_in = static_cast<uInt>(piece);
            unread += piece;
            unread_size -= piece;
        }

        const bool keeping = prefix.kept < keep_limit;
        if (keeping && prefix.kept == capacity) grow(prefix, capacity, keep_limit, payload.size());
        const std::size_t room = keeping ? std::min(capacity - prefix.kept, max_piece) : scratch.size();
        z.next_out = keeping ? prefix.bytes.get() + prefix.kept : scratch.data();
        z.avail_out = static_cast<uInt>(room);

        const int rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = room - z.avail_out;
        prefix.content_size += produced;
        if (keeping) prefix.kept += produced;

        switch (rc) {
            case Z_STREAM_END:
                return prefix;  // anything after the trailer is ignored
            case Z_OK:
            case Z_BUF_ERROR:
                break;
            case Z_DATA_ERROR:  // bad header, damaged data or checksum mismatch
            case Z_NEED_DICT:   // a preset dictionary is never part of a valid payload
                // Python callers see this fault text (test_hostile_files.py); keep it exactly.
                MARLUNE_FAULT("corrupt deflate stream");
            case Z_MEM_ERROR:
                MARLUNE_FAULT("out of memory while inflating");
            default:
                MARLUNE_FAULT("inflate failed");
        }
        // The payload ended inside the stream and output room is left, so everything decodable
        // has been written: that is the content.
        if (z.avail_in == 0 && unread_size == 0 && z.avail_out > 0) return prefix;
    }
}

bool inflate_exactly(std::span<const std::uint8_t> payload, std::span<std::uint8_t> content) noexcept {
    struct DecompressorDeleter {
        void operator()(libdeflate_decompressor* decompressor) const noexcept {
            libdeflate_free_decompressor(decompressor);
        }
    };
    const std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
        libdeflate_alloc_decompressor());
    if (!decompressor) return false;
    // Without a count to return, libdeflate fails unless the content fills `content` exactly.
    // What it accepts, zlib must read alike: the rare stream that could be read otherwise is left
    // to zlib (inflate_agreement.hpp).
    return libdeflate_zlib_decompress(decompressor.get(), payload.data(), payload.size(), content.data(),
                                      content.size(), nullptr) == LIBDEFLATE_SUCCESS &&
           reads_alike_in_libdeflate_and_zlib(payload);
}

}  // namespace marlune
