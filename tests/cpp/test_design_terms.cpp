// The terms that keep a design: closest points on the input surface and its boundary, the
// fairness stencils, the holds and the fairness energy in the assembled system, and the runs
// that use them (sliding on the surface, a sliding or fixed boundary, a deviation in model
// units).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "core/planarity.hpp"
#include "core/thread_pool.hpp"
#include "engine/run.hpp"
#include "fast/run.hpp"
#include "fast/system.hpp"
#include "terms/edge_barrier.hpp"
#include "terms/edge_ratio.hpp"
#include "terms/fairness.hpp"
#include "terms/nurbs_surface.hpp"
#include "terms/reference_surface.hpp"
#include "terms/surface.hpp"

namespace {

struct Mesh {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<std::vector<int>> faces;
};

// A (size x size)-quad grid over [0, size]^2 with heights z(x, y), optionally rotated in the
// plane by `angle` before z is taken, and jittered in the plane by `jitter`.
template <typename Height>
Mesh grid(int size, Height z, double angle = 0.0, double jitter = 0.0, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> noise(-jitter, jitter);
    Mesh mesh;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    for (int j = 0; j <= size; ++j) {
        for (int i = 0; i <= size; ++i) {
            const double u = i + noise(random);
            const double v = j + noise(random);
            const double x = c * u - s * v;
            const double y = s * u + c * v;
            mesh.vertices.emplace_back(x, y, z(x, y));
        }
    }
    for (int j = 0; j < size; ++j) {
        for (int i = 0; i < size; ++i) {
            const int v = (size + 1) * j + i;
            mesh.faces.push_back({v, v + 1, v + size + 2, v + size + 1});
        }
    }
    return mesh;
}

// The closest point of a set of triangles by trying every one.
double brute_force_distance(const std::vector<std::array<Eigen::Vector3d, 3>>& triangles,
                            const Eigen::Vector3d& p) {
    double best = std::numeric_limits<double>::infinity();
    for (const auto& t : triangles) {
        const Eigen::Vector3d w = Fast::closest_on_triangle(p, t[0], t[1], t[2]);
        best = std::min(best, (p - (w(0) * t[0] + w(1) * t[1] + w(2) * t[2])).squaredNorm());
    }
    return best;
}

// The centroid fan of the mesh, as Surface triangulates it.
std::vector<std::array<Eigen::Vector3d, 3>> fan(const Mesh& mesh) {
    std::vector<std::array<Eigen::Vector3d, 3>> out;
    for (const std::vector<int>& f : mesh.faces) {
        if (f.size() == 3) {
            out.push_back({mesh.vertices[f[0]], mesh.vertices[f[1]], mesh.vertices[f[2]]});
            continue;
        }
        Eigen::Vector3d centre = Eigen::Vector3d::Zero();
        for (const int v : f) {
            centre += mesh.vertices[static_cast<std::size_t>(v)];
        }
        centre /= static_cast<double>(f.size());
        for (std::size_t i = 0; i < f.size(); ++i) {
            out.push_back({mesh.vertices[static_cast<std::size_t>(f[i])],
                           mesh.vertices[static_cast<std::size_t>(f[(i + 1) % f.size()])], centre});
        }
    }
    return out;
}

TEST(ClosestOnTriangle, IsNoFartherThanAnySampledPointOfTheTriangle) {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // Random triangles, a needle and one with its corners on a line.
    std::vector<std::array<Eigen::Vector3d, 3>> triangles;
    for (int k = 0; k < 20; ++k) {
        triangles.push_back({Eigen::Vector3d(u(random), u(random), u(random)),
                             Eigen::Vector3d(u(random), u(random), u(random)),
                             Eigen::Vector3d(u(random), u(random), u(random))});
    }
    triangles.push_back(
        {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0.5, 1e-9, 0)});
    triangles.push_back(
        {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(2, 0, 0), Eigen::Vector3d(1, 0, 0)});
    for (const auto& t : triangles) {
        for (int q = 0; q < 30; ++q) {
            const Eigen::Vector3d p(2 * u(random), 2 * u(random), 2 * u(random));
            const Eigen::Vector3d w = Fast::closest_on_triangle(p, t[0], t[1], t[2]);
            EXPECT_GE(w.minCoeff(), 0.0);
            EXPECT_NEAR(w.sum(), 1.0, 1e-12);
            const double found = (p - (w(0) * t[0] + w(1) * t[1] + w(2) * t[2])).norm();
            double sampled = std::numeric_limits<double>::infinity();
            for (int a = 0; a <= 60; ++a) {
                for (int b = 0; a + b <= 60; ++b) {
                    const double s = a / 60.0;
                    const double r = b / 60.0;
                    sampled =
                        std::min(sampled, (p - ((1 - s - r) * t[0] + s * t[1] + r * t[2])).norm());
                }
            }
            EXPECT_LE(found, sampled + 1e-12);
        }
    }
}

TEST(Surface, FindsTheClosestPointOfEveryTriangleWithOrWithoutAHint) {
    // A wavy grid with a triangle and a pentagon added at its side.
    Mesh mesh = grid(
        8, [](double x, double y) { return 0.3 * std::sin(x) * std::cos(0.7 * y); }, 0.3, 0.2);
    const int a = static_cast<int>(mesh.vertices.size());
    mesh.vertices.emplace_back(-1.0, -1.0, 0.5);
    mesh.vertices.emplace_back(-2.0, 0.5, 0.0);
    mesh.vertices.emplace_back(-1.5, 2.0, 0.4);
    mesh.faces.push_back({0, a, a + 1});
    mesh.faces.push_back({0, a + 1, a + 2, 18, 9});
    const Fast::TriangleSurface surface(mesh.vertices, mesh.faces);
    const auto triangles = fan(mesh);
    ASSERT_EQ(surface.triangle_count(), static_cast<int>(triangles.size()));
    std::mt19937 random(5);
    std::uniform_real_distribution<double> u(-3.0, 11.0);
    std::uniform_int_distribution<int> pick(0, surface.triangle_count() - 1);
    for (int q = 0; q < 400; ++q) {
        const Eigen::Vector3d p(u(random), u(random), 0.3 * u(random));
        const double expected = brute_force_distance(triangles, p);
        for (const int hint : {-1, pick(random)}) {
            const Fast::Foot foot = surface.closest(p, hint);
            EXPECT_NEAR(foot.squared_distance, expected, 1e-12 * (1.0 + expected));
            EXPECT_NEAR((foot.point - p).squaredNorm(), foot.squared_distance, 1e-12);
            EXPECT_NEAR(foot.normal.norm(), 1.0, 1e-12);
        }
    }
    // A vertex's own position is on the surface, and its normal is the surface's there.
    const Fast::Foot at_vertex = surface.closest(mesh.vertices[40], surface.triangle_at_vertex(40));
    EXPECT_LE(at_vertex.squared_distance, 1e-28);
}

