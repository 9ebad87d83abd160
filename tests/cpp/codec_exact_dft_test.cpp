// The exact transform against the linked cv::dft, bit for bit: the forward spectrum, the scaled
// inverse of a gained spectrum, the sharpened plane's floats and its 8-bit bytes, for every
// kernel this processor runs. The bytes alone would hide most rounding differences.
//
// MARLUNE_DFT_SWEEP picks the share of plane sizes: unset, a bounded set for CI; "small", a few
// sizes for sanitizer builds; "full", every even row count 2..300 with a spread of widths
// 20..500 and 300 seeded random sizes (bench/exact_dft_sweep.sh runs it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "modules/codec/dft_sharpener.hpp"
#include "modules/codec/exact_dft.hpp"
#include "modules/codec/exact_dft_kernels.hpp"
#include "modules/codec/sharpen_gain.hpp"
#include "modules/codec/video_codec.hpp"

namespace marlune {
namespace {

// The enumerator order must match the names array in name_of, which is indexed by the enumerator's
// integer value.
enum class Content { random, constant, gradient, black_white, checkerboard, impulse, near_128, real_map };
constexpr Content all_contents[] = {Content::random,      Content::constant,     Content::gradient,
                                    Content::black_white, Content::checkerboard, Content::impulse,
                                    Content::near_128,    Content::real_map};

const char* name_of(Content c) {
    constexpr const char* names[] = {"random",       "constant", "gradient", "0/255",
                                     "checkerboard", "impulse",  "near-128", "real map"};
    return names[static_cast<int>(c)];
}

// The plane is zero-filled first, so the impulse case only needs its single pixel set after the
// loop.
cv::Mat make_plane(int rows, int cols, Content content, std::mt19937& random) {
    cv::Mat plane(rows, cols, CV_8U, cv::Scalar(0));
    std::uniform_int_distribution<int> byte(0, 255);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            int v = 0;
            switch (content) {
                case Content::random:
                    v = byte(random);
                    break;
                case Content::constant:
                    v = 173;
                    break;
                case Content::gradient:
                    // The far corner has x + y = rows + cols - 2, so the gradient spans exactly
                    // 0..255. Every size used here has rows and columns of at least 2, which keeps
                    // the divisor nonzero.
                    v = (255 * (x + y)) / (rows + cols - 2);
                    break;
                case Content::black_white:
                    // The pixels are drawn at random as exactly 0 or 255, roughly half each.
                    v = byte(random) < 128 ? 0 : 255;
                    break;
                case Content::checkerboard:
                    v = (x + y) % 2 == 0 ? 255 : 0;
                    break;
                case Content::impulse:
                    v = 0;
                    break;
                case Content::near_128:
                    // These values range over 127..129 only.
                    v = 127 + byte(random) % 3;
                    break;
                case Content::real_map:
                    // The value stays below 240 (40 plus less than 150 plus less than 50), leaving
                    // headroom before the disc is blended in.
                    v = 40 + (150 * x) / cols + (50 * y) / rows;
                    break;
            }
            plane.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(v);
        }
    }
    if (content == Content::impulse) plane.at<std::uint8_t>(rows / 3, cols / 2) = 255;
    if (content == Content::real_map) {  // a disc with a blended edge, as a scaled camera frame has
        const double cy = rows / 2.0, cx = cols / 3.0, radius = std::max(1.0, rows / 4.0);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                // The weight is 1 well inside the disc, 0 outside it, and linear within half a
                // pixel of the edge. The radius is at least 1, so tiny planes still get a disc.
                const double inside = std::clamp(radius - std::hypot(y - cy, x - cx) + 0.5, 0.0, 1.0);
                auto& v = plane.at<std::uint8_t>(y, x);
                // The pixel is blended toward 230 by that weight and rounded back to a byte.
                v = static_cast<std::uint8_t>(std::lround(v * (1.0 - inside) + 230.0 * inside));
            }
        }
    }
    return plane;
}

