// How a Failure reads when it reaches Python: "{message} (code: {code text})", where the code text
// is OpenCV's enumerator name and the number ("StsAssert, -215"), or the bare number for codes
// OpenCV does not name.
#pragma once

#include <string>
#include <string_view>

#include "core/outcome.hpp"

namespace marlune {

// The cv::Error::Code enumerator's name for `code`, or an empty view when OpenCV has none.
std::string_view opencv_code_name(int code) noexcept;

std::string code_text(int code);

std::string failure_text(const Failure& failure);

}  // namespace marlune
