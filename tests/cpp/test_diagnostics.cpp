// Console format and exception texts of the checks, the diagnostics sink, and the handle list.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/thread_pool.hpp"
#include "diff/diagnostics.hpp"
#include "diff/helpers.hpp"
#include "diff/objective_term.hpp"
#include "diff/scalar_function.hpp"
#include "test_support.hpp"

using test_support::expect_failure;
using test_support::line_count;
using test_support::run_captured;

// One function per kind of diagnostic, in a named namespace so that the qualified name in
// the location is known exactly. Each records the line of its check.
namespace probe {

// Runs a set of probe functions, one per kind of diagnostic, and compares the console text, the
// exception and the record given to a sink with one table of expectations; further tests cover
// operand formatting, locations, sink scope and threads, and the handle list. A probe stores the
// line of its own check in this variable just before the check runs, and the expected location is
// built from it afterwards. So a probe has to run before expected_console is called, and the value
// belongs to the latest probe.
int line = 0;

// Taking the operands as parameters shows that the message carries values and not source text: the
// check is written with a and b but reports "2 >= 3". It also puts the check one call below
// comparison(), so the location names this function and not its caller.
int checked_minus(int a, int b) {
    // The check has to stay on the line directly after this assignment; anything inserted between
    // the two makes the recorded line differ from the reported one.
    line = __LINE__ + 1;
    DIFF_ASSERT_GEQ(a, b);
    return a - b;
}

void comparison() {
    checked_minus(2, 3);
}

void condition() {
    const std::vector<int> handles{1};
    line = __LINE__ + 1;
    // A plain condition is reported as its source text, so renaming the vector changes the
    // expected message "handles.empty()". The single element is what makes the check fail.
    DIFF_ASSERT(handles.empty());
}

void finiteness() {
    // One NaN between two finite values is enough to fail. The message prints the whole vector in
    // Eigen's default format, a coefficient per row padded to a common width, which is why -2 is
    // expected with a leading space next to 1.5 and nan.
    const Eigen::Vector3d v(1.5, std::numeric_limits<double>::quiet_NaN(), -2.0);
    line = __LINE__ + 1;
    DIFF_ASSERT_FINITE(v);
}

void error() {
    line = __LINE__ + 1;
    DIFF_ERROR("Linear solve failed.");
}

void warning() {
    line = __LINE__ + 1;
    // The argument is a stream expression, so 10.0 takes the default double format and is expected
    // as "10".
    DIFF_WARNING("Line search couldn't find improvement. Gradient max norm is " << 10.0);
}

void info() {
    // The console line of an info has no location, but the record handed to a sink does, and the
    // sink test compares it with this value.
    line = __LINE__ + 1;
    DIFF_INFO("Final energy: " << 1e-16);
}

}  // namespace probe

