/*
 * Runs one planarization with either engine and turns what comes back into a single result record
 * with measurements, a status and a readable message. The faces that cannot meet the targets are
 * found first, then the chosen engine fills in positions and counters, then input and output are
 * measured, and the verdict is drawn from those measurements last. The fast engine is told which
 * faces to leave out; the reference engine is driven through wrapped callbacks that count its
 * rounds and can stop it early. One planarity measure and one thread pool serve the reference
 * run's stop test and the final measurement, so both judge by the same yardstick.
 */
#include "engine/run.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/planarity.hpp"
#include "core/thread_pool.hpp"
#include "fast/stuck_faces.hpp"
#include "module/quadlevel.hpp"

namespace Engine {
namespace {

// Flattens the positions into the layout the planarity measure takes: vertex v fills entries 3v to
// 3v + 2, so two vertices give six entries and vertex 1 sits at 3, 4 and 5. No vertices give an
// empty vector.
Eigen::VectorXd stacked(const std::vector<Eigen::Vector3d>& positions) {
    Eigen::VectorXd x(3 * static_cast<Eigen::Index>(positions.size()));
    for (std::size_t v = 0; v < positions.size(); ++v) {
        x.segment<3>(3 * static_cast<Eigen::Index>(v)) = positions[v];
    }
    return x;
}

// The reference run holds every vertex in its Newton system, also those no face uses: its
// closeness term averages over all of them (about a kilobyte a vertex with the system's
// Hessian, reduced-basis products and factor). Where memory runs out, the error says so and
// what to do, instead of the allocator's bare "std::bad_alloc".
class ReferenceOutOfMemory final : public std::bad_alloc {
  public:
    // Built right after an allocation has failed, so its own allocations may fail too. All of them
    // sit inside the try block; an exception escaping from here would reach the caller in place of
    // this one.
    ReferenceOutOfMemory(const std::vector<Eigen::Vector3d>& vertices,
                         const std::vector<std::vector<int>>& faces) {
        try {
            std::vector<char> used(vertices.size(), 0);
            for (const std::vector<int>& f : faces) {
                for (const int v : f) {
                    // The list may hold an index outside the vertices; it is passed over, since
                    // this loop just counts and must not write out of bounds.
                    if (v >= 0 && static_cast<std::size_t>(v) < used.size()) {
                        used[static_cast<std::size_t>(v)] = 1;
                    }
                }
            }
            const auto unused = std::count(used.begin(), used.end(), static_cast<char>(0));
            std::ostringstream text;
            text << "not enough memory for the reference run of " << vertices.size() << " vertices";
            if (unused > 0) {
                text << ", " << unused
                     << " of them in no face: the reference run keeps every vertex in its "
                        "system (its closeness term averages over all of them); remove the "
                        "unused vertices or use the fast engine, which leaves them out";
            } else {
                text << "; the fast engine needs less";
            }
            message_ = text.str();
        } catch (...) {
            // An empty message is the signal for what() to fall back on its fixed text, which
            // needs no memory.
            message_.clear();
        }
    }
    // Allocates nothing, as noexcept demands. The pointer is valid while this exception object
    // lives.
    const char* what() const noexcept override {
        return message_.empty() ? "not enough memory for the reference run" : message_.c_str();
    }

