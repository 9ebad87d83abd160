// factorize and init_tables are adapted from OpenCV's modules/core/src/dxt.cpp (DFTFactorize and
// DFTInit of release 4.6.0), which carries this notice:
//
/*M///////////////////////////////////////////////////////////////////////////////////////
//
//  IMPORTANT: READ BEFORE DOWNLOADING, COPYING, INSTALLING OR USING.
//
//  By downloading, copying, installing or using the software you agree to this license.
//  If you do not agree to this license, do not download, install,
//  copy or use the software.
//
//
//                        Intel License Agreement
//                For Open Source Computer Vision Library
//
// Copyright (C) 2000, Intel Corporation, all rights reserved.
// Third party copyrights are property of their respective owners.
//
// Redistribution and use in source and binary forms, with or without modification,
// are permitted provided that the following conditions are met:
//
//   * Redistribution's of source code must retain the above copyright notice,
//     this list of conditions and the following disclaimer.
//
//   * Redistribution's in binary form must reproduce the above copyright notice,
//     this list of conditions and the following disclaimer in the documentation
//     and/or other materials provided with the distribution.
//
//   * The name of Intel Corporation may not be used to endorse or promote products
//     derived from this software without specific prior written permission.
//
// This software is provided by the copyright holders and contributors "as is" and
// any express or implied warranties, including, but not limited to, the implied
// warranties of merchantability and fitness for a particular purpose are disclaimed.
// In no event shall the Intel Corporation or contributors be liable for any direct,
// indirect, incidental, special, exemplary, or consequential damages
// (including, but not limited to, procurement of substitute goods or services;
// loss of use, data, or profits; or business interruption) however caused
// and on any theory of liability, whether in contract, strict liability,
// or tort (including negligence or otherwise) arising in any way out of
// the use of this software, even if advised of the possibility of such damage.
//
//M*/

#include "modules/codec/exact_dft_tables.hpp"

#include <cmath>
#include <numbers>
#include <utility>

