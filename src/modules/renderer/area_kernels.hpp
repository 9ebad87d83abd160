// The area kernels: plain views of an AreaPlan and of the frames, so that the kernel files, some
// built for instruction sets beyond the baseline, share no inline code with the rest of the
// program (an inline function compiled with AVX2 could otherwise be linked in for everyone).
#pragma once

#include <cstddef>
#include <cstdint>

namespace marlune::area {

struct TapsView {
    const std::int32_t* first;
    const std::int32_t* offset;
    const float* weights;
    int span;             // weights per target index in `padded`
    const float* padded;  // see AreaTaps::padded
};

// Three channels of bytes per pixel; rows `step` bytes apart.
struct ImageView {
    const std::uint8_t* source;
    std::size_t source_step;
    int source_width;
    int source_height;
    std::uint8_t* target;
    std::size_t target_step;
    int target_width;
    int target_height;
};

// Floats a weighted kernel needs as scratch: five rows (the sums and four filtered rows), each
// padded so that vector loads and stores may run past the last value, and 32-byte aligned.
std::size_t weighted_row_stride(int target_width) noexcept;
inline std::size_t weighted_scratch_floats(int target_width) noexcept {
    return 5 * weighted_row_stride(target_width) + 8;
}

// Both weighted kernels compute the same floats: every product and sum is one IEEE single
// operation in table order, without fused multiply-add.
void weighted_baseline(const ImageView& image, const TapsView& columns, const TapsView& rows, float* scratch);
void weighted_avx2(const ImageView& image, const TapsView& columns, const TapsView& rows, float* scratch);
void weighted_avx512(const ImageView& image, const TapsView& columns, const TapsView& rows, float* scratch);

// Int32 values an integer-ratio kernel needs as scratch: one row of column sums.
inline std::size_t integer_scratch_ints(int source_width) noexcept {
    return 3 * static_cast<std::size_t>(source_width);
}
void integer_ratio(const ImageView& image, int ratio_x, int ratio_y, std::int32_t* scratch);

}  // namespace marlune::area
