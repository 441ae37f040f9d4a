// Python module _cpp_qlvl: the settings record, the run `quadlevel` exactly as the native
// function takes it (pybind11 converts lists of 3-vectors and lists of lists; the interpreter
// lock stays held and the console lines go to std::cout), and `planarize_array`, the NumPy
// entry point that the quadlevel package uses: it runs without the interpreter lock and
// hands every console line to Python instead of writing it.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "diff/diagnostics.hpp"
#include "fast/run.hpp"
#include "module/quadlevel.hpp"

namespace py = pybind11;

namespace {

using Quadlevel::QuadlevelSettings;

bool is_integer_dtype(const py::array& array) {
    const char kind = array.dtype().kind();
    return kind == 'i' || kind == 'u';
}

std::vector<Eigen::Vector3d> vertices_from_array(const py::handle& object) {
    if (!py::isinstance<py::array>(object)) {
        throw py::type_error("vertices must be a NumPy array of shape (n, 3)");
    }
    const py::array array = py::reinterpret_borrow<py::array>(object);
    const char kind = array.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u') {
        throw py::type_error("vertices must have a real numeric dtype, got " +
                             std::string(py::str(array.dtype())));
    }
    if (array.ndim() != 2 || array.shape(1) != 3) {
        throw py::value_error("vertices must have shape (n, 3), got " +
                              std::string(py::str(py::getattr(array, "shape"))));
    }
    // Converts other real dtypes once; float64 input of any strides is read in place.
    const auto values = py::array_t<double, py::array::forcecast>::ensure(array);
    if (!values) {
        throw py::error_already_set();
    }
    const auto view = values.unchecked<2>();
    std::vector<Eigen::Vector3d> vertices(static_cast<std::size_t>(view.shape(0)));
    for (py::ssize_t i = 0; i < view.shape(0); ++i) {
        vertices[static_cast<std::size_t>(i)] = Eigen::Vector3d(view(i, 0), view(i, 1), view(i, 2));
    }
    return vertices;
}

// Converts any integer array to 32-bit indices; a value outside the 32-bit range is an
// error that names it (unsigned arrays are read as unsigned, so 2**63 reads as 2**63).
py::array_t<int64_t> checked_indices(const py::array& array, const char* what) {
    if (array.dtype().kind() == 'u') {
        const auto values = py::array_t<uint64_t, py::array::forcecast>::ensure(array);
        if (!values) {
            throw py::error_already_set();
        }
        const uint64_t* data = values.data();
        for (py::ssize_t i = 0; i < values.size(); ++i) {
            if (data[i] > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
                throw py::value_error(std::string(what) + " index " + std::to_string(data[i]) +
                                      " does not fit in a 32-bit integer");
            }
        }
    }
    auto indices = py::array_t<int64_t, py::array::forcecast | py::array::c_style>::ensure(array);
    if (!indices) {
        throw py::error_already_set();
    }
    const int64_t* data = indices.data();
    for (py::ssize_t i = 0; i < indices.size(); ++i) {
        if (data[i] < std::numeric_limits<int>::min() ||
            data[i] > std::numeric_limits<int>::max()) {
            throw py::value_error(std::string(what) + " index " + std::to_string(data[i]) +
                                  " does not fit in a 32-bit integer");
        }
    }
    return indices;
}

std::vector<std::vector<int>> faces_from_object(const py::handle& object) {
    if (py::isinstance<py::array>(object)) {
        const py::array array = py::reinterpret_borrow<py::array>(object);
        if (!is_integer_dtype(array)) {
            throw py::type_error("faces must be an integer array, got dtype " +
                                 std::string(py::str(array.dtype())));
        }
        if (array.ndim() != 2) {
            throw py::value_error("a faces array must have shape (m, k)");
        }
        // The checked array may be a converted copy: it must outlive the view.
        const py::array_t<int64_t> indices = checked_indices(array, "face");
        const auto view = indices.unchecked<2>();
        std::vector<std::vector<int>> faces(static_cast<std::size_t>(view.shape(0)));
        for (py::ssize_t f = 0; f < view.shape(0); ++f) {
            std::vector<int>& face = faces[static_cast<std::size_t>(f)];
            face.reserve(static_cast<std::size_t>(view.shape(1)));
            for (py::ssize_t c = 0; c < view.shape(1); ++c) {
                face.push_back(static_cast<int>(view(f, c)));
            }
        }
        return faces;
    }
    py::detail::make_caster<std::vector<std::vector<int>>> caster;
    if (!caster.load(object, true)) {
        throw py::type_error(
            "faces must be a list of lists of 32-bit integers or an (m, k) integer array");
    }
    return py::detail::cast_op<std::vector<std::vector<int>>&&>(std::move(caster));
}

