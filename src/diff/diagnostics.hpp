// Console diagnostics and checks shared by the whole toolkit and the planarization run.
//
// Every message is one coloured line on std::cout. A failing check writes its red line with
// the location of the check (function, line, file) and then throws std::runtime_error whose
// text is the same message without colour and without location. Warnings and info messages
// only write their line. Checks are plain code: they stay active in every build.
//
// A caller may take the lines instead: while a Diff::ScopedDiagnosticsSink is alive, every
// diagnostic of its thread goes to that sink as a Diff::Diagnostic (kind, uncoloured text,
// location) and nothing is written to std::cout. Failures throw exactly as without a sink.
#pragma once

#include <cctype>
#include <cstddef>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Diff {

// The severity of a diagnostic: a failed check or error (the run stops with an exception),
// a warning (the run goes on), or a progress message.
enum class DiagnosticKind { error, warning, info };

// One diagnostic as a sink receives it.
struct Diagnostic {
    DiagnosticKind kind = DiagnosticKind::info;
    // The text without colour, prefix and location, e.g. "Assertion failed: 2 >= 3"; a
    // finiteness failure holds its matrix over several lines.
    std::string message;
    // Where it was raised: the qualified function name, the source line and the path of the
    // file as the compiler was given it. Info messages carry them too, although the console
    // never shows them.
    std::string function;
    int line = 0;
    std::string file;
};

// Receives the diagnostics of the threads it is installed on. write() runs on the thread
// that raised the diagnostic, before a failure throws. An exception thrown by write()
// leaves the check instead of the failure's own exception (for a warning or an info
// message it ends the code that raised it).
class DiagnosticsSink {
  public:
    virtual ~DiagnosticsSink() = default;
    virtual void write(const Diagnostic& diagnostic) = 0;
};

namespace detail {

inline constexpr const char* red = "\033[31m";
inline constexpr const char* yellow = "\033[33m";
inline constexpr const char* green = "\033[32m";
inline constexpr const char* reset = "\033[0m";
inline constexpr const char* error_prefix = "[ERROR] ";
inline constexpr const char* warning_prefix = "[WARNING] ";
inline constexpr const char* assertion_prefix = "Assertion failed: ";

// Set on the worker threads of a parallel element pass: a failing check there throws
// without writing its line, because the pass is then repeated on the calling thread, which
// reports the failure exactly as a sequential pass does.
inline thread_local bool silent_failures = false;

// The sink of the calling thread; none: std::cout.
inline thread_local DiagnosticsSink* current_sink = nullptr;

inline bool is_identifier_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Turns the compiler's pretty function signature into the qualified function name: return
// type and parameter list are dropped, lambda suffixes removed, and template parameters of
// enclosing class templates replaced by their arguments (from GCC's "[with ...]" list), so
// that e.g. "double Diff::ScalarFunction<dim, ...>::eval(...) const [with int dim = 3; ...]"
// reads "Diff::ScalarFunction<3, ...>::eval". Falls back to the raw text if it cannot parse.
inline std::string function_name(const char* pretty) {
    std::string text(pretty);
    std::string with_list;
    const std::size_t with_pos = text.find(" [with ");
    if (with_pos != std::string::npos && text.back() == ']') {
        with_list = text.substr(with_pos + 7, text.size() - with_pos - 8);
        text.resize(with_pos);
    }
    // Drop "::<lambda(...)>" segments that name a closure inside the function.
    for (std::size_t lambda = text.rfind("::<lambda"); lambda != std::string::npos;
         lambda = text.rfind("::<lambda")) {
        text.resize(lambda);
    }
    // The parameter list is the parenthesised group that closes last at depth zero.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return pretty;
    }
    int depth = 0;
    std::size_t open = std::string::npos;
    for (std::size_t i = close + 1; i-- > 0;) {
        if (text[i] == ')') {
            ++depth;
        } else if (text[i] == '(') {
            if (--depth == 0) {
                open = i;
                break;
            }
        }
    }
    if (open == std::string::npos) {
        return pretty;
    }
    // The name starts after the last blank outside template brackets (the return type ends there).
    std::size_t start = 0;
    int angle = 0;
    for (std::size_t i = open; i-- > 0;) {
        const char c = text[i];
        if (c == '>') {
            ++angle;
        } else if (c == '<') {
            --angle;
        } else if (c == ' ' && angle == 0) {
            start = i + 1;
            break;
        }
    }
    std::string name = text.substr(start, open - start);
    if (with_list.empty()) {
        return name;
    }
    // Parse "int k = 12; PassiveT = double; bool with_hessian = true".
    std::vector<std::pair<std::string, std::string>> substitutions;
    std::size_t pos = 0;
    while (pos < with_list.size()) {
        std::size_t end = pos;
        int nesting = 0;
        while (end < with_list.size() && !(with_list[end] == ';' && nesting == 0)) {
            if (with_list[end] == '<' || with_list[end] == '(') {
                ++nesting;
            } else if (with_list[end] == '>' || with_list[end] == ')') {
                --nesting;
            }
            ++end;
        }
        const std::string entry = with_list.substr(pos, end - pos);
        const std::size_t eq = entry.find(" = ");
        if (eq != std::string::npos) {
            std::string key = entry.substr(0, eq);
            const std::size_t blank = key.rfind(' ');
            if (blank != std::string::npos) {
                key = key.substr(blank + 1);
            }
            substitutions.emplace_back(key, entry.substr(eq + 3));
        }
        pos = end + 1;
        while (pos < with_list.size() && with_list[pos] == ' ') {
            ++pos;
        }
    }
    std::string result;
    for (std::size_t i = 0; i < name.size();) {
        if (is_identifier_char(name[i])) {
            std::size_t j = i;
            while (j < name.size() && is_identifier_char(name[j])) {
                ++j;
            }
            std::string token = name.substr(i, j - i);
            for (const auto& [key, value] : substitutions) {
                if (key == token) {
                    token = value;
                    break;
                }
            }
            result += token;
            i = j;
        } else {
            result += name[i++];
        }
    }
    return result;
}

