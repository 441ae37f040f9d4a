// Python module _cpp_qlvl, the only file that knows Python.
//
// QuadlevelSettings, quadlevel  the settings record and the reference run exactly as the
//                               native function takes it: pybind11 converts lists of
//                               3-vectors and lists of lists, the interpreter lock stays
//                               held and the console lines go to std::cout.
// run                           the one entry of the quadlevel package: either engine on
//                               NumPy arrays (faces as offsets and indices), with the
//                               interpreter lock released; returns the positions and a
//                               RunInfo of the same shape for both engines.
// Diagnostic, RunInfo           what `run` hands over: console lines and the run's account.
// usable_cores, resolve_threads, near_zero_edge, fast_defaults
//                               the rules that the package must apply as the run does,
//                               read from here rather than copied.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/planarity.hpp"
#include "core/thread_pool.hpp"
#include "core/threads.hpp"
#include "diff/diagnostics.hpp"
#include "fast/run.hpp"
#include "linalg/sparse_cholesky.hpp"
#include "module/prepare.hpp"
#include "module/quadlevel.hpp"
#include "terms/surface.hpp"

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

// One-dimensional integer array of `what`, as 64-bit integers (a converted copy if need be).
py::array_t<int64_t> index_array(const py::handle& object, const char* what) {
    if (!py::isinstance<py::array>(object)) {
        throw py::type_error(std::string(what) + " must be a one-dimensional NumPy integer array");
    }
    const py::array array = py::reinterpret_borrow<py::array>(object);
    if (!is_integer_dtype(array)) {
        throw py::type_error(std::string(what) + " must be an integer array, got dtype " +
                             std::string(py::str(array.dtype())));
    }
    if (array.ndim() != 1) {
        throw py::value_error(std::string(what) + " must be one-dimensional, got shape " +
                              std::string(py::str(py::getattr(array, "shape"))));
    }
    return checked_indices(array, what);
}

// Faces given as compressed rows: face f has the corners indices[offsets[f]:offsets[f+1]].
std::vector<std::vector<int>> faces_from_csr(const py::handle& offsets_object,
                                             const py::handle& indices_object) {
    const py::array_t<int64_t> offsets = index_array(offsets_object, "face_offsets");
    const py::array_t<int64_t> indices = index_array(indices_object, "face_indices");
    const auto o = offsets.unchecked<1>();
    const auto corners = indices.unchecked<1>();
    if (o.shape(0) == 0) {
        throw py::value_error(
            "face_offsets must have one entry more than there are faces (0 for no face)");
    }
    if (o(0) != 0) {
        throw py::value_error("face_offsets must start at 0, got " + std::to_string(o(0)));
    }
    for (py::ssize_t f = 0; f + 1 < o.shape(0); ++f) {
        if (o(f + 1) < o(f)) {
            throw py::value_error("face_offsets must not decrease: entry " + std::to_string(f + 1) +
                                  " is " + std::to_string(o(f + 1)) + ", after " +
                                  std::to_string(o(f)));
        }
    }
    if (o(o.shape(0) - 1) != corners.shape(0)) {
        throw py::value_error("face_offsets must end at the length of face_indices (" +
                              std::to_string(corners.shape(0)) + "), got " +
                              std::to_string(o(o.shape(0) - 1)));
    }
    std::vector<std::vector<int>> faces(static_cast<std::size_t>(o.shape(0) - 1));
    for (std::size_t f = 0; f < faces.size(); ++f) {
        const auto begin = static_cast<py::ssize_t>(o(static_cast<py::ssize_t>(f)));
        const auto end = static_cast<py::ssize_t>(o(static_cast<py::ssize_t>(f) + 1));
        faces[f].reserve(static_cast<std::size_t>(end - begin));
        for (py::ssize_t k = begin; k < end; ++k) {
            faces[f].push_back(static_cast<int>(corners(k)));
        }
    }
    return faces;
}

// The thread count of a call: a whole number; 0 means the cores this process may use, and
// counts beyond 4 x those are capped there (Quadlevel::resolve_threads).
int threads_from(const py::handle& object) {
    const bool integer = py::isinstance<py::int_>(object) ||
                         py::isinstance(object, py::module_::import("numpy").attr("integer"));
    if (!integer || py::isinstance<py::bool_>(object)) {
        throw py::value_error(Quadlevel::thread_count_rule() + ", got " +
                              std::string(py::repr(object)));
    }
    const py::int_ value(py::reinterpret_borrow<py::object>(object));
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) {
        throw py::value_error(Quadlevel::thread_count_rule() + ", got " +
                              std::string(py::str(value)));
    }
    return Quadlevel::resolve_threads(count);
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

