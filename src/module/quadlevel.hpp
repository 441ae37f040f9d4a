// The planarization run: takes a polygon mesh, makes its faces of four or more corners
// planar while keeping every vertex close to its input position, and returns the new
// vertex positions. No Python here: the bindings wrap these functions.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <functional>
#include <vector>

namespace Quadlevel {

// Settings of one run; a plain record, read but never changed by the run.
struct QuadlevelSettings {
    int optimization_rounds = 100;
    int max_iterations = 100;
    double closeness_weight = 10.0;
    double min_closeness_weight = 0.0;
    bool verbose = true;
    double projection_eps = 1e-16;
    double w_identity = 1e-16;
    double convergence_eps = 1e-16;
};

// The state handed to RunOptions::after_round at the end of every round.
struct RoundProgress {
    int round;                        // counted from 0
    int rounds;                       // optimization_rounds
    double energy;                    // energy after the round, with the round's weight
    double weight;                    // closeness weight of the round
    int iterations;                   // Newton iterations taken in this round
    const Eigen::VectorXd& scaled_x;  // current variables, in the run's scaled coordinates
    double scale_factor;              // divide scaled_x by it to get model units
};

// What a caller may choose and watch for a run. Both hooks are optional, are called on the
// thread that called the run, and may throw to end the run (no result is returned then). A
// run lets whatever they throw pass unchanged, also exceptions that are not std::exception:
// the Python bindings end a run that way, as they do from a diagnostics sink (see
// diff/diagnostics.hpp), which a run must treat the same.
struct RunOptions {
    // Threads for the element passes of the objective (1: the calling thread only). The
    // result is bit-identical for every thread count.
    int evaluation_threads = 1;
    std::function<void()> before_iteration;
    std::function<void(const RoundProgress&)> after_round;
};

using QuadWindow = Eigen::Vector4i;

// Quad windows of all faces with more than three corners, and the shortest edge among
// those faces. Faces are checked as they are reached: fewer than three corners or a vertex
// index outside 0..vertex_count-1 fail. Stops early (degenerate = true) at the first edge of
// length <= 1e-16.
struct QuadWindows {
    std::vector<QuadWindow> windows;
    double shortest_edge = 0.0;
    bool degenerate = false;
};
QuadWindows build_quad_windows(const std::vector<Eigen::Vector3d>& vertices,
                               const std::vector<std::vector<int>>& faces);

// The 3n x m basis of free coordinates: column j holds a 1 in the row of the j-th free
// coordinate (coordinate c of vertex i is row 3i + c). The identity when nothing is fixed.
Eigen::SparseMatrix<double> build_basis(int vertex_count, const std::vector<int>& fixed_vertices);

// A mesh prepared for planarization, shared by both engines: the checked quad windows, the
// scale factor that makes the shortest edge of a face with four or more corners 1, the basis
// of free coordinates and the scaled rest positions.
struct PreparedMesh {
    int n = 0;
    std::vector<QuadWindow> quad_windows;
    int W = 0;
    // Set when a face has an edge of length <= 1e-16; nothing below is filled then, and the
    // run returns its input.
    bool degenerate = false;
    double scale_factor = 1.0;
    Eigen::SparseMatrix<double> B;
    std::vector<Eigen::Vector3d> rest_positions;
};

// Checks the faces, builds the windows and measures the edges, writes the scale message
// when verbose, builds the basis (checking the fixed list) and the rest positions, in this
// order. A degenerate edge writes its message and returns with `degenerate` set.
PreparedMesh prepare_mesh(const std::vector<Eigen::Vector3d>& vertices,
                          const std::vector<std::vector<int>>& faces,
                          const std::vector<int>& fixed_vertices,
                          const QuadlevelSettings& settings);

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

}  // namespace Quadlevel
