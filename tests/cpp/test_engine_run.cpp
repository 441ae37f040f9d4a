// The run entry above both engines: the reference engine's stop at the tolerance, and the
// status, message and measures of the result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "core/planarity.hpp"
#include "core/thread_pool.hpp"
#include "engine/run.hpp"
#include "module/quadlevel.hpp"
#include "test_support.hpp"
#include "test_systems.hpp"

namespace {

// Runs small noisy grids and hand-made faces through Engine::run and compares status, message,
// round count and measures with values obtained separately, from the states a round callback sees
// or from a PlanarityMeasure. Positions move between point lists and one stacked vector, and
// results are compared exactly, without a margin. The grid numbers its vertices row by row, n + 1
// to a row, and lists each quad around its boundary: for n = 4 the first face is 0, 1, 6, 5.
std::vector<std::vector<int>> grid_faces(int n) {
    std::vector<std::vector<int>> faces;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const int a = i + j * (n + 1);
            faces.push_back({a, a + 1, a + n + 2, a + n + 1});
        }
    }
    return faces;
}

// Vertex v takes the coefficients 3v to 3v + 2, so vertex 2 starts at 6. This is the layout
// PlanarityMeasure is given here and the one unstacked reads back.
Eigen::VectorXd stacked(const std::vector<Eigen::Vector3d>& positions) {
    Eigen::VectorXd x(3 * static_cast<Eigen::Index>(positions.size()));
    for (std::size_t v = 0; v < positions.size(); ++v) {
        x.segment<3>(3 * static_cast<Eigen::Index>(v)) = positions[v];
    }
    return x;
}

// Inverse of stacked. The length is expected to be a multiple of three, as the integer division
// would drop a remainder.
std::vector<Eigen::Vector3d> unstacked(const Eigen::VectorXd& x) {
    std::vector<Eigen::Vector3d> positions(static_cast<std::size_t>(x.size() / 3));
    for (std::size_t v = 0; v < positions.size(); ++v) {
        positions[v] = x.segment<3>(3 * static_cast<Eigen::Index>(v));
    }
    return positions;
}

// Compares with ==, with no margin: a NaN on either side gives false, while 0.0 and -0.0 count as
// equal. The size check comes first so that indexing b stays in range.
bool same_bits(const std::vector<Eigen::Vector3d>& a, const std::vector<Eigen::Vector3d>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t v = 0; v < a.size(); ++v) {
        if (!(a[v].array() == b[v].array()).all()) {
            return false;
        }
    }
    return true;
}

Quadlevel::QuadlevelSettings quiet(int rounds) {
    Quadlevel::QuadlevelSettings settings;
    settings.optimization_rounds = rounds;
    settings.verbose = false;
    return settings;
}

// A tolerance of 0.0 stands for no planarity target, which the tests use to let a run go through
// its rounds.
Fast::Settings with_tolerance(double tolerance) {
    Fast::Settings fast;
    fast.tolerance = tolerance;
    return fast;
}

}  // namespace