class PythonRun : private Diff::DiagnosticsSink {
  public:
    using Run = std::function<std::vector<Eigen::Vector3d>(const Quadlevel::RunOptions&)>;

    PythonRun(py::object on_round, py::object on_diagnostic)
        : on_round_(std::move(on_round)), on_diagnostic_(std::move(on_diagnostic)) {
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
            // Without a handler the lines go to standard output, as `quadlevel` writes them.
            std::optional<Diff::ScopedDiagnosticsSink> sink;
            if (!on_diagnostic_.is_none()) {
                sink.emplace(static_cast<Diff::DiagnosticsSink&>(*this));
            }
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

    // Rounds finished, their Newton iterations, and the closeness weight of the last one.
    int rounds() const { return rounds_; }
    int64_t iterations() const { return iterations_; }
    double last_weight() const { return last_weight_; }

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
        ++rounds_;
        iterations_ += p.iterations;
        last_weight_ = p.weight;
        if (on_round_.is_none()) {
            return;
        }
        call_python([&] {
            on_round_(p.round, p.rounds, p.energy, p.weight, p.iterations,
                      unscaled_positions(p.scaled_x, p.scale_factor));
        });
    }

    void write(const Diff::Diagnostic& diagnostic) override {
        call_python([&] { on_diagnostic_(diagnostic); });
    }

    py::object on_round_;
    py::object on_diagnostic_;
    bool on_main_thread_ = false;
    bool signals_checked_ = false;
    std::chrono::steady_clock::time_point last_signal_check_;
    int rounds_ = 0;
    int64_t iterations_ = 0;
    double last_weight_ = 0.0;
    std::exception_ptr pending_;
};

// The schedule's fields by name, for schedule_from and schedule_dict alike.
struct ScheduleField {
    const char* name;
    std::variant<double Fast::Schedule::*, int Fast::Schedule::*, bool Fast::Schedule::*> member;
};

const std::vector<ScheduleField>& schedule_fields() {
    using S = Fast::Schedule;
    static const std::vector<ScheduleField> fields = {
        {"round_converged", &S::round_converged},
        {"settled_growth", &S::settled_growth},
        {"settled_exponent", &S::settled_exponent},
        {"settle_rounds", &S::settle_rounds},
        {"settled_ratio", &S::settled_ratio},
        {"follow_path", &S::follow_path},
        {"reuse_iterations", &S::reuse_iterations},
        {"reuse_tolerance", &S::reuse_tolerance},
        {"damping_floor", &S::damping_floor},
        {"aim_from", &S::aim_from},
        {"aim", &S::aim},
        {"aim_above", &S::aim_above},
        {"aim_ratio", &S::aim_ratio},
        {"model_converged", &S::model_converged},
        {"project_from", &S::project_from},
        {"project_weight", &S::project_weight},
        {"project_ratio", &S::project_ratio},
        {"project_floor", &S::project_floor},
        {"project_steps", &S::project_steps},
        {"project_relax", &S::project_relax},
        {"project_relax_allowed", &S::project_relax_allowed},
        {"project_extrapolate", &S::project_extrapolate},
        {"saddle_steps", &S::saddle_steps},
        {"saddle_ratio", &S::saddle_ratio},
        {"saddle_gradient", &S::saddle_gradient},
    };
    return fields;
}

// The schedule's tuning from a dict of its field names (for experiments); unknown names and
// values of the wrong type are errors.
Fast::Schedule schedule_from(const py::dict& values) {
    Fast::Schedule schedule;
    for (const auto& item : values) {
        const std::string name = py::str(item.first);
        const py::handle value = item.second;
        const auto& fields = schedule_fields();
        const auto field = std::find_if(fields.begin(), fields.end(),
                                        [&](const ScheduleField& f) { return name == f.name; });
        if (field == fields.end()) {
            throw py::value_error("unknown schedule field '" + name + "'");
        }
        std::visit(
            [&](auto member) {
                using Value = std::remove_reference_t<decltype(schedule.*member)>;
                schedule.*member = value.cast<Value>();
            },
            field->member);
    }
    return schedule;
}

