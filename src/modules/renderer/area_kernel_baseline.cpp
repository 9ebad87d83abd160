// The area kernels for any x86-64 processor (SSE2). Built with -ffp-contract=off: every product
// and sum must stay a separate IEEE single operation, as in OpenCV's own loops.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "modules/renderer/area_kernels.hpp"
#include "modules/renderer/area_row_filter.hpp"
#include "modules/renderer/area_weighted_pass.hpp"

namespace marlune::area {
namespace {

struct Sse2Vector {  // one row, a tap at a time
    using type = __m128;
    static constexpr int rows = 1;
    static constexpr bool gathers_four = false;
    static MARLUNE_AREA_INLINE __m128 zero() noexcept { return _mm_setzero_ps(); }
    static MARLUNE_AREA_INLINE __m128 add_tap(__m128 sum, __m128i bytes, float weight) noexcept {
        const __m128i zero = _mm_setzero_si128();
        const __m128 values = _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
        return _mm_add_ps(sum, _mm_mul_ps(values, _mm_set1_ps(weight)));
    }
    static MARLUNE_AREA_INLINE void store(__m128 sum, float* const* outs, int at) noexcept {
        _mm_storeu_ps(outs[0] + at, sum);
    }
};

struct BaselineOps {
    static constexpr int most_rows = 1;
    static void filter(const std::uint8_t* const* sources, int, int source_width, int target_width,
                       const TapsView& columns, float* const* outs) noexcept {
        filter_rows<Sse2Vector>(sources, source_width, target_width, columns, outs);
    }
};

}  // namespace

std::size_t weighted_row_stride(int target_width) noexcept {
    return (3 * static_cast<std::size_t>(target_width) + 8 + 7) / 8 * 8;
}

void weighted_baseline(const ImageView& image, const TapsView& columns, const TapsView& rows,
                       float* scratch) {
    weighted_pass<BaselineOps>(image, columns, rows, scratch);
}

// Each target pixel is the exact integer sum of its block times the float reciprocal of the
// block's area, rounded to even: OpenCV's arithmetic for whole-number ratios. Written for speed:
// the column sums of a block row are one pass the compiler vectorises.
void integer_ratio(const ImageView& image, int ratio_x, int ratio_y, std::int32_t* sums) {
    const float scale = 1.f / static_cast<float>(ratio_x * ratio_y);
    const int values = image.source_width * 3;
    for (int target_row = 0; target_row < image.target_height; ++target_row) {
        const std::uint8_t* source =
            image.source + static_cast<std::size_t>(target_row) * ratio_y * image.source_step;
        for (int i = 0; i < values; ++i) sums[i] = source[i];
        for (int r = 1; r < ratio_y; ++r) {
            source += image.source_step;
            for (int i = 0; i < values; ++i) sums[i] += source[i];
        }
        std::uint8_t* out = image.target + static_cast<std::size_t>(target_row) * image.target_step;
        const std::int32_t* block = sums;
        for (int column = 0; column < image.target_width; ++column, block += 3 * ratio_x, out += 3) {
            for (int channel = 0; channel < 3; ++channel) {
                std::int32_t sum = 0;
                for (int x = 0; x < ratio_x; ++x) sum += block[3 * x + channel];
                const int rounded = _mm_cvtss_si32(_mm_set_ss(static_cast<float>(sum) * scale));
                out[channel] = static_cast<std::uint8_t>(rounded < 0 ? 0 : rounded > 255 ? 255 : rounded);
            }
        }
    }
}

}  // namespace marlune::area
