// Console format and exception texts of the checks, and the handle list.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <string>

#include "diff/diagnostics.hpp"
#include "diff/helpers.hpp"

namespace {

int checked_minus(int a, int b) {
    DIFF_ASSERT_GEQ(a, b);
    return a - b;
}

TEST(Diagnostics, FailedComparisonWritesOneRedLineAndThrowsPlainText) {
    testing::internal::CaptureStdout();
    std::string what;
    try {
        checked_minus(2, 3);
    } catch (const std::runtime_error& e) {
        what = e.what();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(what, "[ERROR] Assertion failed: 2 >= 3");
    const std::string head = "\033[31m[ERROR] Assertion failed: 2 >= 3\033[0m (in function ";
    ASSERT_EQ(out.substr(0, head.size()), head);
    EXPECT_NE(out.find("checked_minus:"), std::string::npos);
    EXPECT_NE(out.find(" in file "), std::string::npos);
    EXPECT_NE(out.find(__FILE__), std::string::npos);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}
}  // namespace