// How a run went, for both engines alike (fields that an engine does not have keep their
// defaults): attributes and, as SciPy's OptimizeResult, a read-only mapping of the same
// names.
struct RunInfo {
    std::string method;
    int rounds = 0;                  // rounds run
    int64_t iterations = 0;          // Newton iterations
    int settled_round = -1;          // fast engine: first round of its settled phase (-1: none)
    int shifted_factorisations = 0;  // fast engine: factorisations that needed a shift
    double initial_planarity = 0.0;  // largest face planarity of the input ...
    double final_planarity = 0.0;    // ... and of the result (NaN when degenerate)
    double final_weight = 0.0;       // closeness weight of the last round
    double tolerance = 0.0;
    bool tolerance_reached = false;
    bool kept_best = false;   // fast engine: returned its most planar state, not its last
    bool degenerate = false;  // an edge of near zero length: the input came back, nothing ran
    int threads = 1;
    Fast::Profile profile;  // fast engine: seconds and counts of its phases
};

const std::vector<const char*>& info_names() {
    static const std::vector<const char*> names = {"method",
                                                   "rounds",
                                                   "iterations",
                                                   "settled_round",
                                                   "shifted_factorisations",
                                                   "initial_planarity",
                                                   "final_planarity",
                                                   "final_weight",
                                                   "tolerance",
                                                   "tolerance_reached",
                                                   "kept_best",
                                                   "degenerate",
                                                   "threads",
                                                   "profile"};
    return names;
}

py::dict profile_dict(const Fast::Profile& profile) {
    py::dict out;
    out["setup"] = profile.setup;
    out["assembly"] = profile.assembly;
    out["factorisation"] = profile.factorisation;
    out["solve"] = profile.solve;
    out["line_search"] = profile.line_search;
    out["measure"] = profile.measure;
    out["projection"] = profile.projection;
    out["projection_steps"] = profile.projection_steps;
    out["factorisations"] = profile.factorisations;
    out["single_factorisations"] = profile.single_factorisations;
    out["solver_iterations"] = profile.solver_iterations;
    out["energy_evaluations"] = profile.energy_evaluations;
    out["saddle_checks"] = profile.saddle_checks;
    out["saddle_steps"] = profile.saddle_steps;
    return out;
}

// The schedule's tuning as a dict of its field names.
py::dict schedule_dict(const Fast::Schedule& schedule) {
    py::dict out;
    for (const ScheduleField& field : schedule_fields()) {
        std::visit([&](auto member) { out[field.name] = schedule.*member; }, field.member);
    }
    return out;
}

const char* hessian_name(Fast::HessianKind kind) {
    return kind == Fast::HessianKind::exact ? "exact" : "gauss-newton";
}

// The fast engine's settings and their defaults, as `run` takes them in `options`.
py::dict fast_defaults() {
    const Fast::Settings defaults;
    py::dict out;
    out["tolerance"] = defaults.tolerance;
    out["hessian"] = hessian_name(defaults.hessian);
    out["edge_floor"] = defaults.edge_floor;
    out["barrier_start"] = defaults.barrier_start;
    out["schedule"] = schedule_dict(defaults.schedule);
    out["closeness"] = "vertices";
    out["boundary"] = "free";
    out["fairness"] = defaults.fairness;
    out["max_deviation"] = defaults.max_deviation;
    out["precision"] = "auto";
    return out;
}

// One of the names of a mode option, as its index in `names`.
std::size_t mode_option(const py::handle& value, const std::string& name,
                        const std::vector<std::string>& names) {
    const std::string text = py::isinstance<py::str>(value) ? value.cast<std::string>() : "";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (text == names[i]) {
            return i;
        }
    }
    std::string known;
    for (const std::string& n : names) {
        known += (known.empty() ? "'" : ", '") + n + "'";
    }
    throw py::value_error("option " + name + " must be one of " + known + ", got " +
                          std::string(py::repr(value)));
}

double number_option(const py::handle& value, const std::string& name) {
    if (py::isinstance<py::bool_>(value)) {
        throw py::value_error("option " + name + " must be a number, got a bool");
    }
    const double number = value.cast<double>();
    if (!(number >= 0.0) || !std::isfinite(number)) {
        throw py::value_error("option " + name + " must be a finite number >= 0, got " +
                              std::string(py::repr(value)));
    }
    return number;
}