TEST(Surface, NormalsFollowAPlaneAndTurnContinuously) {
    const Mesh plane = grid(4, [](double x, double y) { return 0.5 * x - 0.25 * y; });
    const Fast::TriangleSurface surface(plane.vertices, plane.faces);
    const Eigen::Vector3d n = Eigen::Vector3d(-0.5, 0.25, 1.0).normalized();
    for (const double t : {-2.0, 0.3, 3.0}) {
        for (const Eigen::Vector3d& q :
             {Eigen::Vector3d(1.3, 2.2, 0.0), Eigen::Vector3d(0.1, 3.9, 0.0),
              Eigen::Vector3d(2.0, 2.0, 0.0)}) {
            const Eigen::Vector3d on(q.x(), q.y(), 0.5 * q.x() - 0.25 * q.y());
            // Off the plane along its normal: the foot is the point it came from.
            const Fast::Foot foot = surface.closest(on + t * n);
            EXPECT_NEAR(std::abs(foot.normal.dot(n)), 1.0, 1e-12);
            EXPECT_NEAR((foot.point - on).norm(), 0.0, 1e-12);
            EXPECT_NEAR(foot.squared_distance, t * t, 1e-12);
        }
    }
    // On a curved surface the normal changes little between points close to each other,
    // across triangle edges too.
    const Mesh dome =
        grid(6, [](double x, double y) { return -0.05 * ((x - 3) * (x - 3) + (y - 3) * (y - 3)); });
    const Fast::TriangleSurface curved(dome.vertices, dome.faces);
    for (double t = 0.0; t < 6.0; t += 0.01) {
        const Fast::Foot f0 = curved.closest(Eigen::Vector3d(t, 2.5, 1.0));
        const Fast::Foot f1 = curved.closest(Eigen::Vector3d(t + 0.01, 2.5, 1.0));
        EXPECT_GT(f0.normal.dot(f1.normal), std::cos(0.02));
    }
}

