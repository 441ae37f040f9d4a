// engine/run.hpp: the one run entry above both engines.
//
// run          runs the reference engine (module/quadlevel.hpp) or the fast engine
//              (fast/run.hpp) on a mesh, stops both at the planarity tolerance, measures the
//              result and says in one Result how the run went.
// Method       the engine; method_from_name / method_name convert it from and to its name.
// Status       how a run ended; status_name gives its name.
//
// Inputs: the method, vertex positions (model units), faces as vertex index lists in
// boundary order, the fixed vertex indices, the settings record, the fast engine's Settings
// (of which the reference engine reads `tolerance` and `threads`) and the RunOptions hooks.
// Output: Result. Failures are exceptions, as the engines throw them.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <string>
#include <vector>

#include "fast/run.hpp"
#include "module/settings.hpp"

namespace Engine {

enum class Method { reference, fast };

// "reference" or "fast"; any other name throws std::invalid_argument.
Method method_from_name(const std::string& name);
const char* method_name(Method method);

enum class Status {
    reached,      // every target asked for holds (see Result::tolerance_reached)
    not_reached,  // the run ended with a target missed
    degenerate,   // an edge of near zero length: the input came back and nothing ran
};
// "reached", "not reached" or "degenerate".
const char* status_name(Status status);

// How a run went, the same fields for both engines; fields an engine does not have keep
// their defaults.
struct Result {
    // The result in model units; fixed vertices exactly as given.
    std::vector<Eigen::Vector3d> positions;
    Method method = Method::reference;
    Status status = Status::not_reached;
    // One line for people: what was reached or missed, after how many rounds.
    std::string message;
    int rounds = 0;          // rounds run
    int64_t iterations = 0;  // Newton iterations (projection steps, when those ended the run)
    int settled_round = -1;  // fast engine: the first round of its settled phase (-1: none)
    int shifted_factorisations = 0;  // fast engine: factorisations that needed a shift
    // Largest face planarity (fast/planarity.hpp) of the input and of `positions`, and the
    // largest distance between the diagonal lines of any window of `positions` in model
    // units; each measured once, after the run. NaN when degenerate.
    double initial_planarity = 0.0;
    double final_planarity = 0.0;
    double final_deviation = 0.0;
    // The planarity of each face of four or more corners (in face order) of the input and of
    // `positions`: the values whose largest are the two above. Empty when degenerate.
    std::vector<double> initial_values;
    std::vector<double> final_values;
    // Faces (indices into the faces given) that cannot move and miss a target at the input
    // (fast/stuck_faces.hpp): the targets are judged without them, and the fast engine
    // leaves them out of its stop test; the reference engine runs its schedule as always.
    std::vector<int> unreachable_faces;
    // Fast engine: faces (indices into the faces given, increasing) its edge guard held above
    // the target, as they become planar only by folding, while the run went on with the
    // others (Fast::Result::held_faces): the targets are judged without them as well.
    std::vector<int> held_faces;
    // `final_planarity` and `final_deviation` without the unreachable faces: what the
    // targets are judged on (equal to those when there are none).
    double reachable_planarity = 0.0;
    double reachable_deviation = 0.0;
    double final_weight = 0.0;  // closeness weight of the last round
    // The targets: the largest face planarity (0: none) and, fast engine only, the largest
    // diagonal distance in model units (0: none).
    double tolerance = 0.0;
    double max_deviation = 0.0;
    // Every face within `tolerance` (true when it is 0) and `deviation_reached`; so true
    // when no target was asked for. False when degenerate.
    bool tolerance_reached = false;
    // `final_deviation` within `max_deviation` (true when it is 0). False when degenerate.
    bool deviation_reached = false;
    bool kept_best = false;  // fast engine: returned its most planar state, not its last
    // Fast engine: stopped above its target because the edge guard held it (the faces left
    // become planar only by folding or collapsing an edge).
    bool held_by_guard = false;
    bool degenerate = false;
    int threads = 1;
    Fast::Profile profile;  // fast engine: seconds and counts of its phases
};

// Why a run that the edge guard held stopped above its target.
inline constexpr const char* held_by_guard_text =
    "the faces left become planar only by folding (an edge or a corner turning over) or by "
    "collapsing an edge, which the edge guard does not allow";

// Runs `method` on the mesh. The reference engine runs `quadlevel`'s schedule with
// `settings` and, when `fast.tolerance` is above 0, ends after the first round after which
// every face is within it (measured on that round's positions in model units); the result
// is then that round's positions. The fast engine stops at its targets itself. The hooks of
// `options` are called as the engines call them; its thread count is replaced by
// `fast.threads`.
Result run(Method method, const std::vector<Eigen::Vector3d>& vertices,
           const std::vector<std::vector<int>>& faces, const std::vector<int>& fixed_vertices,
           const Quadlevel::QuadlevelSettings& settings, const Fast::Settings& fast,
           const Quadlevel::RunOptions& options = {});

}  // namespace Engine
