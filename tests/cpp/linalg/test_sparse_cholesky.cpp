// The fast engine's sparse factorisation on the systems of real grids: its ordering on the
// graph of the 3 x 3 blocks, its dense kernels on OpenBLAS threads (the same bits on every
// repeat, the process's thread count put back), the thread count deferred to the end of a
// run, and the tree of the factor's supernodes with its partition into tasks for threads.
#include <cholmod.h>
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/thread_pool.hpp"
#include "fast/system.hpp"
#include "linalg/sparse_cholesky.hpp"
#include "linalg/supernodal_numeric.hpp"
#include "linalg/supernodal_solve.hpp"
#include "linalg/supernodal_tree.hpp"
#include "linalg/upper_rows.hpp"
#include "test_systems.hpp"

extern "C" void openblas_set_num_threads(int);
extern "C" int openblas_get_num_threads(void);
extern "C" void dcopy_(const int* n, const double* x, const int* incx, double* y, const int* incy);

namespace {

// The Gauss-Newton system of a noisy doubly curved n x n quad grid at closeness weight 1e-3
// (every vertex free unless `fixed_every`: then every so many-th vertex is fixed), and a
// right-hand side. `mixed`: some quads are split into triangles and some pairs merged into
// hexagons.
using GridSystem = test_systems::NewtonSystem;

GridSystem grid_system(int n, unsigned seed, bool mixed = false, int fixed_every = 0) {
    const std::vector<Eigen::Vector3d> vertices = test_systems::noisy_grid_vertices(n, seed);
    std::vector<std::vector<int>> faces;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const int a = j * (n + 1) + i;
            if (mixed && (i + j) % 5 == 0) {
                faces.push_back({a, a + 1, a + n + 2});
                faces.push_back({a, a + n + 2, a + n + 1});
            } else if (mixed && i % 4 == 1 && i + 1 < n) {
                faces.push_back({a, a + 1, a + 2, a + n + 3, a + n + 2, a + n + 1});
                ++i;
            } else {
                faces.push_back({a, a + 1, a + n + 2, a + n + 1});
            }
        }
    }
    return std::move(test_systems::newton_systems(vertices, faces, fixed_every, {1e-3})[0]);
}

// Sets OpenBLAS's thread count for a test and puts the previous one back.
class BlasCount {
  public:
    explicit BlasCount(int threads) : saved_(openblas_get_num_threads()) {
        openblas_set_num_threads(threads);
    }
    ~BlasCount() { openblas_set_num_threads(saved_); }

  private:
    int saved_;
};

TEST(FastFactorisation, OrdersTheBlockGraphAndSolves) {
    // 40 x 40: AMD only; 145 x 145 (21k vertices): METIS is tried beside AMD and the
    // ordering of fewer flops is kept.
    for (const int n : {40, 145}) {
        SCOPED_TRACE(n);
        const GridSystem grid = grid_system(n, 7);
        Fast::SparseCholesky cholesky;
        cholesky.analyse(grid.H);
        const std::string ordering = cholesky.ordering();
        if (n == 40) {
            EXPECT_EQ(ordering, "amd");
        } else {
            EXPECT_TRUE(ordering == "amd" || ordering == "metis") << ordering;
        }
        // AMD only when asked to leave METIS out; never fewer flops than the better of the two.
        Fast::SparseCholesky amd_only;
        amd_only.analyse(grid.H, false);
        EXPECT_EQ(std::string(amd_only.ordering()), "amd");
        EXPECT_LE(cholesky.factor_flops(), amd_only.factor_flops());
        EXPECT_GT(cholesky.factor_flops(), 0.0);
        EXPECT_GE(cholesky.factor_entries(), static_cast<double>(grid.H.row.size()));
        ASSERT_TRUE(cholesky.factorise(grid.H, 0.0));
        Eigen::VectorXd y;
        cholesky.solve(grid.rhs, y);
        EXPECT_LE((test_systems::multiply(grid.H, y) - grid.rhs).norm(), 1e-8 * grid.rhs.norm());
    }
}