TEST(BoundaryCurve, ClosestPointTangentAndCorners) {
    const Mesh square = grid(3, [](double, double) { return 0.0; });
    const Fast::BoundaryCurve curve(square.vertices, square.faces);
    EXPECT_EQ(curve.vertices().size(), 12u);  // the 4 x 4 grid's outer ring
    std::vector<int> corners = curve.corners();
    std::sort(corners.begin(), corners.end());
    EXPECT_EQ(corners, (std::vector<int>{0, 3, 12, 15}));
    // Inside a segment: the squared distance to its line, whose metric leaves the segment's
    // direction free.
    const Fast::BoundaryCurve::CurveFoot foot = curve.closest(Eigen::Vector3d(1.4, -0.7, 0.3));
    EXPECT_NEAR((foot.point - Eigen::Vector3d(1.4, 0.0, 0.0)).norm(), 0.0, 1e-15);
    EXPECT_NEAR(foot.squared_distance, 0.49 + 0.09, 1e-15);
    EXPECT_NEAR((foot.metric - Eigen::Vector3d(0, 1, 1).asDiagonal().toDenseMatrix()).norm(), 0.0,
                1e-15);
    // Beyond a corner of the polyline: the distance to that vertex, held in every direction.
    const Fast::BoundaryCurve::CurveFoot corner = curve.closest(Eigen::Vector3d(3.5, -0.5, 0.0));
    EXPECT_NEAR((corner.point - Eigen::Vector3d(3, 0, 0)).norm(), 0.0, 1e-15);
    EXPECT_EQ(corner.metric, Eigen::Matrix3d::Identity());
    // The metric's quadratic is the squared distance to first order on either side of a
    // gentle bend (15 degrees at vertex 1), so a vertex held by it can slide through.
    const double bend_angle = 0.2617993877991494;
    const std::vector<Eigen::Vector3d> strip{
        {0, 0, 0}, {1, 0, 0}, {1 + std::cos(bend_angle), std::sin(bend_angle), 0},
        {0, 1, 0}, {1, 1, 0}, {1 + std::cos(bend_angle), 1 + std::sin(bend_angle), 0}};
    const Fast::BoundaryCurve gentle(strip, {{0, 1, 4, 3}, {1, 2, 5, 4}});
    EXPECT_TRUE(gentle.corners().empty() ||
                std::find(gentle.corners().begin(), gentle.corners().end(), 1) ==
                    gentle.corners().end());
    for (const double x : {0.5, 0.99, 1.01, 1.5}) {
        const Eigen::Vector3d p(x, -0.2, 0.05);
        const Fast::BoundaryCurve::CurveFoot f = gentle.closest(p);
        const Eigen::Vector3d d = p - f.point;
        EXPECT_NEAR(d.dot(f.metric * d), f.squared_distance, 1e-12) << x;
    }
    // The arc of a vertex on a straight side is that side's line.
    const Fast::BoundaryCurve::CurveFoot on_side =
        curve.closest_on_arc(1, Eigen::Vector3d(1.4, -0.7, 0.3));
    EXPECT_NEAR((on_side.point - Eigen::Vector3d(1.4, 0.0, 0.0)).norm(), 0.0, 1e-15);
    EXPECT_NEAR((on_side.metric - Eigen::Vector3d(0, 1, 1).asDiagonal().toDenseMatrix()).norm(),
                0.0, 1e-15);
    // The arc of the bent vertex 1 passes through it and its neighbours along the boundary,
    // and its foot and metric move smoothly through the bend, where the polyline's metric
    // jumps by the bend's angle.
    for (const int v : {0, 1, 2}) {
        EXPECT_NEAR(gentle.closest_on_arc(1, strip[static_cast<std::size_t>(v)]).squared_distance,
                    0.0, 1e-24)
            << v;
    }
    double jump = 0.0;
    double arc_jump = 0.0;
    for (double x = 0.9; x < 1.1; x += 0.01) {
        const Eigen::Vector3d p(x, -0.2, 0.05);
        const Eigen::Vector3d q(x + 0.01, -0.2, 0.05);
        jump = std::max(jump, (gentle.closest(q).metric - gentle.closest(p).metric).norm());
        const Fast::BoundaryCurve::CurveFoot a = gentle.closest_on_arc(1, p);
        const Fast::BoundaryCurve::CurveFoot b = gentle.closest_on_arc(1, q);
        arc_jump = std::max(arc_jump, (b.metric - a.metric).norm());
        EXPECT_LT((b.point - a.point).norm(), 0.02) << x;
        const Eigen::Vector3d d = p - a.point;
        EXPECT_NEAR(d.dot(a.metric * d), a.squared_distance, 1e-12) << x;
    }
    EXPECT_GT(jump, 0.3);  // sqrt(2) sin(15 degrees) and more at the vertex itself
    EXPECT_LT(arc_jump, 0.05);
    // A closed surface has no boundary.
    const std::vector<Eigen::Vector3d> tetra{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const std::vector<std::vector<int>> faces{{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}};
    EXPECT_TRUE(Fast::BoundaryCurve(tetra, faces).empty());
}

TEST(FairnessStencils, SecondDifferencesAtRegularVerticesUmbrellasElsewhere) {
    // A 3 x 3 grid: one regular interior vertex per interior point (4 of them), the boundary
    // with second differences except at its four corners.
    const Mesh flat = grid(3, [](double, double) { return 0.0; });
    const Fast::Stencils stencils = Fast::make_fairness_stencils(flat.faces, 16);
    // 4 interior vertices x 2 polylines + 8 boundary vertices that are no corners.
    EXPECT_EQ(stencils.rows(), 16);
    // Every stencil vanishes on the uniform planar grid, and on an affine image of it.
    for (int k = 0; k < stencils.rows(); ++k) {
        Eigen::Vector3d row = Eigen::Vector3d::Zero();
        double weight = 0.0;
        for (int i = stencils.start[k]; i < stencils.start[k + 1]; ++i) {
            const Eigen::Vector3d& p = flat.vertices[static_cast<std::size_t>(stencils.vertex[i])];
            row += stencils.coefficient[i] *
                   Eigen::Vector3d(p.x() + 0.3 * p.y(), 2.0 * p.y(), p.x() - p.y());
            weight += stencils.coefficient[i];
        }
        EXPECT_NEAR(row.norm(), 0.0, 1e-14);
        EXPECT_NEAR(weight, 0.0, 1e-15);
    }
    // A triangle fan around vertex 0 (an irregular vertex): one umbrella over its 5 neighbours.
    std::vector<std::vector<int>> fan_faces;
    for (int i = 1; i <= 5; ++i) {
        fan_faces.push_back({0, i, i % 5 + 1});
    }
    const Fast::Stencils umbrella = Fast::make_fairness_stencils(fan_faces, 6);
    // Vertex 0 (umbrella) and the five rim vertices (boundary second differences).
    EXPECT_EQ(umbrella.rows(), 6);
    bool found = false;
    for (int k = 0; k < umbrella.rows(); ++k) {
        if (umbrella.start[k + 1] - umbrella.start[k] == 6) {
            found = true;
            EXPECT_EQ(umbrella.vertex[umbrella.start[k]], 0);
            EXPECT_NEAR(umbrella.coefficient[umbrella.start[k] + 1], -0.2, 1e-16);
        }
    }
    EXPECT_TRUE(found);
}

// The holds and the fairness energy change the assembled gradient by the energy's slope and
// the Hessian by their exact (constant) second derivatives.
TEST(DesignTerms, GradientAndHessianMatchFiniteDifferences) {
    Mesh mesh = grid(
        4, [](double x, double y) { return 0.2 * x * y - 0.1 * y * y; }, 0.2, 0.15, 7);
    mesh.faces.push_back({0, 5, 1});  // a triangle over a quad's corner: irregular vertices
    const int n = static_cast<int>(mesh.vertices.size());
    std::vector<int> free_index(static_cast<std::size_t>(n), -1);
    for (int v = 0, f = 0; v < n; ++v) {
        if (v != 7) {
            free_index[static_cast<std::size_t>(v)] = f++;
        }
    }
    std::mt19937 random(9);
    std::uniform_real_distribution<double> noise(-0.1, 0.1);
    Eigen::VectorXd x(3 * n);
    for (int v = 0; v < n; ++v) {
        x.segment<3>(3 * v) = mesh.vertices[static_cast<std::size_t>(v)] +
                              Eigen::Vector3d(noise(random), noise(random), noise(random));
    }
    std::vector<Fast::Hold> holds(static_cast<std::size_t>(n));
    for (int v = 0; v < n; ++v) {
        Fast::Hold& hold = holds[static_cast<std::size_t>(v)];
        const Eigen::Vector3d axis =
            Eigen::Vector3d(noise(random), noise(random), 1.0).normalized();
        hold.foot = mesh.vertices[static_cast<std::size_t>(v)] + Eigen::Vector3d(0.05, 0.0, -0.02);
        hold.metric = v % 3 == 0
                          ? Eigen::Matrix3d(Eigen::Matrix3d::Identity() - axis * axis.transpose())
                          : Eigen::Matrix3d(axis * axis.transpose());
        hold.rest = 0.05;
        hold.follow = v % 3 == 0 ? 0.0 : 1.0;
        hold.stiff = v % 3 == 0 ? 40.0 : 0.0;
    }
    const Fast::Elements elements = Fast::make_elements(mesh.faces);
    Diff::ThreadPool pool(2);
    Fast::System plain(elements, free_index, mesh.vertices, pool);
    Fast::System design(elements, free_index, mesh.vertices, pool, {}, {},
                        Fast::make_fairness_stencils(mesh.faces, n));
    design.set_holds(holds);
    design.set_fairness_weight(0.8);
    const double w = 0.6;
    const auto full = [&](Fast::System& system, const Eigen::VectorXd& at) {
        Eigen::VectorXd g;
        Fast::UpperCsc H = system.pattern();
        system.assemble(at, w, Fast::HessianKind::gauss_newton, 0.0, g, H);
        return std::make_pair(g, H);
    };
    const auto dense = [](const Fast::UpperCsc& H) {
        Eigen::MatrixXd D = Eigen::MatrixXd::Zero(H.size, H.size);
        for (int c = 0; c < H.size; ++c) {
            for (int k = H.column_start[c]; k < H.column_start[c + 1]; ++k) {
                D(H.row[k], c) += H.value[k];
                if (H.row[k] != c) {
                    D(c, H.row[k]) += H.value[k];
                }
            }
        }
        return D;
    };
    const auto [g_design, H_design] = full(design, x);
    const auto [g_plain, H_plain] = full(plain, x);
    const Eigen::MatrixXd H_terms = dense(H_design) - dense(H_plain);
    const int m = design.free_count();
    std::vector<int> vertex_of(static_cast<std::size_t>(m / 3));
    for (int v = 0; v < n; ++v) {
        if (free_index[static_cast<std::size_t>(v)] >= 0) {
            vertex_of[static_cast<std::size_t>(free_index[static_cast<std::size_t>(v)])] = v;
        }
    }
    const double h = 1e-6;
    for (int i = 0; i < m; ++i) {
        Eigen::VectorXd up = x;
        Eigen::VectorXd down = x;
        const int entry = 3 * vertex_of[static_cast<std::size_t>(i / 3)] + i % 3;
        up(entry) += h;
        down(entry) -= h;
        const double slope = (design.energy(up, w) - design.energy(down, w)) / (2 * h);
        EXPECT_NEAR(g_design(i), slope, 1e-7 * (1.0 + std::abs(slope)));
        // The terms are quadratic: their gradients' differences are their Hessian's columns.
        const Eigen::VectorXd column = ((full(design, up).first - full(plain, up).first) -
                                        (full(design, down).first - full(plain, down).first)) /
                                       (2 * h);
        EXPECT_LE((column - H_terms.col(i)).cwiseAbs().maxCoeff(), 1e-6 * (1.0 + column.norm()));
    }
    // The fairness term is 0.8 w / n times its sum; the holds' value adds as documented.
    const double fair = 0.8 * w / n * design.fairness_sum(x);
    double held = 0.0;
    for (int v = 0; v < n; ++v) {
        const Fast::Hold& hold = holds[static_cast<std::size_t>(v)];
        const Eigen::Vector3d p = x.segment<3>(3 * v);
        const Eigen::Vector3d d = p - hold.foot;
        held += (w * hold.rest * (p - mesh.vertices[static_cast<std::size_t>(v)]).squaredNorm() +
                 (w * hold.follow + hold.stiff) * d.dot(hold.metric * d)) /
                n;
    }
    double closeness = 0.0;
    for (int v = 0; v < n; ++v) {
        closeness +=
            w * (x.segment<3>(3 * v) - mesh.vertices[static_cast<std::size_t>(v)]).squaredNorm() /
            n;
    }
    EXPECT_NEAR(design.energy(x, w) - plain.energy(x, w), fair + held - closeness, 1e-12);
}

// A quad and a triangle beside it, and a state of theirs in which two edges have turned into
// the edge guard's direction band and three corners into its corner band, all still short of
// the floors.
struct FoldCase {
    Mesh mesh{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0.5, 0}}, {{0, 1, 2, 3}, {1, 4, 2}}};
    std::vector<Eigen::Vector3d> turned{{-0.11, 0.41, -0.03},
                                        {0.57, 0.39, 0.02},
                                        {1.37, 0.62, -0.07},
                                        {-0.2, 0.96, 0.0},
                                        {1.77, 0.66, 0.09}};
};

