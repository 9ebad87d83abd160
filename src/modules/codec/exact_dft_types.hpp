// Plain data shared by the exact transform's table builder, its driver and its SIMD kernels. The
// kernels are compiled for several instruction sets, so they see only these raw views: no library
// template is instantiated in a kernel's object, where the linker could pick a copy compiled for
// an instruction set the processor lacks.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "platform/instruction_sets.hpp"

namespace marlune {

struct DftComplex {
    float re;
    float im;
};

// What one transform length needs: the factor list in OpenCV's order, the factor list of the
// half-length complex transform inside a real transform of even length, the index table and the
// twiddles exp(-2 pi i k / n).
struct DftTables {
    int n = 0;
    int factor_count = 0;
    std::array<int, 34> factors{};
    int half_factor_count = 0;
    std::array<int, 34> half_factors{};
    std::vector<int> itab;
    std::vector<DftComplex> wave;
};

struct DftTablesView {
    int n;
    int factor_count;
    const int* factors;
    int half_factor_count;
    const int* half_factors;
    const int* itab;
    const DftComplex* wave;
};

inline DftTablesView view_of(const DftTables& tables) {
    return {tables.n,
            tables.factor_count,
            tables.factors.data(),
            tables.half_factor_count,
            tables.half_factors.data(),
            tables.itab.data(),
            tables.wave.data()};
}

// Buffers of one plane size, laid out so that SIMD lanes carry independent rows or columns:
//   rows_in     [cols][rows_padded]   the plane, transposed (lane = row)
//   spectrum_re/im [rows][half_padded] columns 0..cols/2 of the spectrum, planar (lane = column)
//   packed      [cols][rows_padded]   packed half spectrum of each row for the inverse row pass
//   restored    [rows][cols]           the inverse transform, scaled
// gains is [rows][half_padded]; scratch holds one lane group's work vectors.
struct DftPlaneView {
    int rows;
    int cols;
    int rows_padded;
    int half;
    int half_padded;
    float* rows_in;
    float* spectrum_re;
    float* spectrum_im;
    float* packed;
    float* restored;
    float* scratch;
};

// Entry points of one instruction set's kernels.
struct DftKernels {
    InstructionSet set;
    int lanes;
    // Row pass of the forward transform: rows_in -> spectrum_re/im (columns 0..cols/2).
    void (*rows_forward)(const DftPlaneView& plane, const DftTablesView& row_tables);
    // Column passes on spectrum_re/im: forward (in place), then the gains when given, then the
    // inverse into packed when inverse is set.
    void (*columns)(const DftPlaneView& plane, const DftTablesView& column_tables, bool forward,
                    const float* gains, bool inverse);
    // Row pass of the inverse transform: packed -> restored, times scale.
    void (*rows_inverse)(const DftPlaneView& plane, const DftTablesView& row_tables, float scale);
};

}  // namespace marlune
