// The fast engine: its window kernel against the active-scalar evaluation of the same
// window energy, its fixed-pattern assembly against a dense assembly, its factorisation, and
// its run against the reference run at a fixed closeness weight.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/planarity.hpp"
#include "diff/element.hpp"
#include "diff/scalar.hpp"
#include "fast/projection.hpp"
#include "fast/run.hpp"
#include "fast/system.hpp"
#include "linalg/newton_solver.hpp"
#include "linalg/sparse_cholesky.hpp"
#include "module/energies.hpp"
#include "module/quadlevel.hpp"
#include "terms/window_kernel.hpp"
#include "test_support.hpp"

namespace {

using S12 = Diff::Scalar<12, double, true>;
using G12 = Diff::Scalar<12, double, false>;
using Corners = std::array<Eigen::Vector3d, 4>;

// The reference energy of one window (W = 1), value, gradient and Hessian in corner order
// p0..p3 (the active-scalar evaluation takes its slots in the order q1, q0, q2, q3).
struct Reference {
    double value;
    Fast::Vector12 gradient;
    Fast::Matrix12 hessian;
};

Reference reference_window(const Corners& p) {
    const std::vector<Quadlevel::QuadWindow> windows{Quadlevel::QuadWindow(0, 1, 2, 3)};
    const int W = 1;
    Eigen::VectorXd x(12);
    for (int a = 0; a < 4; ++a) {
        x.segment<3>(3 * a) = p[static_cast<std::size_t>(a)];
    }
    Diff::Element<3, 4, double, S12, int64_t, int64_t, true> element(0, x);
    const S12 r = Quadlevel::make_planarity_energy(windows, W)(element);
    Reference out{r.value, Fast::Vector12::Zero(), Fast::Matrix12::Zero()};
    for (int i = 0; i < 12; ++i) {
        const auto gi = element.global_indices[static_cast<std::size_t>(i)];
        out.gradient(gi) = r.gradient(i);
        for (int j = 0; j < 12; ++j) {
            out.hessian(gi, element.global_indices[static_cast<std::size_t>(j)]) = r.hessian(i, j);
        }
    }
    return out;
}

// Gradients of the four volumes, from the gradient-carrying active scalar.
std::array<Fast::Vector12, 4> reference_volume_gradients(const Corners& p) {
    using V3 = Eigen::Matrix<G12, 3, 1>;
    V3 q[4];
    for (int a = 0; a < 4; ++a) {
        for (int c = 0; c < 3; ++c) {
            q[a](c) = G12(p[static_cast<std::size_t>(a)](c), 3 * a + c);
        }
    }
    V3 u[4];
    for (int k = 0; k < 4; ++k) {
        u[k] = (q[(k + 1) % 4] - q[k]).normalized();
    }
    std::array<Fast::Vector12, 4> out;
    for (int j = 0; j < 4; ++j) {
        Eigen::Matrix<G12, 3, 3> M;
        M << u[j], u[(j + 1) % 4], u[(j + 2) % 4];
        out[static_cast<std::size_t>(j)] = M.determinant().gradient;
    }
    return out;
}

double relative_error(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    const double scale = b.cwiseAbs().maxCoeff();
    const double error = (a - b).cwiseAbs().maxCoeff();
    return scale > 0.0 ? error / scale : error;
}

// Windows the kernel must get right: random, nearly planar, with a nearly vanishing edge,
// with nearly collinear edges, and with one edge of exactly zero length.
std::vector<std::pair<const char*, Corners>> kernel_cases() {
    std::vector<std::pair<const char*, Corners>> cases;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const auto point = [&] { return Eigen::Vector3d(u(random), u(random), u(random)); };
    for (int i = 0; i < 20; ++i) {
        cases.push_back({"random", {point(), point(), point(), point()}});
    }
    for (int i = 0; i < 10; ++i) {
        const Eigen::Vector3d n = point().normalized();
        const double lift = 1e-9 * u(random);
        Corners c{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1.2, 0.1, 0),
                  Eigen::Vector3d(1.0, 0.9, 0), Eigen::Vector3d(-0.1, 1.1, lift)};
        const Eigen::Matrix3d R =
            Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitZ(), n).toRotationMatrix();
        for (Eigen::Vector3d& p : c) {
            p = R * p + Eigen::Vector3d(0.3, -2.0, 5.0);
        }
        cases.push_back({"nearly planar", c});
    }
    for (const double tiny : {1e-4, 1e-7, 1e-10}) {
        const Eigen::Vector3d a = point();
        cases.push_back({"nearly vanishing edge", {a, a + tiny * point(), point(), point()}});
    }
    for (const double bend : {1e-5, 1e-9}) {
        cases.push_back({"nearly collinear edges",
                         {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, bend, 0),
                          Eigen::Vector3d(2, 0, bend), Eigen::Vector3d(3.1, 0.2, -0.3)}});
    }
    const Eigen::Vector3d a = point();
    cases.push_back({"zero-length edge", {a, a, point(), point()}});
    return cases;
}