namespace {

struct KindCase {
    const char* name;
    // Failing probes leave by exception, so callers either go through run_captured or catch it
    // themselves.
    void (*probe)();
    std::string function;  // qualified name expected in the location; empty: no location
    std::string line;      // the console text between colour and reset
    std::string colour;
    bool throws;
    Diff::DiagnosticKind kind;
    std::string message;  // what a sink receives: the line without colour and prefix
};

// Each row goes through all three parameterized tests. The error rows throw and have a location,
// the warning has a location but does not throw, and the info has neither. For the error rows the
// text with its [ERROR] prefix is also the expected exception text.
const KindCase kind_cases[] = {
    {"comparison", probe::comparison, "probe::checked_minus", "[ERROR] Assertion failed: 2 >= 3",
     test_support::red, true, Diff::DiagnosticKind::error, "Assertion failed: 2 >= 3"},
    {"condition", probe::condition, "probe::condition", "[ERROR] Assertion failed: handles.empty()",
     test_support::red, true, Diff::DiagnosticKind::error, "Assertion failed: handles.empty()"},
    {"finiteness", probe::finiteness, "probe::finiteness",
     "[ERROR] Assertion failed: Not finite 1.5\nnan\n -2", test_support::red, true,
     Diff::DiagnosticKind::error, "Assertion failed: Not finite 1.5\nnan\n -2"},
    {"error", probe::error, "probe::error", "[ERROR] Linear solve failed.", test_support::red, true,
     Diff::DiagnosticKind::error, "Linear solve failed."},
    {"warning", probe::warning, "probe::warning",
     "[WARNING] Line search couldn't find improvement. Gradient max norm is 10",
     test_support::yellow, false, Diff::DiagnosticKind::warning,
     "Line search couldn't find improvement. Gradient max norm is 10"},
    {"info", probe::info, "", "Final energy: 1e-16", test_support::green, false,
     Diff::DiagnosticKind::info, "Final energy: 1e-16"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// KindCase; a failing test then prints the row's name instead of the raw bytes of the struct.
void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

// Reads probe::line at the time of the call, so the result is right only after the row's probe has
// run. The colour encloses just the message; the location follows the reset sequence, and a row
// with an empty function gets none.
std::string expected_console(const KindCase& c) {
    std::string text = c.colour + c.line + test_support::reset;
    if (!c.function.empty()) {
        text += " (in function " + c.function + ":" + std::to_string(probe::line) + " in file " +
                __FILE__ + ")";
    }
    return text + "\n";
}

class DiagnosticKind : public testing::TestWithParam<KindCase> {};

TEST_P(DiagnosticKind, WritesItsLineAndThrowsOnlyForFailures) {
    const KindCase& c = GetParam();
    // Must come before expected_console below, because running the probe is what sets the line
    // used there.
    const test_support::Outcome outcome = run_captured(c.probe);
    EXPECT_EQ(outcome.out, expected_console(c));
    EXPECT_EQ(outcome.threw, c.throws);
    if (c.throws) {
        // The exception text is the message without colour and without location.
        EXPECT_EQ(outcome.what, c.line);
    }
}

// Records what is written to std::cout and where the stream was flushed.
class RecordingBuffer : public std::streambuf {
  public:
    std::string text;
    std::vector<std::size_t> flushes;

  protected:
    // The class sets up no put area, so characters written singly arrive here one by one, while
    // blocks go to xsputn. An eof argument carries no character and is not stored; returning
    // not_eof reports success in both cases.
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            text.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }
    // Returning n tells the stream that the whole block was taken; a smaller count would put the
    // stream in a failed state.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        text.append(s, static_cast<std::size_t>(n));
        return n;
    }
    // Reached through a flush of the stream. It notes how much text had arrived by then, so a last
    // entry equal to the final text length proves that nothing was written after the last flush.
    int sync() override {
        flushes.push_back(text.size());
        return 0;
    }
};

TEST_P(DiagnosticKind, GoesToStdCoutAndIsFlushedWhole) {
    const KindCase& c = GetParam();
    RecordingBuffer buffer;
    std::streambuf* const previous = std::cout.rdbuf(&buffer);
    // The error rows throw, and swallowing that here lets control reach the line that gives
    // std::cout its old buffer back before the local one is destroyed.
    try {
        c.probe();
    } catch (const std::runtime_error&) {
    }
    std::cout.rdbuf(previous);
    EXPECT_EQ(buffer.text, expected_console(c));
    ASSERT_FALSE(buffer.flushes.empty()) << "the line was never flushed";
    EXPECT_EQ(buffer.flushes.back(), buffer.text.size()) << "the end of the line was not flushed";
}

// Keeps every diagnostic it receives.
class RecordingSink : public Diff::DiagnosticsSink {
  public:
    std::vector<Diff::Diagnostic> received;
    // Stores a copy, so the vector does not depend on the reference once the call has returned.
    void write(const Diff::Diagnostic& diagnostic) override { received.push_back(diagnostic); }
};

TEST_P(DiagnosticKind, WithASinkGoesToTheSinkAloneAndThrowsTheSameText) {
    const KindCase& c = GetParam();
    // The run without a sink supplies the reference for the exception text and the console line.
    // Both runs go through the same check, so they record the same line and their texts can be
    // compared.
    const test_support::Outcome plain = run_captured(c.probe);
    RecordingSink sink;
    test_support::Outcome outcome;
    {
        const Diff::ScopedDiagnosticsSink guard(sink);
        outcome = run_captured(c.probe);
    }
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.threw, c.throws);
    EXPECT_EQ(outcome.what, plain.what);
    // Fatal on a wrong count, since the next line indexes the first record.
    ASSERT_EQ(sink.received.size(), 1U);
    const Diff::Diagnostic& d = sink.received[0];
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.message, c.message);
    EXPECT_EQ(d.line, probe::line);
    EXPECT_EQ(d.file, __FILE__);
    // The table leaves the info's function empty because the console omits it; the record still
    // has to name probe::info.
    EXPECT_EQ(d.function, c.function.empty() ? "probe::info" : c.function);
    // The console line rebuilt from the record is the one written without a sink.
    EXPECT_EQ(Diff::console_line(d) + "\n", plain.out);
}

