// The fast engine's schedule aimed at a loose tolerance: fewer Newton iterations to the
// tolerance, no larger vertex moves, and the default tolerance's run untouched by it; and
// the projection steps tried first at a loose tolerance.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>
#include <vector>

#include "core/planarity.hpp"
#include "engine/run.hpp"
#include "fast/run.hpp"
#include "module/quadlevel.hpp"

namespace {

// A mesh as the runs take it: positions, and quads as four vertex indices in order around the
// face. The tests keep it as the reference from which moves are measured.
struct Grid {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<std::vector<int>> faces;
};

// A noisy doubly curved n x n quad grid of spacing 1.
Grid noisy_grid(int n, unsigned seed) {
    // The generator is local and seeded, so two calls with the same n and seed give the same mesh.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    Grid grid;
    for (int j = 0; j <= n; ++j) {
        for (int i = 0; i <= n; ++i) {
            // u and v run from -0.5 to 0.5. The height is scaled by n, so the slopes do not depend
            // on the grid size; the corner u = v = 0.5 lies at 0.1125 n before noise.
            const double u = static_cast<double>(i) / n - 0.5;
            const double v = static_cast<double>(j) / n - 0.5;
            grid.vertices.emplace_back(i + noise(random), j + noise(random),
                                       n * (0.3 * u * v + 0.15 * u * u) + noise(random));
        }
    }
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            // Vertices are numbered row by row, n + 1 to a row. With n = 30, the quad at i = 0, j
            // = 1 starts at a = 31 and is {31, 32, 63, 62}, a walk around its boundary.
            const int a = j * (n + 1) + i;
            grid.faces.push_back({a, a + 1, a + n + 2, a + n + 1});
        }
    }
    return grid;
}

// The largest straight-line distance of a vertex from its input position. It pairs entries by
// index, so positions must keep the grid's numbering and be no longer than its vertex list; an
// empty list gives 0.
double largest_move(const Grid& grid, const std::vector<Eigen::Vector3d>& positions) {
    double largest = 0.0;
    for (std::size_t v = 0; v < positions.size(); ++v) {
        largest = std::max(largest, (positions[v] - grid.vertices[v]).norm());
    }
    return largest;
}

// One run of the fast engine, quiet and on one thread unless told otherwise. The two flags can
// only switch a feature off, by lifting its threshold out of reach; true leaves the engine's own
// threshold to decide whether the tolerance is loose enough.
Engine::Result run(const Grid& grid, double tolerance, bool aim, bool project = false,
                   int threads = 1, const std::vector<int>& fixed = {}) {
    Quadlevel::QuadlevelSettings settings;
    settings.verbose = false;
    Fast::Settings fast;
    fast.tolerance = tolerance;
    fast.threads = threads;
    if (!project) {
        fast.schedule.project_from = 2.0;  // above every tolerance: Newton steps only
    }
    if (!aim) {
        fast.schedule.aim_from = 2.0;  // above every tolerance: never aims
    }
    return Engine::run(Engine::Method::fast, grid.vertices, grid.faces, fixed, settings, fast);
}

TEST(FastSchedule, AimingAtALooseToleranceTakesFewerIterationsAndMovesNoFurther) {
    const Grid grid = noisy_grid(30, 11);
    for (const double tolerance : {1e-2, 1e-3}) {
        SCOPED_TRACE(tolerance);
        // Projection is off in both runs, so aiming is the only difference between them.
        const Engine::Result aimed = run(grid, tolerance, true);
        const Engine::Result paced = run(grid, tolerance, false);
        // Iteration and round counts compare fairly only if both runs got to the tolerance, hence
        // the assertions before them.
        ASSERT_TRUE(aimed.tolerance_reached);
        ASSERT_TRUE(paced.tolerance_reached);
        EXPECT_LT(aimed.iterations, paced.iterations);
        EXPECT_LT(aimed.rounds, paced.rounds);
        // The aimed run may move its farthest vertex up to 10 % further than the paced one.
        EXPECT_LE(largest_move(grid, aimed.positions), 1.1 * largest_move(grid, paced.positions));
    }
}

TEST(FastSchedule, TheDefaultToleranceDoesNotAim) {
    const Grid grid = noisy_grid(12, 4);
    // At 1e-6 the engine's own threshold has to leave aiming off, so allowing it must change
    // nothing. Positions are compared exactly, since even a slightly different schedule would show
    // in the last digits.
    const Engine::Result with = run(grid, 1e-6, true);
    const Engine::Result without = run(grid, 1e-6, false);
    EXPECT_EQ(with.iterations, without.iterations);
    ASSERT_EQ(with.positions.size(), without.positions.size());
    for (std::size_t v = 0; v < with.positions.size(); ++v) {
        EXPECT_EQ(with.positions[v], without.positions[v]) << v;
    }
}

// The worst face value, measured afresh from the returned positions so that a test need not rely
// on the run's own tolerance_reached flag. Corners are passed in the order of the face.
double largest_planarity(const Grid& grid, const std::vector<Eigen::Vector3d>& positions) {
    double largest = 0.0;
    for (const std::vector<int>& f : grid.faces) {
        largest = std::max(largest, Fast::window_planarity(positions[f[0]], positions[f[1]],
                                                           positions[f[2]], positions[f[3]]));
    }
    return largest;
}

