/*
 * Answers questions about meshes and reference surfaces from Python without starting a run. A
 * typical query turns its Python arguments into C++ data, checks shapes and vertex indices, calls
 * the native code and copies the answer into new numpy arrays. reference_closest,
 * surface_distances and result_checks release the interpreter lock while they compute, so their
 * conversions must come before that block and their output arrays after it. Both NURBS entry
 * points build their net through net_from, so a net is validated alike whether it is evaluated or
 * used as a reference. uniform_faces stands apart as a quick conversion of plain Python face
 * lists.
 */
#include "bindings/queries.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/options.hpp"
#include "core/thread_pool.hpp"
#include "engine/result_checks.hpp"
#include "engine/run.hpp"
#include "fast/stuck_faces.hpp"
#include "module/prepare.hpp"
#include "terms/nurbs_surface.hpp"
#include "terms/reference_surface.hpp"
#include "terms/surface.hpp"

namespace py = pybind11;

namespace Bindings {
namespace {

// Throws at the first index outside 0 to count - 1, so that the code after it can index the
// vertices directly. With count 4, index 3 passes while 4 and -1 are refused. An empty face has
// nothing to check and passes.
void check_indices(const std::vector<std::vector<int>>& faces, std::size_t count) {
    for (const std::vector<int>& face : faces) {
        for (const int v : face) {
            if (v < 0 || v >= static_cast<int>(count)) {
                throw py::value_error("face_indices refer to vertex " + std::to_string(v) +
                                      ", but there are " + std::to_string(count) + " vertices");
            }
        }
    }
}

// Copies array-like input into a vector of doubles. c_style makes the buffer contiguous, which the
// pointer range below relies on, and forcecast lets integers through. The shape is not checked: a
// (2, 3) array comes out as six values, row by row.
std::vector<double> doubles_from(const py::handle& object) {
    const auto array =
        py::array_t<double, py::array::forcecast | py::array::c_style>::ensure(object);
    if (!array) {
        throw py::error_already_set();
    }
    return {array.data(), array.data() + array.size()};
}

// Reads a degree without rounding: 3.0 is refused rather than converted. A missing key raises
// KeyError from the lookup itself.
int degree_from(const py::dict& d, const char* name) {
    const py::handle value = d[name];
    // Python's bool is a subclass of int, so True would pass as degree 1 if it were not excluded
    // first.
    if (py::isinstance<py::bool_>(value) || !py::isinstance<py::int_>(value)) {
        throw py::value_error(std::string(name) + " must be a whole number");
    }
    return value.cast<int>();
}

// Shapes are checked here because the flat vectors of the net no longer show them; the remaining
// rules of a valid net are left to Fast::check_net.
Fast::NurbsNet net_from(const py::dict& d) {
    Fast::NurbsNet net;
    net.degree_u = degree_from(d, "degree_u");
    net.degree_v = degree_from(d, "degree_v");
    net.knots_u = doubles_from(d["knots_u"]);
    net.knots_v = doubles_from(d["knots_v"]);
    const auto points =
        py::array_t<double, py::array::forcecast | py::array::c_style>::ensure(d["control_points"]);
    const auto weights =
        py::array_t<double, py::array::forcecast | py::array::c_style>::ensure(d["weights"]);
    if (!points || !weights) {
        throw py::error_already_set();
    }
    // ndim is tested first, since shape(2) throws on an array with fewer than three axes.
    if (points.ndim() != 3 || points.shape(2) != 3) {
        throw py::value_error("control_points must have shape (count_u, count_v, 3)");
    }
    net.count_u = static_cast<int>(points.shape(0));
    net.count_v = static_cast<int>(points.shape(1));
    // Every control point needs its own weight, so both sizes must agree. Equal totals are not
    // enough: (2, 6) and (3, 4) both hold 12 weights.
    if (weights.ndim() != 2 || weights.shape(0) != points.shape(0) ||
        weights.shape(1) != points.shape(1)) {
        throw py::value_error("weights must have shape (count_u, count_v) = (" +
                              std::to_string(net.count_u) + ", " + std::to_string(net.count_v) +
                              ")");
    }
    // The array is contiguous in row order, so control point (i, j) is number i * count_v + j.
    // With count_v = 4, point (1, 2) is number 6 and takes doubles 18 to 20. The weights are
    // copied in the same order, which keeps each one with its point.
    const double* p = points.data();
    for (py::ssize_t i = 0; i < points.shape(0) * points.shape(1); ++i) {
        net.points.emplace_back(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
    }
    net.weights.assign(weights.data(), weights.data() + weights.size());
    // pybind11 would turn std::invalid_argument into a ValueError anyway; catching it here adds
    // that the NURBS surface was the input at fault.
    try {
        Fast::check_net(net);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(std::string("the NURBS surface is not valid: ") + e.what());
    }
    return net;
}

}  // namespace

std::shared_ptr<const Fast::ReferenceSurface> reference_from(const py::handle& object) {
    if (!py::isinstance<py::dict>(object)) {
        throw py::type_error("a reference surface must be a dict");
    }
    // reinterpret_borrow does no check of its own; the isinstance test above is what makes it
    // valid.
    const py::dict d = py::reinterpret_borrow<py::dict>(object);
    auto reference = std::make_shared<Fast::ReferenceSurface>();
    // This key alone decides the kind of surface. A dict that also holds mesh keys is read as a
    // NURBS surface and its mesh keys are ignored.
    if (d.contains("control_points")) {
        reference->nurbs = net_from(d);
        return reference;
    }
    reference->positions = vertices_from_array(d["vertices"]);
    reference->faces = faces_from_csr(d["face_offsets"], d["face_indices"]);
    check_indices(reference->faces, reference->positions.size());
    // Faces of one or two corners are accepted beside larger ones, but a mesh made only of them,
    // or with no faces, has no surface on which to find a closest point.
    bool any = false;
    for (const std::vector<int>& face : reference->faces) {
        any = any || face.size() >= 3;
    }
    if (!any) {
        throw py::value_error("the reference mesh has no face of three or more corners");
    }
    // Refuses NaN and infinity in any vertex, even one that no face uses.
    for (const Eigen::Vector3d& point : reference->positions) {
        if (!point.allFinite()) {
            throw py::value_error("the reference mesh has a vertex that is not finite");
        }
    }
    return reference;
}

// Bad input raises before the lock is released. Row i of each returned array belongs to point i,
// and no points give arrays of zero rows.
py::tuple reference_closest(const py::object& reference, const py::object& points,
                            const py::object& threads) {
    const std::shared_ptr<const Fast::ReferenceSurface> r = reference_from(reference);
    const std::vector<Eigen::Vector3d> queries = vertices_from_array(points);
    const int count = threads_from(threads);
    // Sized in advance, so that the workers write to elements that already exist and the vector
    // never reallocates under them. Writing by index keeps feet[i] with query i in whatever order
    // the ranges finish.
    std::vector<Fast::Foot> feet(queries.size());
    {
        // No Python object may be touched until the end of this block; what it uses is C++ data
        // converted above. The lock is taken again when the scope ends, also through an exception,
        // and so before the numpy arrays are made.
        py::gil_scoped_release unlocked;
        // The workers share this one surface, so closest must allow calls from several threads at
        // once. r is declared outside the block and outlives it.
        const std::unique_ptr<Fast::Surface> surface = Fast::make_surface(*r);
        Diff::ThreadPool pool(count);
        pool.parallel_for(static_cast<int64_t>(queries.size()), [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                feet[static_cast<std::size_t>(i)] =
                    surface->closest(queries[static_cast<std::size_t>(i)]);
            }
        });
    }
    const auto m = static_cast<py::ssize_t>(queries.size());
    py::array_t<double> at({m, static_cast<py::ssize_t>(3)});
    py::array_t<double> normals({m, static_cast<py::ssize_t>(3)});
    py::array_t<double> distances(m);
    for (py::ssize_t i = 0; i < m; ++i) {
        const Fast::Foot& foot = feet[static_cast<std::size_t>(i)];
        for (int k = 0; k < 3; ++k) {
            at.mutable_at(i, k) = foot.point(k);
            normals.mutable_at(i, k) = foot.normal(k);
        }
        // The search yields squared distances: 0.25 becomes 0.5 here.
        distances.mutable_at(i) = std::sqrt(foot.squared_distance);
    }
    return py::make_tuple(at, distances, normals);
}

// Pairs u and v by index and does not combine them into a grid: three values in each give three
// rows, not nine.
py::dict nurbs_evaluate(const py::object& net, const py::object& u, const py::object& v) {
    if (!py::isinstance<py::dict>(net)) {
        throw py::type_error("a NURBS net must be a dict");
    }
    const Fast::NurbsSurface surface(net_from(py::reinterpret_borrow<py::dict>(net)));
    const std::vector<double> us = doubles_from(u);
    const std::vector<double> vs = doubles_from(v);
    if (us.size() != vs.size()) {
        throw py::value_error("u and v must have the same length");
    }
    const auto m = static_cast<py::ssize_t>(us.size());
    // Slot k means the same quantity in names, arrays and values, so all three must keep one
    // order.
    const char* names[] = {"point", "du", "dv", "duu", "duv", "dvv", "normal"};
    std::vector<py::array_t<double>> arrays;
    for (std::size_t k = 0; k < 7; ++k) {
        arrays.emplace_back(std::vector<py::ssize_t>{m, 3});
    }
    for (py::ssize_t i = 0; i < m; ++i) {
        const Fast::NurbsSurface::Derivatives d =
            surface.evaluate(us[static_cast<std::size_t>(i)], vs[static_cast<std::size_t>(i)]);
        // The last slot is a placeholder until the normal has been derived from the same
        // derivatives; it must be set before the copy loop dereferences it.
        const Eigen::Vector3d* values[] = {&d.point, &d.du, &d.dv, &d.duu, &d.duv, &d.dvv, nullptr};
        const Eigen::Vector3d normal = Fast::NurbsSurface::normal_of(d);
        values[6] = &normal;
        for (std::size_t k = 0; k < 7; ++k) {
            for (int c = 0; c < 3; ++c) {
                arrays[k].mutable_at(i, c) = (*values[k])(c);
            }
        }
    }
    py::dict out;
    for (std::size_t k = 0; k < 7; ++k) {
        out[names[k]] = arrays[k];
    }
    // Component 0 of low and high belongs to u and component 1 to v.
    out["domain"] = py::make_tuple(py::make_tuple(surface.low()(0), surface.high()(0)),
                                   py::make_tuple(surface.low()(1), surface.high()(1)));
    return out;
}

py::object near_zero_edge(const py::object& vertices, const py::object& offsets,
                          const py::object& indices) {
    const std::vector<Eigen::Vector3d> corners = vertices_from_array(vertices);
    const CsrFaces csr = checked_csr(offsets, indices);
    // n + 1 offsets describe n faces, hence the size minus one: [0, 4, 7] is a quad and a
    // triangle.
    const Quadlevel::NearZeroEdge edge = Quadlevel::find_near_zero_edge(
        corners, csr.offsets.data(), static_cast<std::size_t>(csr.offsets.size() - 1),
        csr.indices.data());
    // A negative face marks that no such edge was found. Face 0 is a valid answer, so the test
    // must not include zero.
    if (edge.face < 0) {
        return py::none();
    }
    return py::make_tuple(edge.face, edge.a, edge.b, edge.length);
}

py::array_t<double> surface_distances(const py::object& vertices, const py::object& offsets,
                                      const py::object& indices, const py::object& points,
                                      const py::object& threads) {
    const std::vector<Eigen::Vector3d> corners = vertices_from_array(vertices);
    const std::vector<std::vector<int>> faces = faces_from_csr(offsets, indices);
    // Checked before the surface is built, while the lock is still held, so that a bad index
    // becomes a ValueError.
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
        // corners and faces are declared outside this block and so outlive the surface made from
        // them.
        const Fast::TriangleSurface surface(corners, faces);
        Diff::ThreadPool pool(count);
        distances = Fast::distances_to(surface, queries, pool);
    }
    py::array_t<double> out(static_cast<py::ssize_t>(distances.size()));
    std::copy(distances.begin(), distances.end(), out.mutable_data());
    return out;
}