TEST(FastKernel, AgreesWithTheActiveScalarEvaluation) {
    const double weight = 0.37;
    for (const auto& [name, p] : kernel_cases()) {
        SCOPED_TRACE(name);
        const Reference ref = reference_window(p);
        const std::array<Fast::Vector12, 4> grad_d = reference_volume_gradients(p);

        Fast::Vector12 g;
        Fast::Matrix12 H;
        const double exact_value = Fast::window_derivatives<Fast::HessianKind::exact>(
            p[0], p[1], p[2], p[3], weight, g, H);
        EXPECT_LE(std::abs(exact_value - weight * ref.value), 1e-12 * weight * ref.value)
            << exact_value << " vs " << weight * ref.value;
        EXPECT_LE(relative_error(g, weight * ref.gradient), 1e-12);
        EXPECT_LE(relative_error(H, weight * ref.hessian), 1e-12);
        EXPECT_EQ(H, H.transpose());

        const double value_only = Fast::window_energy(p[0], p[1], p[2], p[3]);
        EXPECT_LE(std::abs(value_only - ref.value), 1e-12 * ref.value);

        // Gauss-Newton: the same value and gradient, the Hessian 2 sum_j grad d_j grad d_j^T.
        const double gn_value = Fast::window_derivatives<Fast::HessianKind::gauss_newton>(
            p[0], p[1], p[2], p[3], weight, g, H);
        EXPECT_EQ(gn_value, exact_value);
        EXPECT_LE(relative_error(g, weight * ref.gradient), 1e-12);
        Fast::Matrix12 gn = Fast::Matrix12::Zero();
        for (const Fast::Vector12& gd : grad_d) {
            gn += 2.0 * weight * gd * gd.transpose();
        }
        EXPECT_LE(relative_error(H, gn), 1e-12);
        EXPECT_GE(Eigen::SelfAdjointEigenSolver<Fast::Matrix12>(H).eigenvalues().minCoeff(),
                  -1e-12 * H.cwiseAbs().maxCoeff());
    }
}

// A small mesh with a quad, a pentagon, a triangle and a face that repeats a vertex.
struct SmallMesh {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<std::vector<int>> faces;
};

SmallMesh small_mesh() {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> noise(-0.2, 0.2);
    SmallMesh mesh;
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 4; ++i) {
            mesh.vertices.emplace_back(i + noise(random), j + noise(random), noise(random));
        }
    }
    mesh.faces = {{0, 1, 5, 4},  {1, 2, 3, 7, 6, 5}, {4, 5, 9, 8},
                  {5, 6, 10, 9}, {6, 7, 11},         {6, 11, 10, 6}};
    return mesh;
}

TEST(FastElements, QuadsCountFourWindowsAndLargerFacesOneElementPerWindow) {
    const Fast::Elements elements = Fast::make_elements(small_mesh().faces);
    // 4 + 6 + 4 + 4 + 4 windows; one element per quad, six for the hexagon.
    EXPECT_EQ(elements.window_count, 22);
    ASSERT_EQ(elements.elements.size(), 10u);
    EXPECT_EQ(elements.elements[0].weight, 4.0 / 22.0);
    EXPECT_EQ(elements.elements[1].weight, 1.0 / 22.0);
    const int expected[4] = {2, 3, 7, 6};
    EXPECT_TRUE(std::equal(expected, expected + 4, elements.elements[2].corner));
}

// The dense reduced Hessian and gradient assembled element by element, for comparison.
void dense_assembly(const SmallMesh& mesh, const std::vector<int>& free_index,
                    const std::vector<Eigen::Vector3d>& rest, const Eigen::VectorXd& x, double w,
                    Eigen::MatrixXd& H, Eigen::VectorXd& g, double& f) {
    const int m = 3 * (*std::max_element(free_index.begin(), free_index.end()) + 1);
    H.setZero(m, m);
    g.setZero(m);
    f = 0.0;
    const int n = static_cast<int>(mesh.vertices.size());
    for (const Fast::Element& e : Fast::make_elements(mesh.faces).elements) {
        Fast::Vector12 ge;
        Fast::Matrix12 He;
        f += Fast::window_derivatives<Fast::HessianKind::gauss_newton>(
            x.segment<3>(3 * e.corner[0]), x.segment<3>(3 * e.corner[1]),
            x.segment<3>(3 * e.corner[2]), x.segment<3>(3 * e.corner[3]), e.weight, ge, He);
        for (int a = 0; a < 4; ++a) {
            const int fa = free_index[static_cast<std::size_t>(e.corner[a])];
            if (fa < 0) {
                continue;
            }
            g.segment<3>(3 * fa) += ge.segment<3>(3 * a);
            for (int b = 0; b < 4; ++b) {
                const int fb = free_index[static_cast<std::size_t>(e.corner[b])];
                if (fb >= 0) {
                    H.block<3, 3>(3 * fa, 3 * fb) += He.block<3, 3>(3 * a, 3 * b);
                }
            }
        }
    }
    for (int v = 0; v < n; ++v) {
        const Eigen::Vector3d delta = x.segment<3>(3 * v) - rest[static_cast<std::size_t>(v)];
        f += w * delta.squaredNorm() / n;
        const int fv = free_index[static_cast<std::size_t>(v)];
        if (fv >= 0) {
            g.segment<3>(3 * fv) += 2.0 * w / n * delta;
            H.block<3, 3>(3 * fv, 3 * fv) += 2.0 * w / n * Eigen::Matrix3d::Identity();
        }
    }
}

