// settings.hpp: what every run takes besides the mesh, for both engines.
//
// QuadlevelSettings  the run's settings record (rounds, Newton iterations per round, the
//                    closeness weights, verbosity and three small thresholds); a plain
//                    record with the defaults of its default constructor, read but never
//                    changed by a run.
// RunOptions         what a caller may choose and watch besides the settings: the thread
//                    count of the element passes, two hooks (before every Newton
//                    iteration, after every round) and a test that may end the run after a
//                    round.
// RoundProgress      what RunOptions::after_round is given at the end of a round.
//
// Inputs and outputs: none; these are the types the run entries (module/quadlevel.hpp,
// fast/run.hpp) take.
#pragma once

#include <Eigen/Core>
#include <functional>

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
    // Asked after every round, after after_round: true ends the run with that round's state
    // as its result; no later round runs (the reference run writes no final-energy line; the
    // fast engine may still return its most planar state, see Fast::Result::kept_best).
    // Empty: the schedule runs to its end, as `quadlevel` does.
    std::function<bool(const RoundProgress&)> stop_after_round;
};

}  // namespace Quadlevel
