// The supernodal triangular solves of the fast engine against CHOLMOD's own solve, on the
// systems of real meshes (quad grids, mixed faces, fixed vertices) and on small matrices of
// other shapes: the same solution to rounding, and the same bits for every split of the
// supernodes into tasks and every thread count.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/thread_pool.hpp"
#include "fast/system.hpp"
#include "linalg/newton_solver.hpp"
#include "linalg/sparse_cholesky.hpp"
#include "linalg/supernodal_solve.hpp"
#include "test_support.hpp"
#include "test_systems.hpp"

namespace {

struct Case {
    std::string name;
    Fast::UpperCsc H;
    Eigen::VectorXd rhs;
    // For a mesh: the system of the same positions at a slightly lower weight.
    Fast::UpperCsc next_H;
    Eigen::VectorXd next_rhs;
};

// The Gauss-Newton system of a noisy curved n x n grid at closeness weight `weight`. `mixed`:
// every third quad split into two triangles and some pairs of quads merged into hexagons;
// `fixed_every`: every so many vertices fixed (0: none).
Case mesh_case(const std::string& name, int n, bool mixed, int fixed_every, double weight = 1e-3) {
    const std::vector<Eigen::Vector3d> vertices = test_systems::noisy_grid_vertices(n, 11);
    std::vector<std::vector<int>> faces;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const int a = j * (n + 1) + i;
            const int b = a + 1;
            const int c = a + n + 2;
            const int d = a + n + 1;
            const int k = j * n + i;
            if (mixed && k % 7 == 0 && i + 1 < n) {
                // A hexagon over this quad and the next one.
                faces.push_back({a, b, b + 1, c + 1, c, d});
                ++i;
            } else if (mixed && k % 3 == 0) {
                faces.push_back({a, b, c});
                faces.push_back({a, c, d});
            } else {
                faces.push_back({a, b, c, d});
            }
        }
    }
    std::vector<test_systems::NewtonSystem> systems =
        test_systems::newton_systems(vertices, faces, fixed_every, {weight, 0.7 * weight});
    return {name, std::move(systems[0].H), std::move(systems[0].rhs), std::move(systems[1].H),
            std::move(systems[1].rhs)};
}

// The upper triangle of a symmetric positive definite matrix, in compressed columns.
Fast::UpperCsc upper(const Eigen::MatrixXd& A) {
    Fast::UpperCsc H;
    H.size = static_cast<int>(A.rows());
    H.column_start.push_back(0);
    for (int c = 0; c < H.size; ++c) {
        for (int r = 0; r <= c; ++r) {
            if (A(r, c) != 0.0) {
                H.row.push_back(r);
                H.value.push_back(A(r, c));
            }
        }
        H.column_start.push_back(static_cast<int>(H.row.size()));
    }
    return H;
}

// A dense matrix: one supernode.
Case dense_case() {
    std::mt19937 random(5);
    std::uniform_real_distribution<double> entry(-1.0, 1.0);
    const int n = 37;
    Eigen::MatrixXd B(n, n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            B(i, j) = entry(random);
        }
    }
    Eigen::VectorXd rhs(n);
    for (int i = 0; i < n; ++i) {
        rhs(i) = entry(random);
    }
    return {"dense", upper(B * B.transpose() + n * Eigen::MatrixXd::Identity(n, n)), rhs, {}, {}};
}

// A banded matrix of an order that is not a multiple of three, with a few long-range
// couplings: CHOLMOD orders the unknowns themselves, in many small supernodes.
Case banded_case() {
    const int n = 301;
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < n; ++i) {
        A(i, i) = 6.0 + 0.01 * i;
        if (i + 1 < n) {
            A(i, i + 1) = A(i + 1, i) = -1.0;
        }
        if (i + 17 < n && i % 5 == 0) {
            A(i, i + 17) = A(i + 17, i) = -0.5;
        }
    }
    Eigen::VectorXd rhs(n);
    for (int i = 0; i < n; ++i) {
        rhs(i) = std::sin(0.1 * i);
    }
    return {"banded", upper(A), rhs, {}, {}};
}

