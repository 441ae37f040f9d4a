/*
 * Scales a copy of the reference geometry and builds a new surface from it, so the caller's
 * reference keeps the input's units; when a NURBS net is set, the mesh is ignored.
 */
#include "terms/reference_surface.hpp"

#include <utility>

namespace Fast {

std::unique_ptr<Surface> make_surface(const ReferenceSurface& reference, double scale) {
    if (reference.nurbs) {
        NurbsNet net = *reference.nurbs;
        for (Eigen::Vector3d& point : net.points) {
            point *= scale;
        }
        return std::make_unique<NurbsSurface>(std::move(net));
    }
    std::vector<Eigen::Vector3d> positions = reference.positions;
    for (Eigen::Vector3d& point : positions) {
        point *= scale;
    }
    return std::make_unique<TriangleSurface>(positions, reference.faces);
}

}  // namespace Fast