// The engine's settings from `options` (None or a dict): for both engines `tolerance` (the
// fast engine stops there; the reference run only reports whether it got there), and for
// the fast engine `hessian`, `edge_floor`, `barrier_start`, `schedule` and what holds the
// vertices: `closeness`, `boundary`, `fairness`, `max_deviation`, and the factor's
// `precision`. Unknown names and values
// of the wrong type are errors.
Fast::Settings fast_settings_from(const std::string& method, const py::handle& options) {
    Fast::Settings fast;
    if (options.is_none()) {
        return fast;
    }
    if (!py::isinstance<py::dict>(options)) {
        throw py::type_error("options must be a dict or None");
    }
    for (const auto& item : py::reinterpret_borrow<py::dict>(options)) {
        const std::string name = py::str(item.first);
        const py::handle value = item.second;
        if (name == "tolerance") {
            fast.tolerance = number_option(value, name);
            continue;
        }
        if (method != "fast") {
            throw py::value_error("unknown option '" + name + "' of the " + method +
                                  " engine; it takes: tolerance");
        }
        if (name == "hessian") {
            const std::string hessian = value.cast<std::string>();
            if (hessian == "gauss-newton") {
                fast.hessian = Fast::HessianKind::gauss_newton;
            } else if (hessian == "exact") {
                fast.hessian = Fast::HessianKind::exact;
            } else {
                throw py::value_error("hessian must be 'gauss-newton' or 'exact', got '" + hessian +
                                      "'");
            }
        } else if (name == "edge_floor") {
            fast.edge_floor = number_option(value, name);
        } else if (name == "barrier_start") {
            fast.barrier_start = number_option(value, name);
        } else if (name == "schedule") {
            fast.schedule = schedule_from(value.cast<py::dict>());
        } else if (name == "closeness") {
            fast.closeness = mode_option(value, name, {"vertices", "surface"}) == 0
                                 ? Fast::Closeness::vertices
                                 : Fast::Closeness::surface;
        } else if (name == "boundary") {
            const Fast::Boundary modes[] = {Fast::Boundary::free, Fast::Boundary::slide,
                                            Fast::Boundary::fixed};
            fast.boundary = modes[mode_option(value, name, {"free", "slide", "fixed"})];
        } else if (name == "fairness") {
            fast.fairness = number_option(value, name);
        } else if (name == "max_deviation") {
            fast.max_deviation = number_option(value, name);
        } else if (name == "precision") {
            const Fast::Precision precisions[] = {Fast::Precision::automatic,
                                                  Fast::Precision::double_precision,
                                                  Fast::Precision::single_precision};
            fast.precision = precisions[mode_option(value, name, {"auto", "double", "single"})];
        } else {
            throw py::value_error("unknown option '" + name +
                                  "' of the fast engine; it takes: tolerance, hessian, "
                                  "edge_floor, barrier_start, schedule, closeness, boundary, "
                                  "fairness, max_deviation, precision");
        }
    }
    return fast;
}

// Largest face planarity of positions in model units.
double largest_planarity(const Fast::PlanarityMeasure& measure,
                         const std::vector<Eigen::Vector3d>& positions, Diff::ThreadPool& pool) {
    Eigen::VectorXd x(3 * static_cast<Eigen::Index>(positions.size()));
    for (std::size_t v = 0; v < positions.size(); ++v) {
        x.segment<3>(3 * static_cast<Eigen::Index>(v)) = positions[v];
    }
    return measure.largest(x, pool);
}

// The planarity of a run that ended at an edge of near zero length.
constexpr double not_measured = std::numeric_limits<double>::quiet_NaN();

