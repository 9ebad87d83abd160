/*
 * Tests how failures become text and how opencv_call turns exceptions into results. code_text
 * gives an OpenCV code's name followed by its number, or the bare number when the code has no
 * name. failure_text appends that text in parentheses to a message. opencv_call runs a callable
 * and returns its value, or a failure built from whatever it threw, except InternalFault, which
 * passes through.
 */
#include "core/failure_text.hpp"

#include <gtest/gtest.h>

#include "core/opencv_call.hpp"

namespace marlune {
namespace {

TEST(CodeText, NamesEveryOpenCvCodeAndNumbersTheRest) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "StsOk, 0"},
        {-2, "StsError, -2"},
        {-31, "StsFilterOffsetErr, -31"},
        {-32, "-32"},
        {-200, "-200"},
        {-201, "StsBadSize, -201"},
        {-205, "StsUnmatchedFormats, -205"},
        {-215, "StsAssert, -215"},
        {-223, "OpenCLNoAMDBlasFft, -223"},
        {-224, "-224"},
        {1, "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(code_text(c.code), c.text) << c.code;
    // Both ranges must be named without a gap: -31..0 and -223..-201.
    for (int code = -31; code <= 0; ++code) EXPECT_FALSE(opencv_code_name(code).empty()) << code;
    for (int code = -223; code <= -201; ++code) EXPECT_FALSE(opencv_code_name(code).empty()) << code;
}

TEST(FailureText, AppendsTheCodeInParentheses) {
    EXPECT_EQ(failure_text({-2, "Invalid Format"}), "Invalid Format (code: StsError, -2)");
    EXPECT_EQ(failure_text({-9999, "M"}), "M (code: -9999)");
}

TEST(OpenCvCall, ConvertsEveryKindOfExceptionAndLetsFaultsThrough) {
    const auto from_opencv = opencv_call([] { cv::Mat(-1, 2, CV_8UC3); });
    ASSERT_FALSE(from_opencv.ok());
    EXPECT_EQ(from_opencv.failure().code, cv::Error::StsAssert);
    EXPECT_NE(from_opencv.failure().message.find("error: (-215"), std::string::npos);

    const auto from_std = opencv_call([]() -> int { throw std::runtime_error("boom"); });
    ASSERT_FALSE(from_std.ok());
    // Standard exceptions get code -2, StsError, and keep what() as their message.
    EXPECT_EQ(from_std.failure().code, -2);
    EXPECT_EQ(from_std.failure().message, "boom");

    const auto from_other = opencv_call([] { throw 42; });
    ASSERT_FALSE(from_other.ok());
    EXPECT_EQ(from_other.failure().message, "Unspecified error, neither from OpenCV nor from std");

    EXPECT_THROW((void)opencv_call([] { MARLUNE_FAULT("broken"); }), InternalFault);
    EXPECT_EQ(opencv_call([] { return 7; }).value(), 7);
}

}  // namespace
}  // namespace marlune