Eigen::VectorXd stacked(const std::vector<Eigen::Vector3d>& points) {
    Eigen::VectorXd x(3 * static_cast<Eigen::Index>(points.size()));
    for (std::size_t v = 0; v < points.size(); ++v) {
        x.segment<3>(3 * static_cast<Eigen::Index>(v)) = points[v];
    }
    return x;
}

TEST(FoldGuard, DirectionAndCornerBarriersHaveTheGradientOfTheirEnergy) {
    const FoldCase fold;
    const Mesh& mesh = fold.mesh;
    const int n = static_cast<int>(mesh.vertices.size());
    std::vector<int> free_index(static_cast<std::size_t>(n));
    for (int v = 0; v < n; ++v) {
        free_index[static_cast<std::size_t>(v)] = v;
    }
    const Fast::Elements elements = Fast::make_elements(mesh.faces);
    Diff::ThreadPool pool(1);
    // The length barrier alone, and with the direction and corner barriers.
    Fast::EdgeBarrier lengths_only;
    lengths_only.turn_floor = -2.0;
    lengths_only.turn_start = -2.0;
    const std::vector<Fast::GuardEdge> edges = Fast::make_guard_edges(mesh.faces, mesh.vertices);
    Fast::System plain(elements, free_index, mesh.vertices, pool, edges, lengths_only);
    Fast::System guarded(elements, free_index, mesh.vertices, pool, edges, Fast::EdgeBarrier{});
    guarded.set_fold_corners(Fast::make_fold_corners(mesh.faces, mesh.vertices));
    const Eigen::VectorXd x = stacked(fold.turned);
    const double w = 0.5;
    const double held = guarded.energy(x, w) - plain.energy(x, w);
    ASSERT_TRUE(std::isfinite(held));
    EXPECT_GT(held, 0.0);  // the state is in both bands
    const auto gradient = [&](Fast::System& system, Fast::UpperCsc& H) {
        Eigen::VectorXd g;
        system.assemble(x, w, Fast::HessianKind::gauss_newton, 0.0, g, H);
        return g;
    };
    Fast::UpperCsc H_plain = plain.pattern();
    Fast::UpperCsc H_guarded = guarded.pattern();
    const Eigen::VectorXd g = gradient(guarded, H_guarded) - gradient(plain, H_plain);
    const double h = 1e-7;
    for (int i = 0; i < 3 * n; ++i) {
        Eigen::VectorXd up = x;
        Eigen::VectorXd down = x;
        up(i) += h;
        down(i) -= h;
        const double slope = ((guarded.energy(up, w) - plain.energy(up, w)) -
                              (guarded.energy(down, w) - plain.energy(down, w))) /
                             (2 * h);
        EXPECT_NEAR(g(i), slope, 1e-6 * (1.0 + std::abs(slope))) << "coordinate " << i;
    }
    // Their Hessian is positive semi-definite.
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(3 * n, 3 * n);
    for (int c = 0; c < 3 * n; ++c) {
        for (int k = H_guarded.column_start[c]; k < H_guarded.column_start[c + 1]; ++k) {
            const double value = H_guarded.value[k] - H_plain.value[k];
            D(H_guarded.row[k], c) += value;
            if (H_guarded.row[k] != c) {
                D(c, H_guarded.row[k]) += value;
            }
        }
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(D);
    EXPECT_GE(eigen.eigenvalues().minCoeff(), -1e-9 * eigen.eigenvalues().cwiseAbs().maxCoeff());
    EXPECT_GT(eigen.eigenvalues().maxCoeff(), 0.0);
}

TEST(FoldGuard, AnEdgeTurnedToTheFloorOrACornerTurnedOverIsRefused) {
    const FoldCase fold;
    const Mesh& mesh = fold.mesh;
    const std::vector<Fast::GuardEdge> edges = Fast::make_guard_edges(mesh.faces, mesh.vertices);
    const Fast::FoldCorners corners = Fast::make_fold_corners(mesh.faces, mesh.vertices);
    // Every corner of the square and the triangle is watched, and the input keeps them all.
    EXPECT_EQ(corners.vertex.size(), 7u);
    EXPECT_TRUE(std::all_of(corners.start.begin(), corners.start.end(),
                            [](float start) { return start > 0.0f; }));
    EXPECT_TRUE(corners.keeps(stacked(mesh.vertices)));
    EXPECT_TRUE(corners.keeps(stacked(fold.turned)));
    Fast::EdgeBarrierTerm edges_only(edges, Fast::EdgeBarrier{}, 1.0);
    Fast::EdgeBarrierTerm with_corners(edges, Fast::EdgeBarrier{}, 1.0);
    with_corners.set_corners(corners);
    EXPECT_EQ(with_corners.value(stacked(mesh.vertices), 0.0), 0.0);
    constexpr double infinity = std::numeric_limits<double>::infinity();
    // Vertex 2 stepped past vertex 1 along their edge: the edge points the other way at its
    // full length, which the length barrier alone lets through.
    std::vector<Eigen::Vector3d> past = mesh.vertices;
    past[2] = {1.0, -1.0, 0.0};
    EXPECT_EQ(edges_only.value(stacked(past), 0.0), infinity);
    // Vertex 2 pushed in to (0.4, 0.3): no edge turns by 90 degrees, but its corner turns
    // over (the square becomes a dart).
    std::vector<Eigen::Vector3d> dart = mesh.vertices;
    dart[2] = {0.4, 0.3, 0.0};
    EXPECT_LT(edges_only.value(stacked(dart), 0.0), infinity);
    EXPECT_FALSE(corners.keeps(stacked(dart)));
    EXPECT_EQ(with_corners.value(stacked(dart), 0.0), infinity);
    // The triangle turned inside out (vertex 4 mirrored across edge 1-2).
    std::vector<Eigen::Vector3d> flipped = mesh.vertices;
    flipped[4] = {0.4, 0.5, 0.0};
    EXPECT_FALSE(corners.keeps(stacked(flipped)));
}

TEST(FoldGuard, DirectionAndCornerTermsFallWithTheWeightAndTheirFloorsHold) {
    const FoldCase fold;
    const Mesh& mesh = fold.mesh;
    const std::vector<Fast::GuardEdge> edges = Fast::make_guard_edges(mesh.faces, mesh.vertices);
    const Fast::FoldCorners corners = Fast::make_fold_corners(mesh.faces, mesh.vertices);
    Fast::EdgeBarrier lengths_only;
    lengths_only.turn_floor = -2.0;
    lengths_only.turn_start = -2.0;
    Fast::EdgeBarrier falling;
    falling.fold_per_weight = 0.1;  // the guard's own weight at a closeness weight of 10
    const Fast::EdgeBarrierTerm plain(edges, lengths_only, 1.0);
    Fast::EdgeBarrierTerm steady(edges, Fast::EdgeBarrier{}, 1.0);
    steady.set_corners(corners);
    Fast::EdgeBarrierTerm scaled(edges, falling, 1.0);
    scaled.set_corners(corners);
    const Eigen::VectorXd x = stacked(fold.turned);
    const auto fold_part = [&](const Fast::EdgeBarrierTerm& term, double w) {
        return term.value(x, w) - plain.value(x, w);
    };
    const double at_first = fold_part(steady, 0.0);
    ASSERT_GT(at_first, 0.0);  // the state is in the direction and corner bands
    EXPECT_NEAR(fold_part(scaled, 10.0), at_first, 1e-12 * at_first);
    EXPECT_NEAR(fold_part(scaled, 0.5), 0.05 * at_first, 1e-12 * at_first);
    EXPECT_EQ(fold_part(steady, 0.5), at_first);  // without fold_per_weight: no change
    // The floors hold at every weight: a corner turned over is refused however small w is.
    std::vector<Eigen::Vector3d> dart = mesh.vertices;
    dart[2] = {0.4, 0.3, 0.0};
    EXPECT_EQ(scaled.value(stacked(dart), 1e-300), std::numeric_limits<double>::infinity());
}

double largest_surface_distance(const Mesh& input, const std::vector<Eigen::Vector3d>& result) {
    const Fast::TriangleSurface surface(input.vertices, input.faces);
    double largest = 0.0;
    for (const Eigen::Vector3d& p : result) {
        largest = std::max(largest, std::sqrt(surface.closest(p).squared_distance));
    }
    return largest;
}

Quadlevel::QuadlevelSettings run_settings() {
    Quadlevel::QuadlevelSettings settings;
    settings.verbose = false;
    return settings;
}

// A hyperbolic paraboloid z = x y on its rulings: its quads are twisted and cannot become
// planar without leaving the surface or sliding along it.
Mesh ruled_hypar() {
    return grid(10, [](double x, double y) { return 0.15 * (x - 5) * (y - 5); });
}

TEST(DesignRuns, SurfaceClosenessStaysNearerTheInputSurface) {
    const Mesh hypar = ruled_hypar();
    Fast::Settings vertices_mode;
    vertices_mode.tolerance = 1e-3;
    Fast::Settings surface_mode = vertices_mode;
    surface_mode.closeness = Fast::Closeness::surface;
    const Engine::Result a = Engine::run(Engine::Method::fast, hypar.vertices, hypar.faces, {},
                                         run_settings(), vertices_mode);
    const Engine::Result b = Engine::run(Engine::Method::fast, hypar.vertices, hypar.faces, {},
                                         run_settings(), surface_mode);
    ASSERT_TRUE(a.tolerance_reached);
    ASSERT_TRUE(b.tolerance_reached);
    const double da = largest_surface_distance(hypar, a.positions);
    const double db = largest_surface_distance(hypar, b.positions);
    EXPECT_LT(db, 0.5 * da) << "vertices " << da << ", surface " << db;
}

TEST(DesignRuns, AReferenceSurfaceHoldsInPlaceOfTheInput) {
    // The bowl z = 0.02 (x - 5)^2 + 0.01 (y - 5)^2 over [0, 10]^2 is a biquadratic NURBS
    // patch (its middle control heights -25 times the coefficients, its corners 25 times);
    // the input is a grid on it with noisy heights. Held to the patch itself, or to a mesh
    // of it, the result stays nearer the design than held to the noisy input.
    const auto bowl = [](double x, double y) {
        return 0.02 * (x - 5) * (x - 5) + 0.01 * (y - 5) * (y - 5);
    };
    const Mesh exact = grid(10, bowl);
    Mesh noisy = exact;
    for (std::size_t v = 0; v < noisy.vertices.size(); ++v) {
        noisy.vertices[v](2) += 0.08 * std::sin(7.0 * static_cast<double>(v));
    }
    Fast::NurbsNet net;
    net.degree_u = 2;
    net.degree_v = 2;
    net.count_u = 3;
    net.count_v = 3;
    net.knots_u = {0, 0, 0, 10, 10, 10};
    net.knots_v = {0, 0, 0, 10, 10, 10};
    const double along[3] = {25.0, -25.0, 25.0};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            net.points.emplace_back(5.0 * i, 5.0 * j, 0.02 * along[i] + 0.01 * along[j]);
            net.weights.push_back(1.0);
        }
    }
    const Fast::NurbsSurface design(net);
    const auto largest_off = [&](const std::vector<Eigen::Vector3d>& positions) {
        double largest = 0.0;
        for (const Eigen::Vector3d& p : positions) {
            largest = std::max(largest, std::sqrt(design.closest(p).squared_distance));
        }
        return largest;
    };
    Fast::Settings held;
    held.tolerance = 1e-3;
    held.closeness = Fast::Closeness::surface;
    const Engine::Result input =
        Engine::run(Engine::Method::fast, noisy.vertices, noisy.faces, {}, run_settings(), held);
    ASSERT_TRUE(input.tolerance_reached);
    auto as_nurbs = std::make_shared<Fast::ReferenceSurface>();
    as_nurbs->nurbs = net;
    auto as_mesh = std::make_shared<Fast::ReferenceSurface>();
    as_mesh->positions = exact.vertices;
    as_mesh->faces = exact.faces;
    for (const auto& reference : {as_nurbs, as_mesh}) {
        Fast::Settings fast = held;
        fast.reference = reference;
        const Engine::Result result = Engine::run(Engine::Method::fast, noisy.vertices, noisy.faces,
                                                  {}, run_settings(), fast);
        ASSERT_TRUE(result.tolerance_reached);
        EXPECT_LT(largest_off(result.positions), largest_off(input.positions))
            << (reference == as_nurbs ? "NURBS" : "mesh");
    }
}