std::vector<Case> cases() {
    std::vector<Case> all;
    all.push_back(mesh_case("grid", 40, false, 0));
    all.push_back(mesh_case("mixed faces", 37, true, 0));
    all.push_back(mesh_case("fixed vertices", 33, false, 9));
    all.push_back(dense_case());
    all.push_back(banded_case());
    return all;
}

// The parent of each supernode in the supernodal elimination tree (-1 for a root).
std::vector<int> parents(const Fast::SupernodalFactor& f) {
    std::vector<int> column_supernode(static_cast<std::size_t>(f.n));
    for (int s = 0; s < f.supernodes; ++s) {
        std::fill(column_supernode.begin() + f.super[s], column_supernode.begin() + f.super[s + 1],
                  s);
    }
    std::vector<int> parent(static_cast<std::size_t>(f.supernodes), -1);
    for (int s = 0; s < f.supernodes; ++s) {
        const int first_below = f.row_start[s] + (f.super[s + 1] - f.super[s]);
        if (first_below < f.row_start[s + 1]) {
            parent[static_cast<std::size_t>(s)] = column_supernode[f.rows[first_below]];
        }
    }
    return parent;
}

// A split for the test: the supernodes within `depth` levels of a root are top ones, every
// subtree below them a task, dealt to `tasks` tasks in turn.
std::vector<int> split(const Fast::SupernodalFactor& f, int depth, int tasks) {
    const std::vector<int> parent = parents(f);
    std::vector<int> level(parent.size(), 0);
    std::vector<int> task(parent.size(), -1);
    int next = 0;
    for (int s = f.supernodes - 1; s >= 0; --s) {
        const int p = parent[static_cast<std::size_t>(s)];
        level[static_cast<std::size_t>(s)] = p < 0 ? 0 : level[static_cast<std::size_t>(p)] + 1;
        if (level[static_cast<std::size_t>(s)] < depth) {
            continue;
        }
        task[static_cast<std::size_t>(s)] = p >= 0 && task[static_cast<std::size_t>(p)] >= 0
                                                ? task[static_cast<std::size_t>(p)]
                                                : next++ % tasks;
    }
    return task;
}

TEST(FastSupernodalSolve, MatchesCholmodAndRepeatsItsBitsForEverySplit) {
    Diff::ThreadPool pool(4);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Fast::SparseCholesky cholesky;
        cholesky.analyse(c.H);
        ASSERT_TRUE(cholesky.factorise(c.H, 0.0));
        cholesky.set_solve_kernel(Fast::SparseCholesky::SolveKernel::cholmod);
        Eigen::VectorXd reference;
        cholesky.solve(c.rhs, reference);

        const Fast::SupernodalFactor factor = cholesky.supernodal_factor();
        ASSERT_EQ(factor.n, c.H.size);
        if (c.name == "dense") {
            EXPECT_EQ(factor.supernodes, 1);
        } else {
            EXPECT_GT(factor.supernodes, 10);
        }
        Fast::SupernodalSolve solve;
        solve.plan(factor, {});
        Eigen::VectorXd single(c.H.size);
        solve.solve(factor, c.rhs.data(), single.data(), nullptr);
        // The same solution to rounding (these systems' conditions are up to about 1e5),
        // and a residual as small as CHOLMOD's.
        EXPECT_LE((single - reference).norm(), 1e-11 * reference.norm());
        const double residual = (test_systems::multiply(c.H, single) - c.rhs).norm();
        const double reference_residual = (test_systems::multiply(c.H, reference) - c.rhs).norm();
        EXPECT_LE(residual, 1e-12 * c.rhs.norm());
        EXPECT_LE(residual, 4.0 * reference_residual + 1e-15 * c.rhs.norm());

        for (const int depth : {0, 1, 2, 5}) {
            for (const int tasks : {1, 2, 3, 8}) {
                SCOPED_TRACE(testing::Message() << "depth " << depth << ", tasks " << tasks);
                solve.plan(factor, split(factor, depth, tasks));
                for (Diff::ThreadPool* on : {static_cast<Diff::ThreadPool*>(nullptr), &pool}) {
                    Eigen::VectorXd x(c.H.size);
                    solve.solve(factor, c.rhs.data(), x.data(), on);
                    EXPECT_TRUE((x.array() == single.array()).all());
                }
            }
        }

        // Through SparseCholesky, on any pool: the same bits.
        cholesky.set_solve_kernel(Fast::SparseCholesky::SolveKernel::supernodal);
        for (const int threads : {1, 2, 5}) {
            Diff::ThreadPool threads_pool(threads);
            Eigen::VectorXd x;
            cholesky.solve(c.rhs, x, &threads_pool);
            EXPECT_TRUE((x.array() == single.array()).all()) << threads << " threads";
        }
    }
}