// The edge guard's barrier b(q) = (1 / W) t^2, t = (start - q) / (q - floor), q = length / rest
// length, added densely: its value, its gradient and its curvature along the edge,
// b''(q) grad q grad q^T (the system drops the part across the edge). Returns the number of
// edges in the barrier's band.
int dense_barrier(const std::vector<Fast::GuardEdge>& edges, const Fast::EdgeBarrier& barrier,
                  int window_count, const std::vector<int>& free_index, const Eigen::VectorXd& x,
                  Eigen::MatrixXd& H, Eigen::VectorXd& g, double& f) {
    int active = 0;
    const double c = 1.0 / window_count;
    const double span = barrier.start - barrier.floor;
    for (const Fast::GuardEdge& edge : edges) {
        const Eigen::Vector3d e = x.segment<3>(3 * edge.b) - x.segment<3>(3 * edge.a);
        const double q = e.norm() / edge.rest_length;
        if (q >= barrier.start) {
            continue;
        }
        ++active;
        const double gap = q - barrier.floor;
        const double t = (barrier.start - q) / gap;
        const double dt = -span / (gap * gap);
        const double ddt = 2.0 * span / (gap * gap * gap);
        f += c * t * t;
        Eigen::Matrix<double, 6, 1> dq;
        dq << -e.normalized() / edge.rest_length, e.normalized() / edge.rest_length;
        const Eigen::Matrix<double, 6, 1> ge = c * 2.0 * t * dt * dq;
        const Eigen::Matrix<double, 6, 6> He = c * 2.0 * (dt * dt + t * ddt) * dq * dq.transpose();
        const int corner[2] = {edge.a, edge.b};
        for (int a = 0; a < 2; ++a) {
            const int fa = free_index[static_cast<std::size_t>(corner[a])];
            if (fa < 0) {
                continue;
            }
            g.segment<3>(3 * fa) += ge.segment<3>(3 * a);
            for (int b = 0; b < 2; ++b) {
                const int fb = free_index[static_cast<std::size_t>(corner[b])];
                if (fb >= 0) {
                    H.block<3, 3>(3 * fa, 3 * fb) += He.block<3, 3>(3 * a, 3 * b);
                }
            }
        }
    }
    return active;
}

Eigen::MatrixXd dense_of(const Fast::UpperCsc& A) {
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(A.size, A.size);
    for (int c = 0; c < A.size; ++c) {
        for (int k = A.column_start[static_cast<std::size_t>(c)];
             k < A.column_start[static_cast<std::size_t>(c) + 1]; ++k) {
            const int r = A.row[static_cast<std::size_t>(k)];
            EXPECT_LE(r, c);
            D(r, c) = A.value[static_cast<std::size_t>(k)];
            D(c, r) = A.value[static_cast<std::size_t>(k)];
        }
    }
    return D;
}

// The small mesh with vertices 3 and 8 fixed, at noisy positions in which edge (0, 1) has
// 0.3 of its rest length and edge (3, 7) (3 fixed) 0.25: both in the edge guard's band
// between its floor 0.2 and its start 0.35.
struct GuardedState {
    SmallMesh mesh;
    std::vector<int> free_index;
    Eigen::VectorXd x;
    std::vector<Fast::GuardEdge> guard_edges;
};

GuardedState guarded_state() {
    GuardedState state;
    state.mesh = small_mesh();
    const int n = static_cast<int>(state.mesh.vertices.size());
    state.free_index.assign(static_cast<std::size_t>(n), -1);
    for (int v = 0, f = 0; v < n; ++v) {
        if (v != 3 && v != 8) {
            state.free_index[static_cast<std::size_t>(v)] = f++;
        }
    }
    std::mt19937 random(11);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    state.x.resize(3 * n);
    for (int v = 0; v < n; ++v) {
        state.x.segment<3>(3 * v) = state.mesh.vertices[static_cast<std::size_t>(v)] +
                                    Eigen::Vector3d(noise(random), noise(random), noise(random));
    }
    const auto shorten = [&](int a, int b, double ratio) {
        const Eigen::Vector3d rest = state.mesh.vertices[static_cast<std::size_t>(b)] -
                                     state.mesh.vertices[static_cast<std::size_t>(a)];
        const Eigen::Vector3d direction =
            (state.x.segment<3>(3 * b) - state.x.segment<3>(3 * a)).normalized();
        state.x.segment<3>(3 * b) = state.x.segment<3>(3 * a) + ratio * rest.norm() * direction;
    };
    shorten(0, 1, 0.3);
    shorten(3, 7, 0.25);
    state.guard_edges = Fast::make_guard_edges(state.mesh.faces, state.mesh.vertices);
    return state;
}

TEST(FastSystem, AssemblyMatchesADenseAssemblyAndIsTheSameForEveryThreadCount) {
    const GuardedState state = guarded_state();
    const SmallMesh& mesh = state.mesh;
    const Eigen::VectorXd& x = state.x;
    const double w = 0.7;
    const Fast::Elements elements = Fast::make_elements(mesh.faces);
    const Fast::EdgeBarrier barrier;  // floor 0.2, start 0.35
    // Without guard edges, and with them: one edge with both corners free and one with a
    // fixed corner in the barrier's band.
    for (const bool guarded : {false, true}) {
        SCOPED_TRACE(guarded ? "with guard edges" : "without guard edges");
        const std::vector<Fast::GuardEdge> guard_edges =
            guarded ? state.guard_edges : std::vector<Fast::GuardEdge>{};
        Eigen::MatrixXd H_dense;
        Eigen::VectorXd g_dense;
        double f_dense = 0.0;
        dense_assembly(mesh, state.free_index, mesh.vertices, x, w, H_dense, g_dense, f_dense);
        double f_barrier = 0.0;
        const int active = dense_barrier(guard_edges, barrier, elements.window_count,
                                         state.free_index, x, H_dense, g_dense, f_barrier);
        EXPECT_EQ(active, guarded ? 2 : 0);
        f_dense += f_barrier;
        if (guarded) {
            EXPECT_GT(f_barrier, 0.01 * f_dense);  // the barrier is no negligible part
        }

        std::vector<double> first_values;
        Eigen::VectorXd first_gradient;
        for (const int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(threads);
            Diff::ThreadPool pool(threads);
            Fast::System system(elements, state.free_index, mesh.vertices, pool, guard_edges,
                                barrier);
            Fast::UpperCsc H = system.pattern();
            Eigen::VectorXd g;
            const double f = system.assemble(x, w, Fast::HessianKind::gauss_newton, 0.0, g, H);
            EXPECT_NEAR(f, f_dense, 1e-14 * std::abs(f_dense));
            EXPECT_NEAR(system.energy(x, w), f, 1e-15 * std::abs(f));
            EXPECT_LE(relative_error(g, g_dense), 1e-14);
            EXPECT_LE(relative_error(dense_of(H), H_dense), 1e-14);
            if (first_values.empty()) {
                first_values = H.value;
                first_gradient = g;
            } else {
                EXPECT_EQ(H.value, first_values);
                EXPECT_EQ(g, first_gradient);
            }
        }
    }
}

