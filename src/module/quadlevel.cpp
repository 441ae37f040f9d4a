// The reference engine's entry: prepares the mesh, runs the optimisation stage and unscales
// the result.
#include "module/quadlevel.hpp"

#include <cstddef>

namespace Quadlevel {

ReferenceResult run_reference(const std::vector<Eigen::Vector3d>& vertices,
                              const std::vector<std::vector<int>>& faces,
                              const std::vector<int>& fixed_vertices,
                              const QuadlevelSettings& settings, const RunOptions& options) {
    ReferenceResult result;
    // This local must stay alive until the optimisation stage returns, because the energy closures
    // refer to its counts, windows and rest positions.
    const PreparedMesh mesh = prepare_mesh(vertices, faces, fixed_vertices, settings);
    // Leaves before the optimisation stage, as the basis and the rest positions are still empty
    // here; the positions are copied from the unscaled input.
    if (mesh.degenerate) {
        result.positions = vertices;
        result.degenerate = true;
        return result;
    }
    const std::vector<Eigen::Vector3d> scaled =
        optimize_positions(settings, mesh.n, mesh.quad_windows, mesh.W, mesh.rest_positions, mesh.B,
                           options, mesh.scale_factor);

    result.positions.resize(static_cast<std::size_t>(mesh.n));
    for (std::size_t i = 0; i < result.positions.size(); ++i) {
        // Undoes the scaling of prepare_mesh: with a shortest edge of 0.5 the factor is 2, so a
        // coordinate 3 was optimised as 6 and comes back as 3 if it did not move. Multiplying and
        // then dividing can round, so even an unmoved coordinate may differ in its last bits.
        result.positions[i] = scaled[i] / mesh.scale_factor;
    }
    return result;
}

std::vector<Eigen::Vector3d> quadlevel_with_options(const std::vector<Eigen::Vector3d>& vertices,
                                                    const std::vector<std::vector<int>>& faces,
                                                    const std::vector<int>& fixed_vertices,
                                                    const QuadlevelSettings& settings,
                                                    const RunOptions& options) {
    // The degenerate flag is dropped here; callers that need it use run_reference.
    return run_reference(vertices, faces, fixed_vertices, settings, options).positions;
}

std::vector<Eigen::Vector3d> quadlevel(const std::vector<Eigen::Vector3d>& vertices,
                                       const std::vector<std::vector<int>>& faces,
                                       const std::vector<int>& fixed_vertices,
                                       const QuadlevelSettings& settings) {
    // Default options mean one evaluation thread and no hooks.
    return quadlevel_with_options(vertices, faces, fixed_vertices, settings, RunOptions{});
}

}  // namespace Quadlevel
