// queries.hpp: the native module's questions about a mesh, asked without a run.
//
// near_zero_edge     the first edge that a run takes as of zero length, or None.
// surface_distances  the distance of points to the mesh's surface.
// unreachable_faces  the faces a run with these options cannot bring within its targets.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

namespace Bindings {

// (face, vertex, next vertex, length) or None.
pybind11::object near_zero_edge(const pybind11::object& vertices,
                                const pybind11::object& face_offsets,
                                const pybind11::object& face_indices);

// Face indices must refer to vertices (a ValueError otherwise). The interpreter lock is
// released while the distances are found.
pybind11::array_t<double> surface_distances(const pybind11::object& vertices,
                                            const pybind11::object& face_offsets,
                                            const pybind11::object& face_indices,
                                            const pybind11::object& points,
                                            const pybind11::object& threads);

// The faces that cannot move and miss a target at `vertices` (fast/stuck_faces.hpp), as
// the run of `method` with these `fixed` vertices and `options` finds them before it starts.
pybind11::array_t<int> unreachable_faces(const std::string& method,
                                         const pybind11::object& vertices,
                                         const pybind11::object& face_offsets,
                                         const pybind11::object& face_indices,
                                         const pybind11::object& fixed,
                                         const pybind11::object& options);

}  // namespace Bindings
