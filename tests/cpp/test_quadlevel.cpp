// Preparation of a run (quad windows, shortest edge, basis of free coordinates) and a whole
// run on a small noisy grid.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/quadlevel.hpp"
#include "test_support.hpp"

namespace {

using Quadlevel::QuadWindow;
using test_support::expect_failure;
using test_support::run_captured;

// Taking an initializer list lets callers write bare nested braces such as {{0, 0, 0}, {1, 0, 0}},
// since the element type is already fixed. The elements are copied, so the returned vector does
// not depend on the temporary list.
std::vector<Eigen::Vector3d> points(std::initializer_list<Eigen::Vector3d> list) {
    return std::vector<Eigen::Vector3d>(list);
}

// A face with n >= 4 corners gives n windows, one starting at each corner and wrapping around: the
// pentagon's fourth window is {3, 4, 0, 1}. Triangles give none. The comparison includes order, so
// windows must follow the face order and then the corner order.
TEST(QuadWindows, FacesGiveTheirWindowsInOrder) {
    struct Case {
        const char* name;
        std::vector<std::vector<int>> faces;
        std::vector<QuadWindow> windows;
    };
    const Case cases[] = {
        {"quad", {{0, 1, 2, 3}}, {{0, 1, 2, 3}, {1, 2, 3, 0}, {2, 3, 0, 1}, {3, 0, 1, 2}}},
        {"pentagon",
         {{0, 1, 2, 3, 4}},
         {{0, 1, 2, 3}, {1, 2, 3, 4}, {2, 3, 4, 0}, {3, 4, 0, 1}, {4, 0, 1, 2}}},
        {"triangle then quad",
         {{4, 0, 1}, {3, 2, 1, 0}},
         {{3, 2, 1, 0}, {2, 1, 0, 3}, {1, 0, 3, 2}, {0, 3, 2, 1}}},
        {"triangles only", {{0, 1, 2}, {0, 2, 3}}, {}},
    };
    // Five distinct points cover the largest index used in the cases, 4, and give no zero-length
    // edge, so one vertex list serves every case with degenerate false.
    const std::vector<Eigen::Vector3d> vertices =
        points({{0, 0, 0}, {1, 0, 0}, {1.5, 1, 0}, {0.5, 1.5, 0.2}, {-0.5, 1, 0}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Quadlevel::QuadWindows result = Quadlevel::build_quad_windows(vertices, c.faces);
        EXPECT_FALSE(result.degenerate);
        EXPECT_EQ(result.windows, c.windows);
    }
}

TEST(QuadWindows, ShortestEdgeComesFromFacesOfFourOrMoreCorners) {
    // A unit square with a triangle whose edges are shorter, one of them degenerate.
    const std::vector<Eigen::Vector3d> vertices =
        points({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {1, 0, 0}, {1.2, 0.1, 0}});
    // Vertices 1 and 4 coincide, so the triangle has an edge of length 0 and another of about
    // 0.22. The results 1.0 and not degenerate hold only if triangle edges are left out of both
    // the minimum and the degeneracy test.
    const Quadlevel::QuadWindows square =
        Quadlevel::build_quad_windows(vertices, {{0, 1, 2, 3}, {1, 4, 5}});
    EXPECT_FALSE(square.degenerate);
    EXPECT_EQ(square.windows.size(), 4u);
    EXPECT_EQ(square.shortest_edge, 1.0);

    // Edges 3, 4, 2.5, 0.5 and 4: every edge of the pentagon is measured.
    const std::vector<Eigen::Vector3d> pentagon =
        points({{0, 0, 0}, {3, 0, 0}, {3, 4, 0}, {0.5, 4, 0}, {0, 4, 0}});
    const Quadlevel::QuadWindows five = Quadlevel::build_quad_windows(pentagon, {{0, 1, 2, 3, 4}});
    EXPECT_EQ(five.windows.size(), 5u);
    // The shortest edge, from vertex 3 to 4, is neither the first nor the closing edge, so a
    // minimum over part of the face would miss it. All five lengths are exact in double, which
    // allows the exact comparison.
    EXPECT_EQ(five.shortest_edge, 0.5);
}

TEST(QuadWindows, BadFacesFail) {
    const std::vector<Eigen::Vector3d> vertices =
        points({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    struct Case {
        std::vector<std::vector<int>> faces;
        std::string text;
    };
    // The short face in the first case follows a valid quad, so the corner count must be checked
    // for each face reached. The second case spells out its types to get one face without corners
    // rather than an empty face list.
    const Case cases[] = {
        {{{0, 1, 2, 3}, {0, 1}}, "Assertion failed: 2 >= 3"},
        {std::vector<std::vector<int>>{std::vector<int>{}}, "Assertion failed: 0 >= 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const test_support::Outcome outcome =
            run_captured([&] { Quadlevel::build_quad_windows(vertices, c.faces); });
        expect_failure(outcome, c.text, "Quadlevel::build_quad_windows", "module/prepare.cpp");
    }
    // Valid indices are 0 to 3. The face {7, 0, 1} is a triangle and would give no windows, yet
    // its index must still be rejected.
    for (const std::vector<int>& face :
         {std::vector<int>{0, 1, 2, 7}, std::vector<int>{7, 0, 1}, std::vector<int>{0, -1, 2, 3}}) {
        SCOPED_TRACE(testing::PrintToString(face));
        const test_support::Outcome outcome =
            run_captured([&] { Quadlevel::build_quad_windows(vertices, {face}); });
        ASSERT_TRUE(outcome.threw);
        // The dereference needs a bad index to exist; each face in the list has exactly one, so
        // find_if cannot return end().
        const int bad =
            *std::find_if(face.begin(), face.end(), [](int i) { return i < 0 || i > 3; });
        EXPECT_TRUE(test_support::contains(outcome.what, std::to_string(bad))) << outcome.what;
        EXPECT_TRUE(test_support::contains(outcome.what, "4")) << outcome.what;
        // With position 0, rfind can match only at the start of the string, so this is a prefix
        // test.
        EXPECT_EQ(outcome.what.rfind("[ERROR] ", 0), 0u) << outcome.what;
        EXPECT_EQ(test_support::line_count(outcome.out), 1);
    }
}

// The first quad has the zero-length edge 1-2 and the second face has only two corners, which
// would fail the corner check. Returning without a throw shows that the degenerate edge ends the
// work before the second face is looked at.
TEST(QuadWindows, DegenerateEdgeEndsBeforeLaterFacesAreChecked) {
    const std::vector<Eigen::Vector3d> vertices =
        points({{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 2, 2}});
    const test_support::Outcome outcome = run_captured([&] {
        const Quadlevel::QuadWindows result =
            Quadlevel::build_quad_windows(vertices, {{0, 1, 2, 3}, {0, 4}});
        EXPECT_TRUE(result.degenerate);
        EXPECT_TRUE(result.windows.empty());
    });
    EXPECT_FALSE(outcome.threw) << outcome.what;

    // An edge of exactly 1e-16 is degenerate; a degenerate triangle edge is not measured.
    const std::vector<Eigen::Vector3d> tiny =
        points({{0, 0, 0}, {1e-16, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    EXPECT_TRUE(Quadlevel::build_quad_windows(tiny, {{0, 1, 2, 3}}).degenerate);
    // Vertices 1 and 2 coincide, but only the triangle uses both. The quad avoids vertex 2 and has
    // four edges of normal length, so the mesh counts as usable.
    EXPECT_FALSE(Quadlevel::build_quad_windows(vertices, {{1, 2, 3}, {0, 1, 4, 3}}).degenerate);
}

// With vertices 1 and 3 fixed, the free vertices 0, 2 and 4 keep ascending order whatever the
// order of the fixed list. Column k holds a single 1 in the row of the k-th free coordinate, so B
// maps free coordinates to all coordinates and leaves zeros at the fixed ones.
TEST(Basis, FixedVerticesHaveNoColumns) {
    const Eigen::SparseMatrix<double> B = Quadlevel::build_basis(5, {3, 1});
    ASSERT_EQ(B.rows(), 15);
    ASSERT_EQ(B.cols(), 9);
    EXPECT_EQ(B.nonZeros(), 9);
    // Vertex v owns rows 3v to 3v + 2, so vertices 0, 2 and 4 give rows 0-2, 6-8 and 12-14.
    const int free_rows[] = {0, 1, 2, 6, 7, 8, 12, 13, 14};
    for (int column = 0; column < 9; ++column) {
        for (int row = 0; row < 15; ++row) {
            EXPECT_EQ(B.coeff(row, column), row == free_rows[column] ? 1.0 : 0.0)
                << row << ", " << column;
        }
    }
}

TEST(Basis, NothingFixedGivesTheIdentityAndEverythingFixedNoColumn) {
    const Eigen::SparseMatrix<double> I = Quadlevel::build_basis(4, {});
    EXPECT_EQ(I.rows(), 12);
    EXPECT_EQ(I.cols(), 12);
    EXPECT_EQ(I.nonZeros(), 12);
    EXPECT_TRUE(Eigen::MatrixXd(I).isIdentity(0.0));

    const Eigen::SparseMatrix<double> none = Quadlevel::build_basis(4, {2, 0, 3, 1});
    EXPECT_EQ(none.rows(), 12);
    EXPECT_EQ(none.cols(), 0);
}

TEST(Basis, BadFixedListsFail) {
    // Two list entries for three vertices predict 3 * (3 - 2) = 3 free coordinates, but only
    // vertex 0 is really fixed and 6 remain. The mismatch 6 == 3 is how a repeated entry is
    // noticed.
    const test_support::Outcome repeated = run_captured([] { Quadlevel::build_basis(3, {0, 0}); });
    expect_failure(repeated, "Assertion failed: 6 == 3", "Quadlevel::build_basis",
                   "module/prepare.cpp");

    for (const int bad : {3, -1}) {
        SCOPED_TRACE(bad);
        const test_support::Outcome outcome = run_captured([bad] {
            Quadlevel::build_basis(3, {0, bad});
        });
        ASSERT_TRUE(outcome.threw);
        EXPECT_TRUE(test_support::contains(outcome.what, std::to_string(bad))) << outcome.what;
        EXPECT_TRUE(test_support::contains(outcome.what, "3 vertices")) << outcome.what;
        EXPECT_EQ(test_support::line_count(outcome.out), 1);
    }

    // More entries than vertices: the reservation of the basis entries fails.
    testing::internal::CaptureStdout();
    EXPECT_THROW(Quadlevel::build_basis(2, {0, 1, 0}), std::length_error);
    testing::internal::GetCapturedStdout();
}

// Distance of the two diagonals of a quad relative to their mean length: 0 when planar.
double quad_planarity(const std::vector<Eigen::Vector3d>& p, const std::vector<int>& f) {
    const Eigen::Vector3d a = p[f[2]] - p[f[0]];
    const Eigen::Vector3d b = p[f[3]] - p[f[1]];
    // The normal is perpendicular to both diagonals, so projecting any vector between the two
    // lines onto it gives their distance. The diagonals must not be parallel, because the division
    // by the norm would then be by zero.
    const Eigen::Vector3d normal = a.cross(b);
    const double distance = std::abs(normal.dot(p[f[1]] - p[f[0]])) / normal.norm();
    // For corners (0,0,0), (1,0,0), (1,1,0.2), (0,1,0) the distance is about 0.099 and the mean
    // diagonal about 1.42, which gives roughly 0.07. Dividing by the length makes the measure
    // independent of the mesh size.
    return distance / (0.5 * (a.norm() + b.norm()));
}

double worst_planarity(const std::vector<Eigen::Vector3d>& p,
                       const std::vector<std::vector<int>>& faces) {
    double worst = 0.0;
    for (const std::vector<int>& f : faces) {
        worst = std::max(worst, quad_planarity(p, f));
    }
    return worst;
}

struct Grid {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<std::vector<int>> faces;
};

// A 4x4 grid of vertices (3x3 quads) with spacing 2, every vertex moved at random.
Grid noisy_grid() {
    // The constant seed gives every call the same grid, so a test can damage its own copy and
    // still know the rest of the mesh.
    std::mt19937 random(42);
    std::uniform_real_distribution<double> noise(-0.3, 0.3);
    Grid grid;
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            // Noise of at most 0.3 per coordinate leaves neighbours at least 2 - 0.6 = 1.4 apart
            // along their grid direction, so no edge comes near zero length.
            grid.vertices.emplace_back(2.0 * i + noise(random), 2.0 * j + noise(random),
                                       noise(random));
        }
    }
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            // v is the corner with the lowest i and j, and adding 4 moves one row up. For i = 1, j
            // = 2 it is 9 and the face is 9, 10, 14, 13, which goes around the quad without
            // crossing.
            const int v = 4 * j + i;
            grid.faces.push_back({v, v + 1, v + 5, v + 4});
        }
    }
    return grid;
}

TEST(Run, NoisyGridBecomesPlanarNearItsInput) {
    const Grid grid = noisy_grid();
    // For vertices 3 and 4 of this grid, a product with 1 / scale would differ from the
    // division in the last bit; vertex 4 does not come back bit-for-bit as its input.
    const std::vector<int> fixed{3, 4, 12};
    Quadlevel::QuadlevelSettings settings;
    settings.verbose = false;

    std::vector<Eigen::Vector3d> result;
    const test_support::Outcome outcome = run_captured(
        [&] { result = Quadlevel::quadlevel(grid.vertices, grid.faces, fixed, settings); });
    ASSERT_FALSE(outcome.threw) << outcome.what;
    // Without verbose nothing but line-search warnings may be written.
    EXPECT_FALSE(test_support::contains(outcome.out, test_support::green)) << outcome.out;
    EXPECT_FALSE(test_support::contains(outcome.out, test_support::red)) << outcome.out;

    ASSERT_EQ(result.size(), grid.vertices.size());
    double moved = 0.0;
    for (std::size_t i = 0; i < result.size(); ++i) {
        EXPECT_TRUE(result[i].allFinite()) << "vertex " << i;
        moved = std::max(moved, (result[i] - grid.vertices[i]).norm());
    }
    const double before = worst_planarity(grid.vertices, grid.faces);
    const double after = worst_planarity(result, grid.faces);
    // The input must be clearly non-planar, otherwise the bound on the result below would prove
    // nothing about the run.
    EXPECT_GT(before, 0.05);
    EXPECT_LT(after, 1e-6) << "planarity before " << before << ", after " << after;
    EXPECT_LT(moved, 1.0);

    // Fixed vertices come back as their position scaled and unscaled.
    const double scale =
        1.0 / Quadlevel::build_quad_windows(grid.vertices, grid.faces).shortest_edge;
    for (const int v : fixed) {
        // Scaling and then dividing, in this order, reproduces the same rounding, so exact
        // equality is expected. The next check bounds that rounding against the real input.
        const Eigen::Vector3d expected = (scale * grid.vertices[v]) / scale;
        EXPECT_EQ(result[v], expected) << "vertex " << v;
        EXPECT_LT((result[v] - grid.vertices[v]).norm(), 1e-14);
    }
}

TEST(Run, BadMeshesFailWithTheirDiagnostic) {
    Quadlevel::QuadlevelSettings settings;
    settings.verbose = false;
    Grid with_nan = noisy_grid();
    // Comparisons with NaN are false, so the edges at this vertex do not count as degenerate. The
    // run goes on until the variable vector is filled, where the finite check fails.
    with_nan.vertices[5].y() = std::numeric_limits<double>::quiet_NaN();

    const test_support::Outcome empty =
        run_captured([&] { Quadlevel::quadlevel({}, {}, {}, settings); });
    expect_failure(empty, "Assertion failed: !variable_handles.empty()", "Diff::ScalarFunction<",
                   "diff/scalar_function.hpp");

    const test_support::Outcome nan = run_captured(
        [&] { Quadlevel::quadlevel(with_nan.vertices, with_nan.faces, {}, settings); });
    ASSERT_TRUE(nan.threw);
    EXPECT_EQ(nan.what.rfind("[ERROR] Assertion failed: Not finite ", 0), 0u) << nan.what;
    EXPECT_TRUE(test_support::contains(nan.out, "::x_from_data:")) << nan.out;
}

TEST(Run, DegenerateEdgeReturnsTheInputWithAMessage) {
    Grid grid = noisy_grid();
    // Vertices 5 and 6 are neighbours in a row and share an edge of two quads, so making them
    // equal creates a zero-length edge.
    grid.vertices[5] = grid.vertices[6];
    Quadlevel::QuadlevelSettings settings;
    settings.verbose = false;
    std::vector<Eigen::Vector3d> result;
    const test_support::Outcome outcome = run_captured(
        [&] { result = Quadlevel::quadlevel(grid.vertices, grid.faces, {}, settings); });
    ASSERT_FALSE(outcome.threw) << outcome.what;
    // The whole output is compared: this message appears even with verbose off, and nothing else
    // may be written.
    EXPECT_EQ(outcome.out, test_support::green +
                               "Quadlevel detected an edge with near zero length! Merge vertices "
                               "and try again." +
                               test_support::reset + "\n");
    EXPECT_EQ(result, grid.vertices);
}

}  // namespace
