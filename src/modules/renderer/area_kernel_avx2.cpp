// The weighted area kernel for processors with AVX2, chosen at run time. Built with -mavx2 but
// without -mfma and with -ffp-contract=off: the products and sums must stay separate IEEE single
// operations, exactly those of the baseline kernel, only more of them per instruction.
#include "modules/renderer/area_kernels.hpp"
#include "modules/renderer/area_weighted_pass.hpp"
#include "modules/renderer/area_wide_filter.hpp"

namespace marlune::area {

void weighted_avx2(const ImageView& image, const TapsView& columns, const TapsView& rows, float* scratch) {
    weighted_pass<WideOps<>>(image, columns, rows, scratch);
}

}  // namespace marlune::area
