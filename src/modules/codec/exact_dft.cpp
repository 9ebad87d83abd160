/*
 * Drives the exact transform. The constructor builds the row and column tables for one plane size
 * and splits one zeroed, 64-byte-aligned block into the kernels' buffers. forward, inverse and
 * sharpen copy data into those buffers, call the chosen kernels' row and column passes, and read
 * the results back. forward and inverse convert between a row-major plane or full interleaved
 * spectrum and the kernels' transposed, planar half-spectrum layout. sharpen loads 8-bit pixels
 * straight into the transposed buffer and leaves its output in restored.
 */
#include "modules/codec/exact_dft.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "core/internal_fault.hpp"
#include "modules/codec/exact_dft_tables.hpp"

namespace marlune {
namespace {

constexpr int max_lanes = 8;  // the widest kernel's; every padding fits every kernel
// Every buffer's size is rounded to 16 floats (64 bytes), so each buffer starts as aligned as the
// block.
constexpr std::size_t alignment = 64;

// Rounds n up to a multiple of to, for example round_up(961, 8) = 968.
int round_up(int n, int to) {
    return (n + to - 1) / to * to;
}

}  // namespace

bool ExactDft::covers(int rows, int cols) noexcept {
    // With both axes padded by max_lanes, the element count stays below 2^30, so the kernels' int
    // offsets cannot overflow; 1920x1080 gives 1928 * 1088 = 2,097,664.
    constexpr std::size_t largest_offset = 1u << 30;
    return rows >= 2 && cols >= 2 &&
           (static_cast<std::size_t>(rows) + max_lanes) * (static_cast<std::size_t>(cols) + max_lanes) <
               largest_offset;
}

void ExactDft::FreeFloats::operator()(float* p) const noexcept {
    std::free(p);
}

ExactDft::ExactDft(int rows, int cols, const DftKernels& kernels)
    : rows_(rows),
      cols_(cols),
      kernels_(&kernels),
      row_forward_tables_(make_dft_tables(cols, false)),
      row_inverse_tables_(make_dft_tables(cols, true)),
      column_tables_(make_dft_tables(rows, false)) {
    // Reaching this line with a size that covers() rejects is treated as an internal fault.
    if (!covers(rows, cols)) MARLUNE_FAULT("exact transform of a plane it does not cover");
    plane_.rows = rows;
    plane_.cols = cols;
    plane_.rows_padded = round_up(rows, max_lanes);
    // For cols = 1920, half = 961 and half_padded = 968; rows = 1080 is already a multiple of 8,
    // so rows_padded stays 1080.
    plane_.half = cols / 2 + 1;
    plane_.half_padded = round_up(plane_.half, max_lanes);

    const auto transposed = static_cast<std::size_t>(cols) * plane_.rows_padded;
    const auto half_plane = static_cast<std::size_t>(rows) * plane_.half_padded;
    // One lane group's work: four complex vectors per element of the longer axis, plus slack.
    const auto scratch = (static_cast<std::size_t>(std::max(rows, cols)) + 4) * 8 * max_lanes;
    // The order here must match the order of slots below, which takes these sizes one by one.
    const std::size_t sizes[] = {transposed, half_plane, half_plane, transposed, plane_size(), scratch};
    std::size_t total = 0;
    for (std::size_t size : sizes) total += round_up(size, alignment / sizeof(float));
    // aligned_alloc needs a byte count that is a multiple of the alignment; total is a sum of
    // multiples of 16 floats, so this holds.
    memory_.reset(static_cast<float*>(std::aligned_alloc(alignment, total * sizeof(float))));
    if (!memory_) throw std::bad_alloc();
    std::fill_n(memory_.get(), total, 0.0f);  // padding lanes compute on zeros, never on garbage
    // The block is split in the order of sizes, and each pointer is advanced by its rounded size.
    float* next = memory_.get();
    float** slots[] = {&plane_.rows_in, &plane_.spectrum_re, &plane_.spectrum_im,
                       &plane_.packed,  &plane_.restored,    &plane_.scratch};
    for (std::size_t i = 0; i < std::size(slots); ++i) {
        *slots[i] = next;
        next += round_up(sizes[i], alignment / sizeof(float));
    }
}

std::vector<float> ExactDft::pad_half_columns(std::span<const float> table) const {
    // Each row keeps its first half entries, and the padding after them stays zero. For cols =
    // 1920, 961 entries are copied and 7 zeros follow.
    std::vector<float> padded(static_cast<std::size_t>(rows_) * plane_.half_padded, 0.0f);
    for (int r = 0; r < rows_; ++r) {
        std::copy_n(table.data() + static_cast<std::size_t>(r) * cols_, plane_.half,
                    padded.data() + static_cast<std::size_t>(r) * plane_.half_padded);
    }
    return padded;
}

void ExactDft::forward(std::span<const float> plane, std::span<float> spectrum) {
    // Element (r, k) goes to rows_in[k * rows_padded + r], so one column's rows sit side by side
    // for the lanes.
    for (int r = 0; r < rows_; ++r) {
        for (int k = 0; k < cols_; ++k) {
            plane_.rows_in[static_cast<std::size_t>(k) * plane_.rows_padded + r] =
                plane[static_cast<std::size_t>(r) * cols_ + k];
        }
    }
    kernels_->rows_forward(plane_, view_of(row_forward_tables_));
    // Forward only: no gains and no inverse, so the half spectrum stays in spectrum_re/im.
    kernels_->columns(plane_, view_of(column_tables_), true, nullptr, false);

    // Columns past cols/2 are the conjugates of the mirrored row's, as cv::dft fills them.
    auto at = [&](int r, int x) { return spectrum.data() + 2 * (static_cast<std::size_t>(r) * cols_ + x); };
    for (int r = 0; r < rows_; ++r) {
        for (int x = 0; x < plane_.half && x < cols_; ++x) {
            const std::size_t from = static_cast<std::size_t>(r) * plane_.half_padded + x;
            at(r, x)[0] = plane_.spectrum_re[from];
            at(r, x)[1] = plane_.spectrum_im[from];
        }
    }
    for (int r = 0; r < rows_; ++r) {
        // Row 0, and row rows/2 when rows is even, mirror themselves. For rows = 4, rows 1, 2 and
        // 3 mirror 3, 2 and 1.
        const int mirror = r == 0 || r * 2 == rows_ ? r : rows_ - r;
        // Column cols/2 already came from the half spectrum. For cols = 5, x = 1 and 2 fill
        // columns 4 and 3.
        for (int x = 1; x < (cols_ + 1) / 2; ++x) {
            at(r, cols_ - x)[0] = at(mirror, x)[0];
            at(r, cols_ - x)[1] = -at(mirror, x)[1];
        }
    }
}

void ExactDft::inverse(std::span<const float> spectrum, std::span<float> plane) {
    for (int r = 0; r < rows_; ++r) {
        for (int x = 0; x < plane_.half; ++x) {
            const std::size_t to = static_cast<std::size_t>(r) * plane_.half_padded + x;
            plane_.spectrum_re[to] = spectrum[2 * (static_cast<std::size_t>(r) * cols_ + x)];
            plane_.spectrum_im[to] = spectrum[2 * (static_cast<std::size_t>(r) * cols_ + x) + 1];
        }
    }
    // Inverse only: the column pass reads the half spectrum and writes packed for the row pass.
    kernels_->columns(plane_, view_of(column_tables_), false, nullptr, true);
    run_inverse_rows();
    std::copy_n(plane_.restored, plane_size(), plane.data());
}

void ExactDft::sharpen(const std::uint8_t* data, std::size_t row_step, std::size_t pixel_step,
                       std::span<const float> padded_gains) {
    // Written for speed: the transposed load is the only per-pixel pass before the kernels; eight
    // rows at a time, so that each column's eight floats are stored side by side.
    for (int r0 = 0; r0 < rows_; r0 += max_lanes) {
        // For rows = 1082, the last group holds 2 rows. Lanes past the last row are never written,
        // so they keep the constructor's zeros.
        const int group = std::min(max_lanes, rows_ - r0);
        const std::uint8_t* first = data + static_cast<std::size_t>(r0) * row_step;
        float* column = plane_.rows_in + r0;
        for (int k = 0; k < cols_; ++k, first += pixel_step, column += plane_.rows_padded) {
            for (int l = 0; l < group; ++l) column[l] = first[static_cast<std::size_t>(l) * row_step];
        }
    }
    kernels_->rows_forward(plane_, view_of(row_forward_tables_));
    // One call runs the forward column pass, multiplies by the gains, and runs the inverse into
    // packed.
    kernels_->columns(plane_, view_of(column_tables_), true, padded_gains.data(), true);
    run_inverse_rows();
}

void ExactDft::run_inverse_rows() {
    // cv::dft scales once, in the last (row) pass, by 1 / (rows * cols) rounded to float.
    const auto scale = static_cast<float>(1.0 / (static_cast<double>(cols_) * rows_));
    kernels_->rows_inverse(plane_, view_of(row_inverse_tables_), scale);
}

}  // namespace marlune
