// Helpers shared by the C++ tests: run a piece of code with standard output captured, and
// take apart the console line of a failed check.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace test_support {

inline const std::string red = "\033[31m";
inline const std::string yellow = "\033[33m";
inline const std::string green = "\033[32m";
inline const std::string reset = "\033[0m";

// What a call wrote to std::cout and, if it threw a standard exception, its text.
struct Outcome {
    bool threw = false;
    std::string what;
    std::string out;
};

template <typename F>
Outcome run_captured(F&& f) {
    Outcome outcome;
    testing::internal::CaptureStdout();
    try {
        std::forward<F>(f)();
    } catch (const std::exception& e) {
        outcome.threw = true;
        outcome.what = e.what();
    }
    outcome.out = testing::internal::GetCapturedStdout();
    return outcome;
}

inline long line_count(const std::string& text) {
    return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
}

// The location suffix " (in function NAME:LINE in file PATH)" of a console line.
struct Location {
    std::string function;
    int line = -1;
    std::string file;
};

// Splits a console line "<colour><text><reset> (in function NAME:LINE in file PATH)\n" that
// starts with `head` (colour and text); fails the test if the layout does not match.
inline Location parse_location(const std::string& out, const std::string& head) {
    Location location;
    const std::string opening = head + reset + " (in function ";
    EXPECT_EQ(out.substr(0, opening.size()), opening) << "console output: " << out;
    if (out.compare(0, opening.size(), opening) != 0 || out.size() < opening.size() + 2) {
        return location;
    }
    EXPECT_EQ(out.substr(out.size() - 2), ")\n") << "console output: " << out;
    const std::string rest = out.substr(opening.size(), out.size() - opening.size() - 2);
    const std::size_t in_file = rest.find(" in file ");
    EXPECT_NE(in_file, std::string::npos) << "console output: " << out;
    if (in_file == std::string::npos) {
        return location;
    }
    const std::string name_and_line = rest.substr(0, in_file);
    location.file = rest.substr(in_file + 9);
    const std::size_t colon = name_and_line.rfind(':');
    EXPECT_NE(colon, std::string::npos) << "console output: " << out;
    if (colon == std::string::npos) {
        return location;
    }
    location.function = name_and_line.substr(0, colon);
    const std::string digits = name_and_line.substr(colon + 1);
    const bool decimal =
        !digits.empty() && digits.size() < 9 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    EXPECT_TRUE(decimal) << "line number: " << digits;
    if (decimal) {
        location.line = std::stoi(digits);
    }
    return location;
}

inline bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A failed check: the exception text is "[ERROR] " + text, and the console holds exactly
// that text in red followed by the location, whose function contains `function_part` and
// whose file ends with `file_suffix`. Returns the parsed location.
inline Location expect_failure(const Outcome& outcome, const std::string& text,
                               const std::string& function_part, const std::string& file_suffix) {
    EXPECT_TRUE(outcome.threw) << "expected a failure with: " << text;
    EXPECT_EQ(outcome.what, "[ERROR] " + text);
    EXPECT_EQ(line_count(outcome.out), line_count(text) + 1) << "console output: " << outcome.out;
    const Location location = parse_location(outcome.out, red + "[ERROR] " + text);
    EXPECT_TRUE(contains(location.function, function_part))
        << "function " << location.function << " lacks " << function_part;
    EXPECT_TRUE(ends_with(location.file, file_suffix))
        << "file " << location.file << " does not end with " << file_suffix;
    return location;
}

}  // namespace test_support