INSTANTIATE_TEST_SUITE_P(Diagnostics, DiagnosticKind, testing::ValuesIn(kind_cases),
                         [](const testing::TestParamInfo<KindCase>& info) {
                             // GoogleTest requires these suffixes to be unique and made of
                             // letters, digits and underscores, so row names must not contain
                             // spaces.
                             return std::string(info.param.name);
                         });

struct ComparisonCase {
    const char* name;
    // A std::function and not a plain function pointer, because the NaN case captures a local
    // value.
    std::function<void()> check;
    std::string text;  // empty: the comparison holds
};

TEST(Diagnostics, ComparisonWritesBothOperandsWithTheOperatorText) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The failing rows fix the default stream format, for example 10.0 as "10" and a third as
    // "0.333333", and the strict operators on equal operands, as in "12 < 12". The NaN row fails
    // although both sides print alike, because NaN compares unequal to itself. The holding rows
    // cover equality for >= and <=.
    const ComparisonCase cases[] = {
        {"geq", [] { DIFF_ASSERT_GEQ(1, 2); }, "1 >= 2"},
        {"eq", [] { DIFF_ASSERT_EQ(int64_t{6}, int64_t{9}); }, "6 == 9"},
        {"leq", [] { DIFF_ASSERT_LEQ(4.5, 3.25); }, "4.5 <= 3.25"},
        {"less", [] { DIFF_ASSERT_LESS(int64_t{12}, 12); }, "12 < 12"},
        {"greater", [] { DIFF_ASSERT_GREATER(int64_t{0}, 0); }, "0 > 0"},
        {"default double format", [] { DIFF_ASSERT_EQ(10.0, 1e-16); }, "10 == 1e-16"},
        {"six significant digits", [] { DIFF_ASSERT_GEQ(1.0 / 3.0, 1.0); }, "0.333333 >= 1"},
        {"nan is not equal to itself", [nan] { DIFF_ASSERT_EQ(nan, nan); }, "nan == nan"},
        {"geq holds on equality", [] { DIFF_ASSERT_GEQ(3, 3); }, ""},
        {"eq holds", [] { DIFF_ASSERT_EQ(0.5, 0.5); }, ""},
        {"leq holds on equality", [] { DIFF_ASSERT_LEQ(2, 2); }, ""},
        {"less holds", [] { DIFF_ASSERT_LESS(-1, 0); }, ""},
        {"greater holds", [] { DIFF_ASSERT_GREATER(1e-300, 0.0); }, ""},
    };
    for (const ComparisonCase& c : cases) {
        SCOPED_TRACE(c.name);
        const test_support::Outcome outcome = run_captured(c.check);
        if (c.text.empty()) {
            EXPECT_FALSE(outcome.threw);
            EXPECT_EQ(outcome.out, "");
        } else {
            // The checks sit in lambdas inside the test, and GoogleTest compiles a test's body
            // into a member function called TestBody, which is the name expected in the location.
            expect_failure(outcome, "Assertion failed: " + c.text, "TestBody", __FILE__);
        }
    }
}

