// The fast engine's schedule aimed at a loose tolerance: fewer Newton iterations to the
// tolerance, no larger vertex moves, and the default tolerance's run untouched by it.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "fast/run.hpp"
#include "module/quadlevel.hpp"

namespace {

struct Grid {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<std::vector<int>> faces;
};

// A noisy doubly curved n x n quad grid of spacing 1.
Grid noisy_grid(int n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    Grid grid;
    for (int j = 0; j <= n; ++j) {
        for (int i = 0; i <= n; ++i) {
            const double u = static_cast<double>(i) / n - 0.5;
            const double v = static_cast<double>(j) / n - 0.5;
            grid.vertices.emplace_back(i + noise(random), j + noise(random),
                                       n * (0.3 * u * v + 0.15 * u * u) + noise(random));
        }
    }
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const int a = j * (n + 1) + i;
            grid.faces.push_back({a, a + 1, a + n + 2, a + n + 1});
        }
    }
    return grid;
}

double largest_move(const Grid& grid, const std::vector<Eigen::Vector3d>& positions) {
    double largest = 0.0;
    for (std::size_t v = 0; v < positions.size(); ++v) {
        largest = std::max(largest, (positions[v] - grid.vertices[v]).norm());
    }
    return largest;
}

Fast::Result run(const Grid& grid, double tolerance, bool aim) {
    Quadlevel::QuadlevelSettings settings;
    settings.verbose = false;
    Fast::Settings fast;
    fast.tolerance = tolerance;
    if (!aim) {
        fast.schedule.aim_from = 2.0;  // above every tolerance: never aims
    }
    return Fast::planarize(grid.vertices, grid.faces, {}, settings, fast);
}

TEST(FastSchedule, AimingAtALooseToleranceTakesFewerIterationsAndMovesNoFurther) {
    const Grid grid = noisy_grid(30, 11);
    for (const double tolerance : {1e-2, 1e-3}) {
        SCOPED_TRACE(tolerance);
        const Fast::Result aimed = run(grid, tolerance, true);
        const Fast::Result paced = run(grid, tolerance, false);
        ASSERT_TRUE(aimed.tolerance_reached);
        ASSERT_TRUE(paced.tolerance_reached);
        EXPECT_LT(aimed.iterations, paced.iterations);
        EXPECT_LT(aimed.rounds, paced.rounds);
        EXPECT_LE(largest_move(grid, aimed.positions), 1.1 * largest_move(grid, paced.positions));
    }
}

TEST(FastSchedule, TheDefaultToleranceDoesNotAim) {
    const Grid grid = noisy_grid(12, 4);
    const Fast::Result with = run(grid, 1e-6, true);
    const Fast::Result without = run(grid, 1e-6, false);
    EXPECT_EQ(with.iterations, without.iterations);
    ASSERT_EQ(with.positions.size(), without.positions.size());
    for (std::size_t v = 0; v < with.positions.size(); ++v) {
        EXPECT_EQ(with.positions[v], without.positions[v]) << v;
    }
}

}  // namespace