// The gradient that assemble returns is the derivative of the energy the line search sees:
// central differences of System::energy over every free coordinate, with two edges in the
// guard's band and the closeness term on, for both Hessian kinds.
TEST(FastSystem, AssembledGradientIsTheDerivativeOfTheEnergy) {
    const GuardedState state = guarded_state();
    const Fast::Elements elements = Fast::make_elements(state.mesh.faces);
    Diff::ThreadPool pool(1);
    Fast::System system(elements, state.free_index, state.mesh.vertices, pool, state.guard_edges,
                        Fast::EdgeBarrier{});
    const double w = 0.7;
    for (const Fast::HessianKind kind :
         {Fast::HessianKind::gauss_newton, Fast::HessianKind::exact}) {
        Fast::UpperCsc H = system.pattern();
        Eigen::VectorXd g;
        const double f = system.assemble(state.x, w, kind, 0.0, g, H);
        EXPECT_EQ(f, system.energy(state.x, w));
        Eigen::VectorXd difference(g.size());
        for (std::size_t v = 0; v < state.free_index.size(); ++v) {
            const int free = state.free_index[v];
            if (free < 0) {
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                const double h = 1e-6;
                Eigen::VectorXd plus = state.x;
                Eigen::VectorXd minus = state.x;
                plus(3 * static_cast<Eigen::Index>(v) + c) += h;
                minus(3 * static_cast<Eigen::Index>(v) + c) -= h;
                difference(3 * free + c) =
                    (system.energy(plus, w) - system.energy(minus, w)) / (2 * h);
            }
        }
        EXPECT_LE(relative_error(g, difference), 1e-7) << "assembled\n"
                                                       << g.transpose() << "\ndifferences\n"
                                                       << difference.transpose();
    }
}

TEST(FastCholesky, SolvesAndReportsAMatrixThatIsNotPositiveDefinite) {
    // [[4, 1], [1, 3]] and [[1, 2], [2, 1]] (indefinite), upper triangles.
    Fast::UpperCsc A;
    A.size = 2;
    A.column_start = {0, 1, 3};
    A.row = {0, 0, 1};
    A.value = {4.0, 1.0, 3.0};
    Fast::SparseCholesky cholesky;
    cholesky.analyse(A);
    ASSERT_TRUE(cholesky.factorise(A, 0.0));
    Eigen::VectorXd x;
    cholesky.solve(Eigen::Vector2d(1.0, 2.0), x);
    EXPECT_NEAR(x(0), 1.0 / 11.0, 1e-15);
    EXPECT_NEAR(x(1), 7.0 / 11.0, 1e-15);

    A.value = {1.0, 2.0, 1.0};
    EXPECT_FALSE(cholesky.factorise(A, 0.0));
    // Shifted by 2 it is [[3, 2], [2, 3]]: positive definite again.
    ASSERT_TRUE(cholesky.factorise(A, 2.0));
    cholesky.solve(Eigen::Vector2d(5.0, 5.0), x);
    EXPECT_NEAR(x(0), 1.0, 1e-15);
    EXPECT_NEAR(x(1), 1.0, 1e-15);
}

TEST(FastCholesky, ASolveAfterAFailedAttemptIsAnError) {
    // A failed attempt overwrites the factor of the last good one: solving with it would
    // return the solution of some partly factorised matrix.
    Fast::UpperCsc A;
    A.size = 2;
    A.column_start = {0, 1, 3};
    A.row = {0, 0, 1};
    A.value = {4.0, 1.0, 3.0};
    Fast::SparseCholesky cholesky;
    cholesky.analyse(A);
    Eigen::VectorXd x;
    const std::string none =
        "Sparse Cholesky solve without a successful factorisation: the last attempt failed, or "
        "none was made.";
    EXPECT_FALSE(cholesky.valid());
    test_support::expect_failure(
        test_support::run_captured([&] { cholesky.solve(Eigen::Vector2d(1.0, 2.0), x); }), none,
        "solve", "sparse_cholesky.cpp");
    ASSERT_TRUE(cholesky.factorise(A, 0.0));
    EXPECT_TRUE(cholesky.valid());
    A.value = {1.0, 2.0, 1.0};
    ASSERT_FALSE(cholesky.factorise(A, 0.0));
    EXPECT_FALSE(cholesky.valid());
    x = Eigen::Vector2d(7.0, 7.0);
    test_support::expect_failure(
        test_support::run_captured([&] { cholesky.solve(Eigen::Vector2d(1.0, 2.0), x); }), none,
        "solve", "sparse_cholesky.cpp");
    EXPECT_EQ(x, Eigen::Vector2d(7.0, 7.0));  // untouched
    ASSERT_TRUE(cholesky.factorise(A, 2.0));
    EXPECT_TRUE(cholesky.valid());
    cholesky.analyse(A);  // a new analysis has no factorisation yet
    EXPECT_FALSE(cholesky.valid());
}