TEST(Diagnostics, ComparisonEvaluatesEachOperandOnce) {
    int calls = 0;
    const auto next = [&calls] { return ++calls; };
    // If the operand were evaluated again to build the message, the counter would end at 2 and the
    // text would read "2 > 5".
    const test_support::Outcome outcome = run_captured([&] { DIFF_ASSERT_GREATER(next(), 5); });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(outcome.what, "[ERROR] Assertion failed: 1 > 5");
}

TEST(Diagnostics, LocationNamesTheEnclosingFunctionNotTheLambda) {
    const test_support::Outcome outcome = run_captured([] { DIFF_ASSERT_LESS(2, 1); });
    const test_support::Location location =
        expect_failure(outcome, "Assertion failed: 2 < 1", "TestBody", __FILE__);
    EXPECT_FALSE(test_support::contains(location.function, "lambda")) << location.function;
    EXPECT_TRUE(test_support::ends_with(location.function,
                                        "LocationNamesTheEnclosingFunctionNotTheLambda_Test::"
                                        "TestBody"))
        << location.function;
}

TEST(Diagnostics, LocationOfAClassTemplateMemberCarriesTheTemplateArguments) {
    // Three handles with three variables each make nine variables, so the vector of eight passed
    // to eval fails the size check as "8 == 9".
    const Diff::ScalarFunction<3, double, int64_t> function(Diff::range(3));
    const test_support::Outcome outcome =
        run_captured([&] { function.eval(Eigen::VectorXd::Zero(8)); });
    const test_support::Location location = expect_failure(
        outcome, "Assertion failed: 8 == 9", "Diff::ScalarFunction<", "diff/scalar_function.hpp");
    EXPECT_TRUE(test_support::ends_with(location.function, "::eval")) << location.function;
    EXPECT_TRUE(test_support::contains(location.function, "3")) << location.function;
    EXPECT_TRUE(test_support::contains(location.function, "double")) << location.function;
    // The name has to come without its parameter list.
    EXPECT_FALSE(test_support::contains(location.function, "(")) << location.function;
    EXPECT_GT(location.line, 0);
}

TEST(DiagnosticsSink, GuardsNestAndRestoreTheConsole) {
    RecordingSink outer;
    RecordingSink inner;
    test_support::Outcome outcome = run_captured([&] {
        const Diff::ScopedDiagnosticsSink outer_guard(outer);
        DIFF_INFO("one");
        {
            const Diff::ScopedDiagnosticsSink inner_guard(inner);
            // A nested guard replaces the current sink and does not add to it, so "two" reaches
            // only the inner one.
            EXPECT_EQ(Diff::diagnostics_sink(), &inner);
            DIFF_INFO("two");
        }
        EXPECT_EQ(Diff::diagnostics_sink(), &outer);
        DIFF_WARNING("three");
    });
    EXPECT_EQ(outcome.out, "");
    ASSERT_EQ(outer.received.size(), 2U);
    EXPECT_EQ(outer.received[0].message, "one");
    EXPECT_EQ(outer.received[1].message, "three");
    ASSERT_EQ(inner.received.size(), 1U);
    EXPECT_EQ(inner.received[0].message, "two");
    EXPECT_EQ(Diff::diagnostics_sink(), nullptr);
    outcome = run_captured([] { DIFF_INFO("four"); });
    EXPECT_EQ(outcome.out, test_support::green + "four" + test_support::reset + "\n");
}

TEST(DiagnosticsSink, BelongsToTheThreadThatInstalledIt) {
    RecordingSink sink;
    const test_support::Outcome outcome = run_captured([&] {
        const Diff::ScopedDiagnosticsSink guard(sink);
        std::thread other([] { DIFF_INFO("from the other thread"); });
        // Joining first makes sure the other thread's line is complete before the capture ends.
        other.join();
        DIFF_INFO("from this thread");
    });
    EXPECT_EQ(outcome.out,
              test_support::green + "from the other thread" + test_support::reset + "\n");
    ASSERT_EQ(sink.received.size(), 1U);
    EXPECT_EQ(sink.received[0].message, "from this thread");
}

