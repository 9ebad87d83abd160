// The weighted area kernel for processors with AVX-512 (F), chosen at run time. Built with
// -mavx512f but without FMA and with -ffp-contract=off: the products and sums must stay separate
// IEEE single operations, exactly those of the baseline kernel, only more of them per instruction.
#include "modules/renderer/area_kernels.hpp"
#include "modules/renderer/area_weighted_pass.hpp"
#include "modules/renderer/area_wide_filter.hpp"

namespace marlune::area {
namespace {

struct Avx512Vector {  // four rows
    using type = __m512;
    static constexpr int rows = 4;
    static constexpr bool gathers_four = true;
    static MARLUNE_AREA_INLINE __m512 zero() noexcept { return _mm512_setzero_ps(); }
    static MARLUNE_AREA_INLINE __m512 add_tap(__m512 sum, __m128i bytes, float weight) noexcept {
        const __m512 values = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(bytes));
        return _mm512_add_ps(sum, _mm512_mul_ps(values, _mm512_set1_ps(weight)));
    }
    static MARLUNE_AREA_INLINE void store(__m512 sum, float* const* outs, int at) noexcept {
        _mm_storeu_ps(outs[0] + at, _mm512_castps512_ps128(sum));
        _mm_storeu_ps(outs[1] + at, _mm512_extractf32x4_ps(sum, 1));
        _mm_storeu_ps(outs[2] + at, _mm512_extractf32x4_ps(sum, 2));
        _mm_storeu_ps(outs[3] + at, _mm512_extractf32x4_ps(sum, 3));
    }
};

}  // namespace

void weighted_avx512(const ImageView& image, const TapsView& columns, const TapsView& rows, float* scratch) {
    weighted_pass<WideOps<Avx512Vector>>(image, columns, rows, scratch);
}

}  // namespace marlune::area