TEST(FastSupernodalSolve, RejectsTasksThatAreNotWholeSubtrees) {
    const Case c = mesh_case("grid", 12, false, 0);
    Fast::SparseCholesky cholesky;
    cholesky.analyse(c.H);
    ASSERT_TRUE(cholesky.factorise(c.H, 0.0));
    const Fast::SupernodalFactor factor = cholesky.supernodal_factor();
    const std::vector<int> parent = parents(factor);
    // A leaf in one task and its parent in another.
    int leaf = 0;
    while (parent[static_cast<std::size_t>(leaf)] < 0) {
        ++leaf;
    }
    std::vector<int> task(static_cast<std::size_t>(factor.supernodes), 0);
    task[static_cast<std::size_t>(parent[static_cast<std::size_t>(leaf)])] = 1;
    Fast::SupernodalSolve solve;
    const auto rejected = [&] {
        const test_support::Outcome outcome =
            test_support::run_captured([&] { solve.plan(factor, task); });
        EXPECT_TRUE(outcome.threw);
        EXPECT_TRUE(test_support::contains(outcome.what, "not whole subtrees")) << outcome.what;
        EXPECT_FALSE(solve.planned());
    };
    rejected();
    // A top supernode under a task's supernode.
    std::fill(task.begin(), task.end(), 0);
    task[static_cast<std::size_t>(leaf)] = -1;
    rejected();
}

// The products of the conjugate gradients: CHOLMOD-free row sums, the same bits on every
// pool. 150 x 150 quads have enough unknowns for the product to use the threads.
TEST(FastParallelSolver, SymmetricProductRepeatsItsBitsOnEveryPool) {
    for (const Case& c :
         {mesh_case("grid", 150, false, 0), mesh_case("mixed faces", 37, true, 5), banded_case()}) {
        SCOPED_TRACE(c.name);
        const Fast::SymmetricProduct product(c.H);
        Eigen::VectorXd expected;
        Fast::multiply_symmetric(c.H, c.rhs, expected);
        Eigen::VectorXd single;
        product.multiply(c.H, c.rhs, single, nullptr);
        EXPECT_LE((single - expected).norm(), 1e-14 * expected.norm());
        EXPECT_LE((single - test_systems::multiply(c.H, c.rhs)).norm(), 1e-14 * expected.norm());
        for (const int threads : {2, 3, 8}) {
            Diff::ThreadPool pool(threads);
            Eigen::VectorXd y;
            product.multiply(c.H, c.rhs, y, &pool);
            EXPECT_TRUE((y.array() == single.array()).all()) << threads << " threads";
        }
    }
}

