#include "bindings/python_run.hpp"

#include <optional>
#include <string>
#include <utility>

#include "bindings/convert.hpp"

namespace py = pybind11;

namespace Bindings {
namespace {

// Thrown through the native run when Python code called from it (a hook, the diagnostics
// handler) raised. It holds no Python object, so it may unwind with the interpreter lock
// released; the Python error itself waits in PythonRun until the lock is held again. Not a
// std::exception, so that the element loops, which keep the first std::exception of an
// element, let it through untouched.
struct PythonCallFailed {};

const char* kind_name(Diff::DiagnosticKind kind) {
    switch (kind) {
        case Diff::DiagnosticKind::error:
            return "error";
        case Diff::DiagnosticKind::warning:
            return "warning";
        case Diff::DiagnosticKind::info:
            break;
    }
    return "info";
}

}  // namespace

PythonRun::PythonRun(py::object on_round, py::object on_diagnostic)
    : on_round_(std::move(on_round)), on_diagnostic_(std::move(on_diagnostic)) {
    const py::module_ threading = py::module_::import("threading");
    on_main_thread_ =
        threading.attr("get_ident")().equal(threading.attr("main_thread")().attr("ident"));
}

void PythonRun::operator()(Quadlevel::RunOptions options, const Run& run) {
    options.before_iteration = [this] { check_signals(); };
    options.after_round = [this](const Quadlevel::RoundProgress& p) { report_round(p); };
    {
        py::gil_scoped_release unlocked;
        // Without a handler the lines go to standard output, as `quadlevel` writes them.
        std::optional<Diff::ScopedDiagnosticsSink> sink;
        if (!on_diagnostic_.is_none()) {
            sink.emplace(static_cast<Diff::DiagnosticsSink&>(*this));
        }
        try {
            run(options);
        } catch (...) {
            // A Python error is the cause of whatever ended the run; it is in pending_.
            if (!pending_) {
                throw;
            }
        }
    }
    if (pending_) {
        std::rethrow_exception(std::exchange(pending_, nullptr));
    }
}

template <typename F>
void PythonRun::call_python(F&& f) {
    {
        py::gil_scoped_acquire locked;
        if (pending_) {
            throw PythonCallFailed{};  // the run is ending already
        }
        try {
            std::forward<F>(f)();
            return;
        } catch (...) {
            pending_ = std::current_exception();
        }
    }
    throw PythonCallFailed{};
}

void PythonRun::check_signals() {
    // Only the main thread runs Python's signal handlers; elsewhere there is nothing to
    // check, and the lock is not taken.
    if (!on_main_thread_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (signals_checked_ && now - last_signal_check_ < signal_check_interval) {
        return;
    }
    signals_checked_ = true;
    last_signal_check_ = now;
    call_python([] {
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    });
}

void PythonRun::report_round(const Quadlevel::RoundProgress& p) {
    if (on_round_.is_none()) {
        return;
    }
    call_python([&] {
        on_round_(p.round, p.rounds, p.energy, p.weight, p.iterations,
                  unscaled_positions(p.scaled_x, p.scale_factor));
    });
}

void PythonRun::write(const Diff::Diagnostic& diagnostic) {
    call_python([&] { on_diagnostic_(diagnostic); });
}

void register_diagnostic(py::module_& m) {
    py::class_<Diff::Diagnostic>(m, "Diagnostic",
                                 "One console line of a run, as run hands it over.")
        .def_property_readonly(
            "kind", [](const Diff::Diagnostic& d) { return kind_name(d.kind); },
            "'error' (a failed check; the run raises), 'warning' or 'info'.")
        .def_readonly("message", &Diff::Diagnostic::message,
                      "The text without colour, prefix and location.")
        .def_readonly("function", &Diff::Diagnostic::function,
                      "Qualified name of the native function that raised it.")
        .def_readonly("line", &Diff::Diagnostic::line, "Its source line.")
        .def_readonly("file", &Diff::Diagnostic::file, "Path of its source file.")
        .def(
            "console_line", [](const Diff::Diagnostic& d) { return Diff::console_line(d); },
            "The line as the native quadlevel function writes it, with colour and location "
            "(without the line end).")
        .def("__repr__", [](const Diff::Diagnostic& d) {
            return "<Diagnostic " + std::string(kind_name(d.kind)) + " " +
                   std::string(py::repr(py::str(d.message))) + ">";
        });
}

}  // namespace Bindings
