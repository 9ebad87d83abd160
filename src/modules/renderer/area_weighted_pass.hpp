// The row loop of the weighted area kernels, included by each kernel file with its own filter
// operations. Everything here has internal linkage on purpose: each kernel file compiles it for
// its own instruction set, and no copy may be shared between them at link time.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "modules/renderer/area_kernels.hpp"

namespace marlune::area {
namespace {

inline float* aligned_32(float* scratch) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(scratch);
    return scratch + ((32 - address % 32) % 32) / sizeof(float);
}

// The four bytes from `pixel` on, as one int: a pixel's three channels and one more byte.
inline __m128i load_pixel_and_next(const std::uint8_t* pixel) noexcept {
    std::uint32_t bytes;
    std::memcpy(&bytes, pixel, 4);
    return _mm_cvtsi32_si128(static_cast<int>(bytes));
}

// The three bytes of a pixel that may end its row (and its allocation), with a zero fourth.
inline __m128i load_last_pixel(const std::uint8_t* pixel) noexcept {
    return _mm_cvtsi32_si128(pixel[0] | pixel[1] << 8 | pixel[2] << 16);
}

// Rounds to nearest even (the processor's default mode, as OpenCV's rounding does) and
// saturates to 0..255. Written for speed: 16 values per step.
inline void store_rounded(const float* sums, std::uint8_t* out, int values) noexcept {
    int i = 0;
    for (; i + 16 <= values; i += 16) {
        const __m128i a = _mm_cvtps_epi32(_mm_load_ps(sums + i));
        const __m128i b = _mm_cvtps_epi32(_mm_load_ps(sums + i + 4));
        const __m128i c = _mm_cvtps_epi32(_mm_load_ps(sums + i + 8));
        const __m128i d = _mm_cvtps_epi32(_mm_load_ps(sums + i + 12));
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
    }
    for (; i < values; ++i) {
        const int rounded = _mm_cvtss_si32(_mm_set_ss(sums[i]));
        out[i] = static_cast<std::uint8_t>(rounded < 0 ? 0 : rounded > 255 ? 255 : rounded);
    }
}

// Hot loop, written for speed: one pixel's three channels per vector, each target column summed
// in a register from zero in table order; columns away from the row's end run the same number of
// taps (zero weights after their own). Ops::widen turns four bytes into four floats.
template <class Ops>
void filter_row(const std::uint8_t* source, int source_width, int target_width, const TapsView& columns,
                float* out) noexcept {
    const int span = columns.span;
    for (int column = 0; column < target_width; ++column) {
        const int first = columns.first[column];
        const std::uint8_t* pixel = source + 3 * static_cast<std::ptrdiff_t>(first);
        __m128 sum = _mm_setzero_ps();
        if (first + span < source_width) {
            const float* weight = columns.padded + static_cast<std::ptrdiff_t>(column) * span;
            for (int tap = 0; tap < span; ++tap, pixel += 3) {
                sum = _mm_add_ps(
                    sum, _mm_mul_ps(Ops::widen(load_pixel_and_next(pixel)), _mm_set1_ps(weight[tap])));
            }
        } else {  // taps may reach the row's last pixel: read no byte after it
            const float* weight = columns.weights + columns.offset[column];
            const float* const end = columns.weights + columns.offset[column + 1];
            const std::uint8_t* const last = pixel + 3 * (end - weight - 1);
            for (; weight != end; ++weight, pixel += 3) {
                const __m128i bytes = pixel == last ? load_last_pixel(pixel) : load_pixel_and_next(pixel);
                sum = _mm_add_ps(sum, _mm_mul_ps(Ops::widen(bytes), _mm_set1_ps(*weight)));
            }
        }
        _mm_storeu_ps(out + 3 * column, sum);
    }
}

// Filters the source rows of each target row once (a row shared by two target rows is kept),
// sums them weighted in table order and stores the rounded row. Ops supplies filter_one,
// filter_two (for kernels that filter rows in pairs, with pairs = true) and accumulate.
template <class Ops>
void weighted_pass(const ImageView& image, const TapsView& columns, const TapsView& rows, float* scratch) {
    const std::size_t stride = weighted_row_stride(image.target_width);
    float* sums = aligned_32(scratch);
    float* kept = sums + stride;
    float* spare_a = kept + stride;
    float* spare_b = spare_a + stride;
    int kept_row = -1;
    const int values = image.target_width * 3;
    const auto source_row = [&](int row) {
        return image.source + static_cast<std::size_t>(row) * image.source_step;
    };

    for (int target_row = 0; target_row < image.target_height; ++target_row) {
        const float* weight = rows.weights + rows.offset[target_row];
        const float* const weights_end = rows.weights + rows.offset[target_row + 1];
        int row = rows.first[target_row];
        std::memset(sums, 0, stride * sizeof(float));
        if (weight != weights_end && row == kept_row) {
            Ops::accumulate(sums, kept, *weight++, values);
            ++row;
        }
        while (weight != weights_end) {
            float* last;
            if (Ops::pairs && weights_end - weight >= 2) {
                Ops::filter_two(source_row(row), source_row(row + 1), image.source_width, image.target_width,
                                columns, spare_a, spare_b);
                Ops::accumulate(sums, spare_a, weight[0], values);
                Ops::accumulate(sums, spare_b, weight[1], values);
                weight += 2;
                row += 2;
                last = spare_b;
            } else {
                Ops::filter_one(source_row(row), image.source_width, image.target_width, columns, spare_a);
                Ops::accumulate(sums, spare_a, *weight++, values);
                ++row;
                last = spare_a;
            }
            if (weight == weights_end) {  // the last row may begin the next target row
                float* const freed = kept;
                kept = last;
                (last == spare_a ? spare_a : spare_b) = freed;
                kept_row = row - 1;
            }
        }
        store_rounded(sums, image.target + static_cast<std::size_t>(target_row) * image.target_step, values);
    }
}

}  // namespace
}  // namespace marlune::area
