// quadlevel.hpp: the reference engine, the planarization run `quadlevel`.
//
// quadlevel               the whole run: prepares the mesh (module/prepare.hpp), runs the
//                         optimisation stage and divides the result by the scale factor. An
//                         edge of near zero length ends it with a copy of the input.
// quadlevel_with_options  the same run with a thread count and progress hooks (RunOptions);
//                         the positions are the same to the bit for every choice.
// run_reference           the same, also telling whether the near-zero-edge exit was taken.
// optimize_positions      the optimisation stage: rounds of Newton iterations on the scaled
//                         mesh with a closeness weight that decays geometrically.
// closeness_decay_base    the base of that decay.
//
// Inputs: vertex positions (model units), faces as vertex index lists in boundary order,
// the fixed vertex indices, the settings. Output: one position per vertex, in vertex order.
// Failures are exceptions, after their red console line (diff/diagnostics.hpp); no partial
// result is ever returned.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <vector>

#include "module/prepare.hpp"
#include "module/settings.hpp"

namespace Quadlevel {

// Base of the geometric decay of the closeness weight over `rounds` rounds from w0 towards
// w_min (towards 1e-16, or a tenth of w0 when that is smaller, when w_min is 0): the weight of
// round r is base^r * w0. 1 for fewer than two rounds.
double closeness_decay_base(int rounds, double w0, double w_min);

// The optimisation stage: rounds of Newton iterations with a decaying closeness weight.
// Positions in and out are in scaled coordinates.
std::vector<Eigen::Vector3d> optimize_positions(const QuadlevelSettings& settings, const int& n,
                                                const std::vector<QuadWindow>& quad_windows,
                                                const int& W,
                                                const std::vector<Eigen::Vector3d>& rest_positions,
                                                const Eigen::SparseMatrix<double>& B,
                                                const RunOptions& options = {},
                                                double scale_factor = 1.0);

// The whole run.
std::vector<Eigen::Vector3d> quadlevel(const std::vector<Eigen::Vector3d>& vertices,
                                       const std::vector<std::vector<int>>& faces,
                                       const std::vector<int>& fixed_vertices,
                                       const QuadlevelSettings& settings);

// The same run, with options (threads, progress hooks).
std::vector<Eigen::Vector3d> quadlevel_with_options(const std::vector<Eigen::Vector3d>& vertices,
                                                    const std::vector<std::vector<int>>& faces,
                                                    const std::vector<int>& fixed_vertices,
                                                    const QuadlevelSettings& settings,
                                                    const RunOptions& options);

// The same run, also saying whether it ended at an edge of near zero length (the positions
// are then a copy of the input).
struct ReferenceResult {
    std::vector<Eigen::Vector3d> positions;
    bool degenerate = false;
};
ReferenceResult run_reference(const std::vector<Eigen::Vector3d>& vertices,
                              const std::vector<std::vector<int>>& faces,
                              const std::vector<int>& fixed_vertices,
                              const QuadlevelSettings& settings, const RunOptions& options);

}  // namespace Quadlevel