py::tuple run(const std::string& method, const py::object& vertices_object,
              const py::object& face_offsets, const py::object& face_indices,
              const py::object& fixed_object, const QuadlevelSettings& settings_record,
              const py::object& on_round, const py::object& on_diagnostic,
              const py::object& threads_object, const py::object& options) {
    if (method != "reference" && method != "fast") {
        throw py::value_error("method must be 'fast' or 'reference', got '" + method + "'");
    }
    // Everything is read once, now: the run works on its own copies, so a caller that changes
    // the arrays or the settings record from another thread while the lock is released does
    // not change the run.
    const std::vector<Eigen::Vector3d> vertices = vertices_from_array(vertices_object);
    const std::vector<std::vector<int>> faces = faces_from_csr(face_offsets, face_indices);
    const std::vector<int> fixed = fixed_from_object(fixed_object);
    const QuadlevelSettings settings = settings_record;
    if (!on_round.is_none() && !PyCallable_Check(on_round.ptr())) {
        throw py::type_error("on_round must be a callable or None");
    }
    if (!on_diagnostic.is_none() && !PyCallable_Check(on_diagnostic.ptr())) {
        throw py::type_error("on_diagnostic must be a callable or None");
    }
    Fast::Settings fast = fast_settings_from(method, options);
    fast.threads = threads_from(threads_object);

    RunInfo info;
    info.method = method;
    info.tolerance = fast.tolerance;
    info.threads = fast.threads;
    PythonRun python_run(on_round, on_diagnostic);
    std::vector<Eigen::Vector3d> positions;
    if (method == "fast") {
        Fast::Result result;
        python_run(Quadlevel::RunOptions{}, [&](const Quadlevel::RunOptions& run_options) {
            result = Fast::planarize(vertices, faces, fixed, settings, fast, run_options);
            return std::vector<Eigen::Vector3d>{};
        });
        positions = std::move(result.positions);
        info.rounds = result.rounds;
        info.iterations = result.iterations;
        info.settled_round = result.settled_round;
        info.shifted_factorisations = result.shifted_factorisations;
        info.initial_planarity = result.initial_planarity;
        info.final_planarity = result.final_planarity;
        info.final_weight = result.final_weight;
        info.tolerance_reached = result.tolerance_reached;
        info.kept_best = result.kept_best;
        info.degenerate = result.degenerate;
        info.profile = result.profile;
        if (result.degenerate) {
            info.initial_planarity = info.final_planarity = not_measured;
        }
    } else {
        Quadlevel::RunOptions run_options;
        run_options.evaluation_threads = fast.threads;
        Quadlevel::ReferenceResult result;
        python_run(run_options, [&](const Quadlevel::RunOptions& hooked) {
            result = Quadlevel::run_reference(vertices, faces, fixed, settings, hooked);
            return std::vector<Eigen::Vector3d>{};
        });
        info.rounds = python_run.rounds();
        info.iterations = python_run.iterations();
        info.final_weight = python_run.last_weight();
        info.degenerate = result.degenerate;
        if (result.degenerate) {
            // The run stopped before it had checked every face: nothing is measured.
            info.initial_planarity = info.final_planarity = not_measured;
        } else {
            // The run has checked the faces, so measuring them cannot fail.
            py::gil_scoped_release unlocked;
            const Fast::PlanarityMeasure measure(faces);
            Diff::ThreadPool pool(fast.threads);
            info.initial_planarity = largest_planarity(measure, vertices, pool);
            info.final_planarity = largest_planarity(measure, result.positions, pool);
        }
        info.tolerance_reached = info.final_planarity <= fast.tolerance;
        positions = std::move(result.positions);
    }
    return py::make_tuple(positions_array(positions), info);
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

    py::class_<RunInfo>(m, "RunInfo",
                        "How a run went: the same fields for both engines, as attributes and as "
                        "a read-only mapping (info.rounds == info['rounds']).")
        .def_readonly("method", &RunInfo::method, "The engine that ran.")
        .def_readonly("rounds", &RunInfo::rounds, "Rounds run.")
        .def_readonly("iterations", &RunInfo::iterations, "Newton iterations taken.")
        .def_readonly("settled_round", &RunInfo::settled_round,
                      "Fast engine: the first round of its settled phase (-1: none).")
        .def_readonly("shifted_factorisations", &RunInfo::shifted_factorisations,
                      "Fast engine: factorisations that needed a diagonal shift.")
        .def_readonly("initial_planarity", &RunInfo::initial_planarity,
                      "Largest face planarity of the input (NaN when degenerate).")
        .def_readonly("final_planarity", &RunInfo::final_planarity,
                      "Largest face planarity of the result (NaN when degenerate).")
        .def_readonly("final_weight", &RunInfo::final_weight, "Closeness weight of the last round.")
        .def_readonly("tolerance", &RunInfo::tolerance, "The target largest planarity.")
        .def_readonly("tolerance_reached", &RunInfo::tolerance_reached,
                      "Whether the result is within the tolerance.")
        .def_readonly("kept_best", &RunInfo::kept_best,
                      "Fast engine: its last state was less planar than the input, so it "
                      "returned its most planar one.")
        .def_readonly("degenerate", &RunInfo::degenerate,
                      "An edge of near zero length: the input came back and nothing ran.")
        .def_readonly("threads", &RunInfo::threads, "Threads the run used.")
        .def_property_readonly(
            "profile", [](const RunInfo& info) { return profile_dict(info.profile); },
            "Fast engine: seconds of its phases (setup, assembly, factorisation, solve, "
            "line_search, measure, projection) and counts (factorisations, "
            "energy_evaluations, projection_steps, saddle_checks, saddle_steps).")
        .def("keys",
             [](const RunInfo&) {
                 py::list keys;
                 for (const char* name : info_names()) {
                     keys.append(name);
                 }
                 return keys;
             })
        .def("__getitem__",
             [](const py::object& self, const std::string& name) {
                 for (const char* known : info_names()) {
                     if (name == known) {
                         return self.attr(known);
                     }
                 }
                 throw py::key_error(name);
             })
        .def("__contains__",
             [](const RunInfo&, const py::object& name) {
                 if (!py::isinstance<py::str>(name)) {
                     return false;
                 }
                 const std::string text = py::str(name);
                 const auto& names = info_names();
                 return std::find(names.begin(), names.end(), text) != names.end();
             })
        .def("__len__", [](const RunInfo&) { return info_names().size(); })
        .def("__iter__",
             [](const py::object& self) { return self.attr("keys")().attr("__iter__")(); })
        .def("__repr__", [](const py::object& self) {
            std::string text = "RunInfo(";
            const char* separator = "";
            for (const char* name : info_names()) {
                text += separator;
                text += name;
                text += "=" + std::string(py::repr(self.attr(name)));
                separator = ", ";
            }
            return text + ")";
        });

    m.def("_defer_blas_threads", &Fast::defer_blas_threads, py::arg("threads"),
          "Set OpenBLAS's thread count to ``threads`` when the next fast run ends (see the "
          "package's loader).");
    m.def("quadlevel", &Quadlevel::quadlevel,
          "Continuous optimization that makes quad faces planar with minimal geometric loss.");

    m.def("run", &run, py::arg("method"), py::arg("vertices"), py::arg("face_offsets"),
          py::arg("face_indices"), py::arg("fixed"), py::arg("settings"), py::kw_only(),
          py::arg("on_round") = py::none(), py::arg("on_diagnostic") = py::none(),
          py::arg("threads") = 1, py::arg("options") = py::none(),
          R"doc(Planarize a mesh given as NumPy arrays with either engine.

``"reference"`` is the run of ``quadlevel``, to the bit; ``"fast"`` minimises the same energy
on the same prepared mesh with Gauss-Newton steps, a sparse Cholesky factorisation and a
closeness-weight schedule that adapts to the steps, and stops as soon as every face is
within ``options["tolerance"]``. The run reads its arguments once, when it starts, and
releases the interpreter lock, so other Python threads keep running; calls from several
threads at once are safe (each gives the bits it gives alone).

Parameters
----------
method : {"fast", "reference"}
    The engine.
vertices : numpy.ndarray
    (n, 3) array of vertex positions, real dtype, any strides.
face_offsets, face_indices : numpy.ndarray
    The faces as compressed rows: face f has the corners
    ``face_indices[face_offsets[f]:face_offsets[f + 1]]`` in boundary order;
    ``face_offsets`` starts at 0, never decreases and ends at ``len(face_indices)``.
    One-dimensional integer arrays; indices must fit in 32 bits.
fixed : numpy.ndarray, sequence of int or None
    Indices of vertices that must not move.
settings : QuadlevelSettings
    Settings of the run (copied when the call starts).
on_round : callable, optional
    Called after every round as ``on_round(round, rounds, energy, weight, iterations,
    positions)``: the round counted from 0, the rounds of the schedule, the energy and
    closeness weight of the round, its Newton iterations and the current (n, 3) positions.
on_diagnostic : callable, optional
    Called with a ``Diagnostic`` (``kind``, ``message``, ``function``, ``line``, ``file``)
    for every console line of the run, in order, on the calling thread; an error's record
    comes before its exception. Without it the lines go to standard output as ``quadlevel``
    writes them.
threads : int
    Threads of the element passes: 1 (default) the calling thread only, 0 every core this
    process may use (its CPU affinity); counts above 4 x those cores run as that many. The
    result is the same to the bit for every count.
options : dict, optional
    ``tolerance`` (default 1e-6; the reference run only reports whether it got there) and,
    for the fast engine, ``hessian`` (``"gauss-newton"`` or ``"exact"``), ``edge_floor``,
    ``barrier_start`` (fractions of each edge's input length) and ``schedule`` (a dict of
    the schedule's tuning); the defaults are ``fast_defaults()``.

Returns
-------
tuple
    ``(positions, info)``: the (n, 3) float64 positions (fixed vertices exactly as given
    by the fast engine, within the last bit by the reference run) and a ``RunInfo``.

Raises
------
TypeError, ValueError
    Arrays of the wrong type or shape, indices that do not fit in 32 bits, a bad method,
    option or thread count.
RuntimeError
    A failed check of the run (bad face, out-of-range index, non-finite input, ...).
KeyboardInterrupt
    Ctrl-C during a run on the main thread (runs on other threads do not see it); no
    partial result is returned.
Exception
    Whatever ``on_round`` or ``on_diagnostic`` raised, unchanged; no result.
)doc");

    m.def("usable_cores", &Quadlevel::usable_cores,
          "The cores this process may run on (its CPU affinity), at least 1.");
    m.def("max_threads", &Quadlevel::max_threads,
          "The most threads a run starts: 4 x usable_cores().");
    m.def(
        "resolve_threads", [](const py::object& threads) { return threads_from(threads); },
        py::arg("threads"),
        "The threads a run asked for `threads` uses: 0 means usable_cores(), counts above "
        "max_threads() are capped there; anything but a whole number from 0 to 2**31 - 1 is a "
        "ValueError.");
    m.attr("NEAR_ZERO_EDGE_LENGTH") = Quadlevel::near_zero_edge_length;
    m.def(
        "near_zero_edge",
        [](const py::object& vertices, const py::object& offsets,
           const py::object& indices) -> py::object {
            const Quadlevel::NearZeroEdge edge = Quadlevel::find_near_zero_edge(
                vertices_from_array(vertices), faces_from_csr(offsets, indices));
            if (edge.face < 0) {
                return py::none();
            }
            return py::make_tuple(edge.face, edge.a, edge.b, edge.length);
        },
        py::arg("vertices"), py::arg("face_offsets"), py::arg("face_indices"),
        "The first edge of a face with four or more corners that the run takes as of zero "
        "length (at most NEAR_ZERO_EDGE_LENGTH long), as (face, vertex, next vertex, length), "
        "or None.");
    m.def("fast_defaults", &fast_defaults,
          "The fast engine's options and their defaults: tolerance, hessian, edge_floor, "
          "barrier_start, schedule, closeness, boundary, fairness, max_deviation.");
    m.def(
        "surface_distances",
        [](const py::object& vertices, const py::object& offsets, const py::object& indices,
           const py::object& points, const py::object& threads) {
            const std::vector<Eigen::Vector3d> corners = vertices_from_array(vertices);
            const std::vector<std::vector<int>> faces = faces_from_csr(offsets, indices);
            for (const std::vector<int>& face : faces) {
                for (const int v : face) {
                    if (v < 0 || v >= static_cast<int>(corners.size())) {
                        throw py::value_error("face_indices refer to vertex " + std::to_string(v) +
                                              ", but there are " + std::to_string(corners.size()) +
                                              " vertices");
                    }
                }
            }
            const std::vector<Eigen::Vector3d> queries = vertices_from_array(points);
            const int count = threads_from(threads);
            std::vector<double> distances;
            {
                py::gil_scoped_release unlocked;
                const Fast::Surface surface(corners, faces);
                Diff::ThreadPool pool(count);
                distances = Fast::distances_to(surface, queries, pool);
            }
            py::array_t<double> out(static_cast<py::ssize_t>(distances.size()));
            std::copy(distances.begin(), distances.end(), out.mutable_data());
            return out;
        },
        py::arg("vertices"), py::arg("face_offsets"), py::arg("face_indices"), py::arg("points"),
        py::kw_only(), py::arg("threads") = 1,
        "The distance of every point (an (m, 3) array) to the surface of the mesh: its "
        "triangles, and its faces of four or more corners split into triangles around their "
        "centroids. Infinite for every point when the mesh has no face.");
}