inline const char* colour_of(DiagnosticKind kind) {
    switch (kind) {
        case DiagnosticKind::error:
            return red;
        case DiagnosticKind::warning:
            return yellow;
        case DiagnosticKind::info:
            break;
    }
    return green;
}

inline const char* prefix_of(DiagnosticKind kind) {
    switch (kind) {
        case DiagnosticKind::error:
            return error_prefix;
        case DiagnosticKind::warning:
            return warning_prefix;
        case DiagnosticKind::info:
            break;
    }
    return "";
}

}  // namespace detail

// The console line of a diagnostic as it is written to std::cout, without the line end:
// colour, prefix, text, colour reset and, for failures and warnings, the location.
inline std::string console_line(const Diagnostic& diagnostic) {
    std::string text = detail::colour_of(diagnostic.kind);
    text += detail::prefix_of(diagnostic.kind);
    text += diagnostic.message;
    text += detail::reset;
    if (diagnostic.kind != DiagnosticKind::info) {
        text += " (in function " + diagnostic.function + ":" + std::to_string(diagnostic.line) +
                " in file " + diagnostic.file + ")";
    }
    return text;
}

namespace detail {

// Hands a diagnostic to the thread's sink, or writes its console line to std::cout with a
// line end and flush (warnings and info messages: one more explicit flush).
inline void emit(DiagnosticKind kind, const std::string& text, const char* function, int line,
                 const char* file) {
    Diagnostic diagnostic;
    diagnostic.kind = kind;
    diagnostic.message = text;
    diagnostic.function = function_name(function);
    diagnostic.line = line;
    diagnostic.file = file;
    if (current_sink != nullptr) {
        current_sink->write(diagnostic);
        return;
    }
    std::cout << console_line(diagnostic) << std::endl;
    if (kind != DiagnosticKind::error) {
        std::cout.flush();
    }
}

// Writes the red line of a failed check and throws with the uncoloured text.
[[noreturn]] inline void fail(const std::string& text, const char* function, int line,
                              const char* file) {
    if (!silent_failures) {
        emit(DiagnosticKind::error, text, function, line, file);
    }
    std::ostringstream message;
    message << error_prefix << text;
    throw std::runtime_error(message.str());
}

template <typename L, typename R>
[[noreturn]] void fail_comparison(const L& lhs, const char* operator_text, const R& rhs,
                                  const char* function, int line, const char* file) {
    std::ostringstream text;
    text << assertion_prefix << lhs << operator_text << rhs;
    fail(text.str(), function, line, file);
}

template <typename M>
[[noreturn]] void fail_not_finite(const M& matrix, const char* function, int line,
                                  const char* file) {
    std::ostringstream text;
    text << assertion_prefix << "Not finite " << matrix;
    fail(text.str(), function, line, file);
}

inline void warning(const std::string& text, const char* function, int line, const char* file) {
    emit(DiagnosticKind::warning, text, function, line, file);
}

inline void info(const std::string& text, const char* function, int line, const char* file) {
    emit(DiagnosticKind::info, text, function, line, file);
}

}  // namespace detail