TEST(FastFactorisation, KeepsAmdsOrderingWhereItBeatsNestedDissection) {
    // A strip one quad wide and 10500 long (21002 vertices): METIS is tried, and AMD's
    // banded ordering, which fills almost nothing, is kept; the factor kept is used as any.
    const int length = 10500;
    std::vector<Eigen::Vector3d> vertices;
    for (int i = 0; i <= length; ++i) {
        const double bend = 0.01 * std::sin(0.37 * i);
        vertices.emplace_back(i, 0.0, bend);
        vertices.emplace_back(i, 1.0, -bend + 0.02 * std::cos(0.11 * i));
    }
    std::vector<std::vector<int>> faces;
    for (int i = 0; i < length; ++i) {
        faces.push_back({2 * i, 2 * i + 2, 2 * i + 3, 2 * i + 1});
    }
    const GridSystem strip = std::move(test_systems::newton_systems(vertices, faces, 0, {1e-3})[0]);
    Fast::SparseCholesky cholesky;
    cholesky.analyse(strip.H);
    EXPECT_EQ(std::string(cholesky.ordering()), "amd");
    Fast::SparseCholesky amd_only;
    amd_only.analyse(strip.H, false);
    EXPECT_EQ(cholesky.factor_flops(), amd_only.factor_flops());
    EXPECT_EQ(cholesky.factor_entries(), amd_only.factor_entries());
    for (Fast::SparseCholesky* each : {&cholesky, &amd_only}) {
        ASSERT_TRUE(each->factorise(strip.H, 0.0));
    }
    Eigen::VectorXd y;
    Eigen::VectorXd y_amd;
    cholesky.solve(strip.rhs, y);
    amd_only.solve(strip.rhs, y_amd);
    EXPECT_TRUE((y.array() == y_amd.array()).all());
    EXPECT_LE((test_systems::multiply(strip.H, y) - strip.rhs).norm(), 1e-8 * strip.rhs.norm());
}

TEST(FastFactorisation, ThreadedKernelsRepeatTheirBitsAndRestoreTheProcessCount) {
    const GridSystem grid = grid_system(60, 3);
    const BlasCount process(3);
    std::vector<Eigen::VectorXd> first;
    for (const int threads : {1, 2, 4}) {
        SCOPED_TRACE(threads);
        // Every factorisation on `threads` OpenBLAS threads, whatever its size.
        Fast::SparseCholesky cholesky(threads, 0.0);
        cholesky.analyse(grid.H);
        EXPECT_EQ(cholesky.factor_threads(), threads);
        Eigen::VectorXd y;
        for (int repeat = 0; repeat < 3; ++repeat) {
            ASSERT_TRUE(cholesky.factorise(grid.H, 0.0));
            EXPECT_EQ(openblas_get_num_threads(), 3);
            cholesky.solve(grid.rhs, y);
            EXPECT_EQ(openblas_get_num_threads(), 3);
            if (repeat == 0) {
                first.push_back(y);
            } else {
                EXPECT_TRUE((y.array() == first.back().array()).all());
            }
        }
        // Across thread counts the kernels may sum in another order: the same solution
        // to rounding, not necessarily to the bit.
        EXPECT_LE((y - first.front()).norm(), 1e-12 * first.front().norm());
    }
}

TEST(FastFactorisation, ThreadsFollowTheFlopsOfTheFactor) {
    const GridSystem grid = grid_system(40, 5);
    Fast::SparseCholesky probe;
    probe.analyse(grid.H);
    const double flops = probe.factor_flops();
    struct Case {
        int threads;
        double flops_per_thread;
        int expected;
    };
    const Case cases[] = {
        {8, 2.0 * flops, 1},    // a factor too small for threads
        {8, flops / 3.5, 3},    // one thread per 1 / 3.5 of its flops, rounded down
        {2, flops / 100.0, 2},  // never more than asked for
        {6, 0.0, 6},            // 0: every thread asked for
    };
    for (const Case& c : cases) {
        Fast::SparseCholesky cholesky(c.threads, c.flops_per_thread);
        cholesky.analyse(grid.H);
        EXPECT_EQ(cholesky.factor_threads(), c.expected) << c.threads << " " << c.flops_per_thread;
    }
}

TEST(FastFactorisation, DeferredThreadCountIsSetOnceUnlessChangedMeanwhile) {
    const BlasCount process(1);
    Fast::defer_blas_threads(3);
    Fast::apply_deferred_blas_threads();
    EXPECT_EQ(openblas_get_num_threads(), 3);
    openblas_set_num_threads(2);
    Fast::apply_deferred_blas_threads();  // nothing deferred any more
    EXPECT_EQ(openblas_get_num_threads(), 2);

    // Someone else set the count after the deferral: theirs stays.
    Fast::defer_blas_threads(4);
    openblas_set_num_threads(1);
    Fast::apply_deferred_blas_threads();
    EXPECT_EQ(openblas_get_num_threads(), 1);
}

// The leading principal submatrix of A without its last unknown: still positive definite,
// but no longer in blocks of three (so ordered by CHOLMOD's own choice on the unknowns).
Fast::UpperCsc without_last_unknown(const Fast::UpperCsc& A) {
    Fast::UpperCsc B;
    B.size = A.size - 1;
    B.column_start.push_back(0);
    for (int c = 0; c < B.size; ++c) {
        for (int k = A.column_start[static_cast<std::size_t>(c)];
             k < A.column_start[static_cast<std::size_t>(c) + 1]; ++k) {
            B.row.push_back(A.row[static_cast<std::size_t>(k)]);
            B.value.push_back(A.value[static_cast<std::size_t>(k)]);
        }
        B.column_start.push_back(static_cast<int>(B.row.size()));
    }
    return B;
}