// The solver of the runs: a matrix that is not positive definite is shifted by a multiple of
// its largest diagonal entry; a factorisation is reused as preconditioner while it solves
// the next system.
TEST(FastNewtonSolver, ShiftsScaledByTheDiagonalAndReusesOnlyAGoodFactorisation) {
    Fast::UpperCsc A;
    A.size = 2;
    A.column_start = {0, 1, 3};
    A.row = {0, 0, 1};
    A.value = {0.0, 0.0, 0.0};
    for (const double scale : {1e-8, 1.0, 1e8}) {
        SCOPED_TRACE(scale);
        Fast::NewtonSolver solver(A, 8, 1e-12);
        // Singular: [[1, 1], [1, 1]] * scale needs a shift relative to its diagonal.
        A.value = {scale, scale, scale};
        Eigen::VectorXd y;
        const double shift = solver.solve(A, Eigen::Vector2d(scale, scale), y);
        EXPECT_GE(shift, 1e-12 * scale);
        EXPECT_LE(shift, 1e-3 * scale);
        EXPECT_EQ(solver.profile().factorisations, 1);
        EXPECT_NEAR((y(0) + y(1)) * (scale + shift / 2), scale, 1e-6 * scale);

        // [[2, 1], [1, 2]], then a nearby system: solved by conjugate gradients on the
        // factorisation of the first.
        Fast::NewtonSolver reusing(A, 8, 1e-12);
        A.value = {2.0 * scale, 1.0 * scale, 2.0 * scale};
        EXPECT_EQ(reusing.solve(A, Eigen::Vector2d(scale, scale), y), 0.0);
        EXPECT_NEAR(y(0), 1.0 / 3.0, 1e-15);
        A.value = {2.1 * scale, 1.0 * scale, 2.3 * scale};
        EXPECT_EQ(reusing.solve(A, Eigen::Vector2d(scale, 2 * scale), y), 0.0);
        EXPECT_EQ(reusing.profile().factorisations, 1);
        Eigen::Matrix2d dense;
        dense << 2.1, 1.0, 1.0, 2.3;
        const Eigen::Vector2d expected = dense.inverse() * Eigen::Vector2d(1.0, 2.0);
        EXPECT_LE((y - expected).norm(), 1e-9 * expected.norm());
    }
    // With a zero diagonal the shifts, scaled by it, stay far too small: an error, not a
    // solution of some partly factorised matrix.
    A.value = {0.0, 1.0, 0.0};
    Fast::NewtonSolver solver(A, 8, 1e-12);
    Eigen::VectorXd y;
    const test_support::Outcome outcome =
        test_support::run_captured([&] { solver.solve(A, Eigen::Vector2d(1.0, 0.0), y); });
    EXPECT_TRUE(outcome.threw);
    EXPECT_TRUE(test_support::contains(outcome.what, "could not be factorised")) << outcome.what;
}

// On medium systems a reuse that took more than half its iterations makes the next solve
// factorise afresh: the systems drift further from the factorised one, and the next would
// take more still. Small systems (this one's) keep reusing by default.
TEST(FastNewtonSolver, FactorisesAfreshAfterAReuseThatTookMoreThanHalfItsIterations) {
    Fast::UpperCsc A;
    A.size = 2;
    A.column_start = {0, 1, 3};
    A.row = {0, 0, 1};
    A.value = {0.0, 0.0, 0.0};
    struct Case {
        int limit;
        bool fresh;          // after a slow reuse
        int factorisations;  // after the three solves
    };
    // Conjugate gradients on a 2 x 2 system take two iterations to 1e-12.
    for (const Case c : {Case{8, true, 1}, Case{4, true, 1}, Case{3, true, 2}, Case{2, true, 2},
                         Case{3, false, 1}}) {
        SCOPED_TRACE(testing::Message() << c.limit << " " << c.fresh);
        Fast::NewtonSolver solver(A, c.limit, 1e-12);
        if (c.fresh) {
            solver.set_fresh_after_slow_reuse(true);
        }
        Eigen::VectorXd y;
        for (const double drift : {0.0, 0.1, 0.2}) {
            A.value = {2.0 + drift, 1.0, 2.0 + 3.0 * drift};
            EXPECT_EQ(solver.solve(A, Eigen::Vector2d(1.0, 2.0), y), 0.0);
            Eigen::Matrix2d dense;
            dense << 2.0 + drift, 1.0, 1.0, 2.0 + 3.0 * drift;
            const Eigen::Vector2d expected = dense.inverse() * Eigen::Vector2d(1.0, 2.0);
            EXPECT_LE((y - expected).norm(), 1e-9 * expected.norm());
        }
        EXPECT_EQ(solver.profile().factorisations, c.factorisations);
        EXPECT_EQ(solver.profile().iterations, c.factorisations == 1 ? 4 : 2);
    }
}

