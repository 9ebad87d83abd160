#include "modules/codec/zlib_deflate.hpp"

#include <memory>

#include <libdeflate.h>

#include "core/internal_fault.hpp"

namespace marlune {
namespace {

struct CompressorDeleter {
    void operator()(libdeflate_compressor* compressor) const noexcept {
        libdeflate_free_compressor(compressor);
    }
};

}  // namespace

// libdeflate rather than zlib's deflate: about twice as fast at level 6 on character maps, with
// the same header (bench/codec_lossless_bench.cpp). A compressor costs a few microseconds to set
// up, under 1 % of compressing one map, so each call makes its own and nothing is shared.
std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> content, int level) {
    const std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(level));
    if (!compressor) MARLUNE_FAULT("cannot set up the deflate compressor");

    std::vector<std::uint8_t> stream(libdeflate_zlib_compress_bound(compressor.get(), content.size()));
    const std::size_t written = libdeflate_zlib_compress(compressor.get(), content.data(), content.size(),
                                                         stream.data(), stream.size());
    if (written == 0) MARLUNE_FAULT("deflate compressor failed");
    stream.resize(written);
    return stream;
}

}  // namespace marlune
