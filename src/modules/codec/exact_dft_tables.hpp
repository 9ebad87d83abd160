// Factor list, index table and twiddles of one transform length, built as the linked OpenCV builds
// them, so that the exact transform rounds step for step as cv::dft does.
#pragma once

#include "modules/codec/exact_dft_types.hpp"

namespace marlune {

// The tables of a transform of length n >= 1. inverse_real_rows asks for the index table of the
// inverse real row transform, which is inverted when the factor list is not symmetric.
DftTables make_dft_tables(int n, bool inverse_real_rows);

}  // namespace marlune
