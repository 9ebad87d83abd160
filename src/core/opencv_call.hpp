// The one place where exceptions thrown by OpenCV (or anything else in a library call) become
// ordinary failures. Internal faults pass through untouched.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <opencv2/core.hpp>

#include "core/internal_fault.hpp"
#include "core/outcome.hpp"

namespace marlune {

// The failure OpenCV's own type check reports for a matrix of type `actual` where `requested` is
// needed.
inline Failure type_mismatch(int actual, int requested) {
    return Failure{codes::StsUnmatchedFormats, "Mat type is: " + cv::typeToString(actual) +
                                                   ", but requested type is: " + cv::typeToString(requested)};
}

template <class F>
auto opencv_call(F&& body) -> Outcome<std::invoke_result_t<F>> {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            std::forward<F>(body)();
            return {};
        } else {
            return std::forward<F>(body)();
        }
    } catch (const InternalFault&) {
        throw;
    } catch (const cv::Exception& error) {
        return Failure{error.code, error.what()};
    } catch (const std::exception& error) {
        return Failure{codes::StsError, error.what()};
    } catch (...) {
        return Failure{codes::StsError, "Unspecified error, neither from OpenCV nor from std"};
    }
}

// A deep copy of `frame`; a copy that cannot be made is an internal fault.
inline cv::Mat clone_or_fault(const cv::Mat& frame) {
    Outcome<cv::Mat> copy = opencv_call([&] { return frame.clone(); });
    if (!copy) MARLUNE_FAULT("Cannot clone Mat");
    return std::move(copy).value();
}

}  // namespace marlune
