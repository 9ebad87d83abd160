// The row loop of the weighted area kernels, included by each kernel file with its own filter
// operations. Everything here has internal linkage on purpose: each kernel file compiles it for
// its own instruction set, and no copy may be shared between them at link time.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "modules/renderer/area_kernels.hpp"

// The small helpers of the hot loops must be inlined into them; GCC does not always do it.
#define MARLUNE_AREA_INLINE inline __attribute__((always_inline))

namespace marlune::area {
namespace {

inline float* aligned_32(float* scratch) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(scratch);
    return scratch + ((32 - address % 32) % 32) / sizeof(float);
}

// The four bytes from `pixel` on, as one int: a pixel's three channels and one more byte.
MARLUNE_AREA_INLINE __m128i load_pixel_and_next(const std::uint8_t* pixel) noexcept {
    std::uint32_t bytes;
    std::memcpy(&bytes, pixel, 4);
    return _mm_cvtsi32_si128(static_cast<int>(bytes));
}

// The three bytes of a pixel that may end its row (and its allocation), with a zero fourth.
MARLUNE_AREA_INLINE __m128i load_last_pixel(const std::uint8_t* pixel) noexcept {
    return _mm_cvtsi32_si128(pixel[0] | pixel[1] << 8 | pixel[2] << 16);
}

// Rounds to nearest even (the processor's default mode, as OpenCV's rounding does) and
// saturates to 0..255. Written for speed: 16 values per step.
inline void store_rounded(const float* sums, std::uint8_t* out, int values) noexcept {
    int i = 0;
    for (; i + 16 <= values; i += 16) {
        const __m128i a = _mm_cvtps_epi32(_mm_load_ps(sums + i));
        const __m128i b = _mm_cvtps_epi32(_mm_load_ps(sums + i + 4));
        const __m128i c = _mm_cvtps_epi32(_mm_load_ps(sums + i + 8));
        const __m128i d = _mm_cvtps_epi32(_mm_load_ps(sums + i + 12));
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
    }
    for (; i < values; ++i) {
        const int rounded = _mm_cvtss_si32(_mm_set_ss(sums[i]));
        out[i] = static_cast<std::uint8_t>(rounded < 0 ? 0 : rounded > 255 ? 255 : rounded);
    }
}

// sums += weight * row, over whole groups of eight floats (rows are padded to them and 32-byte
// aligned). Written for speed: the compiler turns each group into vector operations of the
// kernel's instruction set, each product and sum still one IEEE single operation.
MARLUNE_AREA_INLINE void accumulate(float* sums, const float* row, float weight, int values) noexcept {
    float* const out = static_cast<float*>(__builtin_assume_aligned(sums, 32));
    const float* const in = static_cast<const float*>(__builtin_assume_aligned(row, 32));
    for (int i = 0; i < values; i += 8) {
        for (int k = 0; k < 8; ++k) out[i + k] += weight * in[i + k];
    }
}

// Filters every source row once, in blocks of up to Ops::most_rows consecutive rows (the rows a
// target row needs, and the ones after them that the next target rows need: a block is filtered
// when its first row is first needed, and each row is summed into the target rows that take it
// before the next block replaces it). Each target row sums its rows weighted in table order and
// is stored rounded. Ops::filter filters up to most_rows rows.
template <class Ops>
void weighted_pass(const ImageView& image, const TapsView& columns, const TapsView& rows, float* scratch) {
    const std::size_t stride = weighted_row_stride(image.target_width);
    float* const sums = aligned_32(scratch);
    float* const block[4] = {sums + stride, sums + 2 * stride, sums + 3 * stride, sums + 4 * stride};
    int block_first = 0;
    int block_rows = 0;
    const int values = image.target_width * 3;

    for (int target_row = 0; target_row < image.target_height; ++target_row) {
        const float* weight = rows.weights + rows.offset[target_row];
        const float* const weights_end = rows.weights + rows.offset[target_row + 1];
        std::memset(sums, 0, stride * sizeof(float));
        for (int row = rows.first[target_row]; weight != weights_end; ++weight, ++row) {
            if (row < block_first || row >= block_first + block_rows) {
                block_first = row;
                block_rows =
                    image.source_height - row < Ops::most_rows ? image.source_height - row : Ops::most_rows;
                const std::uint8_t* sources[4] = {};
                for (int k = 0; k < block_rows; ++k) {
                    sources[k] = image.source + static_cast<std::size_t>(row + k) * image.source_step;
                }
                Ops::filter(sources, block_rows, image.source_width, image.target_width, columns, block);
            }
            accumulate(sums, block[row - block_first], *weight, values);
        }
        store_rounded(sums, image.target + static_cast<std::size_t>(target_row) * image.target_step, values);
    }
}

}  // namespace
}  // namespace marlune::area