TEST(EngineRun, TheReferenceEngineEndsAfterTheFirstRoundWithinTheTolerance) {
    const int n = 6;
    const std::vector<Eigen::Vector3d> vertices = test_systems::noisy_grid_vertices(n, 3);
    const std::vector<std::vector<int>> faces = grid_faces(n);
    // For n = 6 these are vertices 0 and 7, the two ends of the first edge between the first and
    // second rows.
    const std::vector<int> fixed = {0, n + 1};
    const Quadlevel::QuadlevelSettings settings = quiet(12);
    const Fast::PlanarityMeasure measure(faces);
    Diff::ThreadPool pool(1);

    // Every round's state in model units and its largest planarity, from a run without a
    // target, which is the run of `quadlevel` with the fixed vertices as given.
    std::vector<std::vector<Eigen::Vector3d>> states;
    std::vector<double> planarity;
    Quadlevel::RunOptions watch;
    watch.after_round = [&](const Quadlevel::RoundProgress& p) {
        // The callback sees the coordinates in the scaled units of the solver; dividing by the
        // factor brings them back to the units of the input, in which the planarity is measured.
        const Eigen::VectorXd model = p.scaled_x / p.scale_factor;
        states.push_back(unstacked(model));
        planarity.push_back(measure.largest(model, pool));
    };
    const Engine::Result whole = Engine::run(Engine::Method::reference, vertices, faces, fixed,
                                             settings, with_tolerance(0.0), watch);
    ASSERT_EQ(whole.rounds, 12);
    std::vector<Eigen::Vector3d> expected = Quadlevel::quadlevel(vertices, faces, fixed, settings);
    // The entry returns fixed vertices exactly as they were given, whereas scaling and scaling
    // back may change their last bits. They are written over the plain result before the exact
    // comparison.
    for (const int v : fixed) {
        expected[static_cast<std::size_t>(v)] = vertices[static_cast<std::size_t>(v)];
    }
    EXPECT_TRUE(same_bits(whole.positions, expected));

    // A tolerance between the planarity of two rounds ends the run after the later one, the
    // first within it, with that round's state.
    std::size_t later = 1;
    // Looks for the first round whose planarity is strictly below that of the round before, since
    // only such a drop leaves room for a tolerance between the two.
    while (later < planarity.size() && !(planarity[later] < planarity[later - 1])) {
        ++later;
    }
    // Requires at least one more round after the chosen one, so that a stop there differs from the
    // schedule simply running out. It also fails when no drop was found, as later then equals the
    // size.
    ASSERT_LT(later, planarity.size() - 1);
    // An earlier round at or below the chosen planarity would also be within the tolerance and end
    // the run sooner than expected.
    for (std::size_t r = 0; r < later; ++r) {
        ASSERT_GT(planarity[r], planarity[later]);
    }
    // The geometric mean lies strictly between two different positive values, even when they are
    // orders of magnitude apart: 0.01 and 0.04 give 0.02.
    const double tolerance = std::sqrt(planarity[later] * planarity[later - 1]);
    std::vector<Eigen::Vector3d> cut = states[later];
    for (const int v : fixed) {
        cut[static_cast<std::size_t>(v)] = vertices[static_cast<std::size_t>(v)];
    }
    const Engine::Result stopped = Engine::run(Engine::Method::reference, vertices, faces, fixed,
                                               settings, with_tolerance(tolerance));
    // The states are indexed from zero and the result counts rounds, so a stop at index 1 is
    // reported as 2 rounds.
    EXPECT_EQ(stopped.rounds, static_cast<int>(later) + 1);
    EXPECT_TRUE(same_bits(stopped.positions, cut));
    EXPECT_EQ(stopped.status, Engine::Status::reached);
    EXPECT_LE(stopped.final_planarity, tolerance);
    EXPECT_NE(stopped.message.find("after " + std::to_string(later + 1) + " rounds"),
              std::string::npos)
        << stopped.message;
}

TEST(EngineRun, AStopAfterARoundEndsTheScheduleThereWithoutTheFinalEnergyLine) {
    const int n = 4;
    const std::vector<Eigen::Vector3d> vertices = test_systems::noisy_grid_vertices(n, 5);
    const std::vector<std::vector<int>> faces = grid_faces(n);
    Quadlevel::QuadlevelSettings settings = quiet(6);
    // Turned back on because this test looks for the lines written per round.
    settings.verbose = true;
    std::vector<Eigen::Vector3d> after_round_one;
    Quadlevel::RunOptions options;
    options.after_round = [&](const Quadlevel::RoundProgress& p) {
        // Overwritten in each round, so after the run it holds the state of the last round for
        // which the callback was called.
        after_round_one = unstacked(p.scaled_x / p.scale_factor);
    };
    // Rounds are numbered from zero, so this stops after the second of the six.
    options.stop_after_round = [](const Quadlevel::RoundProgress& p) { return p.round == 1; };
    std::vector<Eigen::Vector3d> result;
    const test_support::Outcome outcome = test_support::run_captured([&] {
        result = Quadlevel::quadlevel_with_options(vertices, faces, {}, settings, options);
    });
    // The line of the stopping round is still written; only the next round's line and the final
    // energy must be absent.
    EXPECT_NE(outcome.out.find("after round 1: "), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("after round 2: "), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("Final energy"), std::string::npos) << outcome.out;
    EXPECT_TRUE(same_bits(result, after_round_one));
}

TEST(EngineRun, AStopAfterARoundEndsTheFastEngineThereToo) {
    const int n = 4;
    const std::vector<Eigen::Vector3d> vertices = test_systems::noisy_grid_vertices(n, 5);
    const std::vector<std::vector<int>> faces = grid_faces(n);
    std::vector<Eigen::Vector3d> last_state;
    Quadlevel::RunOptions options;
    options.after_round = [&](const Quadlevel::RoundProgress& p) {
        last_state = unstacked(p.scaled_x / p.scale_factor);
    };
    options.stop_after_round = [](const Quadlevel::RoundProgress& p) { return p.round == 1; };
    // With no target and 20 rounds allowed, the stop callback is what should end this run after
    // two.
    const Engine::Result result = Engine::run(Engine::Method::fast, vertices, faces, {}, quiet(20),
                                              with_tolerance(0.0), options);
    EXPECT_EQ(result.rounds, 2);
    // The comparison below applies only when the run returns its last state and not an earlier one
    // it kept, hence the fatal check.
    ASSERT_FALSE(result.kept_best);
    EXPECT_TRUE(same_bits(result.positions, last_state));
}

