// The weighted area kernel for processors with AVX2, chosen at run time. Built with -mavx2 but
// without -mfma and with -ffp-contract=off: the products and sums must stay separate IEEE single
// operations, exactly those of the baseline kernel, only more of them per instruction.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "modules/renderer/area_kernels.hpp"
#include "modules/renderer/area_weighted_pass.hpp"

namespace marlune::area {
namespace {

struct Avx2Ops {
    static constexpr bool pairs = true;

    static __m256 add_pair_tap(__m256 sum, __m128i bytes_a, __m128i bytes_b, float weight) noexcept {
        const __m128i bytes = _mm_insert_epi32(bytes_a, _mm_cvtsi128_si32(bytes_b), 1);
        const __m256 values = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
        return _mm256_add_ps(sum, _mm256_mul_ps(values, _mm256_set1_ps(weight)));
    }

    // Hot loop, written for speed: the same pixel of two source rows in one vector (lanes 0-3
    // and 4-7), so one multiply and one add serve both rows; every column away from the row's
    // end runs the same number of taps (zero weights after its own), unrolled for the counts
    // of reductions up to 23:1.
    template <int kSpan>
    static void filter_two_span(const std::uint8_t* source_a, const std::uint8_t* source_b, int source_width,
                                int target_width, const TapsView& columns, float* out_a,
                                float* out_b) noexcept {
        const int span = kSpan > 0 ? kSpan : columns.span;
        for (int column = 0; column < target_width; ++column) {
            const int first = columns.first[column];
            const std::uint8_t* pixel_a = source_a + 3 * static_cast<std::ptrdiff_t>(first);
            const std::uint8_t* pixel_b = source_b + 3 * static_cast<std::ptrdiff_t>(first);
            __m256 sum = _mm256_setzero_ps();
            if (first + span < source_width) {
                const float* weight = columns.padded + static_cast<std::ptrdiff_t>(column) * span;
#pragma GCC unroll 24
                for (int tap = 0; tap < span; ++tap) {
                    sum = add_pair_tap(sum, load_pixel_and_next(pixel_a + 3 * tap),
                                       load_pixel_and_next(pixel_b + 3 * tap), weight[tap]);
                }
            } else {  // taps may reach the row's last pixel: read no byte after it
                const float* weight = columns.weights + columns.offset[column];
                const float* const end = columns.weights + columns.offset[column + 1];
                const std::uint8_t* const last_a = pixel_a + 3 * (end - weight - 1);
                for (; weight != end; ++weight, pixel_a += 3, pixel_b += 3) {
                    const bool last = pixel_a == last_a;
                    sum =
                        add_pair_tap(sum, last ? load_last_pixel(pixel_a) : load_pixel_and_next(pixel_a),
                                     last ? load_last_pixel(pixel_b) : load_pixel_and_next(pixel_b), *weight);
                }
            }
            _mm_storeu_ps(out_a + 3 * column, _mm256_castps256_ps128(sum));
            _mm_storeu_ps(out_b + 3 * column, _mm256_extractf128_ps(sum, 1));
        }
    }

    static void filter_two(const std::uint8_t* source_a, const std::uint8_t* source_b, int source_width,
                           int target_width, const TapsView& columns, float* out_a, float* out_b) noexcept {
        switch (columns.span) {
#define MARLUNE_AREA_SPAN(n) \
    case n:                  \
        return filter_two_span<n>(source_a, source_b, source_width, target_width, columns, out_a, out_b);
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
                return filter_two_span<0>(source_a, source_b, source_width, target_width, columns, out_a,
                                          out_b);
        }
    }

    // One row alone (a target row with an odd number of source rows left): SSE width.
    static void filter_one(const std::uint8_t* source, int source_width, int target_width,
                           const TapsView& columns, float* out) noexcept {
        filter_row<Avx2Ops>(source, source_width, target_width, columns, out);
    }
    static __m128 widen(__m128i bytes) noexcept {
        return _mm_cvtepi32_ps(_mm_cvtepu8_epi32(bytes));
    }

    // Written for speed: sums += weight * row, eight floats per step over the padded row.
    static void accumulate(float* sums, const float* row, float weight, int values) noexcept {
        const __m256 factor = _mm256_set1_ps(weight);
        for (int i = 0; i < values; i += 8) {
            _mm256_store_ps(sums + i, _mm256_add_ps(_mm256_load_ps(sums + i),
                                                    _mm256_mul_ps(factor, _mm256_load_ps(row + i))));
        }
    }
};

}  // namespace

void weighted_avx2(const ImageView& image, const TapsView& columns, const TapsView& rows, float* scratch) {
    weighted_pass<Avx2Ops>(image, columns, rows, scratch);
}

}  // namespace marlune::area