TEST(FastPlanarity, MeasuresTheDiagonalDistanceOverTheMeanDiagonal) {
    // Diagonals (0,0,0)-(2,2,0) and (2,0,h)-(0,2,h) are skew lines at distance h; both have
    // length sqrt 8.
    const double h = 0.25;
    EXPECT_NEAR(Fast::window_planarity(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(2, 0, h),
                                       Eigen::Vector3d(2, 2, 0), Eigen::Vector3d(0, 2, h)),
                h / std::sqrt(8.0), 1e-15);
    // Parallel diagonals: the distance between the two lines.
    EXPECT_NEAR(Fast::window_planarity(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 1, 0),
                                       Eigen::Vector3d(2, 0, 0), Eigen::Vector3d(2, 1, 0)),
                1.0 / 2.0, 1e-15);
    EXPECT_EQ(Fast::window_planarity(Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(1, 1, 1),
                                     Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(1, 1, 1)),
              0.0);
}

TEST(FastPlanarity, IsTheSameAtEveryScale) {
    // A noisy quad and hexagon: the measure is scale-invariant, and is computed so that it
    // stays so where the products of coordinates would overflow or underflow.
    const std::vector<std::vector<int>> faces = {{0, 1, 2, 3}, {1, 4, 5, 6, 7, 2}};
    const Eigen::VectorXd x = (Eigen::VectorXd(24) << 0, 0, 0.1, 1, 0, -0.2, 1, 1, 0.3, 0, 1, 0, 2,
                               0.1, 0.05, 3, 0.6, -0.1, 2.2, 1.4, 0.2, 1.3, 1.6, -0.3)
                                  .finished();
    const Fast::PlanarityMeasure measure(faces);
    Diff::ThreadPool pool(1);
    const double unit = measure.largest(x, pool);
    const double distance = measure.largest_distance(x, pool);
    ASSERT_GT(unit, 0.01);
    for (const double scale : {1e-300, 1e-150, 1e-20, 1e20, 1e78, 1e150, 1e300}) {
        EXPECT_NEAR(measure.largest(scale * x, pool), unit, 1e-9 * unit) << "scale " << scale;
        // The distance itself grows with the mesh, and stays finite.
        EXPECT_NEAR(measure.largest_distance(scale * x, pool) / scale, distance, 1e-9 * distance)
            << "scale " << scale;
        EXPECT_NEAR(Fast::window_planarity(scale * x.segment<3>(0), scale * x.segment<3>(3),
                                           scale * x.segment<3>(6), scale * x.segment<3>(9)),
                    Fast::window_planarity(x.segment<3>(0), x.segment<3>(3), x.segment<3>(6),
                                           x.segment<3>(9)),
                    1e-9 * unit)
            << "scale " << scale;
    }
    // A power of two scales every product exactly: the same bits.
    EXPECT_EQ(measure.largest(std::ldexp(1.0, 600) * x, pool), unit);
    EXPECT_EQ(measure.largest(std::ldexp(1.0, -600) * x, pool), unit);
    EXPECT_EQ(measure.largest_distance(std::ldexp(1.0, -600) * x, pool),
              std::ldexp(distance, -600));
}

// A 6 x 6 noisy grid of quads with spacing 2.
SmallMesh noisy_grid(int size, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> noise(-0.3, 0.3);
    SmallMesh grid;
    for (int j = 0; j <= size; ++j) {
        for (int i = 0; i <= size; ++i) {
            grid.vertices.emplace_back(2.0 * i + noise(random), 2.0 * j + noise(random),
                                       0.1 * (i - j) * (i + j) / size + noise(random));
        }
    }
    for (int j = 0; j < size; ++j) {
        for (int i = 0; i < size; ++i) {
            const int v = (size + 1) * j + i;
            grid.faces.push_back({v, v + 1, v + size + 2, v + size + 1});
        }
    }
    return grid;
}

// The closeness term's weights per vertex: none on ordinary meshes, so that the energy is the
// reference run's to the bit; (1000 / L)^2 where the edges around a vertex have a mean length
// L of more than 1000 shortest edges.
TEST(FastSystem, ClosenessIsScaledOnlyWhereTheEdgesAreFarLongerThanTheShortest) {
    const SmallMesh grid = noisy_grid(6, 5);  // spacing 2 and noise: edges 1.4 to 2.6
    const std::vector<Fast::GuardEdge> edges = Fast::make_guard_edges(grid.faces, grid.vertices);
    const int n = static_cast<int>(grid.vertices.size());
    EXPECT_TRUE(Fast::closeness_scales(n, edges).empty());

    // The same grid 1e6 times larger, beside one unit edge (vertices 0 and 1 of one quad).
    SmallMesh large = grid;
    for (Eigen::Vector3d& p : large.vertices) {
        p *= 1e6;
    }
    large.vertices[1] = large.vertices[0] + Eigen::Vector3d(1.0, 0.0, 0.0);
    const std::vector<Fast::GuardEdge> large_edges =
        Fast::make_guard_edges(large.faces, large.vertices);
    const std::vector<double> scale = Fast::closeness_scales(n, large_edges);
    ASSERT_EQ(scale.size(), static_cast<std::size_t>(n));
    for (int v = 0; v < n; ++v) {
        double total = 0.0;
        int count = 0;
        for (const Fast::GuardEdge& edge : large_edges) {
            if (edge.a == v || edge.b == v) {
                total += edge.rest_length;
                ++count;
            }
        }
        const double unit = 1e3 / (total / count);
        EXPECT_DOUBLE_EQ(scale[static_cast<std::size_t>(v)], unit * unit) << v;
        EXPECT_LT(scale[static_cast<std::size_t>(v)], 1e-5);
    }

    // Weights of 1 leave the energy, the gradient and the system as they are, bit for bit.
    std::vector<int> free_index(static_cast<std::size_t>(n));
    for (int v = 0; v < n; ++v) {
        free_index[static_cast<std::size_t>(v)] = v;
    }
    Eigen::VectorXd x(3 * n);
    for (int v = 0; v < n; ++v) {
        x.segment<3>(3 * v) = grid.vertices[static_cast<std::size_t>(v)] +
                              Eigen::Vector3d(0.01 * v, -0.02, 0.03 * (v % 3));
    }
    const Fast::Elements elements = Fast::make_elements(grid.faces);
    Diff::ThreadPool pool(1);
    Fast::System plain(elements, free_index, grid.vertices, pool, edges);
    Fast::System ones(elements, free_index, grid.vertices, pool, edges);
    ones.set_closeness_scales(std::vector<double>(static_cast<std::size_t>(n), 1.0));
    Fast::System halves(elements, free_index, grid.vertices, pool, edges);
    halves.set_closeness_scales(std::vector<double>(static_cast<std::size_t>(n), 0.5));
    Fast::UpperCsc H1 = plain.pattern();
    Fast::UpperCsc H2 = ones.pattern();
    Fast::UpperCsc H3 = halves.pattern();
    Eigen::VectorXd g1;
    Eigen::VectorXd g2;
    Eigen::VectorXd g3;
    const double w = 3.0;
    const double f1 = plain.assemble(x, w, Fast::HessianKind::gauss_newton, 0.0, g1, H1);
    EXPECT_EQ(ones.assemble(x, w, Fast::HessianKind::gauss_newton, 0.0, g2, H2), f1);
    EXPECT_EQ(g2, g1);
    EXPECT_EQ(H2.value, H1.value);
    // Halved weights: the closeness part of the energy at weight w is that at w / 2.
    const double f3 = halves.assemble(x, w, Fast::HessianKind::gauss_newton, 0.0, g3, H3);
    EXPECT_NEAR(f3, plain.energy(x, w / 2), 1e-14 * f3);
    EXPECT_LT(f3, f1);
}