TEST(DesignRuns, BoundaryFixedKeepsItAndSlideKeepsItOnItsArcs) {
    // A bumpy bowl: its faces become planar with the boundary fixed or each sliding vertex on
    // its arc of the boundary, and none folded (a ruled hyperbolic paraboloid's do only by
    // folding).
    const Mesh hypar = grid(10, [](double x, double y) {
        return 0.05 * ((x - 5) * (x - 5) + 0.5 * (y - 5) * (y - 5)) +
               0.2 * std::sin(1.7 * x + 0.9 * y);
    });
    const Fast::BoundaryCurve curve(hypar.vertices, hypar.faces);
    for (const Fast::Boundary boundary : {Fast::Boundary::fixed, Fast::Boundary::slide}) {
        for (const Fast::Closeness closeness :
             {Fast::Closeness::vertices, Fast::Closeness::surface}) {
            SCOPED_TRACE(static_cast<int>(boundary) * 10 + static_cast<int>(closeness));
            Fast::Settings fast;
            fast.tolerance = 1e-3;
            fast.boundary = boundary;
            fast.closeness = closeness;
            const Engine::Result result = Engine::run(Engine::Method::fast, hypar.vertices,
                                                      hypar.faces, {}, run_settings(), fast);
            EXPECT_TRUE(result.tolerance_reached);
            double moved_along = 0.0;
            for (const int v : curve.vertices()) {
                const Eigen::Vector3d& p = result.positions[static_cast<std::size_t>(v)];
                const bool corner = std::find(curve.corners().begin(), curve.corners().end(), v) !=
                                    curve.corners().end();
                const double off = std::sqrt(
                    (corner ? curve.closest(p) : curve.closest_on_arc(v, p)).squared_distance);
                moved_along =
                    std::max(moved_along, (p - hypar.vertices[static_cast<std::size_t>(v)]).norm());
                if (boundary == Fast::Boundary::fixed) {
                    EXPECT_EQ(p, hypar.vertices[static_cast<std::size_t>(v)]);
                } else {
                    EXPECT_LT(off, 1e-3) << "vertex " << v;
                }
            }
            for (const int v : {0, 10, 110, 120}) {  // the corners stay
                EXPECT_EQ(result.positions[static_cast<std::size_t>(v)],
                          hypar.vertices[static_cast<std::size_t>(v)]);
            }
            if (boundary == Fast::Boundary::slide) {
                EXPECT_GT(moved_along, 1e-3);  // it did slide
            }
        }
    }
}

