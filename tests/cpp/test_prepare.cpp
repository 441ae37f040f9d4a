// The shared preparation of a mesh: the free-vertex index both engines use, the
// near-zero-edge rule, and the thread counts a run accepts.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/threads.hpp"
#include "module/prepare.hpp"
#include "test_support.hpp"

namespace {

using test_support::run_captured;

// Checks the mesh preparation on small strips of quads, and the limits on thread counts. The strip
// builders supply matching vertices and faces, so their numbering has to agree: column i holds
// vertex 2i at the bottom and 2i + 1 at the top. One test follows the free-vertex index into the
// columns of B, another compares two forms of the near-zero-edge search with the flag from the
// quad windows. The thread test needs no mesh and works from the core count of the machine it runs
// on.
std::vector<Eigen::Vector3d> strip(int quads, double spacing) {
    std::vector<Eigen::Vector3d> vertices;
    for (int i = 0; i <= quads; ++i) {
        vertices.emplace_back(spacing * i, 0.0, 0.0);
        // The top vertex of odd columns is raised by a tenth of the spacing, so one corner of
        // every quad lies out of the plane of the other three.
        vertices.emplace_back(spacing * i, spacing, 0.1 * spacing * (i % 2));
    }
    return vertices;
}

std::vector<std::vector<int>> strip_faces(int quads) {
    std::vector<std::vector<int>> faces;
    for (int i = 0; i < quads; ++i) {
        // The corners run around the quad, not column by column: quad 0 is 0, 2, 3, 1, so
        // consecutive corners are real edges.
        faces.push_back({2 * i, 2 * i + 2, 2 * i + 3, 2 * i + 1});
    }
    return faces;
}

TEST(PreparedMesh, FreeIndexNumbersTheBasisColumns) {
    Quadlevel::QuadlevelSettings settings;
    settings.verbose = false;
    for (const std::vector<int>& fixed :
         std::vector<std::vector<int>>{{}, {3, 1}, {0, 1, 2, 3, 4, 5, 6, 7}, {7, 0}}) {
        Quadlevel::PreparedMesh mesh;
        run_captured([&] {
            mesh = Quadlevel::prepare_mesh(strip(3, 1.0), strip_faces(3), fixed, settings);
        });
        // An assertion that ends the test, because the loop below indexes eight entries without a
        // bounds check.
        ASSERT_EQ(mesh.free_index.size(), 8u);
        // Column 3k + c of B holds coordinate c of the vertex whose free index is k.
        int free = 0;
        for (int v = 0; v < 8; ++v) {
            const int k = mesh.free_index[static_cast<std::size_t>(v)];
            if (k < 0) {
                EXPECT_NE(std::find(fixed.begin(), fixed.end(), v), fixed.end());
                continue;
            }
            // Free vertices are numbered without gaps in vertex order, whatever the order of the
            // fixed list. With {3, 1} fixed, vertices 0, 2, 4, 5, 6, 7 get 0 to 5 and B has 18
            // columns.
            EXPECT_EQ(k, free++);
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(mesh.B.coeff(3 * v + c, 3 * k + c), 1.0);
            }
        }
        EXPECT_EQ(3 * free, mesh.B.cols());
    }
}

TEST(NearZeroEdge, OneRuleForTheRunAndForCallersThatCheckFirst) {
    struct Case {
        double spacing;
        int collapsed;  // vertex moved onto vertex 0, or -1
        bool degenerate;
    };
    for (const Case& c : std::vector<Case>{{1.0, -1, false},
                                           {1e-15, -1, false},
                                           {1e-16, -1, true},  // at the bound: zero length
                                           {1e-20, -1, true},
                                           {1.0, 2, true}}) {
        std::vector<Eigen::Vector3d> vertices = strip(2, c.spacing);
        if (c.collapsed >= 0) {
            vertices[static_cast<std::size_t>(c.collapsed)] = vertices[0];
        }
        const std::vector<std::vector<int>> faces = strip_faces(2);
        const Quadlevel::NearZeroEdge edge = Quadlevel::find_near_zero_edge(vertices, faces);
        // The same edge from the faces as compressed rows.
        std::vector<int64_t> offsets{0};
        std::vector<int64_t> indices;
        for (const std::vector<int>& f : faces) {
            indices.insert(indices.end(), f.begin(), f.end());
            // Each offset is the end of one face and the start of the next; two quads give 0, 4,
            // 8.
            offsets.push_back(static_cast<int64_t>(indices.size()));
        }
        const Quadlevel::NearZeroEdge rows =
            Quadlevel::find_near_zero_edge(vertices, offsets.data(), faces.size(), indices.data());
        EXPECT_EQ(rows.face, edge.face);
        EXPECT_EQ(rows.a, edge.a);
        EXPECT_EQ(rows.b, edge.b);
        EXPECT_EQ(rows.length, edge.length);
        const Quadlevel::QuadWindows windows = Quadlevel::build_quad_windows(vertices, faces);
        EXPECT_EQ(edge.face >= 0, c.degenerate) << c.spacing;
        EXPECT_EQ(windows.degenerate, c.degenerate) << c.spacing;
        if (c.degenerate) {
            // In a uniformly tiny strip both quads qualify, and the first is the one reported.
            EXPECT_EQ(edge.face, 0);
            EXPECT_TRUE(Quadlevel::is_near_zero_edge(edge.length));
            EXPECT_EQ(edge.length,
                      Quadlevel::edge_length(vertices[static_cast<std::size_t>(edge.a)],
                                             vertices[static_cast<std::size_t>(edge.b)]));
        }
    }
    // Triangles are not measured.
    const std::vector<Eigen::Vector3d> same(3, Eigen::Vector3d::Zero());
    EXPECT_EQ(Quadlevel::find_near_zero_edge(same, {{0, 1, 2}}).face, -1);
}

TEST(Threads, ZeroMeansTheUsableCoresAndLargeCountsAreCapped) {
    const int cores = Quadlevel::usable_cores();
    EXPECT_GE(cores, 1);
    EXPECT_EQ(Quadlevel::max_threads(), 4 * cores);
    EXPECT_EQ(Quadlevel::resolve_threads(0), cores);
    EXPECT_EQ(Quadlevel::resolve_threads(1), 1);
    EXPECT_EQ(Quadlevel::resolve_threads(std::numeric_limits<int>::max()), 4 * cores);
    // The largest int is still accepted and capped, while 2^31, one past it, must throw; the
    // 64-bit type keeps that value from wrapping before the check.
    for (const int64_t bad : {int64_t{-1}, int64_t{1} << 31, std::numeric_limits<int64_t>::min()}) {
        EXPECT_THROW(Quadlevel::resolve_threads(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
