// The vectors and row operations of the kernels with AVX2 or more, included by each such kernel
// file (internal linkage, as area_weighted_pass.hpp explains).
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "modules/renderer/area_kernels.hpp"
#include "modules/renderer/area_row_filter.hpp"
#include "modules/renderer/area_weighted_pass.hpp"

namespace marlune::area {
namespace {

struct Sse4Vector {  // one row
    using type = __m128;
    static constexpr int rows = 1;
    static constexpr bool gathers_four = true;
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
    static constexpr int rows = 2;
    static constexpr bool gathers_four = true;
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

// filter_rows with the span's tap loops unrolled (see with_span).
template <class Vector>
void filter_span(const std::uint8_t* const* sources, int source_width, int target_width,
                 const TapsView& columns, float* const* outs) noexcept {
    with_span(columns.span, [&](auto span) {
        filter_rows<Vector, decltype(span)::value>(sources, source_width, target_width, columns, outs);
    });
}

// The operations weighted_pass needs: two source rows per vector, and four where Quad (a
// four-row vector type) is given; fewer at the bottom of the frame.
template <class Quad = void>
struct WideOps {
    static constexpr int most_rows = std::is_void_v<Quad> ? 2 : 4;

    static void filter(const std::uint8_t* const* sources, int count, int source_width, int target_width,
                       const TapsView& columns, float* const* outs) noexcept {
        if constexpr (!std::is_void_v<Quad>) {
            if (count == 4) return filter_span<Quad>(sources, source_width, target_width, columns, outs);
        }
        if (count >= 2) filter_span<Avx2Vector>(sources, source_width, target_width, columns, outs);
        if (count % 2 == 1) {
            filter_span<Sse4Vector>(sources + count - 1, source_width, target_width, columns,
                                    outs + count - 1);
        }
    }
};

}  // namespace
}  // namespace marlune::area
