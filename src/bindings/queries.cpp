#include "bindings/queries.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/options.hpp"
#include "core/thread_pool.hpp"
#include "engine/run.hpp"
#include "fast/stuck_faces.hpp"
#include "module/prepare.hpp"
#include "terms/surface.hpp"

namespace py = pybind11;

namespace Bindings {

py::object near_zero_edge(const py::object& vertices, const py::object& offsets,
                          const py::object& indices) {
    const Quadlevel::NearZeroEdge edge = Quadlevel::find_near_zero_edge(
        vertices_from_array(vertices), faces_from_csr(offsets, indices));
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
}

py::array_t<int> unreachable_faces(const std::string& method, const py::object& vertices,
                                   const py::object& face_offsets, const py::object& face_indices,
                                   const py::object& fixed, const py::object& options) {
    const Engine::Method engine = Engine::method_from_name(method);
    Fast::Settings fast = fast_settings_from(method, options);
    if (engine == Engine::Method::reference) {
        fast.boundary = Fast::Boundary::free;
        fast.max_deviation = 0.0;
    }
    const std::vector<int> found = Fast::unreachable_faces(
        vertices_from_array(vertices), faces_from_csr(face_offsets, face_indices),
        fixed_from_object(fixed), fast, fast.tolerance, fast.max_deviation);
    py::array_t<int> out(static_cast<py::ssize_t>(found.size()));
    std::copy(found.begin(), found.end(), out.mutable_data());
    return out;
}

}  // namespace Bindings