namespace marlune {
namespace {

constexpr unsigned char bit_reversed_byte[256] = {
    0x00, 0x80, 0x40, 0xc0, 0x20, 0xa0, 0x60, 0xe0, 0x10, 0x90, 0x50, 0xd0, 0x30, 0xb0, 0x70, 0xf0,
    0x08, 0x88, 0x48, 0xc8, 0x28, 0xa8, 0x68, 0xe8, 0x18, 0x98, 0x58, 0xd8, 0x38, 0xb8, 0x78, 0xf8,
    0x04, 0x84, 0x44, 0xc4, 0x24, 0xa4, 0x64, 0xe4, 0x14, 0x94, 0x54, 0xd4, 0x34, 0xb4, 0x74, 0xf4,
    0x0c, 0x8c, 0x4c, 0xcc, 0x2c, 0xac, 0x6c, 0xec, 0x1c, 0x9c, 0x5c, 0xdc, 0x3c, 0xbc, 0x7c, 0xfc,
    0x02, 0x82, 0x42, 0xc2, 0x22, 0xa2, 0x62, 0xe2, 0x12, 0x92, 0x52, 0xd2, 0x32, 0xb2, 0x72, 0xf2,
    0x0a, 0x8a, 0x4a, 0xca, 0x2a, 0xaa, 0x6a, 0xea, 0x1a, 0x9a, 0x5a, 0xda, 0x3a, 0xba, 0x7a, 0xfa,
    0x06, 0x86, 0x46, 0xc6, 0x26, 0xa6, 0x66, 0xe6, 0x16, 0x96, 0x56, 0xd6, 0x36, 0xb6, 0x76, 0xf6,
    0x0e, 0x8e, 0x4e, 0xce, 0x2e, 0xae, 0x6e, 0xee, 0x1e, 0x9e, 0x5e, 0xde, 0x3e, 0xbe, 0x7e, 0xfe,
    0x01, 0x81, 0x41, 0xc1, 0x21, 0xa1, 0x61, 0xe1, 0x11, 0x91, 0x51, 0xd1, 0x31, 0xb1, 0x71, 0xf1,
    0x09, 0x89, 0x49, 0xc9, 0x29, 0xa9, 0x69, 0xe9, 0x19, 0x99, 0x59, 0xd9, 0x39, 0xb9, 0x79, 0xf9,
    0x05, 0x85, 0x45, 0xc5, 0x25, 0xa5, 0x65, 0xe5, 0x15, 0x95, 0x55, 0xd5, 0x35, 0xb5, 0x75, 0xf5,
    0x0d, 0x8d, 0x4d, 0xcd, 0x2d, 0xad, 0x6d, 0xed, 0x1d, 0x9d, 0x5d, 0xdd, 0x3d, 0xbd, 0x7d, 0xfd,
    0x03, 0x83, 0x43, 0xc3, 0x23, 0xa3, 0x63, 0xe3, 0x13, 0x93, 0x53, 0xd3, 0x33, 0xb3, 0x73, 0xf3,
    0x0b, 0x8b, 0x4b, 0xcb, 0x2b, 0xab, 0x6b, 0xeb, 0x1b, 0x9b, 0x5b, 0xdb, 0x3b, 0xbb, 0x7b, 0xfb,
    0x07, 0x87, 0x47, 0xc7, 0x27, 0xa7, 0x67, 0xe7, 0x17, 0x97, 0x57, 0xd7, 0x37, 0xb7, 0x77, 0xf7,
    0x0f, 0x8f, 0x4f, 0xcf, 0x2f, 0xaf, 0x6f, 0xef, 0x1f, 0x9f, 0x5f, 0xdf, 0x3f, 0xbf, 0x7f, 0xff};

// exp(-2 pi i / 2^m) for the power-of-two lengths, as OpenCV tabulates them (not computed).
constexpr double power_of_two_rotation[32][2] = {
    {1.00000000000000000, 0.00000000000000000}, {-1.00000000000000000, 0.00000000000000000},
    {0.00000000000000000, 1.00000000000000000}, {0.70710678118654757, 0.70710678118654746},
    {0.92387953251128674, 0.38268343236508978}, {0.98078528040323043, 0.19509032201612825},
    {0.99518472667219693, 0.09801714032956060}, {0.99879545620517241, 0.04906767432741802},
    {0.99969881869620425, 0.02454122852291229}, {0.99992470183914450, 0.01227153828571993},
    {0.99998117528260111, 0.00613588464915448}, {0.99999529380957619, 0.00306795676296598},
    {0.99999882345170188, 0.00153398018628477}, {0.99999970586288223, 0.00076699031874270},
    {0.99999992646571789, 0.00038349518757140}, {0.99999998161642933, 0.00019174759731070},
    {0.99999999540410733, 0.00009587379909598}, {0.99999999885102686, 0.00004793689960307},
    {0.99999999971275666, 0.00002396844980842}, {0.99999999992818922, 0.00001198422490507},
    {0.99999999998204725, 0.00000599211245264}, {0.99999999999551181, 0.00000299605622633},
    {0.99999999999887801, 0.00000149802811317}, {0.99999999999971945, 0.00000074901405658},
    {0.99999999999992983, 0.00000037450702829}, {0.99999999999998246, 0.00000018725351415},
    {0.99999999999999567, 0.00000009362675707}, {0.99999999999999889, 0.00000004681337854},
    {0.99999999999999978, 0.00000002340668927}, {0.99999999999999989, 0.00000001170334463},
    {1.00000000000000000, 0.00000000585167232}, {1.00000000000000000, 0.00000000292583616}};

int bit_reverse(int i, int shift) {
    const auto u = static_cast<unsigned>(i);
    const unsigned reversed = (static_cast<unsigned>(bit_reversed_byte[u & 255]) << 24) +
                              (static_cast<unsigned>(bit_reversed_byte[(u >> 8) & 255]) << 16) +
                              (static_cast<unsigned>(bit_reversed_byte[(u >> 16) & 255]) << 8) +
                              static_cast<unsigned>(bit_reversed_byte[u >> 24]);
    return static_cast<int>(reversed >> shift);
}

// The power of two first, then odd factors in increasing order, then all but a leading power of
// two reversed.
int factorize(int n, int* factors) {
    int count = 0;
    if (n <= 5) {
        factors[0] = n;
        return 1;
    }
    int f = (((n - 1) ^ n) + 1) >> 1;
    if (f > 1) {
        factors[count++] = f;
        n = f == n ? 1 : n / f;
    }
    for (f = 3; n > 1;) {
        const int d = n / f;
        if (d * f == n) {
            factors[count++] = f;
            n = d;
        } else {
            f += 2;
            if (f * f > n) break;
        }
    }
    if (n > 1) factors[count++] = n;
    const int first = (factors[0] & 1) == 0;
    for (int i = first; i < (count + first) / 2; i++) std::swap(factors[i], factors[count - i - 1 + first]);
    return count;
}

void init_tables(int n0, int nf, const int* factors, int* itab, DftComplex* wave, bool inv_itab) {
    int digits[34], radix[34];
    int n = factors[0], m = 0;
    int* const itab0 = itab;
    std::vector<int> staged;  // OpenCV stages the uninverted table in the twiddle buffer

    if (n0 <= 5) {
        itab[0] = 0;
        itab[n0 - 1] = n0 - 1;
        if (n0 != 4) {
            for (int i = 1; i < n0 - 1; i++) itab[i] = i;
        } else {
            itab[1] = 2;
            itab[2] = 1;
        }
        if (n0 == 5) wave[0] = {1.f, 0.f};
        if (n0 != 4) return;
        m = 2;
    } else {
        radix[nf] = 1;
        digits[nf] = 0;
        for (int i = 0; i < nf; i++) {
            digits[i] = 0;
            radix[nf - i - 1] = radix[nf - i] * factors[nf - i - 1];
        }
        if (inv_itab && factors[0] != factors[nf - 1]) {
            staged.assign(static_cast<std::size_t>(n0), 0);
            itab = staged.data();
        }
        if ((n & 1) == 0) {
            const int a = radix[1], na2 = n * a >> 1, na4 = na2 >> 1;
            for (m = 0; (1u << m) < static_cast<unsigned>(n); m++) {
            }
            if (n <= 2) {
                itab[0] = 0;
                itab[1] = na2;
            } else if (n <= 256) {
                const int shift = 10 - m;
                for (int i = 0; i <= n - 4; i += 4) {
                    const int j = (bit_reversed_byte[i >> 2] >> shift) * a;
                    itab[i] = j;
                    itab[i + 1] = j + na2;
                    itab[i + 2] = j + na4;
                    itab[i + 3] = j + na2 + na4;
                }
            } else {
                const int shift = 34 - m;
                for (int i = 0; i < n; i += 4) {
                    const int j = bit_reverse(i >> 2, shift) * a;
                    itab[i] = j;
                    itab[i + 1] = j + na2;
                    itab[i + 2] = j + na4;
                    itab[i + 3] = j + na2 + na4;
                }
            }
            digits[1]++;
            if (nf >= 2) {
                for (int i = n, j = radix[2]; i < n0;) {
                    for (int k = 0; k < n; k++) itab[i + k] = itab[k] + j;
                    if ((i += n) >= n0) break;
                    j += radix[2];
                    for (int k = 1; ++digits[k] >= factors[k]; k++) {
                        digits[k] = 0;
                        j += radix[k + 2] - radix[k];
                    }
                }
            }
        } else {
            for (int i = 0, j = 0;;) {
                itab[i] = j;
                if (++i >= n0) break;
                j += radix[1];
                for (int k = 0; ++digits[k] >= factors[k]; k++) {
                    digits[k] = 0;
                    j += radix[k + 2] - radix[k];
                }
            }
        }
        if (itab != itab0) {
            itab0[0] = 0;
            for (int i = n0 & 1; i < n0; i += 2) {
                itab0[itab[i]] = i;
                itab0[itab[i + 1]] = i + 1;
            }
        }
    }

    // The rotation by one step, then its powers by repeated complex multiplication in double.
    double w_re, w_im, w1_re, w1_im;
    if ((n0 & (n0 - 1)) == 0) {
        w_re = w1_re = power_of_two_rotation[m][0];
        w_im = w1_im = -power_of_two_rotation[m][1];
    } else {
        const double t = -std::numbers::pi * 2 / n0;
        w_im = w1_im = std::sin(t);
        w_re = w1_re = std::sqrt(1. - w1_im * w1_im);
    }
    n = (n0 + 1) / 2;
    wave[0] = {1.f, 0.f};
    if ((n0 & 1) == 0) wave[n] = {-1.f, 0.f};
    for (int i = 1; i < n; i++) {
        wave[i] = {static_cast<float>(w_re), static_cast<float>(w_im)};
        wave[n0 - i] = {static_cast<float>(w_re), static_cast<float>(-w_im)};
        const double t = w_re * w1_re - w_im * w1_im;
        w_im = w_re * w1_im + w_im * w1_re;
        w_re = t;
    }
}

}  // namespace

DftTables make_dft_tables(int n, bool inverse_real_rows) {
    DftTables tables;
    tables.n = n;
    tables.factor_count = factorize(n, tables.factors.data());
    // The half-length transform of a real transform: the first factor halved, dropped at 1.
    tables.half_factors = tables.factors;
    tables.half_factors[0] >>= 1;
    const int drop = tables.half_factors[0] == 1 ? 1 : 0;
    for (int i = 0; i + drop < tables.factor_count; i++)
        tables.half_factors[i] = tables.half_factors[i + drop];
    tables.half_factor_count = tables.factor_count - drop;
    tables.itab.assign(static_cast<std::size_t>(n), 0);
    tables.wave.assign(static_cast<std::size_t>(n), DftComplex{0.f, 0.f});
    init_tables(n, tables.factor_count, tables.factors.data(), tables.itab.data(), tables.wave.data(),
                inverse_real_rows);
    return tables;
}

}  // namespace marlune
