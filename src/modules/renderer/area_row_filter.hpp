// The row filter of the weighted area kernels: source rows filtered horizontally into floats,
// several rows per vector. Included by each kernel file with its own vector types (internal
// linkage, as area_weighted_pass.hpp explains).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "modules/renderer/area_kernels.hpp"
#include "modules/renderer/area_weighted_pass.hpp"

namespace marlune::area {
namespace {

// The bytes of one pixel of several rows, one row per 32-bit lane; with `last`, the row's last
// pixel, of which only its three bytes are read.
MARLUNE_AREA_INLINE int pixel_bits(const std::uint8_t* pixel, bool last) noexcept {
    return _mm_cvtsi128_si32(last ? load_last_pixel(pixel) : load_pixel_and_next(pixel));
}

template <int row_count>
MARLUNE_AREA_INLINE __m128i gather_pixel(const std::uint8_t* const* pixels, std::ptrdiff_t offset,
                                         bool last) noexcept {
    __m128i bytes = _mm_cvtsi32_si128(pixel_bits(pixels[0] + offset, last));
    if constexpr (row_count >= 2) bytes = _mm_insert_epi32(bytes, pixel_bits(pixels[1] + offset, last), 1);
    if constexpr (row_count >= 4) {
        bytes = _mm_insert_epi32(bytes, pixel_bits(pixels[2] + offset, last), 2);
        bytes = _mm_insert_epi32(bytes, pixel_bits(pixels[3] + offset, last), 3);
    }
    return bytes;
}

// The bytes of four consecutive pixels of row_count rows, as gather_pixel gives them for each of the
// four: one 16-byte load and one shuffle a row, then a transposition. Reads 16 bytes from each
// row at `offset`: the caller makes sure they lie within the row.
template <int row_count>
MARLUNE_AREA_INLINE void gather_four_pixels(const std::uint8_t* const* pixels, std::ptrdiff_t offset,
                                            __m128i (&taps)[4]) noexcept {
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    __m128i rows[row_count];
    for (int k = 0; k < row_count; ++k) {
        rows[k] =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels[k] + offset)), spread);
    }
    if constexpr (row_count == 1) {
        taps[0] = rows[0];
        taps[1] = _mm_srli_si128(rows[0], 4);
        taps[2] = _mm_srli_si128(rows[0], 8);
        taps[3] = _mm_srli_si128(rows[0], 12);
    } else if constexpr (row_count == 2) {
        const __m128i low = _mm_unpacklo_epi32(rows[0], rows[1]);
        const __m128i high = _mm_unpackhi_epi32(rows[0], rows[1]);
        taps[0] = low;
        taps[1] = _mm_srli_si128(low, 8);
        taps[2] = high;
        taps[3] = _mm_srli_si128(high, 8);
    } else {
        const __m128i low01 = _mm_unpacklo_epi32(rows[0], rows[1]);
        const __m128i low23 = _mm_unpacklo_epi32(rows[2], rows[3]);
        const __m128i high01 = _mm_unpackhi_epi32(rows[0], rows[1]);
        const __m128i high23 = _mm_unpackhi_epi32(rows[2], rows[3]);
        taps[0] = _mm_unpacklo_epi64(low01, low23);
        taps[1] = _mm_unpackhi_epi64(low01, low23);
        taps[2] = _mm_unpacklo_epi64(high01, high23);
        taps[3] = _mm_unpackhi_epi64(high01, high23);
    }
}

