// queries.hpp: the native module's questions about a mesh, asked without a run.
//
// near_zero_edge     the first edge that a run takes as of zero length, or None.
// surface_distances  the distance of points to the mesh's surface.
// unreachable_faces  the faces a run with these options cannot bring within its targets.
// result_checks      a result's shortest edge, turned edges, folded faces and largest move.
// reference_from     a reference surface from its dict (a mesh or a NURBS net).
// reference_closest  the closest points of a reference surface to points.
// nurbs_evaluate     a NURBS surface's points and derivatives at parameters.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "terms/reference_surface.hpp"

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
// A reference surface from a dict: a mesh as {"vertices": (n, 3), "face_offsets",
// "face_indices"} or a NURBS surface as {"degree_u", "degree_v", "knots_u", "knots_v"
// (count + degree + 1 values each), "control_points": (count_u, count_v, 3), "weights":
// (count_u, count_v)}. ValueError for anything that is not a surface.
std::shared_ptr<const Fast::ReferenceSurface> reference_from(const pybind11::handle& object);

// (feet (m, 3), distances (m,), normals (m, 3)) of the points to the reference surface. The
// interpreter lock is released while they are found.
pybind11::tuple reference_closest(const pybind11::object& reference, const pybind11::object& points,
                                  const pybind11::object& threads);

// The NURBS surface of `net` (a dict as reference_from takes it) at the parameters (u[i],
// v[i]), clamped to its domain: a dict of (m, 3) arrays "point", "du", "dv", "duu", "duv",
// "dvv", "normal"; and "domain", ((u0, u1), (v0, v1)).
pybind11::dict nurbs_evaluate(const pybind11::object& net, const pybind11::object& u,
                              const pybind11::object& v);

// (shortest edge ratio, smallest edge cosine, folded faces (int64, increasing), vertex of
// the largest move, its ratio) of `after` against `before` (core/result_checks.hpp). The
// interpreter lock is released while they are measured.
pybind11::tuple result_checks(const pybind11::object& before, const pybind11::object& after,
                              const pybind11::object& face_offsets,
                              const pybind11::object& face_indices);

// A list of faces as one (m, k) int64 array where every face is a list or tuple of k > 0
// Python ints (not bools) within int64, as numpy.asarray would make of it; None for anything
// else (the caller then converts it the general way).
pybind11::object uniform_faces(const pybind11::object& faces);

}  // namespace Bindings
