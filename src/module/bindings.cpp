// Python module _cpp_qlvl: the settings record, the run `quadlevel` exactly as the native
// function takes it (pybind11 converts lists of 3-vectors and lists of lists), and
// `planarize_array`, the NumPy entry point that the quadlevel package uses.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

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

int thread_count(int threads) {
    if (threads < 0) {
        throw py::value_error("threads must be 0 (all cores) or a positive count");
    }
    return threads == 0 ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))
                        : threads;
}

// The hooks of a run called from Python: Ctrl-C between Newton iterations ends the run with
// KeyboardInterrupt; after every round the round's Newton iterations are counted and
// `progress` (if any) is called with the round's numbers.
Quadlevel::RunOptions python_run_options(const py::object& progress, bool with_iterations,
                                         bool with_positions, int64_t& iterations) {
    if (!progress.is_none() && !PyCallable_Check(progress.ptr())) {
        throw py::type_error("progress must be a callable or None");
    }
    Quadlevel::RunOptions options;
    options.before_iteration = [] {
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    };
    options.after_round = [&iterations, progress, with_iterations,
                           with_positions](const Quadlevel::RoundProgress& p) {
        iterations += p.iterations;
        if (progress.is_none()) {
            return;
        }
        py::list args;
        args.append(p.round);
        args.append(p.rounds);
        args.append(p.energy);
        args.append(p.weight);
        if (with_iterations) {
            args.append(p.iterations);
        }
        if (with_positions) {
            args.append(unscaled_positions(p.scaled_x, p.scale_factor));
        }
        progress(*args);
    };
    return options;
}

py::object planarize_array(const py::object& vertices_object, const py::object& faces_object,
                           const py::object& fixed_object, const QuadlevelSettings& settings,
                           const py::object& progress, bool with_iterations, bool with_positions,
                           bool return_iterations, int threads) {
    const std::vector<Eigen::Vector3d> vertices = vertices_from_array(vertices_object);
    const std::vector<std::vector<int>> faces = faces_from_object(faces_object);
    const std::vector<int> fixed = fixed_from_object(fixed_object);
    int64_t iterations = 0;
    Quadlevel::RunOptions options =
        python_run_options(progress, with_iterations, with_positions, iterations);
    options.evaluation_threads = thread_count(threads);
    const std::vector<Eigen::Vector3d> result =
        Quadlevel::quadlevel_with_options(vertices, faces, fixed, settings, options);
    py::array_t<double> positions = positions_array(result);
    if (return_iterations) {
        return py::make_tuple(positions, iterations);
    }
    return std::move(positions);
}

py::tuple planarize_fast_array(const py::object& vertices_object, const py::object& faces_object,
                               const py::object& fixed_object, const QuadlevelSettings& settings,
                               const py::object& progress, double tolerance,
                               const std::string& hessian, bool with_iterations,
                               bool with_positions, int threads) {
    const std::vector<Eigen::Vector3d> vertices = vertices_from_array(vertices_object);
    const std::vector<std::vector<int>> faces = faces_from_object(faces_object);
    const std::vector<int> fixed = fixed_from_object(fixed_object);
    if (!(tolerance >= 0.0)) {
        throw py::value_error("tolerance must be a number >= 0");
    }
    Fast::Settings fast;
    fast.tolerance = tolerance;
    if (hessian == "gauss-newton") {
        fast.hessian = Fast::HessianKind::gauss_newton;
    } else if (hessian == "exact") {
        fast.hessian = Fast::HessianKind::exact;
    } else {
        throw py::value_error("hessian must be 'gauss-newton' or 'exact', got '" + hessian + "'");
    }
    fast.threads = thread_count(threads);
    int64_t iterations = 0;
    const Quadlevel::RunOptions options =
        python_run_options(progress, with_iterations, with_positions, iterations);
    const Fast::Result result = Fast::planarize(vertices, faces, fixed, settings, fast, options);
    py::dict info;
    info["rounds"] = result.rounds;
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

    m.def("planarize_fast_array", &planarize_fast_array, py::arg("vertices"), py::arg("faces"),
          py::arg("fixed"), py::arg("settings"), py::arg("progress") = py::none(), py::kw_only(),
          py::arg("tolerance") = 1e-6, py::arg("hessian") = "gauss-newton",
          py::arg("with_iterations") = false, py::arg("with_positions") = false,
          py::arg("threads") = 1,
          R"doc(Planarize a mesh with the fast engine; arrays as for ``planarize_array``.

The fast engine minimises the same energy as ``quadlevel`` on the same prepared mesh, with
Gauss-Newton steps, a sparse Cholesky factorisation and a closeness-weight schedule that
adapts to the steps, and stops as soon as the largest face planarity is at most
``tolerance`` (0: runs its whole schedule).

Returns
-------
tuple
    ``(positions, info)``: the (n, 3) float64 positions and a dict with ``rounds``,
    ``iterations``, ``shifted_factorisations``, ``initial_planarity``,
    ``final_planarity``, ``final_weight``, ``tolerance_reached`` and ``kept_best``.
)doc");

    m.def("quadlevel", &Quadlevel::quadlevel,
          "Continuous optimization that makes quad faces planar with minimal geometric loss.");

    m.def("planarize_array", &planarize_array, py::arg("vertices"), py::arg("faces"),
          py::arg("fixed"), py::arg("settings"), py::arg("progress") = py::none(), py::kw_only(),
          py::arg("with_iterations") = false, py::arg("with_positions") = false,
          py::arg("return_iterations") = false, py::arg("threads") = 1,
          R"doc(Planarize a mesh given as NumPy arrays; the same run as ``quadlevel``.

Parameters
----------
vertices : numpy.ndarray
    (n, 3) array of vertex positions, real dtype, any strides.
faces : list of list of int or numpy.ndarray
    Faces as lists of vertex indices in boundary order, or an (m, k) integer array.
fixed : sequence of int, numpy.ndarray or None
    Indices of vertices that must not move.
settings : QuadlevelSettings
    Settings of the run.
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
    Ctrl-C during the run; no partial result is returned.
)doc");
}
