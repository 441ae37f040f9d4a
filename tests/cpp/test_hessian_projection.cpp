// Projection of element Hessians to positive (semi-)definiteness.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "diff/hessian_projection.hpp"
#include "test_support.hpp"

namespace {

using test_support::run_captured;

// Compares the raw bytes, not the values: a NaN then matches the same NaN, which == would reject,
// and 0.0 differs from -0.0. The NaN test at the end depends on the first, and the tests of
// unchanged matrices get a stricter check than any tolerance.
template <int k>
bool bit_identical(const Eigen::Matrix<double, k, k>& a, const Eigen::Matrix<double, k, k>& b) {
    return std::memcmp(a.data(), b.data(), sizeof(double) * k * k) == 0;
}

Eigen::Matrix3d diag3(double a, double b, double c) {
    return Eigen::Vector3d(a, b, c).asDiagonal();
}

TEST(HessianProjection, NegativeEigenvalueIsRaisedToEps) {
    // The eigenvalues are the diagonal entries, and only -1 lies below eps, so 2 and 3 must
    // survive; 1e-14 leaves room for the rounding of a rebuild.
    Eigen::Matrix3d H = diag3(2.0, -1.0, 3.0);
    Diff::project_positive_definite<3>(H, 1e-16);
    EXPECT_LT((H - diag3(2.0, 1e-16, 3.0)).cwiseAbs().maxCoeff(), 1e-14) << H;
}

TEST(HessianProjection, AbsoluteValueModeFlipsTheNegativeEigenvalue) {
    // eps < 0: the dominance shortcut must not let the negative diagonal entry through.
    Eigen::Matrix3d H = diag3(2.0, -1.0, 3.0);
    // The sign of eps selects the mode and its size is not the new eigenvalue: the next test
    // passes the same -1.0 and expects -2 to become 2.
    Diff::project_positive_definite<3>(H, -1.0);
    EXPECT_LT((H - diag3(2.0, 1.0, 3.0)).cwiseAbs().maxCoeff(), 1e-14) << H;
}

TEST(HessianProjection, AbsoluteValueModeKeepsAZeroEigenvalue) {
    Eigen::Matrix3d H;
    H << 1, 1, 0, 1, 1, 0, 0, 0, -2;  // eigenvalues 0, 2, -2
    Diff::project_positive_definite<3>(H, -1.0);
    // Eigen returns the eigenvalues in increasing order, so the untouched 0 comes first and the
    // flipped -2 joins the original 2 behind it.
    const Eigen::Vector3d lambda = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(H).eigenvalues();
    EXPECT_NEAR(lambda(0), 0.0, 1e-14);
    EXPECT_NEAR(lambda(1), 2.0, 1e-14);
    EXPECT_NEAR(lambda(2), 2.0, 1e-14);
}

TEST(HessianProjection, ZeroMatrixBecomesEpsTimesIdentity) {
    Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
    // All three eigenvalues are 0 and rise to 0.5. Any orthonormal basis V of eigenvectors gives V
    // (0.5 I) V' = 0.5 I, so the result does not depend on the basis the decomposition picks.
    Diff::project_positive_definite<3>(H, 0.5);
    EXPECT_LT((H - 0.5 * Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-15) << H;
}

TEST(HessianProjection, EpsZeroTurnsNegativeEigenvaluesIntoZero) {
    // An eps of exactly zero still clamps: -3 becomes 0 here, where the absolute-value mode would
    // make it 3.
    Eigen::Matrix3d H = diag3(4.0, -3.0, 0.0);
    Diff::project_positive_definite<3>(H, 0.0);
    EXPECT_LT((H - diag3(4.0, 0.0, 0.0)).cwiseAbs().maxCoeff(), 1e-15) << H;
}

TEST(HessianProjection, UnchangedMatricesComeBackBitForBit) {
    struct Case {
        const char* name;
        Eigen::Matrix<double, 12, 12> H;
        double eps;
    };
    Eigen::Matrix<double, 12, 12> diagonal = Eigen::Matrix<double, 12, 12>::Zero();
    for (int i = 0; i < 12; ++i) {
        // The first entry is exactly 0.1, equal to the eps of the first case, so the bound itself
        // has to count as large enough; the last is 0.1 + 0.37 * 11 = 4.17.
        diagonal(i, i) = 0.1 + 0.37 * i;
    }
    // Positive definite but not diagonally dominant (1 < 0.6 + 0.6): goes through the
    // decomposition, which changes no eigenvalue; a rebuild from it would not be exact.
    Eigen::Matrix<double, 12, 12> coupled = Eigen::Matrix<double, 12, 12>::Zero();
    coupled.topLeftCorner<3, 3>().setConstant(0.6);
    for (int i = 0; i < 3; ++i) {
        coupled(i, i) = 1.0;
    }
    // The same block with nine eigenvalues exactly equal to eps.
    Eigen::Matrix<double, 12, 12> at_eps = coupled;
    // The copy above is taken before this loop, so the two matrices share the 3x3 block and differ
    // in the other nine diagonal entries. The block's eigenvalues are 1 - 0.6 = 0.4 (twice) and 1
    // + 2 * 0.6 = 2.2, all above 0.25.
    for (int i = 3; i < 12; ++i) {
        at_eps(i, i) = 0.25;
        coupled(i, i) = 1.0;
    }
    const Case cases[] = {
        {"diagonal at least eps", diagonal, 0.1},
        {"diagonal, eps zero", diagonal, 0.0},
        {"coupled block", coupled, 1e-16},
        {"coupled block, absolute-value mode", coupled, -1.0},
        {"eigenvalues equal to eps", at_eps, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The projection works in place, so it gets a copy and c.H stays as the reference.
        Eigen::Matrix<double, 12, 12> H = c.H;
        Diff::project_positive_definite<12>(H, c.eps);
        EXPECT_TRUE(bit_identical<12>(H, c.H)) << (H - c.H);
    }

    Eigen::Matrix3d small;
    small << 1, 0.6, 0.6, 0.6, 1, 0.6, 0.6, 0.6, 1;
    const Eigen::Matrix3d input = small;
    Diff::project_positive_definite<3>(small, 1e-16);
    EXPECT_TRUE(bit_identical<3>(small, input)) << (small - input);
}

// The eigenvalues come back in increasing order; the random test relies on this when it reads the
// extremes at 0 and 11 and compares spectra entry by entry.
template <int k>
Eigen::Matrix<double, k, 1> sorted_eigenvalues(const Eigen::Matrix<double, k, k>& H) {
    return Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, k, k>>(H).eigenvalues();
}

TEST(HessianProjection, RandomIndefiniteMatrixGetsItsEigenvaluesAdjusted) {
    std::mt19937 random(2024);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int trial = 0; trial < 10; ++trial) {
        Eigen::Matrix<double, 12, 12> A;
        for (int i = 0; i < 12; ++i) {
            for (int j = 0; j < 12; ++j) {
                A(i, j) = normal(random);
            }
        }
        const Eigen::Matrix<double, 12, 12> H = A + A.transpose();
        const Eigen::Matrix<double, 12, 1> lambda = sorted_eigenvalues<12>(H);
        // The spectrum must have both signs, or a trial would not exercise both the changed and
        // the kept eigenvalues.
        ASSERT_LT(lambda(0), 0.0);
        ASSERT_GT(lambda(11), 0.0);
        // Rounding errors in the decomposition and the rebuild grow with the size of the entries,
        // so the bound scales with the largest entry and the dimension.
        const double tolerance = 1e-12 * H.cwiseAbs().maxCoeff() * 12;

        for (const double eps : {1e-16, 0.5}) {
            Eigen::Matrix<double, 12, 12> P = H;
            Diff::project_positive_definite<12>(P, eps);
            EXPECT_LT((P - P.transpose()).cwiseAbs().maxCoeff(), tolerance);
            // Eigenvalues below eps become eps; the others stay.
            const Eigen::Matrix<double, 12, 1> expected = lambda.cwiseMax(eps);
            // Raising values to a common floor keeps their increasing order, so the expected
            // values need no sorting here.
            const Eigen::Matrix<double, 12, 1> actual = sorted_eigenvalues<12>(P);
            EXPECT_GE(actual.minCoeff(), eps - tolerance);
            EXPECT_LT((actual - expected).cwiseAbs().maxCoeff(), tolerance) << actual.transpose();
        }

        Eigen::Matrix<double, 12, 12> P = H;
        Diff::project_positive_definite<12>(P, -1.0);
        Eigen::Matrix<double, 12, 1> expected = lambda.cwiseAbs();
        // Absolute values can break the order, for example -5, 1, 3 becomes 5, 1, 3, so they are
        // sorted before the comparison.
        std::sort(expected.data(), expected.data() + 12);
        EXPECT_LT((sorted_eigenvalues<12>(P) - expected).cwiseAbs().maxCoeff(), tolerance);
    }
}

TEST(HessianProjection, NonFiniteRebuildFails) {
    // Finite entries whose largest eigenvalue overflows: the rebuilt matrix is not finite.
    Eigen::Matrix3d H = Eigen::Matrix3d::Constant(1e308);
    const test_support::Outcome outcome =
        run_captured([&] { Diff::project_positive_definite<3>(H, 1e-16); });
    ASSERT_TRUE(outcome.threw);
    // The failure is raised after the rebuilt matrix has been written to H, so a caller that
    // catches it no longer has its input. The expected message is printed from this overwritten H.
    EXPECT_FALSE(H.allFinite());
    std::ostringstream matrix;
    matrix << H;
    const test_support::Location location = test_support::expect_failure(
        outcome, "Assertion failed: Not finite " + matrix.str(), "Diff::project_positive_definite",
        "diff/hessian_projection.hpp");
    EXPECT_EQ(location.function, "Diff::project_positive_definite");
}

TEST(HessianProjection, NanIsNeverRepaired) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Eigen::Matrix3d H;
        double eps;
    };
    Eigen::Matrix3d with_nan = diag3(1.0, 2.0, 3.0);
    with_nan(1, 1) = nan;
    const Case cases[] = {
        {"nan entry passes the dominance test", with_nan, 1e-16},
        {"nan eps leaves the matrix alone", diag3(2.0, -1.0, 3.0), nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::Matrix3d H = c.H;
        const test_support::Outcome outcome =
            run_captured([&] { Diff::project_positive_definite<3>(H, c.eps); });
        // NaN passes through without an exception, a message or a changed bit, so callers have to
        // detect it themselves.
        EXPECT_FALSE(outcome.threw);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(bit_identical<3>(H, c.H));
    }
}

}  // namespace