// A factorisation and then conjugate gradients preconditioned by it (a nearby system):
// solutions of the systems, with the same bits on every repeat and every pool, for a
// factor large enough for the supernodal solve (150 x 150 quads) and a small one that
// keeps CHOLMOD's (60 x 60, fixed vertices), with the factor in double and in single
// precision (whose solution conjugate gradients take to the double one's accuracy).
TEST(FastParallelSolver, FactorisationAndReuseRepeatTheirBitsOnEveryPool) {
    for (const auto& [c, precision] :
         {std::pair{mesh_case("grid", 150, false, 0), Fast::Precision::double_precision},
          std::pair{mesh_case("fixed vertices", 60, false, 4), Fast::Precision::double_precision},
          std::pair{mesh_case("grid", 150, false, 0), Fast::Precision::single_precision},
          std::pair{mesh_case("mixed faces", 60, true, 4), Fast::Precision::single_precision}}) {
        const bool single = precision == Fast::Precision::single_precision;
        SCOPED_TRACE(c.name + (single ? ", single" : ", double"));
        std::vector<Eigen::VectorXd> first;
        for (const int threads : {0, 1, 2, 2, 5}) {
            SCOPED_TRACE(threads);
            std::unique_ptr<Diff::ThreadPool> pool;
            if (threads > 0) {
                pool = std::make_unique<Diff::ThreadPool>(threads);
            }
            Fast::NewtonSolver solver(c.H, 8, 1e-3, 1, true, pool.get(), precision);
            EXPECT_EQ(solver.single(), single);
            Eigen::VectorXd y;
            Eigen::VectorXd next_y;
            EXPECT_EQ(solver.solve(c.H, c.rhs, y), 0.0);
            EXPECT_EQ(solver.solve(c.next_H, c.next_rhs, next_y), 0.0);
            EXPECT_EQ(solver.profile().factorisations, 1);  // the second by reuse
            EXPECT_EQ(solver.profile().single_factorisations, single ? 1 : 0);
            EXPECT_EQ(solver.single(), single);
            EXPECT_LE((test_systems::multiply(c.H, y) - c.rhs).norm(), 1e-10 * c.rhs.norm());
            EXPECT_LE((test_systems::multiply(c.next_H, next_y) - c.next_rhs).norm(),
                      1e-3 * c.next_rhs.norm());
            if (first.empty()) {
                first = {y, next_y};
            } else {
                EXPECT_TRUE((y.array() == first[0].array()).all());
                EXPECT_TRUE((next_y.array() == first[1].array()).all());
            }
        }
    }
}

// The Newton systems of small closeness weights, whose smallest eigenvalues are below float's
// rounding of the largest: a single factor needs a diagonal shift there where a double one
// needs none. At 1e-7 the conjugate gradients preconditioned with it still solve the
// unshifted system, as the double factor does; at 1e-11 (the shift 200 times the weight)
// they solve the shifted one. Either way to the refinement's tolerance. When they cannot get
// there (here: none allowed), the solver factorises in double from then on, and gives the
// bits of a solver that was double from the start.
TEST(FastParallelSolver, SingleFactorsRefineToTheUnshiftedSystemOrFallBackToDouble) {
    for (const auto& [weight, unshifted] :
         {std::pair{1e-3, true}, std::pair{1e-7, true}, std::pair{1e-11, false}}) {
        SCOPED_TRACE(weight);
        const Case system = mesh_case("grid", 40, false, 0, weight);
        Eigen::VectorXd expected;
        Fast::NewtonSolver reference(system.H, 0, 0.0, 1, true, nullptr,
                                     Fast::Precision::double_precision);
        const double reference_shift = reference.solve(system.H, system.rhs, expected);

        Fast::NewtonSolver solver(system.H, 0, 0.0, 1, true, nullptr,
                                  Fast::Precision::single_precision);
        Eigen::VectorXd y;
        const double shift = solver.solve(system.H, system.rhs, y);
        EXPECT_TRUE(solver.single());
        EXPECT_LE((test_systems::multiply(system.H, y) + shift * y - system.rhs).norm(),
                  1e-10 * system.rhs.norm());
        EXPECT_EQ(reference_shift, 0.0);
        if (unshifted) {
            EXPECT_EQ(shift, 0.0);
            // The residual's 1e-10 times the system's condition.
            EXPECT_LE((y - expected).norm(), 1e-4 * expected.norm());
        } else {
            EXPECT_GT(shift, 100 * weight);
        }

        Fast::NewtonSolver fallback(system.H, 0, 0.0, 1, true, nullptr,
                                    Fast::Precision::single_precision);
        fallback.set_refinement(0, 1e-10);
        EXPECT_EQ(fallback.solve(system.H, system.rhs, y), reference_shift);
        EXPECT_FALSE(fallback.single());
        EXPECT_EQ(fallback.profile().single_factorisations, 1);
        EXPECT_EQ(fallback.profile().factorisations, 2);
        EXPECT_TRUE((y.array() == expected.array()).all());
        // And stays double.
        EXPECT_EQ(fallback.solve(system.H, system.rhs, y), reference_shift);
        EXPECT_EQ(fallback.profile().single_factorisations, 1);
        EXPECT_TRUE((y.array() == expected.array()).all());
    }
}

}  // namespace
