// python_run.hpp: a native run driven from Python.
//
// PythonRun           runs a native run with the interpreter lock released, with its hooks
//                     calling Python: the round callback after every round, the
//                     diagnostics handler for every console line, and Python's signal
//                     handlers (Ctrl-C) between Newton iterations on the main thread. What
//                     Python raises there ends the run and is raised again, unchanged, once
//                     the lock is held again.
// register_diagnostic registers the Diagnostic class that the diagnostics handler is given.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>

#include "diff/diagnostics.hpp"
#include "module/settings.hpp"

namespace Bindings {

class PythonRun : private Diff::DiagnosticsSink {
  public:
    using Run = std::function<void(const Quadlevel::RunOptions&)>;

    // on_round(round, rounds, energy, weight, iterations, positions) and
    // on_diagnostic(Diagnostic); either may be None. Needs the interpreter lock.
    PythonRun(pybind11::object on_round, pybind11::object on_diagnostic);

    // Calls `run` with `options`, its iteration and round hooks replaced by Python's, with
    // the interpreter lock released (called with it held). Python's exceptions and the
    // run's own pass through.
    void operator()(Quadlevel::RunOptions options, const Run& run);

  private:
    static constexpr std::chrono::milliseconds signal_check_interval{50};

    // Calls f with the interpreter lock held; if it throws, keeps its exception and ends the
    // run.
    template <typename F>
    void call_python(F&& f);
    void check_signals();
    void report_round(const Quadlevel::RoundProgress& p);
    void write(const Diff::Diagnostic& diagnostic) override;

    pybind11::object on_round_;
    pybind11::object on_diagnostic_;
    bool on_main_thread_ = false;
    bool signals_checked_ = false;
    std::chrono::steady_clock::time_point last_signal_check_;
    std::exception_ptr pending_;
};

void register_diagnostic(pybind11::module_& m);

}  // namespace Bindings
