// Row filters for the kernels with AVX2 or more, included by each such kernel file (internal
// linkage, as area_weighted_pass.hpp explains).
#pragma once

#include <immintrin.h>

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

template <int kRows>
MARLUNE_AREA_INLINE __m128i gather_pixel(const std::uint8_t* const* pixels, std::ptrdiff_t offset,
                                         bool last) noexcept {
    __m128i bytes = _mm_cvtsi32_si128(pixel_bits(pixels[0] + offset, last));
    if constexpr (kRows >= 2) bytes = _mm_insert_epi32(bytes, pixel_bits(pixels[1] + offset, last), 1);
    if constexpr (kRows >= 4) {
        bytes = _mm_insert_epi32(bytes, pixel_bits(pixels[2] + offset, last), 2);
        bytes = _mm_insert_epi32(bytes, pixel_bits(pixels[3] + offset, last), 3);
    }
    return bytes;
}

// The bytes of four consecutive pixels of kRows rows, as gather_pixel gives them for each of the
// four: one 16-byte load and one shuffle a row, then a transposition. Reads 16 bytes from each
// row at `offset`: the caller makes sure they lie within the row.
template <int kRows>
MARLUNE_AREA_INLINE void gather_four_pixels(const std::uint8_t* const* pixels, std::ptrdiff_t offset,
                                            __m128i (&taps)[4]) noexcept {
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    __m128i rows[kRows];
    for (int k = 0; k < kRows; ++k) {
        rows[k] =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels[k] + offset)), spread);
    }
    if constexpr (kRows == 1) {
        taps[0] = rows[0];
        taps[1] = _mm_srli_si128(rows[0], 4);
        taps[2] = _mm_srli_si128(rows[0], 8);
        taps[3] = _mm_srli_si128(rows[0], 12);
    } else if constexpr (kRows == 2) {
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

// Hot loop, written for speed: the same pixel of kRows source rows in one vector (four lanes a
// row), so one multiply and one add serve every row; columns away from the row's end run the
// same number of taps (zero weights after their own), unrolled where kSpan is known. Vector is
// the kRows * 4-lane float vector with its operations.
template <class Vector, int kRows, int kSpan>
void filter_rows_span(const std::uint8_t* const* sources, int source_width, int target_width,
                      const TapsView& columns, float* const* outs) noexcept {
    const int span = kSpan > 0 ? kSpan : columns.span;
    for (int column = 0; column < target_width; ++column) {
        const int first = columns.first[column];
        const std::uint8_t* pixels[kRows];
        for (int k = 0; k < kRows; ++k) pixels[k] = sources[k] + 3 * static_cast<std::ptrdiff_t>(first);
        typename Vector::type sum = Vector::zero();
        if (first + span + 1 < source_width) {  // 16-byte loads stay within the row
            const float* weight = columns.padded + static_cast<std::ptrdiff_t>(column) * span;
            int tap = 0;
#pragma GCC unroll 6
            for (; tap + 4 <= span; tap += 4) {
                __m128i taps[4];
                gather_four_pixels<kRows>(pixels, 3 * tap, taps);
                for (int k = 0; k < 4; ++k) sum = Vector::add_tap(sum, taps[k], weight[tap + k]);
            }
#pragma GCC unroll 3
            for (; tap < span; ++tap) {
                sum = Vector::add_tap(sum, gather_pixel<kRows>(pixels, 3 * tap, false), weight[tap]);
            }
        } else {  // taps may reach the row's last pixel: read no byte after it
            const float* weight = columns.weights + columns.offset[column];
            const float* const end = columns.weights + columns.offset[column + 1];
            const std::ptrdiff_t last = 3 * (end - weight - 1);
            for (std::ptrdiff_t offset = 0; weight != end; ++weight, offset += 3) {
                sum = Vector::add_tap(sum, gather_pixel<kRows>(pixels, offset, offset == last), *weight);
            }
        }
        Vector::store(sum, outs, 3 * column);
    }
}

template <class Vector, int kRows>
void filter_rows(const std::uint8_t* const* sources, int source_width, int target_width,
                 const TapsView& columns, float* const* outs) noexcept {
    with_span(columns.span, [&](auto span) {
        filter_rows_span<Vector, kRows, decltype(span)::value>(sources, source_width, target_width, columns,
                                                               outs);
    });
}

struct Sse4Vector {  // one row
    using type = __m128;
    static MARLUNE_AREA_INLINE __m128 zero() noexcept { return _mm_setzero_ps(); }
    static MARLUNE_AREA_INLINE __m128 add_tap(__m128 sum, __m128i bytes, float weight) noexcept {
        return _mm_add_ps(sum, _mm_mul_ps(_mm_cvtepi32_ps(_mm_cvtepu8_epi32(bytes)), _mm_set1_ps(weight)));
    }
    static MARLUNE_AREA_INLINE void store(__m128 sum, float* const* outs, int at) noexcept {
        _mm_storeu_ps(outs[0] + at, sum);
    }
};

struct Avx2Vector {  // two rows
    using type = __m256;
    static MARLUNE_AREA_INLINE __m256 zero() noexcept { return _mm256_setzero_ps(); }
    static MARLUNE_AREA_INLINE __m256 add_tap(__m256 sum, __m128i bytes, float weight) noexcept {
        const __m256 values = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
        return _mm256_add_ps(sum, _mm256_mul_ps(values, _mm256_set1_ps(weight)));
    }
    static MARLUNE_AREA_INLINE void store(__m256 sum, float* const* outs, int at) noexcept {
        _mm_storeu_ps(outs[0] + at, _mm256_castps256_ps128(sum));
        _mm_storeu_ps(outs[1] + at, _mm256_extractf128_ps(sum, 1));
    }
};

// Written for speed: sums += weight * row, eight floats per step over the padded row.
MARLUNE_AREA_INLINE void accumulate_avx2(float* sums, const float* row, float weight, int values) noexcept {
    const __m256 factor = _mm256_set1_ps(weight);
    for (int i = 0; i < values; i += 8) {
        _mm256_store_ps(sums + i, _mm256_add_ps(_mm256_load_ps(sums + i),
                                                _mm256_mul_ps(factor, _mm256_load_ps(row + i))));
    }
}

// The operations weighted_pass needs: two source rows per vector, and four where Quad (a
// four-row vector type) is given; fewer at the bottom of the frame.
template <class Quad = void>
struct WideOps {
    static constexpr int most_rows = std::is_void_v<Quad> ? 2 : 4;

    static void filter(const std::uint8_t* const* sources, int count, int source_width, int target_width,
                       const TapsView& columns, float* const* outs) noexcept {
        if constexpr (!std::is_void_v<Quad>) {
            if (count == 4) return filter_rows<Quad, 4>(sources, source_width, target_width, columns, outs);
        }
        if (count >= 2) filter_rows<Avx2Vector, 2>(sources, source_width, target_width, columns, outs);
        if (count % 2 == 1) {
            filter_rows<Sse4Vector, 1>(sources + count - 1, source_width, target_width, columns,
                                       outs + count - 1);
        }
    }

    static void accumulate(float* sums, const float* row, float weight, int values) noexcept {
        accumulate_avx2(sums, row, weight, values);
    }
};

}  // namespace
}  // namespace marlune::area