// What the entry says of a run, for both engines: the status, the message, and measures
// taken on the returned positions.
TEST(EngineRun, TheStatusAndTheMessageSayWhatWasAskedForAndReached) {
    const int n = 5;
    const std::vector<Eigen::Vector3d> vertices = test_systems::noisy_grid_vertices(n, 7);
    const std::vector<std::vector<int>> faces = grid_faces(n);
    // A tolerance or max_deviation of 0.0 means that target is not asked for, so a row sets at
    // most one of them.
    struct Case {
        const char* name;
        Engine::Method method;
        int rounds;
        double tolerance;
        double max_deviation;
        Engine::Status status;
        // A fragment looked up in the full message; the measured values and the round counts are
        // left out because they depend on the run.
        const char* message;
    };
    // The reached rows with a target get 100 rounds for 1e-3, while the missed rows get a single
    // round for 1e-12.
    const Case cases[] = {
        {"no target", Engine::Method::reference, 3, 0.0, 0.0, Engine::Status::reached,
         "no planarity target: the largest face planarity is "},
        {"no target, fast", Engine::Method::fast, 3, 0.0, 0.0, Engine::Status::reached,
         "no planarity target: the largest face planarity is "},
        {"tolerance reached", Engine::Method::fast, 100, 1e-3, 0.0, Engine::Status::reached,
         "every face is within the tolerance 0.001 after "},
        {"tolerance missed", Engine::Method::reference, 1, 1e-12, 0.0, Engine::Status::not_reached,
         ", above the tolerance 1e-12"},
        {"deviation reached", Engine::Method::fast, 100, 0.0, 1e-3, Engine::Status::reached,
         "the diagonals of every face are within 0.001 of each other after "},
        {"deviation missed", Engine::Method::fast, 1, 0.0, 1e-12, Engine::Status::not_reached,
         ", above the allowed deviation 1e-12"},
    };
    const Fast::PlanarityMeasure measure(faces);
    Diff::ThreadPool pool(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fast::Settings fast = with_tolerance(c.tolerance);
        fast.max_deviation = c.max_deviation;
        Quadlevel::QuadlevelSettings settings = quiet(c.rounds);
        // The missed rows are also held to one solver iteration, so that the single round cannot
        // come close to the target.
        if (c.rounds == 1) {
            settings.max_iterations = 1;
        }
        const Engine::Result result = Engine::run(c.method, vertices, faces, {}, settings, fast);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
        // This flag follows the status in all rows, including those that ask for a deviation or
        // for nothing.
        EXPECT_EQ(result.tolerance_reached, c.status == Engine::Status::reached);
        // Counts as reached when no deviation was asked for. The row "tolerance missed" therefore
        // has this flag set although its status is not_reached.
        EXPECT_EQ(result.deviation_reached,
                  c.max_deviation <= 0.0 || result.final_deviation <= c.max_deviation);
        // Exact equality is meant: the entry must take its measures on the very positions given
        // and returned, not on scaled ones.
        EXPECT_EQ(result.initial_planarity, measure.largest(stacked(vertices), pool));
        const Eigen::VectorXd out = stacked(result.positions);
        EXPECT_EQ(result.final_planarity, measure.largest(out, pool));
        EXPECT_EQ(result.final_deviation, measure.largest_distance(out, pool));
        EXPECT_GT(result.rounds, 0);
    }
}

TEST(EngineRun, AnEdgeOfNearZeroLengthGivesTheInputBackUnmeasured) {
    // Vertices 2 and 3 coincide, so the pentagon has an edge of zero length between them.
    const std::vector<Eigen::Vector3d> vertices = {
        {0, 0, 0}, {1, 0, 0}, {1, 1, 0.1}, {1, 1, 0.1}, {0, 1, 0}};
    const std::vector<std::vector<int>> faces = {{0, 1, 2, 3, 4}};
    for (const Engine::Method method : {Engine::Method::reference, Engine::Method::fast}) {
        SCOPED_TRACE(Engine::method_name(method));
        Engine::Result result;
        test_support::run_captured([&] {
            result = Engine::run(method, vertices, faces, {0}, quiet(3), with_tolerance(1e-3));
        });
        EXPECT_EQ(result.status, Engine::Status::degenerate);
        EXPECT_STREQ(Engine::status_name(result.status), "degenerate");
        EXPECT_TRUE(result.degenerate);
        EXPECT_FALSE(result.tolerance_reached);
        // NaN compares unequal to everything, itself included, so these have to be tested with
        // isnan and not with an equality check.
        EXPECT_TRUE(std::isnan(result.initial_planarity) && std::isnan(result.final_planarity) &&
                    std::isnan(result.final_deviation));
        EXPECT_TRUE(same_bits(result.positions, vertices));
        EXPECT_EQ(result.rounds, 0);
    }
}

