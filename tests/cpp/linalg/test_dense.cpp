// The dense kernels of the supernodal factorisation (small calls in Eigen, large ones in
// OpenBLAS) and the tiled Cholesky factorisation of a supernode's block, in double and float,
// against plain LAPACK and BLAS calls.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <string>
#include <vector>

#include "linalg/dense_kernels.hpp"
#include "linalg/dense_tiles.hpp"

namespace {

template <class T>
using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;

// A supernode's m x k panel: a positive definite diagonal block (its lower triangle, the
// strict upper one zero as a factor holds it) over arbitrary rows.
template <class T>
Matrix<T> panel(int m, int k, unsigned seed) {
    std::srand(seed);
    const Matrix<double> b = Matrix<double>::Random(k, k);
    Matrix<double> a = Matrix<double>::Random(m, k);
    a.topRows(k) = b * b.transpose() + k * Matrix<double>::Identity(k, k);
    a.topRows(k).template triangularView<Eigen::StrictlyUpper>().setZero();
    return a.template cast<T>();
}

// The panel's factorisation by one LAPACK and one BLAS call.
template <class T>
bool plain_factor(Matrix<T>& a) {
    const int m = static_cast<int>(a.rows());
    const int k = static_cast<int>(a.cols());
    if (Fast::Blas::potrf('L', k, a.data(), m) != 0) {
        return false;
    }
    if (m > k) {
        Fast::Blas::trsm('R', 'L', 'T', 'N', m - k, k, T(1), a.data(), m, a.data() + k, m);
    }
    return true;
}

template <class T>
T tolerance() {
    return std::is_same_v<T, float> ? T(2e-5) : T(1e-13);
}

// Each wave's solves and trailing updates in reverse order, as threads may take them.
template <class T>
bool factor_tiled_in_reverse(const Fast::TileGrid& grid, T* a) {
    for (int j = 0; j < grid.columns(); ++j) {
        if (!Fast::factor_diagonal_tile(grid, a, j)) {
            return false;
        }
        for (int i = grid.rows() - 1; i > j; --i) {
            Fast::solve_panel_tile(grid, a, i, j);
        }
        for (int t = grid.lower_tiles(j + 1) - 1; t >= 0; --t) {
            int i = 0;
            int c = 0;
            grid.lower_tile(j + 1, t, i, c);
            Fast::update_trailing_tile(grid, a, i, c, j);
        }
    }
    return true;
}

struct TileCase {
    int m;
    int k;
    int tile;
};

// Whole tiles and ragged ones, a tile larger than the block, a square block, one column,
// one row of tiles below.
const std::vector<TileCase> tile_cases = {
    {12, 12, 4}, {50, 37, 8}, {90, 64, 16}, {40, 9, 32}, {100, 1, 3}, {300, 200, 64},
};

template <class T>
void check_tiled_factorisation() {
    for (const TileCase& c : tile_cases) {
        SCOPED_TRACE(std::to_string(c.m) + " x " + std::to_string(c.k) + ", tiles of " +
                     std::to_string(c.tile));
        const Matrix<T> a = panel<T>(c.m, c.k, static_cast<unsigned>(c.m + c.k));
        Matrix<T> expected = a;
        ASSERT_TRUE(plain_factor(expected));
        const Fast::TileGrid grid{c.m, c.k, c.tile};
        Matrix<T> tiled = a;
        ASSERT_TRUE(Fast::factor_tiled(grid, tiled.data()));
        EXPECT_LE((tiled - expected).cwiseAbs().maxCoeff(),
                  tolerance<T>() * expected.cwiseAbs().maxCoeff());
        // The strict upper triangle of the diagonal block stays as it was.
        EXPECT_TRUE(tiled.topRows(c.k)
                        .template triangularView<Eigen::StrictlyUpper>()
                        .toDenseMatrix()
                        .isZero(0));
        // Within a wave the tiles are independent: any order gives the same bits.
        Matrix<T> reversed = a;
        ASSERT_TRUE(factor_tiled_in_reverse(grid, reversed.data()));
        EXPECT_TRUE((reversed.array() == tiled.array()).all());
        // A diagonal block that is not positive definite (its last pivot) fails.
        Matrix<T> indefinite = a;
        indefinite(c.k - 1, c.k - 1) = -T(1);
        EXPECT_FALSE(Fast::factor_tiled(grid, indefinite.data()));
    }
}

TEST(FastDenseTiles, TiledFactorisationIsThePlainOneInAnyOrderOfAWavesTiles) {
    check_tiled_factorisation<double>();
    check_tiled_factorisation<float>();
}

// Each kernel against the BLAS and LAPACK call it stands for, on sizes either side of the
// limit of the calls Eigen takes.
template <class T>
void check_kernels() {
    for (const int n : {1, 3, 20, 31, 32, 33, 70}) {
        SCOPED_TRACE(n);
        const int m = n + 5;
        const int k = n / 2 + 1;
        std::srand(static_cast<unsigned>(n));
        const Matrix<T> a = Matrix<T>::Random(m, k);
        const Matrix<T> b = Matrix<T>::Random(n, k);
        const Matrix<T> c0 = Matrix<T>::Random(m, n);
        const T scale = tolerance<T>() * 10 * k;

        for (const T beta : {T(0), T(1)}) {
            Matrix<T> c = c0;
            Fast::Dense::multiply_transposed(m, n, k, T(-1), a.data(), m, b.data(), n, beta,
                                             c.data(), m);
            Matrix<T> expected = c0;
            Fast::Blas::gemm('N', 'T', m, n, k, T(-1), a.data(), m, b.data(), n, beta,
                             expected.data(), m);
            EXPECT_LE((c - expected).cwiseAbs().maxCoeff(), scale) << "gemm, beta " << beta;

            Matrix<T> s = c0.topRows(n);
            Fast::Dense::rank_update_lower(n, k, T(2), b.data(), n, beta, s.data(), n);
            Matrix<T> expected_s = c0.topRows(n);
            Fast::Blas::syrk('L', 'N', n, k, T(2), b.data(), n, beta, expected_s.data(), n);
            EXPECT_LE((s - expected_s).cwiseAbs().maxCoeff(), scale) << "syrk, beta " << beta;
            // The strict upper triangle untouched.
            EXPECT_TRUE(
                (s.template triangularView<Eigen::StrictlyUpper>().toDenseMatrix().array() ==
                 c0.topRows(n)
                     .template triangularView<Eigen::StrictlyUpper>()
                     .toDenseMatrix()
                     .array())
                    .all());
        }

        const Matrix<T> spd = panel<T>(n, n, static_cast<unsigned>(n) + 7);
        Matrix<T> l = spd;
        ASSERT_TRUE(Fast::Dense::cholesky_lower(n, l.data(), n));
        Matrix<T> expected_l = spd;
        ASSERT_EQ(Fast::Blas::potrf('L', n, expected_l.data(), n), 0);
        EXPECT_LE((l - expected_l).cwiseAbs().maxCoeff(),
                  tolerance<T>() * 10 * expected_l.cwiseAbs().maxCoeff());

        Matrix<T> x = c0;
        Fast::Dense::solve_rows(m, n, l.data(), n, x.data(), m);
        Matrix<T> expected_x = c0;
        Fast::Blas::trsm('R', 'L', 'T', 'N', m, n, T(1), l.data(), n, expected_x.data(), m);
        EXPECT_LE((x - expected_x).cwiseAbs().maxCoeff(),
                  tolerance<T>() * 100 * expected_x.cwiseAbs().maxCoeff());

        // Not positive definite: a negative pivot.
        Matrix<T> indefinite = spd;
        indefinite(n - 1, n - 1) = -T(1);
        EXPECT_FALSE(Fast::Dense::cholesky_lower(n, indefinite.data(), n));
    }
}

TEST(FastDenseTiles, KernelsAreTheBlasCallsTheyStandFor) {
    check_kernels<double>();
    check_kernels<float>();
}

}  // namespace