// Sends the diagnostics of the calling thread to `sink` for the guard's lifetime, then
// restores what was there before (guards nest). Other threads are not affected: a run that
// starts worker threads installs the sink there itself if they may report (see
// diagnostics_sink), and the sink must then accept calls from several threads.
class ScopedDiagnosticsSink {
  public:
    explicit ScopedDiagnosticsSink(DiagnosticsSink& sink) : previous_(detail::current_sink) {
        detail::current_sink = &sink;
    }
    ~ScopedDiagnosticsSink() { detail::current_sink = previous_; }
    ScopedDiagnosticsSink(const ScopedDiagnosticsSink&) = delete;
    ScopedDiagnosticsSink& operator=(const ScopedDiagnosticsSink&) = delete;

  private:
    DiagnosticsSink* previous_;
};

// The sink installed on the calling thread, or nullptr when its lines go to std::cout.
inline DiagnosticsSink* diagnostics_sink() {
    return detail::current_sink;
}

}  // namespace Diff

#define DIFF_ASSERT_COMPARISON_(lhs, rhs, op, op_text)                                          \
    do {                                                                                        \
        const auto& diff_lhs_ = (lhs);                                                          \
        const auto& diff_rhs_ = (rhs);                                                          \
        if (!(diff_lhs_ op diff_rhs_)) {                                                        \
            ::Diff::detail::fail_comparison(diff_lhs_, op_text, diff_rhs_, __PRETTY_FUNCTION__, \
                                            __LINE__, __FILE__);                                \
        }                                                                                       \
    } while (false)

// Comparison assertions: both operands are written when the comparison is false.
#define DIFF_ASSERT_GEQ(lhs, rhs) DIFF_ASSERT_COMPARISON_(lhs, rhs, >=, " >= ")
#define DIFF_ASSERT_EQ(lhs, rhs) DIFF_ASSERT_COMPARISON_(lhs, rhs, ==, " == ")
#define DIFF_ASSERT_LEQ(lhs, rhs) DIFF_ASSERT_COMPARISON_(lhs, rhs, <=, " <= ")
#define DIFF_ASSERT_LESS(lhs, rhs) DIFF_ASSERT_COMPARISON_(lhs, rhs, <, " < ")
#define DIFF_ASSERT_GREATER(lhs, rhs) DIFF_ASSERT_COMPARISON_(lhs, rhs, >, " > ")

// Condition assertion: the expression's source text is written when it is false.
#define DIFF_ASSERT(expression)                                                               \
    do {                                                                                      \
        if (!(expression)) {                                                                  \
            ::Diff::detail::fail(std::string(::Diff::detail::assertion_prefix) + #expression, \
                                 __PRETTY_FUNCTION__, __LINE__, __FILE__);                    \
        }                                                                                     \
    } while (false)

// Finiteness assertion on a dense Eigen vector or matrix: the whole matrix is written.
#define DIFF_ASSERT_FINITE(matrix)                                                       \
    do {                                                                                 \
        const auto& diff_matrix_ = (matrix);                                             \
        if (!diff_matrix_.allFinite()) {                                                 \
            ::Diff::detail::fail_not_finite(diff_matrix_, __PRETTY_FUNCTION__, __LINE__, \
                                            __FILE__);                                   \
        }                                                                                \
    } while (false)

// Unconditional failure; the argument may stream values: DIFF_ERROR("index " << i).
#define DIFF_ERROR(message)                                                              \
    do {                                                                                 \
        std::ostringstream diff_text_;                                                   \
        diff_text_ << message;                                                           \
        ::Diff::detail::fail(diff_text_.str(), __PRETTY_FUNCTION__, __LINE__, __FILE__); \
    } while (false)

// Yellow warning with location; execution goes on.
#define DIFF_WARNING(message)                                                               \
    do {                                                                                    \
        std::ostringstream diff_text_;                                                      \
        diff_text_ << message;                                                              \
        ::Diff::detail::warning(diff_text_.str(), __PRETTY_FUNCTION__, __LINE__, __FILE__); \
    } while (false)

// Green progress message without prefix or location.
#define DIFF_INFO(message)                                                               \
    do {                                                                                 \
        std::ostringstream diff_text_;                                                   \
        diff_text_ << message;                                                           \
        ::Diff::detail::info(diff_text_.str(), __PRETTY_FUNCTION__, __LINE__, __FILE__); \
    } while (false)
