/*
 * Turns a Failure's OpenCV error code into readable text. A table pairs each listed
 * cv::Error::Code enumerator with its spelling, a linear search looks a code up by value, and
 * failure_text appends that name and the number to the message.
 */
#include "core/failure_text.hpp"

#include <array>
#include <utility>

#include <opencv2/core/base.hpp>

namespace marlune {
namespace {

// Built from the enumerators themselves, so a name can never drift from its value.
#define MARLUNE_CODE(name)             \
    std::pair<int, std::string_view> { \
        cv::Error::name, #name         \
    }
// The element type and the count are deduced from the entries; a code not listed here simply has
// no name, and if two entries shared a value the first would win.
constexpr std::array code_names{
    MARLUNE_CODE(StsOk),
    MARLUNE_CODE(StsBackTrace),
    MARLUNE_CODE(StsError),
    MARLUNE_CODE(StsInternal),
    MARLUNE_CODE(StsNoMem),
    MARLUNE_CODE(StsBadArg),
    MARLUNE_CODE(StsBadFunc),
    MARLUNE_CODE(StsNoConv),
    MARLUNE_CODE(StsAutoTrace),
    MARLUNE_CODE(HeaderIsNull),
    MARLUNE_CODE(BadImageSize),
    MARLUNE_CODE(BadOffset),
    MARLUNE_CODE(BadDataPtr),
    MARLUNE_CODE(BadStep),
    MARLUNE_CODE(BadModelOrChSeq),
    MARLUNE_CODE(BadNumChannels),
    MARLUNE_CODE(BadNumChannel1U),
    MARLUNE_CODE(BadDepth),
    MARLUNE_CODE(BadAlphaChannel),
    MARLUNE_CODE(BadOrder),
    MARLUNE_CODE(BadOrigin),
    MARLUNE_CODE(BadAlign),
    MARLUNE_CODE(BadCallBack),
    MARLUNE_CODE(BadTileSize),
    MARLUNE_CODE(BadCOI),
    MARLUNE_CODE(BadROISize),
    MARLUNE_CODE(MaskIsTiled),
    MARLUNE_CODE(StsNullPtr),
    MARLUNE_CODE(StsVecLengthErr),
    MARLUNE_CODE(StsFilterStructContentErr),
    MARLUNE_CODE(StsKernelStructContentErr),
    MARLUNE_CODE(StsFilterOffsetErr),
    MARLUNE_CODE(StsBadSize),
    MARLUNE_CODE(StsDivByZero),
    MARLUNE_CODE(StsInplaceNotSupported),
    MARLUNE_CODE(StsObjectNotFound),
    MARLUNE_CODE(StsUnmatchedFormats),
    MARLUNE_CODE(StsBadFlag),
    MARLUNE_CODE(StsBadPoint),
    MARLUNE_CODE(StsBadMask),
    MARLUNE_CODE(StsUnmatchedSizes),
    MARLUNE_CODE(StsUnsupportedFormat),
    MARLUNE_CODE(StsOutOfRange),
    MARLUNE_CODE(StsParseError),
    MARLUNE_CODE(StsNotImplemented),
    MARLUNE_CODE(StsBadMemBlock),
    MARLUNE_CODE(StsAssert),
    MARLUNE_CODE(GpuNotSupported),
    MARLUNE_CODE(GpuApiCallError),
    MARLUNE_CODE(OpenGlNotSupported),
    MARLUNE_CODE(OpenGlApiCallError),
    MARLUNE_CODE(OpenCLApiCallError),
    MARLUNE_CODE(OpenCLDoubleNotSupported),
    MARLUNE_CODE(OpenCLInitError),
    MARLUNE_CODE(OpenCLNoAMDBlasFft),
};
#undef MARLUNE_CODE

}  // namespace

// The view points into a string literal in the table, so it stays valid for the program's whole
// life; an unknown code gives an empty view.
std::string_view opencv_code_name(int code) noexcept {
    for (const auto& [value, name] : code_names) {
        if (value == code) return name;
    }
    return {};
}

// Example: -215 finds "StsAssert" and yields "StsAssert, -215"; a code missing from the table
// yields only its decimal digits, with no comma.
std::string code_text(int code) {
    const std::string_view name = opencv_code_name(code);
    if (name.empty()) return std::to_string(code);
    std::string text(name);
    text += ", ";
    text += std::to_string(code);
    return text;
}

// Example: a message "Mat empty" with code -215 reads "Mat empty (code: StsAssert, -215)".
std::string failure_text(const Failure& failure) {
    // Python callers see every failure in this form (core_failure_text_test, test_failures.py); keep it.
    return failure.message + " (code: " + code_text(failure.code) + ")";
}

}  // namespace marlune