std::vector<int> fixed_from_object(const py::handle& object) {
    if (object.is_none()) {
        return {};
    }
    if (py::isinstance<py::array>(object)) {
        const py::array array = py::reinterpret_borrow<py::array>(object);
        if (!is_integer_dtype(array)) {
            throw py::type_error("fixed must hold integer vertex indices, got dtype " +
                                 std::string(py::str(array.dtype())));
        }
        if (array.ndim() != 1) {
            throw py::value_error("fixed must be a one-dimensional array of vertex indices");
        }
        const py::array_t<int64_t> indices = checked_indices(array, "fixed vertex");
        const auto view = indices.unchecked<1>();
        std::vector<int> fixed;
        fixed.reserve(static_cast<std::size_t>(view.shape(0)));
        for (py::ssize_t i = 0; i < view.shape(0); ++i) {
            fixed.push_back(static_cast<int>(view(i)));
        }
        return fixed;
    }
    py::detail::make_caster<std::vector<int>> caster;
    if (!caster.load(object, true)) {
        throw py::type_error("fixed must be a sequence of 32-bit integer vertex indices");
    }
    return py::detail::cast_op<std::vector<int>&&>(std::move(caster));
}

py::array_t<double> positions_array(const std::vector<Eigen::Vector3d>& positions) {
    py::array_t<double> result({static_cast<py::ssize_t>(positions.size()), py::ssize_t{3}});
    auto view = result.mutable_unchecked<2>();
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const auto row = static_cast<py::ssize_t>(i);
        view(row, 0) = positions[i].x();
        view(row, 1) = positions[i].y();
        view(row, 2) = positions[i].z();
    }
    return result;
}

py::array_t<double> unscaled_positions(const Eigen::VectorXd& scaled_x, double scale_factor) {
    const auto n = static_cast<py::ssize_t>(scaled_x.size() / 3);
    py::array_t<double> result({n, py::ssize_t{3}});
    auto view = result.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < n; ++i) {
        for (py::ssize_t c = 0; c < 3; ++c) {
            view(i, c) = scaled_x(3 * i + c) / scale_factor;
        }
    }
    return result;
}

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

// Thrown through the native run when Python code called from it (a hook, the diagnostics
// handler) raised. It holds no Python object, so it may unwind with the interpreter lock
// released; the Python error itself waits in PythonRun until the lock is held again. Not a
// std::exception, so that the element loops, which keep the first std::exception of an
// element, let it through untouched.
struct PythonCallFailed {};

// What Python hands to a run besides the mesh: the per-round callback and what it is
// given, and the handler of the run's console lines.
struct PythonHooks {
    py::object progress;  // None or a callable
    bool with_iterations = false;
    bool with_positions = false;
    py::object diagnostics;  // a callable taking one Diagnostic
};

// Runs a planarization on behalf of Python. Everything Python-facing of a run lives here,
// so that every engine behind the module behaves the same: the run is a callable of the
// RunOptions that it must honour, and it runs with the interpreter lock released, so that
// other Python threads (a host's interface, a notebook, a server) keep running. The lock is
// taken back only for Python's work:
//   - before_iteration: Ctrl-C checks (on the main thread, at most every 50 ms), which end
//     the run with KeyboardInterrupt;
//   - after_round: the progress callback;
//   - every diagnostic of the calling thread (a Diff::ScopedDiagnosticsSink is installed
//     for the run), handed to `diagnostics` in order and at once, so an error's record is
//     in Python before its exception.
// A Python exception raised by any of them is kept, with the lock held, while the native run
// unwinds (as PythonCallFailed), and is raised again unchanged when the run has returned; it
// wins over whatever the run throws while it unwinds. A run that starts worker threads may
// install the same sink there (Diff::diagnostics_sink()): the lock serialises the calls, the
// first Python error is kept, and the run must end by throwing once its workers are joined.
// Construct and call with the interpreter lock held.
class PythonRun : private Diff::DiagnosticsSink {
  public:
    using Run = std::function<std::vector<Eigen::Vector3d>(const Quadlevel::RunOptions&)>;

    explicit PythonRun(PythonHooks hooks) : hooks_(std::move(hooks)) {
        const py::module_ threading = py::module_::import("threading");
        on_main_thread_ =
            threading.attr("get_ident")().equal(threading.attr("main_thread")().attr("ident"));
    }