TEST(DesignRuns, MaxDeviationHoldsInModelUnitsWithAndWithoutTolerance) {
    Mesh hypar = grid(10, [](double x, double y) { return 0.05 * (x - 5) * (y - 5); });
    for (Eigen::Vector3d& p : hypar.vertices) {
        p *= 250.0;  // millimetres, say: the scale of the target matters
    }
    for (const double tolerance : {0.0, 1e-2}) {
        for (const double max_deviation : {2.0, 0.01}) {
            SCOPED_TRACE(tolerance + max_deviation);
            Fast::Settings fast;
            fast.tolerance = tolerance;
            fast.max_deviation = max_deviation;
            const Engine::Result result = Engine::run(Engine::Method::fast, hypar.vertices,
                                                      hypar.faces, {}, run_settings(), fast);
            double largest = 0.0;
            double relative = 0.0;
            for (const std::vector<int>& f : hypar.faces) {
                const auto& p = result.positions;
                largest =
                    std::max(largest, Fast::window_distance(p[f[0]], p[f[1]], p[f[2]], p[f[3]]));
                relative =
                    std::max(relative, Fast::window_planarity(p[f[0]], p[f[1]], p[f[2]], p[f[3]]));
            }
            EXPECT_TRUE(result.deviation_reached)
                << result.rounds << " rounds, " << result.iterations << " iterations, planarity "
                << result.final_planarity << (result.kept_best ? ", kept the best" : "");
            EXPECT_LE(largest, max_deviation);
            EXPECT_NEAR(result.final_deviation, largest, 1e-9 * max_deviation);
            if (tolerance > 0.0) {
                EXPECT_LE(relative, tolerance);
            }
            // It stops once the targets hold: not far below the deviation asked for, unless
            // the tolerance asked for more.
            if (tolerance == 0.0) {
                EXPECT_GT(largest, 1e-3 * max_deviation);
            }
        }
    }
}