TEST(FastRun, ReachesTheReferenceMinimiserAtAFixedClosenessWeight) {
    const SmallMesh grid = noisy_grid(6, 5);
    const std::vector<int> fixed{0, 6};
    Quadlevel::QuadlevelSettings settings;
    settings.verbose = false;
    settings.optimization_rounds = 1;  // one round at the first weight
    settings.closeness_weight = 0.05;
    settings.max_iterations = 100;
    settings.convergence_eps = 0.0;  // the reference iterates until it cannot improve

    std::vector<Eigen::Vector3d> reference;
    const test_support::Outcome outcome = test_support::run_captured(
        [&] { reference = Quadlevel::quadlevel(grid.vertices, grid.faces, fixed, settings); });
    ASSERT_FALSE(outcome.threw) << outcome.what;

    Fast::Settings fast;
    fast.tolerance = 0.0;
    fast.threads = 2;
    const Fast::Result result = Fast::planarize(grid.vertices, grid.faces, fixed, settings, fast);
    EXPECT_EQ(result.rounds, 1);

    double mean_edge = 0.0;
    int edges = 0;
    double moved = 0.0;
    double difference = 0.0;
    for (const std::vector<int>& f : grid.faces) {
        for (std::size_t i = 0; i < f.size(); ++i) {
            mean_edge += (grid.vertices[static_cast<std::size_t>(f[i])] -
                          grid.vertices[static_cast<std::size_t>(f[(i + 1) % f.size()])])
                             .norm();
            ++edges;
        }
    }
    mean_edge /= edges;
    for (std::size_t v = 0; v < grid.vertices.size(); ++v) {
        moved = std::max(moved, (reference[v] - grid.vertices[v]).norm());
        difference = std::max(difference, (result.positions[v] - reference[v]).norm());
    }
    EXPECT_GT(moved, 0.05 * mean_edge);  // the minimiser is not the input
    EXPECT_LT(difference, 1e-8 * mean_edge);
    EXPECT_EQ(result.positions[0], grid.vertices[0]);
    EXPECT_EQ(result.positions[6], grid.vertices[6]);
}

}  // namespace

