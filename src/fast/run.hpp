// run.hpp: the fast engine's run.
//
// planarize  minimises the energy of the reference run (module/quadlevel.hpp) on the same
//            prepared mesh (module/prepare.hpp, whose free-vertex index it uses) by
//            Gauss-Newton steps on the free coordinates with a sparse Cholesky
//            factorisation, along a closeness-weight schedule that adapts to how the steps
//            go, until every face is within the target planarity (Settings::tolerance).
//
// Inputs: vertex positions (model units), faces as vertex index lists in boundary order,
// the fixed vertex indices, the run's settings (rounds, iterations, closeness weights,
// verbose), the fast engine's own Settings and the RunOptions hooks. Output: Result, the
// positions (fixed vertices exactly as given) and how the run went; an edge of near zero
// length returns the input with `degenerate` set. Failures are exceptions. Callers go
// through the run entry (engine/run.hpp), which measures the result and judges it.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "fast/settings.hpp"
#include "fast/system.hpp"
#include "module/settings.hpp"

namespace Fast {

// The edge guard of a run with these settings: its floor is `edge_floor` and it starts at
// `barrier_start` (at the floor itself when that is lower), both fractions of an edge's
// input length; its direction and corner terms fall with the closeness weight, from the
// guard's weight at `first_weight` (0: they do not fall).
EdgeBarrier edge_barrier(const Settings& settings, double first_weight = 0.0);

// Seconds spent in each phase of a run, and how often.
struct Profile {
    double setup = 0.0;     // elements, pattern, colouring, symbolic analysis
    double assembly = 0.0;  // element values, gradients and Hessians scattered into the system
    double factorisation = 0.0;
    double solve = 0.0;
    double line_search = 0.0;  // energy evaluations along the step, with the edge guard
    double measure = 0.0;      // planarity of the faces after every step
    double projection = 0.0;   // the local/global projection steps, if any, measures included
    int projection_steps = 0;
    int factorisations = 0;
    int single_factorisations = 0;  // of them, with the factor in single precision
    // Conjugate-gradient iterations, preconditioned with an earlier factor or refining the
    // solution of a single one.
    int solver_iterations = 0;
    int energy_evaluations = 0;
    int saddle_checks = 0;  // searches for a direction of negative curvature ...
    int saddle_steps = 0;   // ... and steps along one
};

struct Result {
    std::vector<Eigen::Vector3d> positions;
    int rounds = 0;                  // rounds run
    int settled_round = -1;          // the first round of the settled phase (-1: never settled)
    int iterations = 0;              // Newton iterations taken
    int shifted_factorisations = 0;  // factorisations that needed a diagonal shift
    // Largest face planarity of the input and of the last (or kept) state, as the engine
    // measures them in its scaled coordinates to steer the run; a measure of the result
    // itself, and whether it meets the targets, is the run entry's (engine/run.hpp).
    double initial_planarity = 0.0;
    double final_planarity = 0.0;
    double final_weight = 0.0;
    // The last state was less planar than the input, so the most planar state seen was
    // returned instead (possibly the input itself).
    bool kept_best = false;
    // The mesh has an edge of near zero length: the positions are the input's, nothing ran.
    bool degenerate = false;
    // The run stopped above its target because the edge guard held it: the faces left could
    // become planar only by folding or by collapsing an edge (Schedule::guard_stall_rounds),
    // or it ended above its target with edges or corners in the guard's band.
    bool held_by_guard = false;
    // The faces (indices into the faces given, increasing) the edge guard held above the
    // target while the others could still become planar: the run went on without them in its
    // stop test (Schedule::guard_held_share).
    std::vector<int> held_faces;
    Profile profile;
};

// The whole run. `settings` gives the first closeness weight (closeness_weight), its floor
// (min_closeness_weight; 0: none above 1e-16 of the first weight), the largest number of
// rounds (optimization_rounds) and of Newton iterations in one round (max_iterations), and
// `verbose`. The hooks of `options` are called as in the reference run.
Result planarize(const std::vector<Eigen::Vector3d>& vertices,
                 const std::vector<std::vector<int>>& faces, const std::vector<int>& fixed_vertices,
                 const Quadlevel::QuadlevelSettings& settings, const Settings& fast,
                 const Quadlevel::RunOptions& options = {});

}  // namespace Fast
