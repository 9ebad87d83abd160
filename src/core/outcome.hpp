// Ordinary failures travel as values: an operation returns either its result or a Failure
// carrying an OpenCV error code (cv::Error::Code numbering) and a message.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace marlune {

struct Failure {
    int code;
    std::string message;
};

// Error codes the system's own checks use (OpenCV numbering).
namespace codes {
inline constexpr int StsError = -2;
inline constexpr int StsBadSize = -201;
inline constexpr int StsUnmatchedFormats = -205;
inline constexpr int StsUnmatchedSizes = -209;
inline constexpr int StsOutOfRange = -211;
}  // namespace codes

template <class T>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }

    const Failure& failure() const& { return std::get<1>(state_); }
    Failure&& failure() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Outcome<void> {
public:
    Outcome() = default;
    Outcome(Failure failure) : failure_(std::move(failure)) {}

    bool ok() const noexcept { return !failure_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }

    const Failure& failure() const& { return *failure_; }
    Failure&& failure() && { return std::move(*failure_); }

private:
    std::optional<Failure> failure_;
};

using Status = Outcome<void>;

}  // namespace marlune