TEST(DesignRuns, FairnessSmoothsANoisyGrid) {
    const Mesh noisy = grid(
        12, [](double x, double y) { return 0.02 * x * y; }, 0.0, 0.25, 4);
    std::vector<Eigen::Vector3d> bumped = noisy.vertices;
    std::mt19937 random(2);
    std::uniform_real_distribution<double> noise(-0.2, 0.2);
    for (Eigen::Vector3d& p : bumped) {
        p.z() += noise(random);
    }
    const Fast::Stencils stencils =
        Fast::make_fairness_stencils(noisy.faces, static_cast<int>(bumped.size()));
    const auto largest_second_difference = [&](const std::vector<Eigen::Vector3d>& p) {
        double largest = 0.0;
        for (int k = 0; k < stencils.rows(); ++k) {
            if (stencils.start[k + 1] - stencils.start[k] != 3) {
                continue;
            }
            Eigen::Vector3d row = Eigen::Vector3d::Zero();
            for (int i = stencils.start[k]; i < stencils.start[k + 1]; ++i) {
                row += stencils.coefficient[i] * p[static_cast<std::size_t>(stencils.vertex[i])];
            }
            largest = std::max(largest, row.norm());
        }
        return largest;
    };
    Fast::Settings plain;
    plain.tolerance = 1e-3;
    Fast::Settings fair = plain;
    fair.fairness = 1.0;
    const Engine::Result a =
        Engine::run(Engine::Method::fast, bumped, noisy.faces, {}, run_settings(), plain);
    const Engine::Result b =
        Engine::run(Engine::Method::fast, bumped, noisy.faces, {}, run_settings(), fair);
    ASSERT_TRUE(a.tolerance_reached);
    ASSERT_TRUE(b.tolerance_reached);
    EXPECT_LT(largest_second_difference(b.positions), 0.8 * largest_second_difference(a.positions));
}

}  // namespace

namespace {

// A sliding vertex on a curved boundary (a polygonal arc) stays on the polyline and the run
// converges as one on straight sides does: the hold is the squared distance to the
// polyline, whose gradient is continuous through its vertices.
TEST(DesignRuns, SlidingAlongACurvedBoundaryConverges) {
    Mesh ring;
    const int around = 24;
    const int across = 4;
    for (int j = 0; j <= across; ++j) {
        for (int i = 0; i <= around; ++i) {
            const double angle = 1.5 * i / around;
            const double radius = 6.0 + j;
            // Inner vertices lifted by a wave: its faces become planar without folding.
            const bool inner = i > 0 && i < around && j > 0 && j < across;
            ring.vertices.emplace_back(radius * std::cos(angle), radius * std::sin(angle),
                                       inner ? 0.4 * std::sin(1.3 * i) * std::cos(0.9 * j) : 0.0);
        }
    }
    for (int j = 0; j < across; ++j) {
        for (int i = 0; i < around; ++i) {
            const int v = (around + 1) * j + i;
            ring.faces.push_back({v, v + 1, v + around + 2, v + around + 1});
        }
    }
    const Fast::BoundaryCurve curve(ring.vertices, ring.faces);
    Fast::Settings free_boundary;
    free_boundary.tolerance = 1e-4;
    Fast::Settings slide = free_boundary;
    slide.boundary = Fast::Boundary::slide;
    const Engine::Result a = Engine::run(Engine::Method::fast, ring.vertices, ring.faces, {},
                                         run_settings(), free_boundary);
    const Engine::Result b =
        Engine::run(Engine::Method::fast, ring.vertices, ring.faces, {}, run_settings(), slide);
    ASSERT_TRUE(a.tolerance_reached);
    ASSERT_TRUE(b.tolerance_reached);
    EXPECT_LT(b.iterations, 3 * a.iterations + 20);
    double off = 0.0;
    for (const int v : curve.vertices()) {
        off = std::max(
            off,
            std::sqrt(curve.closest(b.positions[static_cast<std::size_t>(v)]).squared_distance));
    }
    EXPECT_LT(off, 1e-3);
}

}  // namespace