// Hot loop, written for speed: the same pixel of Vector::rows source rows in one vector (four lanes a
// row), so one multiply and one add serve every row; columns away from the row's end run the
// same number of taps (zero weights after their own), unrolled where known_span (> 0) gives their
// number at compile time. Vector is the rows x 4-lane float vector with its operations; with
// Vector::gathers_four, four taps are loaded at once (SSSE3 and up).
template <class Vector, int known_span = 0>
void filter_rows(const std::uint8_t* const* sources, int source_width, int target_width,
                 const TapsView& columns, float* const* outs) noexcept {
    constexpr int row_count = Vector::rows;
    // A column is away from the row's end when its loads stay within the row: 4 bytes from its
    // last tap, or 16 from its last group of four.
    constexpr int slack = Vector::gathers_four ? 1 : 0;
    const int span = known_span > 0 ? known_span : columns.span;
    for (int column = 0; column < target_width; ++column) {
        const int first = columns.first[column];
        const std::uint8_t* pixels[row_count];
        for (int k = 0; k < row_count; ++k) pixels[k] = sources[k] + 3 * static_cast<std::ptrdiff_t>(first);
        typename Vector::type sum = Vector::zero();
        if (first + span + slack < source_width) {
            const float* weight = columns.padded + static_cast<std::ptrdiff_t>(column) * span;
            int tap = 0;
            if constexpr (Vector::gathers_four) {
#pragma GCC unroll 6
                for (; tap + 4 <= span; tap += 4) {
                    __m128i taps[4];
                    gather_four_pixels<row_count>(pixels, 3 * tap, taps);
                    for (int k = 0; k < 4; ++k) sum = Vector::add_tap(sum, taps[k], weight[tap + k]);
                }
            }
#pragma GCC unroll 3
            for (; tap < span; ++tap) {
                sum = Vector::add_tap(sum, gather_pixel<row_count>(pixels, 3 * tap, false), weight[tap]);
            }
        } else {  // taps may reach the row's last pixel: read no byte after it
            const float* weight = columns.weights + columns.offset[column];
            const float* const end = columns.weights + columns.offset[column + 1];
            const std::ptrdiff_t last = 3 * (end - weight - 1);
            for (std::ptrdiff_t offset = 0; weight != end; ++weight, offset += 3) {
                sum = Vector::add_tap(sum, gather_pixel<row_count>(pixels, offset, offset == last), *weight);
            }
        }
        Vector::store(sum, outs, 3 * column);
    }
}

// Calls filter(std::integral_constant<int, span>{}) for the spans of reductions up to 23:1, so
// that their tap loops are unrolled, and filter(std::integral_constant<int, 0>{}) otherwise. The
// wide kernels use it: it pays there (about 15 % at 1280x720 -> 200x118 with AVX2), not in the
// baseline's one-tap loop.
template <class Filter>
void with_span(int span, Filter&& filter) {
    switch (span) {
#define MARLUNE_AREA_SPAN(n) \
    case n:                  \
        return filter(std::integral_constant<int, n>{});
        MARLUNE_AREA_SPAN(2)
        MARLUNE_AREA_SPAN(3)
        MARLUNE_AREA_SPAN(4)
        MARLUNE_AREA_SPAN(5)
        MARLUNE_AREA_SPAN(6)
        MARLUNE_AREA_SPAN(7)
        MARLUNE_AREA_SPAN(8)
        MARLUNE_AREA_SPAN(9)
        MARLUNE_AREA_SPAN(10)
        MARLUNE_AREA_SPAN(11)
        MARLUNE_AREA_SPAN(12)
        MARLUNE_AREA_SPAN(13)
        MARLUNE_AREA_SPAN(14)
        MARLUNE_AREA_SPAN(15)
        MARLUNE_AREA_SPAN(16)
        MARLUNE_AREA_SPAN(17)
        MARLUNE_AREA_SPAN(18)
        MARLUNE_AREA_SPAN(19)
        MARLUNE_AREA_SPAN(20)
        MARLUNE_AREA_SPAN(21)
        MARLUNE_AREA_SPAN(22)
        MARLUNE_AREA_SPAN(23)
        MARLUNE_AREA_SPAN(24)
#undef MARLUNE_AREA_SPAN
        default:
            return filter(std::integral_constant<int, 0>{});
    }
}

}  // namespace
}  // namespace marlune::area