py::array_t<int> unreachable_faces(const std::string& method, const py::object& vertices,
                                   const py::object& face_offsets, const py::object& face_indices,
                                   const py::object& fixed, const py::object& options) {
    const Engine::Method engine = Engine::method_from_name(method);
    Fast::Settings fast = fast_settings_from(method, options);
    // The reference method is judged with a free boundary and a deviation limit of 0, whatever the
    // options say. This has to precede the call, which takes max_deviation both within fast and as
    // an argument of its own.
    if (engine == Engine::Method::reference) {
        fast.boundary = Fast::Boundary::free;
        fast.max_deviation = 0.0;
    }
    // The Python arguments are converted inside the argument list, so the lock has to stay held
    // for this statement.
    const std::vector<int> found = Fast::unreachable_faces(
        vertices_from_array(vertices), faces_from_csr(face_offsets, face_indices),
        fixed_from_object(fixed), fast, fast.tolerance, fast.max_deviation);
    py::array_t<int> out(static_cast<py::ssize_t>(found.size()));
    std::copy(found.begin(), found.end(), out.mutable_data());
    return out;
}

// Compares two states of one mesh vertex by vertex, so both must list the vertices in the same
// order. Only their number can be checked here.
py::tuple result_checks(const py::object& before, const py::object& after,
                        const py::object& face_offsets, const py::object& face_indices) {
    const std::vector<Eigen::Vector3d> from = vertices_from_array(before);
    const std::vector<Eigen::Vector3d> to = vertices_from_array(after);
    if (from.size() != to.size()) {
        throw py::value_error("before and after must have the same number of vertices");
    }
    const auto offsets_array =
        py::array_t<int64_t, py::array::forcecast | py::array::c_style>::ensure(face_offsets);
    const auto indices_array =
        py::array_t<int64_t, py::array::forcecast | py::array::c_style>::ensure(face_indices);
    if (!offsets_array || !indices_array) {
        throw py::error_already_set();
    }
    // Copied so that the unlocked part reads no numpy buffer that another Python thread could
    // change meanwhile.
    const std::vector<int64_t> offsets(offsets_array.data(),
                                       offsets_array.data() + offsets_array.size());
    const std::vector<int64_t> indices(indices_array.data(),
                                       indices_array.data() + indices_array.size());
    // Each face must be a range within the indices. With 8 indices, [0, 4, 8] passes, while [0, 5,
    // 4] and [0, 4, 9] fail at their second face. Equal neighbours, which make an empty face, are
    // accepted.
    for (std::size_t f = 0; f + 1 < offsets.size(); ++f) {
        if (offsets[f] < 0 || offsets[f] > offsets[f + 1] ||
            offsets[f + 1] > static_cast<int64_t>(indices.size())) {
            throw py::value_error("face_offsets must increase within face_indices");
        }
    }
    // Covers every index, also those past the last offset that belong to no face.
    for (const int64_t v : indices) {
        if (v < 0 || v >= static_cast<int64_t>(from.size())) {
            throw py::value_error("face_indices refer to vertex " + std::to_string(v) +
                                  ", but there are " + std::to_string(from.size()) + " vertices");
        }
    }
    Fast::ResultChecks checks;
    {
        py::gil_scoped_release unlocked;
        checks = Fast::check_result(from, to, offsets, indices);
    }
    py::array_t<int64_t> folded(static_cast<py::ssize_t>(checks.folded_faces.size()));
    std::copy(checks.folded_faces.begin(), checks.folded_faces.end(), folded.mutable_data());
    return py::make_tuple(checks.shortest_edge_ratio, checks.smallest_edge_cosine, folded,
                          checks.move_vertex, checks.move_ratio);
}

