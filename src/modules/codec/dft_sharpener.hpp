// What sharpening keeps between the frames of one playback: the gain table, and the exact
// transform's tables and buffers for the plane size, built at the first frame of a size and
// reused by the next. A player owns one for the length of the playback; nothing is shared
// between sharpeners.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "modules/codec/exact_dft.hpp"

namespace marlune {

// Which transform a sharpener runs: the exact one wherever it applies and passes its self-check,
// or cv::dft always (the reference that benchmarks and tests compare with).
enum class DftEngine { exact_where_it_applies, opencv_only };

class DftSharpener {
public:
    // What the self-check compares the exact transform with: cv::dft by default.
    using Reference = void (*)(const cv::Mat& input, cv::Mat& output, int flags);
    static void opencv_dft(const cv::Mat& input, cv::Mat& output, int flags);

    explicit DftSharpener(DftEngine engine = DftEngine::exact_where_it_applies,
                          Reference reference = &opencv_dft);
    DftSharpener(DftSharpener&&) noexcept;
    DftSharpener& operator=(DftSharpener&&) noexcept;
    ~DftSharpener();

    // The rows x cols gain table at amount (rows, cols > 0), computed once per size and amount.
    std::span<const float> gains(int rows, int cols, float amount);

    // The exact transform for a rows x cols plane it covers (ExactDft::covers) with the gains of the last
    // gains() call, or nullptr where cv::dft must do the work. The first time a size is asked for, the exact
    // transform is proved against the reference on a seeded random plane of that size (spectrum and
    // sharpened floats, bit for bit; core/self_check.hpp): after any difference this sharpener uses cv::dft
    // only; when the proof or the transform's tables cannot get their memory, this call goes to cv::dft and
    // the size is proved when next asked for. May throw cv::Exception (through cv::dft).
    ExactDft* exact_transform(int rows, int cols);
    std::span<const float> padded_gains() const noexcept { return padded_gains_; }

    // Whether cv::dft does all the work: asked for, or the self-check found a difference.
    bool switched_off() const noexcept { return switched_off_; }

private:
    int rows_ = 0, cols_ = 0;
    float amount_ = 0.0f;
    std::vector<float> gains_;
    std::unique_ptr<ExactDft> exact_;
    std::vector<float> padded_gains_;
    bool switched_off_ = false;
    Reference reference_;
};

}  // namespace marlune
