// The fast engine's run: the energy of the reference run on the same prepared mesh,
// minimised by Gauss-Newton steps on the free coordinates with a sparse Cholesky
// factorisation, along a closeness-weight schedule that adapts to how the steps go, until
// every face is within the target planarity.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "fast/window_kernel.hpp"
#include "module/quadlevel.hpp"

namespace Fast {

struct Settings {
    // Target largest face planarity (the measure of planarity.hpp): the run stops as soon as
    // every face is within it. 0 runs the whole schedule.
    double tolerance = 1e-6;
    HessianKind hessian = HessianKind::gauss_newton;
    // Threads for the element passes (the calling thread counts); the result is the same
    // for every count.
    int threads = 1;
    // A step may not shorten any face edge below this fraction of its input length.
    double edge_floor = 0.2;
};

// Seconds spent in each phase of a run, and how often.
struct Profile {
    double setup = 0.0;        // elements, pattern, colouring, symbolic analysis
    double assembly = 0.0;     // element values, gradients and Hessians scattered into the system
    double factorisation = 0.0;
    double solve = 0.0;
    double line_search = 0.0;  // energy evaluations along the step, with the edge guard
    double measure = 0.0;      // planarity of the faces after every step
    int factorisations = 0;
    int energy_evaluations = 0;
};

struct Result {
    std::vector<Eigen::Vector3d> positions;
    int rounds = 0;          // rounds run
    int iterations = 0;      // Newton iterations taken
    int shifted_factorisations = 0;  // factorisations that needed a diagonal shift
    double initial_planarity = 0.0;
    double final_planarity = 0.0;
    double final_weight = 0.0;
    bool tolerance_reached = false;
    // The last state was less planar than the input, so the most planar state seen was
    // returned instead (possibly the input itself).
    bool kept_best = false;
    Profile profile;
};

// The whole run. `settings` gives the first closeness weight (closeness_weight), its floor
// (min_closeness_weight; 0: none above 1e-16 of the first weight), the largest number of
// rounds (optimization_rounds) and of Newton iterations in one round (max_iterations), and
// `verbose`. The hooks of `options` are called as in the reference run.
Result planarize(const std::vector<Eigen::Vector3d>& vertices,
                 const std::vector<std::vector<int>>& faces,
                 const std::vector<int>& fixed_vertices,
                 const Quadlevel::QuadlevelSettings& settings, const Settings& fast,
                 const Quadlevel::RunOptions& options = {});

}  // namespace Fast
