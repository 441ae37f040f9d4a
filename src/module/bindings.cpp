// Python module _cpp_qlvl: registers the module's classes and functions; the conversions,
// the hooks that call Python and the runs they drive live in src/bindings/.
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
// usable_cores, resolve_threads, near_zero_edge, result_checks, fast_defaults, surface_distances,
// reference_closest, nurbs_evaluate
//                               the rules that the package must apply as the run does,
//                               read from here rather than copied.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/convert.hpp"
#include "bindings/options.hpp"
#include "bindings/python_run.hpp"
#include "bindings/queries.hpp"
#include "bindings/result.hpp"
#include "bindings/run.hpp"
#include "core/threads.hpp"
#include "linalg/sparse_cholesky.hpp"
#include "module/prepare.hpp"
#include "module/quadlevel.hpp"

namespace py = pybind11;

using Quadlevel::QuadlevelSettings;

// The body runs when Python imports the module, and the name given here must match that of the
// extension file, because the importer looks for an init function named after it. Classes are
// registered ahead of the functions that use them, so that pybind11 can write their Python names
// into the generated signatures.
PYBIND11_MODULE(_cpp_qlvl, m) {
    m.doc() =
        "Quadlevel: A small geometry processing package for mesh planarization written in C++.";

    // Each property reads and writes the C++ member itself, converting the value on assignment, so
    // a value of an unsuitable type raises TypeError at once. A member added to the record stays
    // out of reach from Python until it gets a line here. The only constructor takes no arguments:
    // callers start from the record's defaults and then assign.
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

    // Registering a type is what lets pybind11 hand its instances to Python; converting an
    // unregistered one raises TypeError at the call, not at import.
    Bindings::register_diagnostic(m);
    Bindings::register_run_info(m);

    // The leading underscore marks this, by Python convention, as internal to the package. The
    // call only leaves a request behind; the thread count changes when a fast run ends.
    m.def("_defer_blas_threads", &Fast::defer_blas_threads, py::arg("threads"),
          "Set OpenBLAS's thread count to ``threads`` when the next fast run ends (see the "
          "package's loader).");
    // No argument names are given, so Python callers must pass everything by position. The list
    // conversions copy, so the caller's lists stay as they were whatever the run does.
    m.def("quadlevel", &Quadlevel::quadlevel,
          "Continuous optimization that makes quad faces planar with minimal geometric loss.");

    // The arguments after the settings are keyword-only, so more options can be added without
    // disturbing positional callers. No call guard releases the interpreter lock here: the
    // arguments are Python objects that must be read while it is held, so the release belongs
    // inside the bound function. As an example of the face arrays, offsets 0, 4, 7 with seven
    // indices describe a quad followed by a triangle; the offsets have one entry more than there
    // are faces.
    m.def("run", &Bindings::run, py::arg("method"), py::arg("vertices"), py::arg("face_offsets"),
          py::arg("face_indices"), py::arg("fixed"), py::arg("settings"), py::kw_only(),
          py::arg("on_round") = py::none(), py::arg("on_diagnostic") = py::none(),
          py::arg("threads") = 1, py::arg("options") = py::none(),
          R"doc(Planarize a mesh given as NumPy arrays with either engine.

``"reference"`` is the run of ``quadlevel``, to the bit, ended after the first round after
which every face is within ``options["tolerance"]``; ``"fast"`` minimises the same energy on
the same prepared mesh with Gauss-Newton steps, a sparse Cholesky factorisation and a
closeness-weight schedule that adapts to the steps, and stops as soon as every face is
within it. The run reads its arguments once, when it starts, and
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
    ``tolerance`` (default 1e-6; the largest face planarity at which both engines stop, 0
    for none: the whole schedule runs) and,
    for the fast engine, ``hessian`` (``"gauss-newton"`` or ``"exact"``), ``edge_floor``,
    ``barrier_start`` (fractions of each edge's input length) and ``schedule`` (a dict of
    the schedule's tuning); the defaults are ``fast_defaults()``.

Returns
-------
tuple
    ``(positions, info)``: the (n, 3) float64 positions (fixed vertices exactly as given)
    and a ``RunInfo``: ``status`` ("reached", "not reached" or "degenerate"), a
    ``message`` and the run's figures.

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

    // This follows the process's affinity rather than the machine's core count, so a process
    // pinned to 2 cores of a larger machine gets 2.
    m.def("usable_cores", &Quadlevel::usable_cores,
          "The cores this process may run on (its CPU affinity), at least 1.");
    m.def("max_threads", &Quadlevel::max_threads,
          "The most threads a run starts: 4 x usable_cores().");
    // The parameter is a plain Python object so that the check happens in threads_from. With an
    // int parameter pybind11 would reject a string itself, with a TypeError instead of the
    // promised ValueError. On 8 usable cores, 0 gives 8 and 100 gives 32.
    m.def(
        "resolve_threads",
        [](const py::object& threads) { return Bindings::threads_from(threads); },
        py::arg("threads"),
        "The threads a run asked for `threads` uses: 0 means usable_cores(), counts above "
        "max_threads() are capped there; anything but a whole number from 0 to 2**31 - 1 is a "
        "ValueError.");
    // The value is copied into a Python float at import. Assigning to the attribute from Python
    // changes only the module's copy, not the limit the C++ code compares with.
    m.attr("NEAR_ZERO_EDGE_LENGTH") = Quadlevel::near_zero_edge_length;
    // Lets the package name the offending edge, where the run's preparation reports only that the
    // mesh is degenerate. Triangles are passed over because they form no quad window and their
    // edges do not enter the scale factor.
    m.def("near_zero_edge", &Bindings::near_zero_edge, py::arg("vertices"), py::arg("face_offsets"),
          py::arg("face_indices"),
          "The first edge of a face with four or more corners that the run takes as of zero "
          "length (at most NEAR_ZERO_EDGE_LENGTH long), as (face, vertex, next vertex, length), "
          "or None.");
    // One face list serves both position arrays, so vertex i must be the same vertex before and
    // after. An edge that goes from length 2 to 1.5 has the ratio 0.75; a negative cosine means
    // that an edge has turned by more than 90 degrees.
    m.def("result_checks", &Bindings::result_checks, py::arg("before"), py::arg("after"),
          py::arg("face_offsets"), py::arg("face_indices"),
          "What a result is judged by besides its planarity, in one pass: (the shortest face "
          "edge over its input length, the smallest cosine between a face edge's input and "
          "result directions, the faces that fold, the vertex whose move over its part's "
          "input bounding-box diagonal is largest, that ratio).");
    // Two quads give a (2, 4) array, while a quad and a triangle give None, which tells the caller
    // to take the faces as mixed.
    m.def("uniform_faces", &Bindings::uniform_faces, py::arg("faces"),
          "A list of faces as one (m, k) int64 array where every face is a list or tuple of k "
          "Python ints within int64 (what numpy.asarray makes of it), else None.");
    // The options must be those meant for the run, since the tolerance and the boundary handling
    // decide which faces are listed.
    m.def("unreachable_faces", &Bindings::unreachable_faces, py::arg("method"), py::arg("vertices"),
          py::arg("face_offsets"), py::arg("face_indices"), py::arg("fixed"), py::kw_only(),
          py::arg("options") = py::none(),
          "The faces (mesh numbering, increasing) that run(method, ...) with these fixed "
          "vertices and options finds before it starts: every corner held in place (fixed, "
          "on a fixed boundary, a corner of a sliding one, or a quad's corner sliding only on "
          "its own sides) and above the tolerance or max_deviation at these positions.");
    // The list of names in this text is a literal, so it has to be kept in step by hand when an
    // option is added or removed.
    m.def("fast_defaults", &Bindings::fast_defaults,
          "The fast engine's options and their defaults: tolerance, hessian, edge_floor, "
          "barrier_start, schedule, closeness, boundary, fairness, max_deviation, edge_ratio, "
          "precision.");
    // Splitting around the centroid gives a quad four triangles, so a face that is not planar
    // still has a definite surface to measure to.
    m.def("surface_distances", &Bindings::surface_distances, py::arg("vertices"),
          py::arg("face_offsets"), py::arg("face_indices"), py::arg("points"), py::kw_only(),
          py::arg("threads") = 1,
          "The distance of every point (an (m, 3) array) to the surface of the mesh: its "
          "triangles, and its faces of four or more corners split into triangles around their "
          "centroids. Infinite for every point when the mesh has no face.");
    // The three results run parallel to the points: entry i of each belongs to point i.
    m.def("reference_closest", &Bindings::reference_closest, py::arg("reference"),
          py::arg("points"), py::kw_only(), py::arg("threads") = 1,
          "(feet, distances, normals): the closest point of a reference surface (a dict: a mesh "
          "or a NURBS net, as the fast engine's `surface` option takes it) to every point of an "
          "(m, 3) array, its distance and the unit normal there.");
    // The parameters are taken in pairs, not as a grid: ten values of u with ten of v give ten
    // points, not a hundred. Because of the clamping, a parameter outside the domain gives the
    // surface at the domain's nearest end instead of an error.
    m.def("nurbs_evaluate", &Bindings::nurbs_evaluate, py::arg("net"), py::arg("u"), py::arg("v"),
          "The NURBS surface of `net` at the parameters (u[i], v[i]), clamped to its domain: "
          "a dict of (m, 3) arrays point, du, dv, duu, duv, dvv, normal, and the domain.");
}