    // Runs `run` with `options` (its two hooks replaced by Python's) and returns its result;
    // Python's exceptions and the run's own pass through.
    std::vector<Eigen::Vector3d> operator()(Quadlevel::RunOptions options, const Run& run) {
        options.before_iteration = [this] { check_signals(); };
        options.after_round = [this](const Quadlevel::RoundProgress& p) { report_round(p); };
        std::vector<Eigen::Vector3d> result;
        {
            py::gil_scoped_release unlocked;
            const Diff::ScopedDiagnosticsSink sink(*this);
            try {
                result = run(options);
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
        return result;
    }

    // Newton iterations of the rounds finished so far.
    int64_t iterations() const { return iterations_; }

  private:
    static constexpr std::chrono::milliseconds signal_check_interval{50};

    // Calls f with the interpreter lock held; if it throws, keeps its exception and throws
    // PythonCallFailed.
    template <typename F>
    void call_python(F&& f) {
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

    void check_signals() {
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

    void report_round(const Quadlevel::RoundProgress& p) {
        iterations_ += p.iterations;
        if (hooks_.progress.is_none()) {
            return;
        }
        call_python([&] {
            py::list args;
            args.append(p.round);
            args.append(p.rounds);
            args.append(p.energy);
            args.append(p.weight);
            if (hooks_.with_iterations) {
                args.append(p.iterations);
            }
            if (hooks_.with_positions) {
                args.append(unscaled_positions(p.scaled_x, p.scale_factor));
            }
            hooks_.progress(*args);
        });
    }

    void write(const Diff::Diagnostic& diagnostic) override {
        call_python([&] { hooks_.diagnostics(diagnostic); });
    }

    PythonHooks hooks_;
    bool on_main_thread_ = false;
    bool signals_checked_ = false;
    std::chrono::steady_clock::time_point last_signal_check_;
    int64_t iterations_ = 0;
    std::exception_ptr pending_;
};

// The package's handler of console lines (logging and warnings), for calls that bring none.
py::object default_diagnostics(bool verbose) {
    return py::module_::import("quadlevel._diagnostics").attr("native_handler")(verbose);
}

// The arguments that both array entries take, converted and checked with the interpreter
// lock held: the mesh as native containers, the thread count, and the Python hooks.
struct ArrayCall {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<std::vector<int>> faces;
    std::vector<int> fixed;
    int threads = 1;
    // The run reads its own copy of the settings: the record stays with Python, which may
    // change it from another thread while the lock is released.
    QuadlevelSettings settings;
    PythonHooks hooks;
};

ArrayCall array_call(const py::object& vertices_object, const py::object& faces_object,
                     const py::object& fixed_object, const QuadlevelSettings& settings,
                     const py::object& progress, bool with_iterations, bool with_positions,
                     int threads, const py::object& diagnostics) {
    ArrayCall call;
    call.vertices = vertices_from_array(vertices_object);
    call.faces = faces_from_object(faces_object);
    call.fixed = fixed_from_object(fixed_object);
    if (!progress.is_none() && !PyCallable_Check(progress.ptr())) {
        throw py::type_error("progress must be a callable or None");
    }
    if (!diagnostics.is_none() && !PyCallable_Check(diagnostics.ptr())) {
        throw py::type_error("diagnostics must be a callable or None");
    }
    if (threads < 0) {
        throw py::value_error("threads must be 0 (all cores) or a positive count");
    }
    call.threads = threads == 0
                       ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))
                       : threads;
    call.settings = settings;
    call.hooks.progress = progress;
    call.hooks.with_iterations = with_iterations;
    call.hooks.with_positions = with_positions;
    call.hooks.diagnostics =
        diagnostics.is_none() ? default_diagnostics(settings.verbose) : diagnostics;
    return call;
}

py::object planarize_array(const py::object& vertices_object, const py::object& faces_object,
                           const py::object& fixed_object, const QuadlevelSettings& settings,
                           const py::object& progress, bool with_iterations, bool with_positions,
                           bool return_iterations, int threads, const py::object& diagnostics) {
    ArrayCall call = array_call(vertices_object, faces_object, fixed_object, settings, progress,
                                with_iterations, with_positions, threads, diagnostics);
    Quadlevel::RunOptions options;
    options.evaluation_threads = call.threads;
    PythonRun python_run(std::move(call.hooks));
    const std::vector<Eigen::Vector3d> result =
        python_run(options, [&](const Quadlevel::RunOptions& run_options) {
            return Quadlevel::quadlevel_with_options(call.vertices, call.faces, call.fixed,
                                                     call.settings, run_options);
        });
    py::array_t<double> positions = positions_array(result);
    if (return_iterations) {
        return py::make_tuple(positions, python_run.iterations());
    }
    return std::move(positions);
}

// The schedule's tuning from a dict of its field names (for experiments); unknown names and
// values of the wrong type are errors.
Fast::Schedule schedule_from(const py::dict& values) {
    Fast::Schedule schedule;
    for (const auto& item : values) {
        const std::string name = py::str(item.first);
        const py::handle value = item.second;
        if (name == "round_converged") {
            schedule.round_converged = value.cast<double>();
        } else if (name == "settled_growth") {
            schedule.settled_growth = value.cast<double>();
        } else if (name == "settled_exponent") {
            schedule.settled_exponent = value.cast<double>();
        } else if (name == "settle_rounds") {
            schedule.settle_rounds = value.cast<int>();
        } else if (name == "settled_ratio") {
            schedule.settled_ratio = value.cast<double>();
        } else if (name == "follow_path") {
            schedule.follow_path = value.cast<bool>();
        } else if (name == "reuse_iterations") {
            schedule.reuse_iterations = value.cast<int>();
        } else if (name == "reuse_tolerance") {
            schedule.reuse_tolerance = value.cast<double>();
        } else if (name == "damping_floor") {
            schedule.damping_floor = value.cast<double>();
        } else {
            throw py::value_error("unknown schedule field '" + name + "'");
        }
    }
    return schedule;
}

py::tuple planarize_fast_array(const py::object& vertices_object, const py::object& faces_object,
                               const py::object& fixed_object, const QuadlevelSettings& settings,
                               const py::object& progress, double tolerance,
                               const std::string& hessian, bool with_iterations,
                               bool with_positions, int threads, const py::object& diagnostics,
                               const py::dict& schedule) {
    ArrayCall call = array_call(vertices_object, faces_object, fixed_object, settings, progress,
                                with_iterations, with_positions, threads, diagnostics);
    if (!(tolerance >= 0.0)) {
        throw py::value_error("tolerance must be a number >= 0");
    }
    Fast::Settings fast;
    fast.tolerance = tolerance;
    fast.threads = call.threads;
    fast.schedule = schedule_from(schedule);
    if (hessian == "gauss-newton") {
        fast.hessian = Fast::HessianKind::gauss_newton;
    } else if (hessian == "exact") {
        fast.hessian = Fast::HessianKind::exact;
    } else {
        throw py::value_error("hessian must be 'gauss-newton' or 'exact', got '" + hessian + "'");
    }
    PythonRun python_run(std::move(call.hooks));
    Fast::Result result;
    python_run(Quadlevel::RunOptions{}, [&](const Quadlevel::RunOptions& run_options) {
        result = Fast::planarize(call.vertices, call.faces, call.fixed, call.settings, fast,
                                 run_options);
        return result.positions;
    });
    py::dict info;
    info["rounds"] = result.rounds;
    info["settled_round"] = result.settled_round;
    info["iterations"] = result.iterations;
    info["shifted_factorisations"] = result.shifted_factorisations;
    info["initial_planarity"] = result.initial_planarity;
    info["final_planarity"] = result.final_planarity;
    info["final_weight"] = result.final_weight;
    info["tolerance_reached"] = result.tolerance_reached;
    info["kept_best"] = result.kept_best;
    py::dict profile;
    profile["setup"] = result.profile.setup;
    profile["assembly"] = result.profile.assembly;
    profile["factorisation"] = result.profile.factorisation;
    profile["solve"] = result.profile.solve;
    profile["line_search"] = result.profile.line_search;
    profile["measure"] = result.profile.measure;
    profile["factorisations"] = result.profile.factorisations;
    profile["energy_evaluations"] = result.profile.energy_evaluations;
    info["profile"] = profile;
    return py::make_tuple(positions_array(result.positions), info);
}

}  // namespace

PYBIND11_MODULE(_cpp_qlvl, m) {
    m.doc() =
        "Quadlevel: A small geometry processing package for mesh planarization written in C++.";

    py::class_<QuadlevelSettings>(m, "QuadlevelSettings")
        .def(py::init<>())
        .def_readwrite("optimization_rounds", &QuadlevelSettings::optimization_rounds)
        .def_readwrite("max_iterations", &QuadlevelSettings::max_iterations)
        .def_readwrite("closeness_weight", &QuadlevelSettings::closeness_weight)
        .def_readwrite("min_closeness_weight", &QuadlevelSettings::min_closeness_weight)
        .def_readwrite("verbose", &QuadlevelSettings::verbose)
        .def_readwrite("projection_eps", &QuadlevelSettings::projection_eps)
        .def_readwrite("w_identity", &QuadlevelSettings::w_identity)
        .def_readwrite("convergence_eps", &QuadlevelSettings::convergence_eps);

    py::class_<Diff::Diagnostic>(m, "Diagnostic",
                                 "One console line of a run, as planarize_array hands it over.")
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

    m.def("planarize_fast_array", &planarize_fast_array, py::arg("vertices"), py::arg("faces"),
          py::arg("fixed"), py::arg("settings"), py::arg("progress") = py::none(), py::kw_only(),
          py::arg("tolerance") = 1e-6, py::arg("hessian") = "gauss-newton",
          py::arg("with_iterations") = false, py::arg("with_positions") = false,
          py::arg("threads") = 1, py::arg("diagnostics") = py::none(),
          py::arg("schedule") = py::dict(),
          R"doc(Planarize a mesh with the fast engine; arguments as for ``planarize_array``.

The fast engine minimises the same energy as ``quadlevel`` on the same prepared mesh, with
Gauss-Newton steps, a sparse Cholesky factorisation and a closeness-weight schedule that
adapts to the steps, and stops as soon as the largest face planarity is at most
``tolerance`` (0: runs its whole schedule). ``hessian`` chooses the element Hessians
(``"gauss-newton"``, the default, or ``"exact"``, projected per element); ``schedule`` may
override the schedule's tuning for experiments (``round_converged``, ``settled_growth``,
``settled_exponent``, ``settle_rounds``, ``settled_ratio``, ``follow_path``,
``reuse_iterations``, ``reuse_tolerance``, ``damping_floor``).

Returns
-------
tuple
    ``(positions, info)``: the (n, 3) float64 positions and a dict with ``rounds``,
    ``settled_round``, ``iterations``, ``shifted_factorisations``, ``initial_planarity``,
    ``final_planarity``, ``final_weight``, ``tolerance_reached``, ``kept_best`` and
    ``profile`` (seconds and counts of the run's phases).
)doc");

    m.def("quadlevel", &Quadlevel::quadlevel,
          "Continuous optimization that makes quad faces planar with minimal geometric loss.");

    m.def("planarize_array", &planarize_array, py::arg("vertices"), py::arg("faces"),
          py::arg("fixed"), py::arg("settings"), py::arg("progress") = py::none(), py::kw_only(),
          py::arg("with_iterations") = false, py::arg("with_positions") = false,
          py::arg("return_iterations") = false, py::arg("threads") = 1,
          py::arg("diagnostics") = py::none(),
          R"doc(Planarize a mesh given as NumPy arrays; the same run as ``quadlevel``.

The run releases the interpreter lock, so other Python threads keep running, and calls
from several threads at once are safe (each gives the bits it gives alone). Its console
lines are not written to standard output: each goes to ``diagnostics`` as it happens.

Parameters
----------
vertices : numpy.ndarray
    (n, 3) array of vertex positions, real dtype, any strides.
faces : list of list of int or numpy.ndarray
    Faces as lists of vertex indices in boundary order, or an (m, k) integer array.
fixed : sequence of int, numpy.ndarray or None
    Indices of vertices that must not move.
settings : QuadlevelSettings
    Settings of the run (read once, when the call starts).
progress : callable, optional
    Called after every round as ``progress(round, rounds, energy, weight)``, followed by
    the Newton iterations taken in the round when ``with_iterations`` is true and then the
    current (n, 3) positions when ``with_positions`` is true.
with_iterations : bool
    Pass the round's Newton iteration count to ``progress``.
with_positions : bool
    Pass the current positions to ``progress``.
return_iterations : bool
    Return ``(positions, newton_iterations)`` instead of the positions alone.
threads : int
    Threads for evaluating the energy's elements: 1 (default) the calling thread only,
    0 every core. The result is bit-identical for every thread count.
diagnostics : callable, optional
    Called with a ``Diagnostic`` (``kind``, ``message``, ``function``, ``line``, ``file``)
    for every console line of the run, in order, on the calling thread; an error's record
    comes before its exception. By default the lines go to the ``quadlevel`` logger and
    the warnings to ``warnings.warn`` (see ``quadlevel`` package), and with
    ``settings.verbose`` the info lines are printed on ``sys.stdout`` when logging does
    not show them.

Returns
-------
numpy.ndarray
    (n, 3) float64 array of the new positions.

Raises
------
TypeError, ValueError
    Arrays of the wrong type or shape, indices that do not fit in 32 bits.
RuntimeError
    A failed check of the run (bad face, out-of-range index, non-finite input, ...).
KeyboardInterrupt
    Ctrl-C during a run on the main thread (runs on other threads do not see it); no
    partial result is returned.
Exception
    Whatever ``progress`` or ``diagnostics`` raised, unchanged; no result.
)doc");
}