  private:
    std::string message_;
};

// The reference engine with its rounds counted and, for a tolerance above 0, its stop after
// the first round within it. The round's state is measured in model units, as the result
// that the run would return there.
void run_reference(Result& result, const std::vector<Eigen::Vector3d>& vertices,
                   const std::vector<std::vector<int>>& faces,
                   const std::vector<int>& fixed_vertices,
                   const Quadlevel::QuadlevelSettings& settings, const Fast::Settings& fast,
                   const Quadlevel::RunOptions& hooks, const Fast::PlanarityMeasure& measure,
                   Diff::ThreadPool& pool) {
    // A copy, so the callbacks can be wrapped without touching the caller's. The wrappers hold
    // references to this function's arguments, which is sound because the engine calls them before
    // this function returns.
    Quadlevel::RunOptions options = hooks;
    options.evaluation_threads = fast.threads;
    // Iterations add up over the rounds, while the weight is overwritten and ends as the last
    // round's. The caller's callback comes after the counting, so it sees the totals with this
    // round included.
    options.after_round = [&](const Quadlevel::RoundProgress& progress) {
        ++result.rounds;
        result.iterations += progress.iterations;
        result.final_weight = progress.weight;
        if (hooks.after_round) {
            hooks.after_round(progress);
        }
    };
    // Without a tolerance the caller's own stop callback, copied with the options, stays in place
    // unwrapped.
    if (fast.tolerance > 0.0) {
        options.stop_after_round = [&](const Quadlevel::RoundProgress& progress) {
            // The caller's stop is asked first: when it says yes, the measurement over all faces
            // is saved.
            if (hooks.stop_after_round && hooks.stop_after_round(progress)) {
                return true;
            }
            // Undoes the engine's scaling: with a scale factor of 4, a scaled coordinate of 2 is
            // 0.5 in the model. The tolerance is compared with values in these units, here as in
            // the final verdict.
            const Eigen::VectorXd model = progress.scaled_x / progress.scale_factor;
            return measure.largest(model, pool) <= fast.tolerance;
        };
    }
    Quadlevel::ReferenceResult reference;
    try {
        reference = Quadlevel::run_reference(vertices, faces, fixed_vertices, settings, options);
    } catch (const std::bad_alloc&) {
        // The failed run has been unwound by now, which may leave room for the text. The new
        // exception is still a std::bad_alloc, so handlers for that type keep working.
        throw ReferenceOutOfMemory(vertices, faces);
    }
    result.degenerate = reference.degenerate;
    result.positions = std::move(reference.positions);
    if (!result.degenerate) {
        // Scaling and unscaling may change the last bit of a coordinate; the run has checked
        // the fixed indices.
        for (const int v : fixed_vertices) {
            result.positions[static_cast<std::size_t>(v)] = vertices[static_cast<std::size_t>(v)];
        }
    }
}

// Moves the engine's outcome into the shared record. Tolerance, allowed deviation, thread count
// and unreachable faces are not touched: run() has set them before the call.
void run_fast(Result& result, const std::vector<Eigen::Vector3d>& vertices,
              const std::vector<std::vector<int>>& faces, const std::vector<int>& fixed_vertices,
              const Quadlevel::QuadlevelSettings& settings, const Fast::Settings& fast,
              const Quadlevel::RunOptions& hooks) {
    Fast::Result fast_result =
        Fast::planarize(vertices, faces, fixed_vertices, settings, fast, hooks);
    result.positions = std::move(fast_result.positions);
    result.rounds = fast_result.rounds;
    result.iterations = fast_result.iterations;
    result.settled_round = fast_result.settled_round;
    result.shifted_factorisations = fast_result.shifted_factorisations;
    result.final_weight = fast_result.final_weight;
    result.kept_best = fast_result.kept_best;
    result.held_by_guard = fast_result.held_by_guard;
    result.held_faces = std::move(fast_result.held_faces);
    result.degenerate = fast_result.degenerate;
    result.profile = fast_result.profile;
}

std::string rounds_text(int rounds) {
    return std::to_string(rounds) + (rounds == 1 ? " round" : " rounds");
}

// The status and the message from the measured result.
void judge(Result& result) {
    // Needs the reachable measurements and both face lists in place, so it must run after
    // everything else has been filled in.
    std::ostringstream message;
    // Has to come first: the measurements of a degenerate run are NaN, and without a target the
    // tests below would report it as reached.
    if (result.degenerate) {
        result.status = Status::degenerate;
        message << "an edge of a face with four or more corners has near zero length: the "
                   "input came back unchanged; merge its vertices and try again";
        result.message = message.str();
        return;
    }
    // A target of 0 or less counts as met, so a run without targets ends as reached. With a target
    // set, a NaN measurement compares false and counts as missed.
    const bool planar = result.tolerance <= 0.0 || result.reachable_planarity <= result.tolerance;
    result.deviation_reached =
        result.max_deviation <= 0.0 || result.reachable_deviation <= result.max_deviation;
    result.tolerance_reached = planar && result.deviation_reached;
    result.status = result.tolerance_reached ? Status::reached : Status::not_reached;
    const std::string after = " after " + rounds_text(result.rounds);
    const bool tolerance = result.tolerance > 0.0;
    const bool deviation = result.max_deviation > 0.0;
    if (!tolerance && !deviation) {
        message << "no planarity target: the largest face planarity is " << result.final_planarity
                << after;
    } else if (result.tolerance_reached) {
        // With both targets the text reads, for example, "every face is within the tolerance 0.01
        // and its diagonals are within 0.002 of each other after 12 rounds"; with the deviation
        // alone it starts at "the diagonals of every face".
        if (tolerance) {
            message << "every face is within the tolerance " << result.tolerance;
        }
        if (deviation) {
            message << (tolerance ? " and its diagonals" : "the diagonals of every face")
                    << " are within " << result.max_deviation << " of each other";
        }
        message << after;
    } else {
        message << "the largest face planarity is " << result.reachable_planarity;
        if (deviation) {
            message << " and the largest diagonal distance " << result.reachable_deviation;
        }
        message << after << ", above the";
        // Names just the missed targets. Both missed gives "above the tolerance 0.01 and the
        // allowed deviation 0.002", the deviation alone "above the allowed deviation 0.002". At
        // least one is missed in this branch, so the sentence is always completed.
        if (!planar) {
            message << " tolerance " << result.tolerance;
        }
        if (!result.deviation_reached) {
            message << (planar ? "" : " and the") << " allowed deviation " << result.max_deviation;
        }
        if (result.held_by_guard) {
            message << ": " << held_by_guard_text;
        }
    }
    // Added to reached and missed results alike, because the verdict above does not cover the
    // faces counted here and below.
    if (!result.unreachable_faces.empty()) {
        const std::size_t count = result.unreachable_faces.size();
        message << "; " << count << (count == 1 ? " face" : " faces")
                << " that cannot move left out of the targets";
    }
    if (!result.held_faces.empty()) {
        const std::size_t count = result.held_faces.size();
        message << "; " << count << (count == 1 ? " face" : " faces")
                << " that become planar only by folding left out of the targets";
    }
    result.message = message.str();
}

}  // namespace

// The match is exact, including case; any other name throws with the rejected text quoted.
Method method_from_name(const std::string& name) {
    if (name == "reference") {
        return Method::reference;
    }
    if (name == "fast") {
        return Method::fast;
    }
    throw std::invalid_argument("method must be 'fast' or 'reference', got '" + name + "'");
}

const char* method_name(Method method) {
    return method == Method::fast ? "fast" : "reference";
}

// There is no default case, so a compiler can warn when a new status is not handled. The final
// return also covers not_reached.
const char* status_name(Status status) {
    switch (status) {
        case Status::reached:
            return "reached";
        case Status::degenerate:
            return "degenerate";
        case Status::not_reached:
            break;
    }
    return "not reached";
}

Result run(Method method, const std::vector<Eigen::Vector3d>& vertices,
           const std::vector<std::vector<int>>& faces, const std::vector<int>& fixed_vertices,
           const Quadlevel::QuadlevelSettings& settings, const Fast::Settings& fast,
           const Quadlevel::RunOptions& options) {
    Result result;
    result.method = method;
    result.tolerance = fast.tolerance;
    // The reference engine has no deviation target; 0 makes the verdict skip that test.
    result.max_deviation = method == Method::fast ? fast.max_deviation : 0.0;
    result.threads = fast.threads;
    // The measure reads the faces only; it is used once the run has checked them.
    const Fast::PlanarityMeasure measure(faces);
    // At least one thread even for a setting of 0 or below, while the record above keeps the
    // number as given.
    Diff::ThreadPool pool(std::max(1, fast.threads));
    // The reference engine's fixed boundary comes as fixed vertices; it has no other.
    Fast::Settings held = fast;
    if (method == Method::reference) {
        held.boundary = Fast::Boundary::free;
    }
    // Found from the input positions, before either engine moves anything. The fast engine
    // receives the list as faces to leave out; for the reference engine it affects the verdict
    // alone.
    result.unreachable_faces = Fast::unreachable_faces(vertices, faces, fixed_vertices, held,
                                                       result.tolerance, result.max_deviation);
    if (method == Method::fast) {
        Fast::Settings leaving = fast;
        leaving.left_out = result.unreachable_faces;
        run_fast(result, vertices, faces, fixed_vertices, settings, leaving, options);
    } else {
        run_reference(result, vertices, faces, fixed_vertices, settings, fast, options, measure,
                      pool);
    }
    if (result.degenerate) {
        // The run stopped before it had checked every face: nothing is measured.
        constexpr double not_measured = std::numeric_limits<double>::quiet_NaN();
        result.initial_planarity = result.final_planarity = not_measured;
        result.final_deviation = not_measured;
        result.reachable_planarity = result.reachable_deviation = not_measured;
    } else {
        const Eigen::VectorXd input = stacked(vertices);
        const Eigen::VectorXd output = stacked(result.positions);
        // The face values belong to the measurement just made, so they must be read before the
        // output is measured with the same object.
        result.initial_planarity = measure.largest(input, pool);
        result.initial_values = measure.face_values();
        result.final_planarity = measure.largest(output, pool);
        result.final_values = measure.face_values();
        if (method == Method::fast && result.final_planarity > result.initial_planarity) {
            // The engine keeps its most planar state as it measures it, in its scaled
            // coordinates; back in the input's units a state that barely moved can measure
            // a rounding above the input. The fast engine never returns a mesh less planar
            // than its input: then the input itself is the result.
            result.positions = vertices;
            result.final_planarity = result.initial_planarity;
            result.final_values = result.initial_values;
            result.kept_best = true;
        }
        // Stacked afresh, since the branch above may have put the input back and the earlier
        // output vector would then be out of date.
        result.final_deviation = measure.largest_distance(stacked(result.positions), pool);
        result.reachable_planarity = result.final_planarity;
        result.reachable_deviation = result.final_deviation;
        if (!result.unreachable_faces.empty() || !result.held_faces.empty()) {
            // A second measure, so that the final values still cover every face while the verdict
            // covers those that can be reached. If an unreachable face measures 0.3 and the rest
            // at most 0.004, a tolerance of 0.01 counts as reached although the final planarity is
            // 0.3.
            Fast::PlanarityMeasure reachable(faces);
            std::vector<int> left_out = result.unreachable_faces;
            left_out.insert(left_out.end(), result.held_faces.begin(), result.held_faces.end());
            reachable.leave_out(left_out);
            const Eigen::VectorXd kept = stacked(result.positions);
            result.reachable_planarity = reachable.largest(kept, pool);
            result.reachable_deviation = reachable.largest_distance(kept, pool);
        }
    }
    judge(result);
    return result;
}

}  // namespace Engine