TEST(DiagnosticsSink, AnExceptionOfTheSinkTakesThePlaceOfTheFailure) {
    struct Refusing : Diff::DiagnosticsSink {
        void write(const Diff::Diagnostic&) override { throw std::logic_error("sink refused"); }
    } sink;
    const Diff::ScopedDiagnosticsSink guard(sink);
    // std::logic_error is not derived from std::runtime_error, so this tells the sink's exception
    // apart from the failure's own. The warning below, which does not throw by itself, lets the
    // sink's exception through as well.
    EXPECT_THROW(DIFF_ERROR("Linear solve failed."), std::logic_error);
    EXPECT_THROW(DIFF_WARNING("careful"), std::logic_error);
}

TEST(DiagnosticsSink, ParallelElementPassReportsItsFailureOnceOnTheCallingThread) {
    RecordingSink sink;
    const auto body = [](int64_t i) {
        // Two elements fail, and with either thread count only the lower one, 1500, may be
        // reported.
        if (i == 1500 || i == 2500) {
            DIFF_ERROR("element " << i << " failed");
        }
    };
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        sink.received.clear();
        // The guard covers the calling thread alone. A diagnostic written from a worker would land
        // on the console, which the empty output below rules out.
        const Diff::ScopedDiagnosticsSink guard(sink);
        Diff::ThreadPool pool(threads);
        const test_support::Outcome outcome =
            run_captured([&] { Diff::for_each_element(3000, body, &pool); });
        EXPECT_EQ(outcome.what, "[ERROR] element 1500 failed");
        EXPECT_EQ(outcome.out, "");
        ASSERT_EQ(sink.received.size(), 1U);
        EXPECT_EQ(sink.received[0].message, "element 1500 failed");
    }
}

TEST(Diagnostics, RangeListsTheHandles) {
    static_assert(std::is_same_v<decltype(Diff::range(0))::value_type, int64_t>,
                  "handles are 64-bit");
    EXPECT_TRUE(Diff::range(0).empty());
    EXPECT_EQ(Diff::range(3), (std::vector<int64_t>{0, 1, 2}));
}

TEST(Diagnostics, RangeOfANegativeCountFails) {
    const test_support::Outcome outcome = run_captured([] { Diff::range(-1); });
    const test_support::Location location =
        expect_failure(outcome, "Assertion failed: -1 >= 0", "Diff::range", "diff/helpers.hpp");
    // Compares the whole name, so a parameter list or template arguments in it would fail here.
    EXPECT_EQ(location.function, "Diff::range");
}

TEST(Diagnostics, MessagesLeaveTheStreamFormatAlone) {
    const std::ios_base::fmtflags flags = std::cout.flags();
    const std::streamsize precision = std::cout.precision();
    const test_support::Outcome outcome = run_captured([] {
        DIFF_INFO("weight " << 0.1234567891);
        DIFF_WARNING("max norm " << 12345678.0);
        try {
            DIFF_ASSERT_EQ(2.5e-300, 1.0);
        } catch (const std::runtime_error&) {
        }
    });
    // The escape character begins the reset sequence, so matching it shows that the number ends
    // there and no further digits follow.
    EXPECT_TRUE(test_support::contains(outcome.out, "weight 0.123457\033"));
    EXPECT_TRUE(test_support::contains(outcome.out, "max norm 1.23457e+07\033"));
    EXPECT_TRUE(test_support::contains(outcome.out, "2.5e-300 == 1\033"));
    EXPECT_EQ(line_count(outcome.out), 3);
    EXPECT_EQ(std::cout.flags(), flags);
    EXPECT_EQ(std::cout.precision(), precision);
}

}  // namespace
