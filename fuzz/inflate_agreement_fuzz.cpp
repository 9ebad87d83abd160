// The player's whole-frame inflation against zlib's streaming one, on any payload: what
// inflate_exactly accepts (libdeflate, where the agreement walk lets it), the streaming path must
// accept too, with the same content. The content's length is the one libdeflate finds.
#include <libdeflate.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/internal_fault.hpp"
#include "modules/codec/inflate_agreement.hpp"
#include "modules/codec/zlib_inflate.hpp"

namespace {

constexpr std::size_t most_content = std::size_t{1} << 22;

bool zlib_gives(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> content) {
    try {
        const marlune::InflatedPrefix streamed = marlune::inflate_prefix(payload, content.size());
        return streamed.kept == content.size() &&
               std::equal(content.begin(), content.end(), streamed.bytes.get());
    } catch (const marlune::InternalFault&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static libdeflate_decompressor* const decompressor = libdeflate_alloc_decompressor();
    static std::vector<std::uint8_t> found(most_content);
    const std::span<const std::uint8_t> payload(data, size);

    std::size_t length = 0;
    const bool inflated =
        decompressor != nullptr && libdeflate_zlib_decompress(decompressor, data, size, found.data(),
                                                              found.size(), &length) == LIBDEFLATE_SUCCESS;
    // The walk runs on every input: neither inflater is instrumented, so its branches are what
    // lead the fuzzer through block headers and codes.
    const bool alike = marlune::reads_alike_in_libdeflate_and_zlib(payload);
    if (!inflated) return 0;  // the streaming path alone reads it
    std::vector<std::uint8_t> whole(length);
    if (marlune::inflate_exactly(payload, whole) != alike) std::abort();
    if (alike && !zlib_gives(payload, {found.data(), length})) std::abort();
    return 0;
}
