// result.hpp: how a run went, as the native `run` hands it to Python.
//
// RunInfo            the run's account without its positions, for both engines alike.
// run_info_from      the account of an Engine::Result.
// register_run_info  registers RunInfo: its fields as read-only attributes and, as SciPy's
//                    OptimizeResult, a read-only mapping of the same names.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/run.hpp"

namespace Bindings {

// The fields of Engine::Result (engine/run.hpp says what each means), names as strings.
struct RunInfo {
    std::string method;
    std::string status;  // "reached", "not reached" or "degenerate"
    std::string message;
    int rounds = 0;
    int64_t iterations = 0;
    int settled_round = -1;
    int shifted_factorisations = 0;
    double initial_planarity = 0.0;
    double final_planarity = 0.0;
    double final_deviation = 0.0;
    std::vector<double> initial_values;
    std::vector<double> final_values;
    std::vector<int> unreachable_faces;
    std::vector<int> held_faces;
    double final_weight = 0.0;
    double tolerance = 0.0;
    bool tolerance_reached = false;
    bool deviation_reached = false;
    bool kept_best = false;
    bool held_by_guard = false;
    bool degenerate = false;
    int threads = 1;
    Fast::Profile profile;
};

RunInfo run_info_from(const Engine::Result& result);

void register_run_info(pybind11::module_& m);

}  // namespace Bindings
