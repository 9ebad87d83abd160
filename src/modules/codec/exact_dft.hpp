// A 2-D transform of real rows x cols planes (rows >= 2, cols >= 2) that gives bit for bit what the
// linked cv::dft gives for the forward transform with DFT_COMPLEX_OUTPUT and the inverse with
// DFT_INVERSE | DFT_SCALE | DFT_REAL_OUTPUT. Tables and buffers are built once, for one plane size,
// and reused by every call; SIMD lanes carry independent rows (row passes) and columns (column
// passes). Only columns 0..cols/2 of a spectrum are computed: the inverse reads no others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "modules/codec/exact_dft_types.hpp"

namespace marlune {

class ExactDft {
public:
    ExactDft(int rows, int cols, const DftKernels& kernels);

    // Whether a rows x cols plane suits the transform: both at least 2, and small enough for the
    // kernels' int offsets.
    static bool covers(int rows, int cols) noexcept;

    int rows() const noexcept { return rows_; }
    int cols() const noexcept { return cols_; }
    const DftKernels& kernels() const noexcept { return *kernels_; }

    // Columns 0..cols/2 of a rows x cols table, laid out as the sharpening pass reads it.
    std::vector<float> pad_half_columns(std::span<const float> table) const;

    // The full rows x cols complex spectrum (re, im interleaved) of a row-major plane.
    void forward(std::span<const float> plane, std::span<float> spectrum);
    // The scaled real inverse of a full spectrum (only columns 0..cols/2 are read).
    void inverse(std::span<const float> spectrum, std::span<float> plane);
    // Forward transform of one channel of an 8-bit frame (pixel p of row r at
    // data[r * row_step + p * pixel_step]), every spectrum element times its gain (a table from
    // pad_half_columns), inverse transform; the result stays in restored().
    void sharpen(const std::uint8_t* data, std::size_t row_step, std::size_t pixel_step,
                 std::span<const float> padded_gains);
    std::span<const float> restored() const noexcept { return {plane_.restored, plane_size()}; }

private:
    struct FreeFloats {
        void operator()(float* p) const noexcept;
    };

    std::size_t plane_size() const noexcept { return static_cast<std::size_t>(rows_) * cols_; }
    void run_inverse_rows();

    int rows_;
    int cols_;
    const DftKernels* kernels_;
    DftTables row_forward_tables_, row_inverse_tables_, column_tables_;
    std::unique_ptr<float[], FreeFloats> memory_;
    DftPlaneView plane_{};
};

}  // namespace marlune
