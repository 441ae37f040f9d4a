// The fast engine's sparse factorisation on the systems of real grids: its ordering on the
// graph of the 3 x 3 blocks, its dense kernels on OpenBLAS threads (the same bits on every
// repeat, the process's thread count put back), and the thread count deferred to the end
// of a run.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "diff/thread_pool.hpp"
#include "fast/sparse_cholesky.hpp"
#include "fast/system.hpp"

extern "C" void openblas_set_num_threads(int);
extern "C" int openblas_get_num_threads(void);

namespace {

// The Gauss-Newton system of a noisy doubly curved n x n quad grid at closeness weight 1e-3
// (every vertex free), and a right-hand side.
struct GridSystem {
    Fast::UpperCsc H;
    Eigen::VectorXd rhs;
};

GridSystem grid_system(int n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    std::vector<Eigen::Vector3d> vertices;
    for (int j = 0; j <= n; ++j) {
        for (int i = 0; i <= n; ++i) {
            const double u = static_cast<double>(i) / n - 0.5;
            const double v = static_cast<double>(j) / n - 0.5;
            vertices.emplace_back(i + noise(random), j + noise(random),
                                  n * (0.3 * u * v + 0.1 * u * u) + noise(random));
        }
    }
    std::vector<std::vector<int>> faces;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const int a = j * (n + 1) + i;
            faces.push_back({a, a + 1, a + n + 2, a + n + 1});
        }
    }
    std::vector<int> free_index(vertices.size());
    for (std::size_t v = 0; v < vertices.size(); ++v) {
        free_index[v] = static_cast<int>(v);
    }
    Diff::ThreadPool pool(1);
    Fast::System system(Fast::make_elements(faces), free_index, vertices, pool,
                        Fast::make_guard_edges(faces, vertices));
    Eigen::VectorXd x(3 * static_cast<Eigen::Index>(vertices.size()));
    for (std::size_t v = 0; v < vertices.size(); ++v) {
        x.segment<3>(3 * static_cast<Eigen::Index>(v)) = vertices[v];
    }
    GridSystem out;
    out.H = system.pattern();
    Eigen::VectorXd g;
    system.assemble(x, 1e-3, Fast::HessianKind::gauss_newton, 1e-12, g, out.H);
    out.rhs = -g;
    return out;
}

// y = A x for the symmetric matrix whose upper triangle A holds.
Eigen::VectorXd multiply(const Fast::UpperCsc& A, const Eigen::VectorXd& x) {
    Eigen::VectorXd y = Eigen::VectorXd::Zero(A.size);
    for (int c = 0; c < A.size; ++c) {
        for (int k = A.column_start[static_cast<std::size_t>(c)];
             k < A.column_start[static_cast<std::size_t>(c) + 1]; ++k) {
            const int r = A.row[static_cast<std::size_t>(k)];
            const double v = A.value[static_cast<std::size_t>(k)];
            y(r) += v * x(c);
            if (r != c) {
                y(c) += v * x(r);
            }
        }
    }
    return y;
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
        EXPECT_LE((multiply(grid.H, y) - grid.rhs).norm(), 1e-8 * grid.rhs.norm());
    }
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

}  // namespace