// Accepts exact lists, tuples and ints only, so the items can be read straight from memory without
// running Python code. Anything else, such as quads mixed with triangles, gives None instead of an
// error.
py::object uniform_faces(const py::object& faces) {
    PyObject* list = faces.ptr();
    if (!PyList_CheckExact(list)) {
        return py::none();
    }
    const Py_ssize_t m = PyList_GET_SIZE(list);
    if (m == 0) {
        return py::none();
    }
    // -1 stands for neither a list nor a tuple: it fails the k <= 0 test for the first face and
    // can never equal k for a later one.
    const auto size_of = [](PyObject* face) -> Py_ssize_t {
        if (PyList_CheckExact(face)) {
            return PyList_GET_SIZE(face);
        }
        return PyTuple_CheckExact(face) ? PyTuple_GET_SIZE(face) : -1;
    };
    const Py_ssize_t k = size_of(PyList_GET_ITEM(list, 0));
    if (k <= 0) {
        return py::none();
    }
    // Allocated before the later faces are checked; an early return simply drops the partly filled
    // array. Rows are written one after another, so with k = 4 face 2 starts at element 8.
    py::array_t<int64_t> out({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
    int64_t* to = out.mutable_data();
    for (Py_ssize_t f = 0; f < m; ++f) {
        PyObject* face = PyList_GET_ITEM(list, f);
        if (size_of(face) != k) {
            return py::none();
        }
        // Lists and tuples both keep their items as an array of pointers, so one loop serves both.
        // Taking the address of item 0 needs k > 0, which was ensured above.
        PyObject** items =
            PyList_CheckExact(face) ? &PyList_GET_ITEM(face, 0) : &PyTuple_GET_ITEM(face, 0);
        for (Py_ssize_t i = 0; i < k; ++i) {
            PyObject* item = items[i];
            // The exact test also turns away bool, a subclass of int.
            if (!PyLong_CheckExact(item)) {
                return py::none();
            }
            int overflow = 0;
            // An exact int can fail to convert only by its size, which overflow reports. A
            // returned -1 is therefore a real value and needs no error check, while 2**63 gives
            // None.
            const long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
            if (overflow != 0) {
                return py::none();
            }
            *to++ = static_cast<int64_t>(value);
        }
    }
    return std::move(out);
}

}  // namespace Bindings