// A without its entry (row, column) above the diagonal, whose magnitude goes onto the two
// diagonal entries instead: A plus a positive semi-definite matrix of rank one, so positive
// definite still, with the pattern of A less one entry.
Fast::UpperCsc without_entry(const Fast::UpperCsc& A, int row, int column) {
    double removed = 0.0;
    for (int k = A.column_start[static_cast<std::size_t>(column)];
         k < A.column_start[static_cast<std::size_t>(column) + 1]; ++k) {
        if (A.row[static_cast<std::size_t>(k)] == row) {
            removed = std::abs(A.value[static_cast<std::size_t>(k)]);
        }
    }
    Fast::UpperCsc B;
    B.size = A.size;
    B.column_start.push_back(0);
    for (int c = 0; c < A.size; ++c) {
        for (int k = A.column_start[static_cast<std::size_t>(c)];
             k < A.column_start[static_cast<std::size_t>(c) + 1]; ++k) {
            const int r = A.row[static_cast<std::size_t>(k)];
            if (r == row && c == column) {
                continue;
            }
            B.row.push_back(r);
            B.value.push_back(A.value[static_cast<std::size_t>(k)] +
                              (r == c && (c == row || c == column) ? removed : 0.0));
        }
        B.column_start.push_back(static_cast<int>(B.row.size()));
    }
    return B;
}