TEST(EngineRun, TheMeasureLeavesOutTheFacesAskedButStillMeasuresThem) {
    // A triangle (not measured), a planar quad and a bent one.
    const std::vector<Eigen::Vector3d> vertices = {{0, 0, 0},   {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                                   {2, 0, 0.4}, {2, 1, 0}, {3, 0, 0}};
    const std::vector<std::vector<int>> faces = {{4, 5, 6}, {0, 1, 2, 3}, {1, 4, 5, 2}};
    Fast::PlanarityMeasure measure(faces);
    Diff::ThreadPool pool(1);
    const Eigen::VectorXd x = stacked(vertices);
    const double bent = measure.largest(x, pool);
    // Makes sure the bent quad really shows up in the measure; otherwise the comparisons below
    // would hold trivially.
    ASSERT_GT(bent, 0.01);
    // Face 0 is the triangle: leaving it out changes nothing; face 2 is the bent quad.
    measure.leave_out({0});
    EXPECT_EQ(measure.largest(x, pool), bent);
    // Indices refer to the full face list, in which the triangle counts as 0. With the bent quad
    // left out, just the planar one remains, and its measures are exactly zero.
    measure.leave_out({2});
    EXPECT_EQ(measure.largest(x, pool), 0.0);
    EXPECT_EQ(measure.largest_distance(x, pool), 0.0);
    // The triangle has no entry here, so the two values belong to faces 1 and 2, and the bent quad
    // is at position 1.
    ASSERT_EQ(measure.face_values().size(), 2u);
    EXPECT_GT(measure.face_values()[1], 0.0);  // still measured
}

TEST(EngineRun, FacesThatCannotMoveAreLeftOutOfTheFastStopAndOnlyReportedByTheReference) {
    // A bent corner face whose four corners are fixed, on a grid that can otherwise flatten.
    const int n = 4;
    std::vector<Eigen::Vector3d> vertices = test_systems::noisy_grid_vertices(n, 5);
    // Lifts the grid's corner vertex, which belongs to face 0 alone, so that this face is clearly
    // bent.
    vertices[0].z() += 0.3;
    const std::vector<std::vector<int>> faces = grid_faces(n);
    // For n = 4 these are 0, 1, 5 and 6, exactly the corners of face 0. Its neighbours keep at
    // least two free corners each.
    const std::vector<int> fixed = {0, 1, n + 1, n + 2};
    const Quadlevel::QuadlevelSettings settings = quiet(30);
    for (const Engine::Method method : {Engine::Method::fast, Engine::Method::reference}) {
        const Engine::Result result =
            Engine::run(method, vertices, faces, fixed, settings, with_tolerance(1e-5));
        EXPECT_EQ(result.unreachable_faces, std::vector<int>{0});
        // Both engines report success although one face stays bent, because the status is judged
        // on the faces that can move. The stuck face shows only in final_planarity and in the
        // message.
        EXPECT_EQ(result.status, Engine::Status::reached) << result.message;
        EXPECT_LE(result.reachable_planarity, 1e-5);
        EXPECT_GT(result.final_planarity, 1e-2);  // the stuck face, as it was
        EXPECT_NE(result.message.find("1 face that cannot move"), std::string::npos);
        if (method == Engine::Method::fast) {
            // The stuck face does not count for this engine's stop, so it ends before the 30
            // rounds are used up.
            EXPECT_LT(result.rounds, settings.optimization_rounds);
        } else {
            // The reference engine keeps its schedule: it stops only when every face is
            // within the tolerance, which the stuck face never is.
            EXPECT_EQ(result.rounds, settings.optimization_rounds);
        }
    }
    // One corner free: nothing is left out, and the run can flatten that face too.
    const std::vector<int> three = {1, n + 1, n + 2};
    // The corner left free is vertex 0, the lifted one, and moving it is enough to flatten face 0.
    const Engine::Result freed =
        Engine::run(Engine::Method::fast, vertices, faces, three, settings, with_tolerance(1e-5));
    EXPECT_TRUE(freed.unreachable_faces.empty());
    EXPECT_EQ(freed.status, Engine::Status::reached);
    // No face is left out now, so the planarity over all faces has to meet the tolerance.
    EXPECT_LE(freed.final_planarity, 1e-5);
}