// Comparing with memcmp makes -0 and +0, or NaNs with different payloads, count as different; a
// float == comparison would hide these.
bool same_bits(std::span<const float> a, std::span<const float> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

std::span<const float> floats_of(const cv::Mat& m) {
    // The channel count is multiplied in, so a complex plane yields two floats per element. A
    // continuous matrix is assumed.
    return {m.ptr<float>(), m.total() * static_cast<std::size_t>(m.channels())};
}

// What sharpening computes with cv::dft, step by step, for one plane.
struct Reference {
    cv::Mat spectrum, gained, restored, bytes;
};

// The reference mirrors the sharpening steps with cv::dft alone and keeps each stage, so a
// mismatch can be traced to the forward pass, the scaled inverse or the byte conversion.
Reference reference(const cv::Mat& plane8, const std::vector<float>& gains) {
    Reference ref;
    cv::Mat plane;
    plane8.convertTo(plane, CV_32F, 1.0, 0.0);
    cv::dft(plane, ref.spectrum, cv::DFT_COMPLEX_OUTPUT, 0);
    ref.gained = ref.spectrum.clone();
    auto* element = ref.gained.ptr<float>();
    // The spectrum stores interleaved real and imaginary floats, so gain i scales both floats of
    // element i.
    for (std::size_t i = 0; i < gains.size(); ++i) {
        element[2 * i] *= gains[i];
        element[2 * i + 1] *= gains[i];
    }
    cv::dft(ref.gained, ref.restored, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT, 0);
    // convertTo to CV_8U rounds and saturates, which gives the bytes that the exact path must
    // reproduce.
    ref.restored.convertTo(ref.bytes, CV_8U, 1.0, 0.0);
    return ref;
}

struct Size {
    int rows, cols;
};

// Seeded random sizes of either parity: rows 2..300, columns 2..500.
void add_random_sizes(std::vector<Size>& sizes, int count) {
    // The fixed seed gives the same random sizes on every run and in every sweep mode.
    std::mt19937 random(9001);
    std::uniform_int_distribution<int> rows(2, 300), cols(2, 500);
    for (int i = 0; i < count; ++i) sizes.push_back({rows(random), cols(random)});
}

std::vector<Size> sizes_to_check() {
    const char* sweep = std::getenv("MARLUNE_DFT_SWEEP");
    const std::string choice = sweep == nullptr ? "" : sweep;
    // Any value other than "small" or "full", including unset, falls through to the bounded
    // default set below.
    if (choice == "small") return {{118, 200}, {2, 20}, {59, 21}, {30, 97}};
    std::vector<Size> sizes;
    if (choice == "full") {
        const int widths[] = {20,  21,  22,  23,  25,  27,  30,  32,  37,  41,  48,  59,  60,  64,
                              77,  80,  97,  100, 118, 120, 127, 128, 149, 160, 199, 200, 211, 240,
                              256, 289, 300, 318, 331, 359, 360, 400, 401, 420, 457, 480, 499, 500};
        // The full sweep is 150 even row counts times 42 widths, or 6300 sizes, plus 300 random
        // ones.
        for (int rows = 2; rows <= 300; rows += 2) {
            for (int cols : widths) sizes.push_back({rows, cols});
        }
        add_random_sizes(sizes, 300);
        return sizes;
    }
    // Every radix and both parities of each axis: the playback sizes, small and odd rows,
    // prime widths (a generic odd radix in the rows), powers of two, a length over 256.
    sizes = {{118, 200}, {58, 120}, {166, 318}, {46, 80},  {238, 400}, {2, 2},    {2, 3},
             {3, 2},     {4, 5},    {5, 7},     {6, 20},   {8, 64},    {9, 25},   {12, 27},
             {16, 21},   {22, 59},  {32, 97},   {50, 101}, {64, 128},  {60, 81},  {90, 300},
             {98, 49},   {26, 499}, {300, 37},  {15, 22},  {7, 11},    {10, 512}, {128, 36}};
    // The default set is the 28 listed sizes plus 6 random ones.
    add_random_sizes(sizes, 6);
    return sizes;
}

TEST(ExactDft, MatchesOpenCvBitForBit) {
    const auto kernels = available_dft_kernels();
    ASSERT_FALSE(kernels.empty());
    std::mt19937 random(20260417);
    std::uniform_real_distribution<float> amounts(0.05f, 3.0f);
    int failures = 0;
    for (const Size size : sizes_to_check()) {
        // One random amount is drawn per size; its gain table is shared by every content and
        // kernel tried at that size.
        const float amount = amounts(random);
        const std::vector<float> gains = sharpen_gain_table(size.rows, size.cols, amount);
        for (const Content content : all_contents) {
            const cv::Mat plane8 = make_plane(size.rows, size.cols, content, random);
            const Reference ref = reference(plane8, gains);
            cv::Mat plane;
            plane8.convertTo(plane, CV_32F);
            for (const DftKernels* kernel : kernels) {
                ExactDft dft(size.rows, size.cols, *kernel);
                // sharpen takes the gains through pad_half_columns and not as the plain rows *
                // cols table.
                const std::vector<float> padded = dft.pad_half_columns(gains);
                cv::Mat spectrum(size.rows, size.cols, CV_32FC2), restored(size.rows, size.cols, CV_32F);
                dft.forward(floats_of(plane), {spectrum.ptr<float>(), spectrum.total() * 2});
                // The inverse is fed the reference's gained spectrum and not this kernel's own
                // forward output, so a forward mismatch cannot mask an inverse mismatch or cause
                // one.
                dft.inverse(floats_of(ref.gained), {restored.ptr<float>(), restored.total()});
                dft.sharpen(plane8.ptr<std::uint8_t>(), plane8.step, 1, padded);
                // The Mat only wraps the floats of dft.restored() for convertTo, which reads them;
                // the const_cast exists just to satisfy the constructor.
                cv::Mat sharpened(size.rows, size.cols, CV_32F, const_cast<float*>(dft.restored().data()));
                cv::Mat bytes;
                sharpened.convertTo(bytes, CV_8U);

                // Each of the four stages must match bit for bit; the failure message then reports
                // each float check separately.
                const bool ok = same_bits(floats_of(spectrum), floats_of(ref.spectrum)) &&
                                same_bits(floats_of(restored), floats_of(ref.restored)) &&
                                same_bits(dft.restored(), floats_of(ref.restored)) &&
                                cv::countNonZero(bytes != ref.bytes) == 0;
                // Only the first 20 mismatches are reported, which keeps output bounded on a
                // broken kernel; the final check still counts them all.
                if (!ok && ++failures <= 20) {
                    ADD_FAILURE() << size.rows << " x " << size.cols << " " << name_of(content) << " ("
                                  << instruction_set_name(kernel->set) << "): spectrum "
                                  << same_bits(floats_of(spectrum), floats_of(ref.spectrum)) << ", inverse "
                                  << same_bits(floats_of(restored), floats_of(ref.restored)) << ", sharpened "
                                  << same_bits(dft.restored(), floats_of(ref.restored));
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// Whole frames through sharpen_with_dft: a playback's sharpener (kept over frames of changing
// size and amount) gives the bytes of a cv::dft-only sharpener, and stays on the exact transform.
TEST(ExactDft, SharpenerGivesOpenCvFramesAndStaysExact) {
    std::mt19937 random(7);
    cv::Mat wide(40, 70, CV_8UC4);
    cv::randu(wide, 0, 256);
    // The frames cover one channel (which fails on both paths), random and uniform colour at two
    // amounts, four channels, a non-continuous view and one-long axes of both orientations.
    const struct {
        cv::Mat frame;
        float amount;
    } frames[] = {
        {make_plane(118, 200, Content::real_map, random), 0.5f},  // one channel: cv::dft fails as before
        {cv::Mat(118, 200, CV_8UC3, cv::Scalar(10, 200, 90)), 0.5f},
        {cv::Mat(118, 200, CV_8UC3, cv::Scalar(10, 200, 90)), 2.5f},
        {wide, 0.3f},
        {wide(cv::Rect(3, 2, 33, 31)), 0.3f},  // not continuous
        {cv::Mat(1, 9, CV_8UC3, cv::Scalar(1, 2, 3)), 0.3f},
        {cv::Mat(9, 1, CV_8UC3, cv::Scalar(1, 2, 3)), 0.3f},
    };
    // cv::randu writes through the const header into frames[1]'s data, making it random while
    // frames[2] stays uniform.
    cv::randu(frames[1].frame, 0, 256);
    // A single exact sharpener is kept across frames of changing size and amount, while each frame
    // gets a fresh cv::dft-only sharpener for comparison.
    DftSharpener exact;
    for (const auto& f : frames) {
        DftSharpener opencv(DftEngine::opencv_only);
        const auto expected = VideoCodec::sharpen_with_dft(f.frame, f.amount, opencv);
        const auto actual = VideoCodec::sharpen_with_dft(f.frame, f.amount, exact);
        ASSERT_EQ(actual.ok(), expected.ok()) << f.frame.rows << " x " << f.frame.cols;
        if (!expected.ok()) {
            EXPECT_EQ(actual.failure().message, expected.failure().message);
            continue;
        }
        ASSERT_EQ(actual.value().type(), expected.value().type());
        ASSERT_EQ(actual.value().size(), expected.value().size());
        EXPECT_EQ(cv::norm(actual.value(), expected.value(), cv::NORM_INF), 0.0)
            << f.frame.rows << " x " << f.frame.cols << " amount " << f.amount;
        // The exact sharpener must still be on after every frame, including the ones that failed.
        EXPECT_FALSE(exact.switched_off());
    }
}

}  // namespace
}  // namespace marlune