// The rows right of the diagonal, kept per 3 x 3 block for the engine's patterns and per
// entry for any other: each row's (column, place) in increasing column order, as a plain
// transpose of the pattern lists them.
TEST(FastFactorisation, UpperRowsListEveryRowRightOfTheDiagonal) {
    const Fast::UpperCsc grid = grid_system(12, 3).H;
    // An entry below the diagonal at the end of the first column: not part of the upper
    // triangle.
    Fast::UpperCsc with_lower = grid_system(4, 2).H;
    const auto first_end = static_cast<std::ptrdiff_t>(with_lower.column_start[1]);
    with_lower.row.insert(with_lower.row.begin() + first_end, with_lower.size - 1);
    with_lower.value.insert(with_lower.value.begin() + first_end, 0.0);
    for (std::size_t c = 1; c < with_lower.column_start.size(); ++c) {
        ++with_lower.column_start[c];
    }
    const struct {
        std::string name;
        Fast::UpperCsc H;
        bool blocked;
    } cases[] = {
        {"grid", grid, true},
        {"mixed faces, fixed vertices", grid_system(9, 9, true, 7).H, true},
        {"one vertex", grid_system(1, 1).H, true},
        {"in threes, one entry of a diagonal block less", without_entry(grid, 0, 1), false},
        {"in threes, one entry of a neighbour block less", without_entry(grid, 1, 5), false},
        {"not in blocks of three", without_last_unknown(grid), false},
        {"an entry below the diagonal", with_lower, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Fast::UpperRows rows(c.H);
        EXPECT_EQ(rows.blocked(), c.blocked);
        ASSERT_EQ(rows.size(), c.H.size);
        std::vector<std::vector<std::pair<int, int>>> expected(static_cast<std::size_t>(c.H.size));
        for (int column = 0; column < c.H.size; ++column) {
            for (int k = c.H.column_start[static_cast<std::size_t>(column)];
                 k < c.H.column_start[static_cast<std::size_t>(column) + 1]; ++k) {
                const int r = c.H.row[static_cast<std::size_t>(k)];
                if (r < column) {
                    expected[static_cast<std::size_t>(r)].emplace_back(column, k);
                }
            }
        }
        for (int r = 0; r < c.H.size; ++r) {
            std::vector<std::pair<int, int>> listed;
            rows.for_each(r, c.H.column_start.data(),
                          [&](int column, int place) { listed.emplace_back(column, place); });
            ASSERT_EQ(listed, expected[static_cast<std::size_t>(r)]) << "row " << r;
        }
    }
}

struct FactorCase {
    std::string name;
    Fast::UpperCsc H;
};

std::vector<FactorCase> factor_cases() {
    std::vector<FactorCase> cases;
    cases.push_back({"grid, AMD", grid_system(40, 7).H});
    // Large enough for supernodes whose row blocks threads share (METIS's ordering is tested
    // with the default factoriser above).
    cases.push_back({"grid whose large supernodes are shared", grid_system(70, 7).H});
    cases.push_back({"mixed faces, fixed vertices", grid_system(60, 9, true, 7).H});
    cases.push_back({"one supernode", grid_system(1, 1).H});
    cases.push_back({"not in blocks of three", without_last_unknown(grid_system(30, 5).H)});
    // The unknowns in threes but one block not dense: gathered per entry, not per block.
    cases.push_back({"in threes, not in blocks", without_entry(grid_system(30, 5).H, 4, 7)});
    return cases;
}

// The tree factorisation in each precision: its factor's distance from CHOLMOD's (relative to
// the largest entry) and the relative residual and error of one solve with it. These systems
// (closeness weight 1e-3, shift 1e-9) are ill-conditioned: a single factor's solve is a
// preconditioner's, which the Newton solver's conjugate gradients refine (tested there).
struct PrecisionCase {
    Fast::Precision precision;
    double factor_error;
    double residual;
};
const PrecisionCase precision_cases[] = {{Fast::Precision::double_precision, 1e-12, 1e-9},
                                         {Fast::Precision::single_precision, 1e-4, 1e-2}};

// The factor of either precision as doubles.
Eigen::VectorXd factor_of(const Fast::SparseCholesky& cholesky) {
    if (cholesky.single()) {
        return cholesky.single_factor_values().cast<double>();
    }
    return cholesky.factor_values();
}

TEST(FastFactorisation, TreeFactorIsCholmodsToRoundingWithTheSameBitsOnAnyThreadCount) {
    for (const auto& [c, p] : [] {
             std::vector<std::pair<FactorCase, PrecisionCase>> cases;
             for (const FactorCase& c : factor_cases()) {
                 for (const PrecisionCase& p : precision_cases) {
                     cases.emplace_back(c, p);
                 }
             }
             return cases;
         }()) {
        SCOPED_TRACE(c.name);
        const bool single = p.precision == Fast::Precision::single_precision;
        SCOPED_TRACE(single ? "single" : "double");
        const Eigen::VectorXd rhs = Eigen::VectorXd::LinSpaced(c.H.size, -1.0, 2.0);
        Eigen::VectorXd expected;
        Eigen::VectorXd expected_solution;
        {
            Fast::SparseCholesky reference;
            reference.set_factoriser(Fast::Factoriser::cholmod);
            reference.analyse(c.H);
            ASSERT_EQ(reference.factoriser(), Fast::Factoriser::cholmod);
            ASSERT_TRUE(reference.factorise(c.H, 1e-9));
            // Copied by the BLAS: CHOLMOD's OpenMP threads write its factor, and
            // ThreadSanitizer, which cannot see how they synchronise, would take many minutes
            // over every entry read here.
            const Eigen::Map<const Eigen::VectorXd> values = reference.factor_values();
            ASSERT_GT(values.size(), 0);
            expected.resize(values.size());
            const int count = static_cast<int>(values.size());
            const int one = 1;
            dcopy_(&count, values.data(), &one, expected.data(), &one);
            reference.solve(rhs, expected_solution);
        }
        Eigen::VectorXd first;
        for (const int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(threads);
            // Every factorisation on `threads` threads, whatever its size.
            Fast::SparseCholesky cholesky(threads, 0.0);
            cholesky.set_factoriser(Fast::Factoriser::tree);
            cholesky.set_precision(p.precision);
            cholesky.analyse(c.H);
            ASSERT_EQ(cholesky.factoriser(), Fast::Factoriser::tree);
            ASSERT_EQ(cholesky.single(), single);
            for (int repeat = 0; repeat < 2; ++repeat) {
                ASSERT_TRUE(cholesky.factorise(c.H, 1e-9));
                // A single factor has no double values, and the other way round.
                EXPECT_EQ(cholesky.factor_values().size() == 0, single);
                EXPECT_EQ(cholesky.single_factor_values().size() == 0, !single);
                const Eigen::VectorXd values = factor_of(cholesky);
                ASSERT_EQ(values.size(), expected.size());
                EXPECT_LE((values - expected).cwiseAbs().maxCoeff(),
                          p.factor_error * expected.cwiseAbs().maxCoeff());
                // Every supernode's arithmetic is fixed, whichever thread runs it.
                if (first.size() == 0) {
                    first = values;
                } else {
                    ASSERT_EQ(values.size(), first.size());
                    EXPECT_TRUE((values.array() == first.array()).all()) << "repeat " << repeat;
                }
            }
            // CHOLMOD's solve works on the factor as it does on its own (a single factor is
            // solved with by the supernodal solve, whatever the kernel asked for).
            cholesky.set_solve_kernel(Fast::SparseCholesky::SolveKernel::cholmod);
            Eigen::VectorXd y;
            cholesky.solve(rhs, y);
            EXPECT_LE((test_systems::multiply(c.H, y) + 1e-9 * y - rhs).norm(),
                      p.residual * rhs.norm());
            EXPECT_LE((y - expected_solution).norm(), p.residual * expected_solution.norm());
        }
    }
}

// The tree factorisation with its large supernodes cut into tiles (here every supernode, or
// those above a few flops, in tiles of a few rows): CHOLMOD's factor to rounding, with the
// same bits on every thread count for each tiling; the work on its longest chain is a part
// of the whole that shrinks with the tiles.
TEST(FastFactorisation, TiledSupernodesGiveCholmodsFactorWithTheSameBitsOnAnyThreadCount) {
    struct Tiling {
        double from_flops;
        int tile;
    };
    const std::vector<Tiling> tilings = {{0.0, 3}, {1e5, 7}, {0.0, 64}, {2e7, 128}};
    const std::vector<FactorCase> cases = factor_cases();
    for (const FactorCase& c : {cases[0], cases[2], cases[4]}) {
        SCOPED_TRACE(c.name);
        Fast::SparseCholesky reference;
        reference.set_factoriser(Fast::Factoriser::cholmod);
        reference.analyse(c.H);
        ASSERT_TRUE(reference.factorise(c.H, 1e-9));
        const Fast::SupernodalFactor factor = reference.supernodal_factor();
        ASSERT_GT(factor.n, 0);
        const int count = factor.value_start[factor.supernodes];
        Eigen::VectorXd expected(count);
        const int one = 1;
        dcopy_(&count, factor.values, &one, expected.data(), &one);
        const Fast::SupernodalLayout layout{factor.n,         factor.supernodes,  factor.super,
                                            factor.row_start, factor.value_start, factor.rows,
                                            factor.perm};
        for (const Tiling& tiling : tilings) {
            SCOPED_TRACE("from " + std::to_string(tiling.from_flops) + " flops, tiles of " +
                         std::to_string(tiling.tile));
            Fast::SupernodalNumeric numeric(layout, c.H, 8, {tiling.from_flops, tiling.tile});
            Eigen::VectorXd first;
            Eigen::VectorXf first_single;
            for (const int threads : {1, 2, 3, 8}) {
                SCOPED_TRACE(threads);
                Diff::ThreadPool pool(threads);
                Eigen::VectorXd values = Eigen::VectorXd::Constant(count, 7.0);
                ASSERT_TRUE(numeric.factorise(c.H, 1e-9, values.data(), pool));
                EXPECT_LE((values - expected).cwiseAbs().maxCoeff(),
                          1e-12 * expected.cwiseAbs().maxCoeff());
                // In single precision too (a shift that keeps it positive definite in float).
                Eigen::VectorXf single = Eigen::VectorXf::Constant(count, 7.0F);
                ASSERT_TRUE(numeric.factorise(c.H, 1e-3, single.data(), pool));
                if (first.size() == 0) {
                    first = values;
                    first_single = single;
                } else {
                    EXPECT_TRUE((values.array() == first.array()).all());
                    EXPECT_TRUE((single.array() == first_single.array()).all());
                }
                // Not positive definite: every thread count finds it.
                EXPECT_FALSE(numeric.factorise(c.H, -1e3, values.data(), pool));
                EXPECT_GE(numeric.failed_column(), 0);
            }
            const Fast::SupernodalNumeric::Work work = numeric.work();
            EXPECT_GT(work.critical, 0.0);
            EXPECT_LE(work.critical, work.total);
            if (tiling.from_flops == 0.0 && tiling.tile <= 3 && c.H.size > 1000) {
                EXPECT_LT(work.critical, 0.5 * work.total);
            }
        }
        // On one thread (one task of the whole tree) the chain is all the work.
        const Fast::SupernodalNumeric alone(layout, c.H, 1, {1e30, 128});
        EXPECT_DOUBLE_EQ(alone.work().critical, alone.work().total);
    }
}

TEST(FastFactorisation, TreeFactorFailsWhereCholmodsDoes) {
    const GridSystem grid = grid_system(50, 8);
    // The smallest eigenvalue, to a few digits, by bisection with factorisations on one
    // thread (CHOLMOD's own agrees below).
    Fast::SparseCholesky probe;
    probe.set_factoriser(Fast::Factoriser::tree);
    probe.analyse(grid.H);
    double definite = 0.0;
    double indefinite = -1e6;
    ASSERT_TRUE(probe.factorise(grid.H, definite));
    ASSERT_FALSE(probe.factorise(grid.H, indefinite));
    while (definite == 0.0 || definite - indefinite > 1e-3 * std::abs(definite)) {
        // Down in factors of four to the eigenvalue's magnitude, then halving.
        const double middle = definite == 0.0 ? 0.25 * indefinite : 0.5 * (definite + indefinite);
        (probe.factorise(grid.H, middle) ? definite : indefinite) = middle;
        ASSERT_GT(indefinite, -1e300);
    }
    // Far from positive definite (the first diagonal block fails), and only just not (the
    // blocks of the leaves factorise, one further up does not).
    for (const double shift : {-1e6, 1.1 * indefinite}) {
        SCOPED_TRACE(shift);
        Fast::SparseCholesky reference;
        reference.set_factoriser(Fast::Factoriser::cholmod);
        reference.analyse(grid.H);
        EXPECT_FALSE(reference.factorise(grid.H, shift));
        for (const auto& [threads, precision] : {std::pair{1, Fast::Precision::double_precision},
                                                 std::pair{3, Fast::Precision::double_precision},
                                                 std::pair{1, Fast::Precision::single_precision},
                                                 std::pair{3, Fast::Precision::single_precision}}) {
            const bool single = precision == Fast::Precision::single_precision;
            SCOPED_TRACE(single ? "single" : "double");
            if (single && shift > -1.0) {
                continue;  // within float's rounding of the eigenvalue: either may happen
            }
            Fast::SparseCholesky cholesky(threads);
            cholesky.set_factoriser(Fast::Factoriser::tree);
            cholesky.set_precision(precision);
            cholesky.analyse(grid.H);
            ASSERT_EQ(cholesky.single(), single);
            ASSERT_TRUE(cholesky.factorise(grid.H, 0.9 * definite));
            EXPECT_TRUE(cholesky.valid());
            EXPECT_FALSE(cholesky.factorise(grid.H, shift));
            EXPECT_FALSE(cholesky.valid());
            EXPECT_EQ(cholesky.factor_values().size(), 0);
            EXPECT_EQ(cholesky.single_factor_values().size(), 0);
            Eigen::VectorXd y;
            EXPECT_THROW(cholesky.solve(grid.rhs, y), std::exception);
            // The pattern stays analysed: the next factorisation of a definite matrix works.
            ASSERT_TRUE(cholesky.factorise(grid.H, 0.0));
            cholesky.solve(grid.rhs, y);
            EXPECT_LE((test_systems::multiply(grid.H, y) - grid.rhs).norm(),
                      (single ? 1e-3 : 1e-8) * grid.rhs.norm());
        }
    }
}

// A matrix of another pattern than the one analysed (the same size, the coupling of the first
// two unknowns dropped; shifted by its largest absolute row sum, so that it stays positive
// definite) is factorised by CHOLMOD, in double, whatever the precision asked for.
TEST(FastFactorisation, AnotherPatternIsFactorisedByCholmodInDouble) {
    const GridSystem grid = grid_system(20, 3);
    Fast::UpperCsc fewer;
    fewer.size = grid.H.size;
    fewer.column_start.push_back(0);
    for (int c = 0; c < grid.H.size; ++c) {
        for (int k = grid.H.column_start[static_cast<std::size_t>(c)];
             k < grid.H.column_start[static_cast<std::size_t>(c) + 1]; ++k) {
            if (!(c == 1 && grid.H.row[static_cast<std::size_t>(k)] == 0)) {
                fewer.row.push_back(grid.H.row[static_cast<std::size_t>(k)]);
                fewer.value.push_back(grid.H.value[static_cast<std::size_t>(k)]);
            }
        }
        fewer.column_start.push_back(static_cast<int>(fewer.row.size()));
    }
    ASSERT_EQ(fewer.row.size() + 1, grid.H.row.size());
    const double shift =
        2.0 * Eigen::Map<const Eigen::VectorXd>(fewer.value.data(),
                                                static_cast<Eigen::Index>(fewer.value.size()))
                  .cwiseAbs()
                  .sum();
    for (const Fast::Precision precision :
         {Fast::Precision::double_precision, Fast::Precision::single_precision}) {
        const bool single = precision == Fast::Precision::single_precision;
        SCOPED_TRACE(single ? "single" : "double");
        Fast::SparseCholesky cholesky;
        cholesky.set_factoriser(Fast::Factoriser::tree);
        cholesky.set_precision(precision);
        cholesky.analyse(grid.H);
        ASSERT_EQ(cholesky.single(), single);
        ASSERT_TRUE(cholesky.factorise(fewer, shift));
        EXPECT_FALSE(cholesky.single());
        EXPECT_GT(cholesky.factor_values().size(), 0);
        Eigen::VectorXd y;
        cholesky.solve(grid.rhs, y);
        EXPECT_LE((test_systems::multiply(fewer, y) + shift * y - grid.rhs).norm(),
                  1e-12 * grid.rhs.norm());
    }
}

// CHOLMOD's supernodal symbolic factorisation of a pattern, in CHOLMOD's own ordering.
class Symbolic {
  public:
    explicit Symbolic(const Fast::UpperCsc& matrix) {
        cholmod_start(&common_);
        common_.print = 0;
        common_.supernodal = CHOLMOD_SUPERNODAL;
        cholmod_sparse A;
        std::memset(&A, 0, sizeof(A));
        A.nrow = A.ncol = static_cast<size_t>(matrix.size);
        A.nzmax = matrix.row.size();
        A.p = const_cast<int*>(matrix.column_start.data());
        A.i = const_cast<int*>(matrix.row.data());
        A.stype = 1;
        A.itype = CHOLMOD_INT;
        A.xtype = CHOLMOD_PATTERN;
        A.dtype = CHOLMOD_DOUBLE;
        A.sorted = 1;
        A.packed = 1;
        factor_ = cholmod_analyze(&A, &common_);
    }
    ~Symbolic() {
        cholmod_free_factor(&factor_, &common_);
        cholmod_finish(&common_);
    }
    Symbolic(const Symbolic&) = delete;
    Symbolic& operator=(const Symbolic&) = delete;

    int nsuper() const { return static_cast<int>(factor_->nsuper); }
    const int* super() const { return static_cast<const int*>(factor_->super); }
    const int* pi() const { return static_cast<const int*>(factor_->pi); }
    const int* rows() const { return static_cast<const int*>(factor_->s); }
    Fast::SupernodalTree tree() const {
        return Fast::supernodal_tree(nsuper(), super(), pi(), rows());
    }

  private:
    cholmod_common common_;
    cholmod_factor* factor_ = nullptr;
};

// The rows of supernode s below its own columns.
std::vector<int> rows_below(const Symbolic& symbolic, int s) {
    const int k = symbolic.super()[s + 1] - symbolic.super()[s];
    return {symbolic.rows() + symbolic.pi()[s] + k, symbolic.rows() + symbolic.pi()[s + 1]};
}

TEST(FastSupernodalTree, ParentsHoldTheRowsTheirChildrenUpdate) {
    for (const int n : {1, 12, 40}) {
        SCOPED_TRACE(n);
        const Symbolic symbolic(grid_system(n, 11).H);
        const Fast::SupernodalTree tree = symbolic.tree();
        ASSERT_EQ(tree.size(), symbolic.nsuper());
        for (int s = 0; s < tree.size(); ++s) {
            const std::vector<int> below = rows_below(symbolic, s);
            const int parent = tree.parent[static_cast<std::size_t>(s)];
            if (below.empty()) {
                EXPECT_EQ(parent, -1);
                continue;
            }
            ASSERT_GT(parent, s);
            // The parent's columns hold the first row below s, and the parent's columns and
            // rows together hold every row below s (the update s sends goes to them).
            EXPECT_LE(symbolic.super()[parent], below.front());
            EXPECT_GT(symbolic.super()[parent + 1], below.front());
            const int* parent_rows = symbolic.rows() + symbolic.pi()[parent];
            const int parent_count = symbolic.pi()[parent + 1] - symbolic.pi()[parent];
            for (const int r : below) {
                EXPECT_TRUE(std::binary_search(parent_rows, parent_rows + parent_count, r))
                    << s << " " << r;
            }
        }
        // Children lists are the inverse of the parents, ascending; subtrees sum their flops.
        for (int s = 0; s < tree.size(); ++s) {
            double sum = tree.flops[static_cast<std::size_t>(s)];
            EXPECT_GT(tree.flops[static_cast<std::size_t>(s)], 0.0);
            for (int c = tree.child_start[static_cast<std::size_t>(s)];
                 c < tree.child_start[static_cast<std::size_t>(s) + 1]; ++c) {
                const int child = tree.child[static_cast<std::size_t>(c)];
                EXPECT_EQ(tree.parent[static_cast<std::size_t>(child)], s);
                if (c > tree.child_start[static_cast<std::size_t>(s)]) {
                    EXPECT_LT(tree.child[static_cast<std::size_t>(c) - 1], child);
                }
                sum += tree.subtree_flops[static_cast<std::size_t>(child)];
            }
            EXPECT_DOUBLE_EQ(tree.subtree_flops[static_cast<std::size_t>(s)], sum);
        }
        EXPECT_EQ(tree.child.size(),
                  static_cast<std::size_t>(std::count_if(tree.parent.begin(), tree.parent.end(),
                                                         [](int p) { return p >= 0; })));
    }
}

TEST(FastSupernodalTree, PartitionCoversTheTreeWithClosedSubtrees) {
    // A grid whose tree is a forest of one, and a block diagonal matrix of two grids (two
    // trees); a 1 x 1 grid is a single supernode.
    Fast::UpperCsc two = grid_system(30, 2).H;
    {
        const Fast::UpperCsc second = grid_system(20, 4).H;
        const int offset = two.size;
        const int base = static_cast<int>(two.row.size());
        for (int c = 0; c < second.size; ++c) {
            for (int k = second.column_start[static_cast<std::size_t>(c)];
                 k < second.column_start[static_cast<std::size_t>(c) + 1]; ++k) {
                two.row.push_back(second.row[static_cast<std::size_t>(k)] + offset);
                two.value.push_back(second.value[static_cast<std::size_t>(k)]);
            }
            two.column_start.push_back(base + second.column_start[static_cast<std::size_t>(c) + 1]);
        }
        two.size += second.size;
    }
    const Fast::UpperCsc matrices[] = {grid_system(1, 1).H, grid_system(50, 6).H, two};
    for (const Fast::UpperCsc& matrix : matrices) {
        const Symbolic symbolic(matrix);
        const Fast::SupernodalTree tree = symbolic.tree();
        for (const int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(std::to_string(matrix.size) + " unknowns, " + std::to_string(threads) +
                         " threads");
            const Fast::TreePartition partition = Fast::partition_tree(tree, threads);
            ASSERT_EQ(partition.task_of.size(), static_cast<std::size_t>(tree.size()));
            std::vector<int> seen(static_cast<std::size_t>(tree.size()), 0);
            double total = 0.0;
            for (int t = 0; t < partition.tasks(); ++t) {
                const int begin = partition.task_start[static_cast<std::size_t>(t)];
                const int end = partition.task_start[static_cast<std::size_t>(t) + 1];
                ASSERT_LT(begin, end);
                const int root = partition.supernodes[static_cast<std::size_t>(end) - 1];
                EXPECT_DOUBLE_EQ(partition.task_flops[static_cast<std::size_t>(t)],
                                 tree.subtree_flops[static_cast<std::size_t>(root)]);
                total += partition.task_flops[static_cast<std::size_t>(t)];
                if (t > 0) {
                    EXPECT_GE(partition.task_flops[static_cast<std::size_t>(t) - 1],
                              partition.task_flops[static_cast<std::size_t>(t)]);
                }
                double sum = 0.0;
                for (int k = begin; k < end; ++k) {
                    const int s = partition.supernodes[static_cast<std::size_t>(k)];
                    ++seen[static_cast<std::size_t>(s)];
                    sum += tree.flops[static_cast<std::size_t>(s)];
                    EXPECT_EQ(partition.task_of[static_cast<std::size_t>(s)], t);
                    if (k > begin) {
                        EXPECT_LT(partition.supernodes[static_cast<std::size_t>(k) - 1], s);
                    }
                    // Closed under descendants: every child is in the same task; every
                    // supernode but the root has its parent there too.
                    for (int c = tree.child_start[static_cast<std::size_t>(s)];
                         c < tree.child_start[static_cast<std::size_t>(s) + 1]; ++c) {
                        EXPECT_EQ(partition.task_of[static_cast<std::size_t>(
                                      tree.child[static_cast<std::size_t>(c)])],
                                  t);
                    }
                    if (s != root) {
                        EXPECT_EQ(partition.task_of[static_cast<std::size_t>(
                                      tree.parent[static_cast<std::size_t>(s)])],
                                  t);
                    }
                }
                // The task is the root's whole subtree.
                EXPECT_NEAR(sum, partition.task_flops[static_cast<std::size_t>(t)], 1e-9 * sum);
            }
            for (std::size_t k = 0; k < partition.top.size(); ++k) {
                const int s = partition.top[k];
                ++seen[static_cast<std::size_t>(s)];
                EXPECT_EQ(partition.task_of[static_cast<std::size_t>(s)], -1);
                if (k > 0) {
                    EXPECT_LT(partition.top[k - 1], s);
                }
                const int parent = tree.parent[static_cast<std::size_t>(s)];
                if (parent >= 0) {
                    EXPECT_EQ(partition.task_of[static_cast<std::size_t>(parent)], -1);
                }
                total += tree.flops[static_cast<std::size_t>(s)];
            }
            for (int s = 0; s < tree.size(); ++s) {
                EXPECT_EQ(seen[static_cast<std::size_t>(s)], 1) << s;
            }
            double whole = 0.0;
            for (int s = 0; s < tree.size(); ++s) {
                if (tree.parent[static_cast<std::size_t>(s)] < 0) {
                    whole += tree.subtree_flops[static_cast<std::size_t>(s)];
                }
            }
            EXPECT_NEAR(total, whole, 1e-9 * whole);
            if (threads == 1) {
                // One task per tree, nothing above them.
                EXPECT_TRUE(partition.top.empty());
                EXPECT_EQ(partition.tasks(), tree.size() - static_cast<int>(tree.child.size()));
            } else if (tree.size() > 100) {
                // Several subtrees per thread, none (but a leaf) worth more than its share.
                EXPECT_GE(partition.tasks(), 4 * threads);
                for (int t = 0; t < partition.tasks(); ++t) {
                    const int root =
                        partition
                            .supernodes[static_cast<std::size_t>(
                                            partition.task_start[static_cast<std::size_t>(t) + 1]) -
                                        1];
                    const bool leaf = tree.child_start[static_cast<std::size_t>(root)] ==
                                      tree.child_start[static_cast<std::size_t>(root) + 1];
                    EXPECT_TRUE(leaf || partition.task_flops[static_cast<std::size_t>(t)] <=
                                            whole / (4.0 * threads));
                }
            }
            // The same partition every time.
            const Fast::TreePartition again = Fast::partition_tree(tree, threads);
            EXPECT_EQ(again.task_start, partition.task_start);
            EXPECT_EQ(again.supernodes, partition.supernodes);
            EXPECT_EQ(again.top, partition.top);
            EXPECT_EQ(again.task_flops, partition.task_flops);
        }
    }
}

}  // namespace
