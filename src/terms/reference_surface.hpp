// A reference surface: what the vertices of a run are held to instead of the input mesh,
// given either as a triangle or polygon mesh or as a NURBS surface, in the input's units.
//
// make_surface builds the surface in the run's units (the input scaled by `scale`, as the
// run scales the mesh): a TriangleSurface over the mesh or a NurbsSurface over the net.
#pragma once

#include <Eigen/Core>
#include <memory>
#include <optional>
#include <vector>

#include "terms/nurbs_surface.hpp"
#include "terms/surface.hpp"

namespace Fast {

struct ReferenceSurface {
    // A mesh (faces of three or more corners, indices into positions) ...
    std::vector<Eigen::Vector3d> positions;
    std::vector<std::vector<int>> faces;
    // ... or, when set, a NURBS surface.
    std::optional<NurbsNet> nurbs;
};

std::unique_ptr<Surface> make_surface(const ReferenceSurface& reference, double scale = 1.0);

}  // namespace Fast