// Grids of n x n quads (seed) and a loose tolerance the projection steps reach; their moves
// against those of the Newton run alone.
TEST(FastProjection, ALooseToleranceIsReachedWithoutNewtonStepsAndMovesNoFurther) {
    const std::vector<std::tuple<int, unsigned, double>> cases = {
        {60, 11, 1e-2}, {60, 3, 1e-2}, {40, 7, 2e-2}};
    for (const auto& [n, seed, tolerance] : cases) {
        SCOPED_TRACE(testing::Message()
                     << n << " x " << n << ", seed " << seed << ", tolerance " << tolerance);
        const Grid grid = noisy_grid(n, seed);
        // Both runs may aim; they differ only in whether projection steps are allowed.
        const Engine::Result projected = run(grid, tolerance, true, true);
        const Engine::Result newton = run(grid, tolerance, true, false);
        ASSERT_TRUE(projected.tolerance_reached);
        EXPECT_LE(largest_planarity(grid, projected.positions), tolerance);
        // Projection steps without a single factorisation mean that the Newton part did no linear
        // solve: the steps reached the tolerance by themselves.
        EXPECT_GT(projected.profile.projection_steps, 0);
        EXPECT_EQ(projected.profile.factorisations, 0);
        EXPECT_EQ(newton.profile.projection_steps, 0);
        EXPECT_LE(largest_move(grid, projected.positions),
                  1.1 * largest_move(grid, newton.positions));
    }
}

TEST(FastProjection, ATighterToleranceTakesNoProjectionSteps) {
    const Grid grid = noisy_grid(12, 4);
    // Both tolerances must lie below the engine's threshold for projecting. Leaving projection
    // allowed then costs no steps and gives exactly the positions of the run that forbids it.
    for (const double tolerance : {1e-3, 1e-6}) {
        SCOPED_TRACE(tolerance);
        const Engine::Result with = run(grid, tolerance, true, true);
        const Engine::Result without = run(grid, tolerance, true, false);
        EXPECT_EQ(with.profile.projection_steps, 0);
        ASSERT_EQ(with.positions.size(), without.positions.size());
        for (std::size_t v = 0; v < with.positions.size(); ++v) {
            EXPECT_EQ(with.positions[v], without.positions[v]) << v;
        }
    }
}

// Steps that do not get there leave no trace: the Newton run starts from the input.
TEST(FastProjection, StepsThatFallShortAreDiscarded) {
    const Grid grid = noisy_grid(16, 5);
    // Settings are built here because run() has no parameter for the step limits.
    Quadlevel::QuadlevelSettings settings;
    settings.verbose = false;
    Fast::Settings fast;
    fast.tolerance = 1e-2;
    // One step of each kind does not reach the tolerance here.
    fast.schedule.project_average_steps = 1;
    fast.schedule.project_steps = 1;
    const Engine::Result short_of_it =
        Engine::run(Engine::Method::fast, grid.vertices, grid.faces, {}, settings, fast);
    const Engine::Result newton = run(grid, 1e-2, true, false);
    // One averaging step plus one of the other kind. Steps whose result is thrown away still count
    // in the profile.
    EXPECT_EQ(short_of_it.profile.projection_steps, 2);
    EXPECT_GT(short_of_it.profile.factorisations, 0);
    ASSERT_EQ(short_of_it.positions.size(), newton.positions.size());
    // Exact equality shows that the Newton run began at the input: a start from the projected
    // positions would end in at least slightly different numbers.
    for (std::size_t v = 0; v < newton.positions.size(); ++v) {
        EXPECT_EQ(short_of_it.positions[v], newton.positions[v]) << v;
    }
}

TEST(FastProjection, SameBitsOnEveryThreadCountAndFixedVerticesStay) {
    const Grid grid = noisy_grid(40, 7);
    // A corner and a row of vertices in the middle held in place.
    std::vector<int> fixed = {0};
    for (int i = 0; i <= 40; ++i) {
        // A row holds 41 vertices, so row 20 is the indices 820 to 860.
        fixed.push_back(20 * 41 + i);
    }
    const Engine::Result one = run(grid, 1e-2, true, true, 1, fixed);
    // These three make sure that projection alone finished the reference run; otherwise the
    // comparisons below would test Newton's bits instead.
    ASSERT_TRUE(one.tolerance_reached);
    ASSERT_GT(one.profile.projection_steps, 0);
    ASSERT_EQ(one.profile.factorisations, 0);
    // Fixed vertices must come back exactly as given, not merely close.
    for (const int v : fixed) {
        EXPECT_EQ(one.positions[static_cast<std::size_t>(v)],
                  grid.vertices[static_cast<std::size_t>(v)])
            << v;
    }
    for (const int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        const Engine::Result other = run(grid, 1e-2, true, true, threads, fixed);
        // The same number of steps means that every thread count stops at the same point, before
        // the positions are compared bit for bit.
        EXPECT_EQ(other.profile.projection_steps, one.profile.projection_steps);
        for (std::size_t v = 0; v < one.positions.size(); ++v) {
            EXPECT_EQ(other.positions[v], one.positions[v]) << v;
        }
    }
}

}  // namespace
