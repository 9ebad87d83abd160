/*
 * Holds the per-size state of DFT sharpening: a gain table cached by rows, columns and amount, and
 * an exact transform that is built lazily and proved once against a reference DFT before use.
 * gains must be called for a size before exact_transform, which serves only the size the gains
 * were made for and pads them for the transform. A failed proof switches the exact path off for
 * the sharpener's life; a memory shortage or an undecided proof discards the transform, so the
 * next call builds and proves it again.
 */
#include "modules/codec/dft_sharpener.hpp"

#include <cstring>
#include <new>
#include <random>

#include <opencv2/core.hpp>

#include "core/self_check.hpp"
#include "modules/codec/exact_dft_kernels.hpp"
#include "modules/codec/sharpen_gain.hpp"

namespace marlune {
namespace {

// Compares raw bytes, so 0.0 and -0.0 differ while identical NaN bit patterns match.
bool same_bits(const float* a, const float* b, std::size_t count) {
    return std::memcmp(a, b, count * sizeof(float)) == 0;
}

// The exact transform against the reference on a seeded random 8-bit plane: the forward spectrum
// and the sharpened floats must agree to the bit.
bool agrees_with_reference(ExactDft& exact, std::span<const float> gains, std::span<const float> padded,
                           DftSharpener::Reference reference) {
    const int rows = exact.rows(), cols = exact.cols();
    cv::Mat plane8(rows, cols, CV_8U);
    // The fixed seed gives every proof of a given size the same plane.
    std::mt19937 random(0x5eed);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x)
            plane8.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(byte(random));
    }
    cv::Mat plane, spectrum, restored;
    plane8.convertTo(plane, CV_32F, 1.0, 0.0);
    reference(plane, spectrum, cv::DFT_COMPLEX_OUTPUT);

    cv::Mat exact_spectrum(rows, cols, CV_32FC2);
    const std::size_t count = plane.total();
    // The spectrum holds interleaved real and imaginary floats, hence 2 * count, as in a CV_32FC2
    // matrix.
    exact.forward({plane.ptr<float>(), count}, {exact_spectrum.ptr<float>(), 2 * count});
    // A forward mismatch ends the proof without running the inverse step.
    if (!same_bits(exact_spectrum.ptr<float>(), spectrum.ptr<float>(), 2 * count)) return false;

    scale_spectrum(spectrum, gains);
    reference(spectrum, restored, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
    // Element size 1 because the test plane has a single channel; frames pass their elemSize to
    // step over interleaved channels.
    exact.sharpen(plane8.ptr<std::uint8_t>(), plane8.step, 1, padded);
    return same_bits(exact.restored().data(), restored.ptr<float>(), count);
}

}  // namespace

void DftSharpener::opencv_dft(const cv::Mat& input, cv::Mat& output, int flags) {
    cv::dft(input, output, flags, 0);
}

DftSharpener::DftSharpener(DftEngine engine, Reference reference)
    : switched_off_(engine == DftEngine::opencv_only), reference_(reference) {}
DftSharpener::DftSharpener(DftSharpener&&) noexcept = default;
DftSharpener& DftSharpener::operator=(DftSharpener&&) noexcept = default;
DftSharpener::~DftSharpener() = default;

std::span<const float> DftSharpener::gains(int rows, int cols, float amount) {
    // Compared bit for bit: a NaN amount keeps its table too.
    if (gains_.empty() || rows != rows_ || cols != cols_ ||
        std::memcmp(&amount, &amount_, sizeof amount) != 0) {
        // A rebuild clears the padded copy and drops a transform of another size; a transform of
        // the same size survives an amount change and is not proved again.
        gains_ = sharpen_gain_table(rows, cols, amount);
        rows_ = rows;
        cols_ = cols;
        amount_ = amount;
        padded_gains_.clear();
        if (exact_ && (exact_->rows() != rows || exact_->cols() != cols)) exact_.reset();
    }
    return gains_;
}

ExactDft* DftSharpener::exact_transform(int rows, int cols) {
    // Null unless gains was last called for this exact size, since the padded table is derived
    // from gains_.
    if (switched_off_ || !ExactDft::covers(rows, cols) || rows != rows_ || cols != cols_) return nullptr;
    // A transform already present has passed its proof; only a freshly built one is checked below.
    const bool proved = exact_ != nullptr;
    try {
        if (!exact_) exact_ = std::make_unique<ExactDft>(rows, cols, *available_dft_kernels().front());
        if (padded_gains_.empty()) padded_gains_ = exact_->pad_half_columns(gains_);
    } catch (const std::bad_alloc&) {  // cv::dft then reports (or avoids) the shortage its own way
        exact_.reset();
        return nullptr;
    }
    if (proved) return exact_.get();
    switch (
        run_self_check([&] { return agrees_with_reference(*exact_, gains_, padded_gains_, reference_); })) {
        case SelfCheck::agrees:
            return exact_.get();
        case SelfCheck::differs:
            switched_off_ = true;
            break;
        case SelfCheck::undecided:
            break;
    }
    // Reached after differs or undecided; switched_off_ then blocks later calls only in the
    // differs case.
    exact_.reset();
    return nullptr;
}

}  // namespace marlune