// One projection step on lone faces, whose global step has a closed form: the centroid stays,
// and the centred corners become (their projection onto the best-fitting plane + weight x
// themselves) / (1 + weight), so the offsets from that plane shrink by weight / (1 + weight)
// and nothing moves within it. The plane's normal is Eigen's eigenvector of the corners'
// spread; the cases range from nearly planar faces to a strongly twisted one.
TEST(FastProjection, AStepOnALoneFaceShrinksItsOffsetsFromTheBestFittingPlane) {
    struct Case {
        const char* name;
        std::vector<Eigen::Vector3d> corners;
    };
    const std::vector<Case> cases = {
        {"nearly planar quad", {{0, 0, 1e-4}, {1, 0, -1e-4}, {1.1, 0.9, 1e-4}, {-0.1, 1.2, -1e-4}}},
        {"tilted quad", {{0, 0, 0}, {2, 0, 0.5}, {2, 1, 0.51}, {0, 1, 0}}},
        {"twisted quad", {{0, 0, 0.3}, {1, 0, -0.3}, {1, 1, 0.3}, {0, 1, -0.3}}},
        {"long thin quad", {{0, 0, 0}, {100, 0, 0.01}, {100, 1, 0}, {0, 1, 0.01}}},
        {"pentagon",
         {{0, 0, 0.02}, {1, 0, -0.01}, {1.5, 0.8, 0.03}, {0.5, 1.5, 0}, {-0.4, 0.8, -0.02}}},
    };
    constexpr double weight = 0.3;
    Diff::ThreadPool pool(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int k = static_cast<int>(c.corners.size());
        std::vector<std::vector<int>> faces(1);
        std::vector<int> free_index(static_cast<std::size_t>(k));
        Eigen::VectorXd rest(3 * k);
        Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
        for (int i = 0; i < k; ++i) {
            faces[0].push_back(i);
            free_index[static_cast<std::size_t>(i)] = i;
            rest.segment<3>(3 * i) = c.corners[static_cast<std::size_t>(i)];
            centroid += c.corners[static_cast<std::size_t>(i)] / k;
        }
        Eigen::Matrix3d spread = Eigen::Matrix3d::Zero();
        for (int i = 0; i < k; ++i) {
            const Eigen::Vector3d d = rest.segment<3>(3 * i) - centroid;
            spread += d * d.transpose();
        }
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(spread);
        const Eigen::Vector3d normal = eigen.eigenvectors().col(0);
        Fast::PlaneProjection projection(faces, free_index, weight, pool);
        Eigen::VectorXd x = rest;
        projection.step(x, rest);
        double size = 0.0;
        for (int i = 0; i < k; ++i) {
            size = std::max(size, (rest.segment<3>(3 * i) - centroid).norm());
        }
        for (int i = 0; i < k; ++i) {
            const Eigen::Vector3d d = rest.segment<3>(3 * i) - centroid;
            const Eigen::Vector3d off = d.dot(normal) * normal;
            const Eigen::Vector3d expected = centroid + (d - off) + weight / (1.0 + weight) * off;
            EXPECT_LE((x.segment<3>(3 * i) - expected).norm(), 1e-12 * size) << "corner " << i;
        }
    }
}

// The local step's kept fraction: 0 everywhere is the plain step to the bit; 1 everywhere
// makes every face its own target, so a state at the rest positions stays there.
TEST(FastProjection, KeptFractionsZeroAndOneAreThePlainStepAndNoStep) {
    const int n = 6;
    std::vector<std::vector<int>> faces;
    for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) {
            faces.push_back({a * (n + 1) + b, (a + 1) * (n + 1) + b, (a + 1) * (n + 1) + b + 1,
                             a * (n + 1) + b + 1});
        }
    }
    faces.push_back({0, 1, n + 2});  // a triangle, which the steps leave out
    const int vertices = (n + 1) * (n + 1);
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 0.05);
    Eigen::VectorXd rest(3 * vertices);
    std::vector<int> free_index(static_cast<std::size_t>(vertices));
    int next = 0;
    for (int v = 0; v < vertices; ++v) {
        rest.segment<3>(3 * v) << v / (n + 1), v % (n + 1), noise(random);
        free_index[static_cast<std::size_t>(v)] = v == 0 || v == 5 ? -1 : next++;
    }
    Diff::ThreadPool pool(2);
    Fast::PlaneProjection projection(faces, free_index, 0.1, pool);
    const std::vector<double> none(static_cast<std::size_t>(n * n), 0.0);
    const std::vector<double> all(static_cast<std::size_t>(n * n), 1.0);
    Eigen::VectorXd plain = rest;
    Eigen::VectorXd zero = rest;
    Eigen::VectorXd one = rest;
    projection.step(plain, rest);
    projection.step(zero, rest, &none);
    projection.step(one, rest, &all);
    EXPECT_EQ(plain, zero);
    EXPECT_GT((plain - rest).cwiseAbs().maxCoeff(), 1e-3);
    EXPECT_LE((one - rest).cwiseAbs().maxCoeff(), 1e-12);
}

// The averaging steps lower the steps' energy at every step, never move a fixed vertex, and
// end where the factorised steps end: the fixed point of the local/global iteration at that
// weight.
TEST(FastProjection, AveragingStepsDescendToTheFactorisedStepsFixedPoint) {
    const int n = 8;
    std::vector<std::vector<int>> faces;
    for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) {
            faces.push_back({a * (n + 1) + b, (a + 1) * (n + 1) + b, (a + 1) * (n + 1) + b + 1,
                             a * (n + 1) + b + 1});
        }
    }
    const int vertices = (n + 1) * (n + 1);
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0.0, 0.1);
    Eigen::VectorXd rest(3 * vertices);
    std::vector<int> free_index(static_cast<std::size_t>(vertices));
    int next = 0;
    for (int v = 0; v < vertices; ++v) {
        rest.segment<3>(3 * v) << v / (n + 1), v % (n + 1), noise(random);
        free_index[static_cast<std::size_t>(v)] = v == 0 || v == 40 ? -1 : next++;
    }
    Diff::ThreadPool one(1);
    Fast::PlaneProjection averaging(faces, free_index, 0.2, one);
    Fast::PlaneProjection factorised(faces, free_index, 0.2, one);
    Eigen::VectorXd x = rest;
    Eigen::VectorXd y = rest;
    double previous = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 3000; ++k) {
        const double energy = averaging.average_step(x, rest);
        EXPECT_LE(energy, previous * (1.0 + 1e-12)) << "step " << k;
        previous = energy;
    }
    for (int k = 0; k < 300; ++k) {
        factorised.step(y, rest);
    }
    EXPECT_EQ(x.segment<3>(0), rest.segment<3>(0));
    EXPECT_EQ(x.segment<3>(120), rest.segment<3>(120));
    EXPECT_GT((x - rest).cwiseAbs().maxCoeff(), 1e-2);
    EXPECT_LE((x - y).cwiseAbs().maxCoeff(), 1e-6);
}