// The edge-ratio bound on edges stretched and shrunk into both sides of its onsets: its
// gradient and Hessian (along each edge; the part across a shrunk edge is left out, so
// the Hessian's action on moves along the edge is compared) match finite differences, and
// an edge at or past a factor makes the energy infinite.
TEST(EdgeRatioTerm, DerivativesMatchFiniteDifferencesAndTheFactorsAreWalls) {
    const std::vector<Eigen::Vector3d> rest = {
        {0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {1.0, 1.0, 0.1}, {0.0, 1.0, -0.1}};
    const std::vector<std::vector<int>> faces = {{0, 1, 2, 3}};
    std::vector<Fast::GuardEdge> edges = Fast::make_guard_edges(faces, rest);
    const Fast::EdgeRatio ratio{0.8, 1.25};
    const double weight = 0.25;
    const Fast::EdgeRatioTerm term(edges, ratio, weight);
    // Edge 0-1 shrunk to 0.82 (below the lower onset 0.85), edge 1-2 stretched to about
    // 1.21 (above the upper onset 1.1875), the others within the onsets.
    Eigen::VectorXd x(12);
    for (int v = 0; v < 4; ++v) {
        x.segment<3>(3 * v) = rest[static_cast<std::size_t>(v)];
    }
    x.segment<3>(3) = Eigen::Vector3d(0.82, 0.0, 0.0);
    x.segment<3>(6) = Eigen::Vector3d(0.82, 1.21, 0.1);
    x.segment<3>(9) = Eigen::Vector3d(0.0, 1.0, -0.1);
    const std::vector<int> free_index = {0, 1, 2, 3};
    Diff::ThreadPool pool(1);
    Fast::System system(Fast::make_elements(faces), free_index, rest, pool, edges);
    Fast::UpperCsc pattern = system.pattern();
    std::vector<int> column_start = pattern.column_start;
    const auto derivatives = [&](const Fast::EdgeRatioTerm& of, const Eigen::VectorXd& at,
                                 Eigen::VectorXd& g, Eigen::MatrixXd& D) {
        g.setZero(12);
        Fast::UpperCsc H = pattern;
        D.setZero(12, 12);
        Fast::Assembly out{free_index,
                           column_start,
                           0.0,
                           Fast::HessianKind::gauss_newton,
                           g,
                           H,
                           [&](int fa, int fb, const Eigen::Matrix<double, 6, 6>& local) {
                               const int corner[2] = {fa, fb};
                               for (int i = 0; i < 2; ++i) {
                                   for (int j = 0; j < 2; ++j) {
                                       D.block<3, 3>(3 * corner[i], 3 * corner[j]) +=
                                           local.block<3, 3>(3 * i, 3 * j);
                                   }
                               }
                           }};
        return of.add_derivatives(at, 0.0, out);
    };
    Eigen::VectorXd g;
    Eigen::MatrixXd D;
    const double value = derivatives(term, x, g, D);
    EXPECT_GT(value, 0.0);
    EXPECT_DOUBLE_EQ(value, term.value(x, 0.0));
    const double h = 1e-7;
    for (int i = 0; i < 12; ++i) {
        Eigen::VectorXd up = x;
        Eigen::VectorXd down = x;
        up(i) += h;
        down(i) -= h;
        EXPECT_NEAR(g(i), (term.value(up, 0.0) - term.value(down, 0.0)) / (2 * h),
                    1e-6 * (1.0 + std::abs(g(i))));
    }
    // Each edge alone, its ends moved apart along it (which keeps its direction): the
    // Hessian's curvature there is the gradient's change.
    int held = 0;
    for (const Fast::GuardEdge& edge : edges) {
        const Fast::EdgeRatioTerm one({edge}, ratio, weight);
        Eigen::VectorXd along = Eigen::VectorXd::Zero(12);
        const Eigen::Vector3d u =
            (x.segment<3>(3 * edge.b) - x.segment<3>(3 * edge.a)).normalized();
        along.segment<3>(3 * edge.b) = u;
        along.segment<3>(3 * edge.a) = -u;
        Eigen::VectorXd g_one;
        Eigen::VectorXd g_up;
        Eigen::VectorXd g_down;
        Eigen::MatrixXd D_one;
        Eigen::MatrixXd ignored;
        held += derivatives(one, x, g_one, D_one) > 0.0 ? 1 : 0;
        derivatives(one, x + h * along, g_up, ignored);
        derivatives(one, x - h * along, g_down, ignored);
        const double curvature = along.dot(g_up - g_down) / (2 * h);
        EXPECT_NEAR(along.dot(D_one * along), curvature, 1e-5 * (1.0 + std::abs(curvature)));
        const double q =
            (x.segment<3>(3 * edge.b) - x.segment<3>(3 * edge.a)).norm() / edge.rest_length;
        if (q > ratio.high_onset()) {
            // A stretched edge keeps its whole Hessian: every column is the gradient's change.
            for (int i = 0; i < 12; ++i) {
                Eigen::VectorXd up = x;
                Eigen::VectorXd down = x;
                up(i) += h;
                down(i) -= h;
                derivatives(one, up, g_up, ignored);
                derivatives(one, down, g_down, ignored);
                const Eigen::VectorXd column = (g_up - g_down) / (2 * h);
                EXPECT_LE((column - D_one.col(i)).cwiseAbs().maxCoeff(),
                          1e-5 * (1.0 + column.norm()));
            }
        }
    }
    EXPECT_EQ(held, 2);  // the shrunk edge and the stretched one
    // At and past each factor: +infinity; inside the onsets: nothing.
    for (const double length : {0.8, 0.7, 1.25, 1.4}) {
        Eigen::VectorXd y = x;
        y.segment<3>(3) = Eigen::Vector3d(length, 0.0, 0.0);
        EXPECT_EQ(term.value(y, 0.0), std::numeric_limits<double>::infinity()) << length;
    }
    Eigen::VectorXd rest_x(12);
    for (int v = 0; v < 4; ++v) {
        rest_x.segment<3>(3 * v) = rest[static_cast<std::size_t>(v)];
    }
    EXPECT_EQ(term.value(rest_x, 0.0), 0.0);
    // No bound: the term is inactive and adds nothing.
    EXPECT_FALSE(Fast::EdgeRatioTerm(edges, Fast::EdgeRatio{}, weight).active());
}
