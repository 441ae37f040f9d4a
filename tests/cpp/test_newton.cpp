// Newton numerics: the direction on the basis of free coordinates, the backtracking line
// search and the direction of lowest curvature.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SparseCore>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "diff/line_search.hpp"
#include "diff/newton_direction.hpp"
#include "fast/lowest_curvature.hpp"
#include "module/quadlevel.hpp"
#include "test_support.hpp"

namespace {

using test_support::expect_failure;
using test_support::run_captured;

using SparseMatrix = Eigen::SparseMatrix<double>;

// A symmetric positive definite matrix with the sparsity of a chain of 3x3 vertex blocks.
SparseMatrix chain_hessian(int vertices, unsigned seed, double diagonal = 4.0) {
    // Each pair of neighbouring vertices adds a 6x6 block times its transpose, which has no
    // negative eigenvalue. The multiple of the identity added last then keeps every eigenvalue at
    // or above `diagonal`, up to rounding, so the matrix is positive definite for a positive
    // `diagonal`.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    const int size = 3 * vertices;
    Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(size, size);
    // Blocks overlap by one vertex: three vertices give blocks at rows 0 and 3, which share vertex
    // 1. A single vertex gets no block and keeps only the diagonal.
    for (int v = 0; v + 1 < vertices; ++v) {
        Eigen::MatrixXd block(6, 6);
        for (int i = 0; i < 6; ++i) {
            for (int j = 0; j < 6; ++j) {
                block(i, j) = uniform(random);
            }
        }
        dense.block(3 * v, 3 * v, 6, 6) += block * block.transpose();
    }
    dense += diagonal * Eigen::MatrixXd::Identity(size, size);
    // The conversion drops exact zeros, so vertices that are not neighbours in the chain have no
    // stored entries.
    return dense.sparseView();
}

// Entries between -1 and 1 from a seed of its own, so each test gets the same vector on every run.
Eigen::VectorXd random_vector(Eigen::Index size, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Eigen::VectorXd v(size);
    for (Eigen::Index i = 0; i < size; ++i) {
        v(i) = uniform(random);
    }
    return v;
}

// As a basis this leaves every coordinate free, so the reduced system is the full one.
SparseMatrix identity(Eigen::Index size) {
    SparseMatrix I(size, size);
    I.setIdentity();
    return I;
}

TEST(NewtonDirection, IdentityBasisSolvesTheShiftedSystem) {
    Eigen::VectorXd indefinite_diagonal(9);
    // Three entries are negative and none is zero: the system has a unique solution without being
    // positive definite. Coordinate 1 has H = -2, so its step is g / 2, along the gradient; the
    // solver must return that and not alter the matrix to force descent.
    indefinite_diagonal << 1, -2, 3, 0.5, -0.25, 2, 1, 1, -4;
    const SparseMatrix indefinite = Eigen::MatrixXd(indefinite_diagonal.asDiagonal()).sparseView();
    struct Case {
        const char* name;
        SparseMatrix H;
        double w_identity;
    };
    const Case cases[] = {
        {"positive definite", chain_hessian(3, 1), 1e-16},
        {"positive definite, no shift", chain_hessian(3, 2), 0.0},
        {"large shift", chain_hessian(3, 3), 2.5},
        {"indefinite", indefinite, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::VectorXd g = random_vector(9, 7);
        Diff::ReducedSystemSolver solver;
        const Eigen::VectorXd d =
            Diff::newton_direction_reduced_basis(g, c.H, identity(9), solver, c.w_identity);
        const Eigen::MatrixXd shifted =
            Eigen::MatrixXd(c.H) + c.w_identity * Eigen::MatrixXd::Identity(9, 9);
        // The reference is a dense LU solve of (H + w I) d = -g, which copes with the indefinite
        // case as well.
        const Eigen::VectorXd expected = shifted.partialPivLu().solve(-g);
        EXPECT_LT((d - expected).cwiseAbs().maxCoeff(), 1e-12) << d.transpose();
        // After a call the flag must be down; the reuse test makes its second call from this
        // state.
        EXPECT_FALSE(solver.pattern_dirty);
    }
}

TEST(NewtonDirection, FixedVertexDoesNotMove) {
    const SparseMatrix H = chain_hessian(4, 4);
    const Eigen::VectorXd g = random_vector(12, 8);
    // Vertex 1 of 4 is fixed, which takes coordinates 3 to 5 out of the basis.
    const SparseMatrix B = Quadlevel::build_basis(4, {1});
    Diff::ReducedSystemSolver solver;
    const Eigen::VectorXd d = Diff::newton_direction_reduced_basis(g, H, B, solver, 1e-16);
    ASSERT_EQ(d.size(), 12);
    for (int c = 3; c < 6; ++c) {
        // Exactly zero, not just small: the step is B times the reduced solution, and a fixed
        // coordinate must get nothing from it.
        EXPECT_EQ(d(c), 0.0) << "coordinate " << c;
    }
    const Eigen::MatrixXd Bd(B);
    const Eigen::MatrixXd reduced = Bd.transpose() * Eigen::MatrixXd(H) * Bd;
    // The same step by hand: solve B'HB y = -B'g densely, then map y back with B. The shift of
    // 1e-16 is left out because it vanishes in rounding beside H's diagonal entries of at least 4.
    const Eigen::VectorXd y = reduced.ldlt().solve(-Bd.transpose() * g);
    EXPECT_LT((d - Bd * y).cwiseAbs().maxCoeff(), 1e-12);
    // A descent direction for a positive definite reduced Hessian.
    EXPECT_LT(d.dot(g), 0.0);
}

TEST(NewtonDirection, ZeroPivotFails) {
    Eigen::MatrixXd dense = Eigen::MatrixXd(chain_hessian(2, 5));
    // An empty row and column make the matrix singular, and the shift of 0 passed below does
    // nothing to repair that, so the factorisation meets a zero pivot.
    dense.row(0).setZero();
    dense.col(0).setZero();
    const SparseMatrix H = dense.sparseView();
    const Eigen::VectorXd g = random_vector(6, 9);
    Diff::ReducedSystemSolver solver;
    const test_support::Outcome outcome =
        run_captured([&] { Diff::newton_direction_reduced_basis(g, H, identity(6), solver, 0.0); });
    // The message has to name the function and header that raised it as well as the reason.
    const test_support::Location location =
        expect_failure(outcome, "Linear solve failed.", "Diff::newton_direction_reduced_basis",
                       "diff/newton_direction.hpp");
    EXPECT_EQ(location.function, "Diff::newton_direction_reduced_basis");
}

TEST(NewtonDirection, NonFiniteSolutionFails) {
    Eigen::VectorXd g = Eigen::VectorXd::Ones(3);
    // H is the identity, so the factorisation itself succeeds and the infinity first shows in the
    // solution. This reaches the check on the result, not the one on the factorisation.
    g(1) = std::numeric_limits<double>::infinity();
    Diff::ReducedSystemSolver solver;
    const test_support::Outcome outcome = run_captured(
        [&] { Diff::newton_direction_reduced_basis(g, identity(3), identity(3), solver, 0.0); });
    std::ostringstream y;
    y << -g;
    expect_failure(outcome, "Assertion failed: Not finite " + y.str(),
                   "Diff::newton_direction_reduced_basis", "diff/newton_direction.hpp");
}

TEST(NewtonDirection, SizesAreCheckedInOrder) {
    struct Case {
        Eigen::Index g_size;
        Eigen::Index H_rows;
        Eigen::Index H_cols;
        std::string text;
    };
    // The basis has 9 rows. The gradient's length is checked first, then H's rows, then its
    // columns; the last two cases break several at once, so {6, 7, 8} must report 6 and {9, 7, 8}
    // must report 7.
    const Case cases[] = {
        {6, 9, 9, "Assertion failed: 6 == 9"}, {9, 7, 9, "Assertion failed: 7 == 9"},
        {9, 9, 8, "Assertion failed: 8 == 9"}, {6, 7, 8, "Assertion failed: 6 == 9"},
        {9, 7, 8, "Assertion failed: 7 == 9"},
    };
    const SparseMatrix B = identity(9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Eigen::VectorXd g = Eigen::VectorXd::Ones(c.g_size);
        // H stores no entries and would be singular, so the size checks must come before any
        // solve.
        const SparseMatrix H(c.H_rows, c.H_cols);
        Diff::ReducedSystemSolver solver;
        const test_support::Outcome outcome =
            run_captured([&] { Diff::newton_direction_reduced_basis(g, H, B, solver, 1e-16); });
        expect_failure(outcome, c.text, "Diff::newton_direction_reduced_basis",
                       "diff/newton_direction.hpp");
    }
}

TEST(NewtonDirection, ReusedSolverMatchesAFreshOne) {
    const SparseMatrix B = Quadlevel::build_basis(5, {2});
    const SparseMatrix H1 = chain_hessian(5, 10);
    SparseMatrix H2 = H1;
    // Same pattern, other values.
    for (int k = 0; k < H2.outerSize(); ++k) {
        for (SparseMatrix::InnerIterator it(H2, k); it; ++it) {
            // The factor depends on row + column, which keeps H2 symmetric, and lies between 1 and
            // 1.4, so no entry turns into zero and the pattern stays. Entry (3, 4) has 7 % 5 = 2
            // and is scaled by 1.2.
            it.valueRef() *= 1.0 + 0.1 * ((it.row() + it.col()) % 5);
        }
    }
    const Eigen::VectorXd g1 = random_vector(15, 11);
    const Eigen::VectorXd g2 = random_vector(15, 12);

    Diff::ReducedSystemSolver reused;
    const Eigen::VectorXd d1 = Diff::newton_direction_reduced_basis(g1, H1, B, reused, 1e-3);
    EXPECT_FALSE(reused.pattern_dirty);
    // The solver still holds its state from H1 here. It may reuse what depends on the pattern, but
    // the values must come from H2.
    const Eigen::VectorXd d2 = Diff::newton_direction_reduced_basis(g2, H2, B, reused, 1e-3);

    Diff::ReducedSystemSolver fresh;
    const Eigen::VectorXd expected = Diff::newton_direction_reduced_basis(g2, H2, B, fresh, 1e-3);
    // Exact equality: reuse may save work but must not change a bit of the result.
    EXPECT_EQ(d2, expected);
    // Guards the test itself, since a stale first direction would otherwise not stand out if both
    // systems had the same solution.
    EXPECT_NE(d1, d2);
}

TEST(NewtonDirection, EmptyBasisGivesTheZeroStep) {
    // With all three vertices fixed the basis has no columns and there is nothing to solve.
    const SparseMatrix B = Quadlevel::build_basis(3, {0, 1, 2});
    ASSERT_EQ(B.cols(), 0);
    const Eigen::VectorXd g = random_vector(9, 13);
    Diff::ReducedSystemSolver solver;
    Eigen::VectorXd d;
    const test_support::Outcome outcome = run_captured(
        [&] { d = Diff::newton_direction_reduced_basis(g, chain_hessian(3, 14), B, solver, 0.0); });
    // No free coordinate is a valid input: no exception, no output, and a step of the full length
    // 9 rather than an empty vector.
    EXPECT_FALSE(outcome.threw) << outcome.what;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(d, Eigen::VectorXd::Zero(9));
}

// Line search objectives: a formula, with every trial point recorded.
struct RecordingObjective {
    explicit RecordingObjective(std::function<double(const Eigen::VectorXd&)> f)
        : formula(std::move(f)) {}

    std::function<double(const Eigen::VectorXd&)> formula;
    // Mutable because eval is const and the tests hold their objectives as const objects.
    mutable std::vector<Eigen::VectorXd> trials;

    double eval(const Eigen::VectorXd& x) const {
        // Recorded before the formula runs, so a trial whose value is NaN or infinite counts too.
        // The order is that of the evaluations.
        trials.push_back(x);
        return formula(x);
    }
};

Eigen::VectorXd vec(std::initializer_list<double> values) {
    Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
    Eigen::Index i = 0;
    for (const double value : values) {
        v(i++) = value;
    }
    return v;
}

TEST(LineSearch, SufficientDecreaseIsAcceptedAtOnce) {
    const RecordingObjective quadratic{[](const Eigen::VectorXd& x) { return x.squaredNorm(); }};
    const Eigen::VectorXd x0 = vec({1.0, 2.0});
    const Eigen::VectorXd d = vec({-1.0, -2.0});
    // The gradient of |x|^2 at x0. The start has value 5 and the slope d.g is -10, with the
    // minimum at step 1.
    const Eigen::VectorXd g = vec({2.0, 4.0});
    // Steps 0.5 and 1.5 both give 1.25, well below the value 5 at the start. A first step above 1
    // that decreases enough is kept as it is and not cut to 1.
    for (const double s0 : {1.0, 0.5, 1.5}) {
        SCOPED_TRACE(s0);
        quadratic.trials.clear();
        const Eigen::VectorXd x = Diff::line_search(x0, d, 5.0, g, quadratic, s0, 0.8, 128, 1e-4);
        EXPECT_EQ(quadratic.trials.size(), 1u);
        EXPECT_EQ(x, (x0 + s0 * d).eval());
    }
}

TEST(LineSearch, ArmijoEqualityIsAccepted) {
    // f0 = 1, slope d.g = -1, c = 0.5: the first trial needs f <= 1 + (1 * 0.5) * -1 = 0.5.
    const Eigen::VectorXd x0 = vec({0.0});
    const Eigen::VectorXd d = vec({-1.0});
    const Eigen::VectorXd g = vec({1.0});
    struct Case {
        double value;
        std::size_t trials;
    };
    // 0.5 meets the bound exactly and is taken at once. The next double above it misses, which
    // costs a second trial at half the step.
    for (const Case& c : {Case{0.5, 1}, Case{std::nextafter(0.5, 1.0), 2}}) {
        SCOPED_TRACE(c.value);
        int calls = 0;
        // Only the first trial gets the value under test; later ones return -10, which passes
        // easily and ends the search.
        const RecordingObjective objective{
            [&](const Eigen::VectorXd&) { return calls++ == 0 ? c.value : -10.0; }};
        const Eigen::VectorXd x = Diff::line_search(x0, d, 1.0, g, objective, 1.0, 0.5, 10, 0.5);
        EXPECT_EQ(objective.trials.size(), c.trials);
        EXPECT_EQ(x(0), c.trials == 1 ? -1.0 : -0.5);
    }
}

TEST(LineSearch, ZeroDirectionIsAcceptedWhenTheValueRepeats) {
    const RecordingObjective objective{[](const Eigen::VectorXd& x) { return x.squaredNorm(); }};
    const Eigen::VectorXd x0 = vec({0.3, -0.7, 1.1});
    // The slope is 0, so the condition becomes f <= f0. It holds with equality because the trial
    // point is x0 itself and its value repeats to the bit; a strict comparison would shrink the
    // step in vain.
    const Eigen::VectorXd x = Diff::line_search(x0, Eigen::VectorXd::Zero(3), x0.squaredNorm(),
                                                2 * x0, objective, 1.0, 0.8, 128, 1e-4);
    EXPECT_EQ(objective.trials.size(), 1u);
    EXPECT_EQ(x, x0);
}

struct StepCase {
    double s0;
    double rho;
    // The trial steps in order. Their number is also passed as the trial limit, so the search
    // stops where the list ends.
    std::vector<double> steps;
};

TEST(LineSearch, StepSequence) {
    // Each step is rho times the last, except that a sequence coming down from above 1 does not
    // skip 1. From 3 with rho 0.5: 3, 1.5, then 1 in place of 0.75, then 0.5. From 4 the halving
    // lands on 1 by itself and it is tried once; starts at or below 1 just shrink.
    const StepCase cases[] = {
        {2.5, 0.5, {2.5, 1.25, 1.0, 0.5, 0.25, 0.125}},
        {1.0, 0.8, {1.0, 0.8, 0.8 * 0.8, 0.8 * 0.8 * 0.8, 0.8 * 0.8 * 0.8 * 0.8}},
        {3.0, 0.5, {3.0, 1.5, 1.0, 0.5}},
        {1.5, 0.8, {1.5, 1.5 * 0.8, 1.0, 0.8}},
        {4.0, 0.5, {4.0, 2.0, 1.0, 0.5}},
        {1.25, 0.9, {1.25, 1.25 * 0.9, 1.25 * 0.9 * 0.9, 1.0, 0.9}},
        {0.5, 0.5, {0.5, 0.25, 0.125}},
    };
    // Starting at 0 along direction 1, the coordinate of a trial point is the step itself.
    const Eigen::VectorXd x0 = vec({0.0});
    const Eigen::VectorXd d = vec({1.0});
    const Eigen::VectorXd g = vec({-1.0});
    for (const StepCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "s0 " << c.s0 << ", rho " << c.rho);
        // Never accepted: every trial is worse than the start.
        const RecordingObjective objective{[](const Eigen::VectorXd&) { return 1.0; }};
        Eigen::VectorXd x;
        const test_support::Outcome outcome = run_captured([&] {
            x = Diff::line_search(x0, d, 0.0, g, objective, c.s0, c.rho,
                                  static_cast<int>(c.steps.size()), 1e-4);
        });
        std::vector<double> steps;
        for (const Eigen::VectorXd& trial : objective.trials) {
            steps.push_back(trial(0));
        }
        // Compared exactly, which is why the expected values are written as repeated products, the
        // way the search builds them.
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(x, x0);
        EXPECT_EQ(test_support::line_count(outcome.out), 1);
    }
}

TEST(LineSearch, NoImprovementWarnsOnceAndReturnsTheStart) {
    const Eigen::VectorXd x0 = vec({0.1, 0.2, 0.3});
    const Eigen::VectorXd d = vec({1e-3, -2e-3, 5.0});
    const Eigen::VectorXd g = vec({1.0, -3.0, 0.5});
    // Each trial gives 2 against a start of 1. The slope d.g is +2.507 here, which lifts the bound
    // to only about 1.00025, so no trial passes.
    const RecordingObjective objective{[](const Eigen::VectorXd&) { return 2.0; }};
    Eigen::VectorXd x;
    const test_support::Outcome outcome =
        run_captured([&] { x = Diff::line_search(x0, d, 1.0, g, objective, 1.0, 0.8, 128, 1e-4); });
    // Running out of trials is a warning and not an error: the caller gets the start back
    // unchanged.
    EXPECT_FALSE(outcome.threw);
    EXPECT_EQ(objective.trials.size(), 128u);
    EXPECT_EQ(x, x0);
    EXPECT_EQ(test_support::line_count(outcome.out), 1);
    // The 3 is the largest absolute entry of g, from its -3.
    const test_support::Location location = test_support::parse_location(
        outcome.out, test_support::yellow +
                         "[WARNING] Line search couldn't find improvement. Gradient max norm is 3");
    EXPECT_EQ(location.function, "Diff::line_search");
    EXPECT_TRUE(test_support::ends_with(location.file, "diff/line_search.hpp"));
    // The last trial is 0.8^127 of the direction.
    EXPECT_NEAR(objective.trials.back()(2), 0.3 + 5.0 * std::pow(0.8, 127), 1e-15);
}

TEST(LineSearch, NonPositiveMaximumStepFailsBeforeAnyEvaluation) {
    // Zero is refused like a negative step, since it would make each trial the start again.
    for (const double s0 : {0.0, -1.0}) {
        SCOPED_TRACE(s0);
        const RecordingObjective objective{[](const Eigen::VectorXd&) { return 0.0; }};
        const test_support::Outcome outcome = run_captured([&] {
            Diff::line_search(vec({1.0}), vec({-1.0}), 1.0, vec({1.0}), objective, s0, 0.8, 128,
                              1e-4);
        });
        const test_support::Location location = expect_failure(
            outcome, "Max step size not positive.", "Diff::line_search", "diff/line_search.hpp");
        EXPECT_EQ(location.function, "Diff::line_search");
        // The step is checked before the objective is called.
        EXPECT_TRUE(objective.trials.empty());
    }
}

TEST(LineSearch, NanTrialFailsAndInfiniteTrialShrinksTheStep) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const RecordingObjective nan_objective{[nan](const Eigen::VectorXd&) { return nan; }};
    const test_support::Outcome outcome = run_captured([&] {
        Diff::line_search(vec({1.0}), vec({-1.0}), 1.0, vec({1.0}), nan_objective, 1.0, 0.8, 128,
                          1e-4);
    });
    // The check compares the value with itself, which fails for NaN alone; hence the odd wording
    // of the message.
    expect_failure(outcome, "Assertion failed: nan == nan", "Diff::line_search",
                   "diff/line_search.hpp");
    // NaN stops the search at its first trial instead of being treated as a poor value and shrunk
    // away.
    EXPECT_EQ(nan_objective.trials.size(), 1u);

    // +infinity beyond 0.7: the steps 1 and 0.8 are rejected, 0.64 is taken.
    const RecordingObjective wall{
        [inf](const Eigen::VectorXd& x) { return x(0) > 0.7 ? inf : -x(0); }};
    Eigen::VectorXd x;
    const test_support::Outcome quiet = run_captured([&] {
        // Infinity needs no special case: it simply fails the decrease condition. At 0.64 the
        // value is -0.64, far below the bound of about -0.000064.
        x = Diff::line_search(vec({0.0}), vec({1.0}), 0.0, vec({-1.0}), wall, 1.0, 0.8, 128, 1e-4);
    });
    EXPECT_FALSE(quiet.threw) << quiet.what;
    // Rejected trials on the way to an accepted one print nothing.
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(wall.trials.size(), 3u);
    EXPECT_EQ(x(0), 0.8 * 0.8);
}

TEST(LineSearch, GradientOfAnotherLengthFails) {
    const RecordingObjective objective{[](const Eigen::VectorXd&) { return 0.0; }};
    // Start and direction have 2 entries and the gradient 3. The lengths must be compared before
    // the slope d.g is formed and before any evaluation.
    const test_support::Outcome outcome = run_captured([&] {
        Diff::line_search(vec({1.0, 2.0}), vec({-1.0, 0.0}), 1.0, vec({1.0, 0.0, 0.0}), objective,
                          1.0, 0.8, 128, 1e-4);
    });
    expect_failure(outcome, "Assertion failed: 2 == 3", "Diff::line_search",
                   "diff/line_search.hpp");
    EXPECT_TRUE(objective.trials.empty());
}

// A pencil (H, M) of size 60: M symmetric positive definite and ill-conditioned like a
// Newton system, H = M plus a symmetric perturbation that makes the lowest ratio
// v'Hv / v'Mv `lowest` (with the next ones well above it).
struct Pencil {
    Eigen::MatrixXd H;
    Eigen::MatrixXd M;
};
// Built backwards from the answer: choose the ratios, take an M-orthonormal basis, and assemble
// the H that has exactly these ratios along it.
Pencil pencil(double lowest, unsigned seed) {
    const int size = 60;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Eigen::MatrixXd A(size, size);
    for (int i = 0; i < size; ++i) {
        for (int j = 0; j < size; ++j) {
            A(i, j) = uniform(random);
        }
    }
    Pencil p;
    // A A' has no negative eigenvalue; the small multiple of the identity keeps M positive
    // definite, which the Cholesky factorisation below needs.
    p.M = A * A.transpose() + 1e-3 * Eigen::MatrixXd::Identity(size, size);
    // Generalised eigenvectors of (M, M) are any M-orthonormal basis: take that of L^-T.
    const Eigen::LLT<Eigen::MatrixXd> llt(p.M);
    // With M = U'U and V = U^-1, V'MV = U^-T U'U U^-1 = I.
    const Eigen::MatrixXd basis =
        llt.matrixU().solve(Eigen::MatrixXd::Identity(size, size));  // V' M V = I
    Eigen::VectorXd ratios(size);
    for (int i = 0; i < size; ++i) {
        // The other ratios lie between 0.5 and 1.5, so `lowest` has to be below 0.5 to be the
        // lowest one.
        ratios(i) = i == 0 ? lowest : 1.0 + 0.5 * uniform(random);
    }
    // H V = M V diag(ratios)  =>  H = M V diag V' M.
    p.H = p.M * basis * ratios.asDiagonal() * basis.transpose() * p.M;
    // Rounding leaves the product slightly unsymmetric. The sum is evaluated into a temporary
    // first, because H would otherwise be overwritten while its transpose is still being read.
    p.H = 0.5 * (p.H + p.H.transpose()).eval();
    return p;
}

// Runs the search on a pencil through three callbacks: the product with H, the solve with M and
// the inner product. M itself is not handed over, only its inverse action.
Diff::Curvature lowest_of(const Pencil& p, int steps, double wanted_below, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Eigen::VectorXd start(p.M.rows());
    for (Eigen::Index i = 0; i < start.size(); ++i) {
        // A random start has, in practice, a component along the lowest direction; without one the
        // search could not find it.
        start(i) = uniform(random);
    }
    // Factorised once, outside the callback, so each solve is only two triangular ones.
    const Eigen::LLT<Eigen::MatrixXd> llt(p.M);
    return Diff::lowest_curvature(
        start, steps, wanted_below,
        [&](const Eigen::VectorXd& v, Eigen::VectorXd& out) { out = p.H * v; },
        [&](const Eigen::VectorXd& rhs, Eigen::VectorXd& out) { out = llt.solve(rhs); },
        [](const Eigen::VectorXd& a, const Eigen::VectorXd& b) { return a.dot(b); });
}

// The lowest ratio is found, never undershot however many steps are allowed (the
// recurrence, left to run past convergence, drifted to ratios far below the lowest), and
// its vector comes back exactly when the ratio is below the wanted one.
TEST(LowestCurvature, FindsTheLowestRatioAndItsDirection) {
    struct Case {
        double lowest;
        int steps;
        double wanted_below;
    };
    // Limits of 120 and 200 steps exceed the size of 60 and test running past convergence. The
    // wanted bound separates the outcomes: 0.3 is not below 0.0 and gives no direction, while the
    // same 0.3 is below 1.0 and gives one.
    const Case cases[] = {{-0.05, 40, -1e-3}, {-0.05, 200, -1e-3}, {-2.0, 60, 0.0},
                          {0.3, 60, 0.0},     {0.3, 200, 1.0},     {-1e-2, 120, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("lowest " + std::to_string(c.lowest) + ", " + std::to_string(c.steps) +
                     " steps");
        const Pencil p = pencil(c.lowest, 7);
        const Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> exact(p.H, p.M);
        // A dense eigenvalue solver confirms that the pencil has the intended lowest ratio before
        // the search is judged by it.
        ASSERT_NEAR(exact.eigenvalues()(0), c.lowest, 1e-8);
        const Diff::Curvature found = lowest_of(p, c.steps, c.wanted_below, 3);
        EXPECT_NEAR(found.ratio, c.lowest, 1e-4 * std::max(1.0, std::abs(c.lowest)));
        // Tighter than the two-sided check above, on one side: the ratio may come out a little
        // high, but below the true lowest by at most 1e-6.
        EXPECT_GE(found.ratio, c.lowest - 1e-6);
        if (c.lowest < c.wanted_below) {
            ASSERT_EQ(found.direction.size(), p.M.rows());
            const Eigen::VectorXd& v = found.direction;
            // The direction is scaled so that v'Mv = 1, which makes v'Hv below the ratio itself.
            EXPECT_NEAR(v.dot(p.M * v), 1.0, 1e-4);
            EXPECT_NEAR(v.dot(p.H * v), c.lowest, 1e-3 * std::max(1.0, std::abs(c.lowest)));
        } else {
            EXPECT_EQ(found.direction.size(), 0);
        }
    }
}

TEST(LowestCurvature, AStartWithoutUsableComponentGivesNoRatio) {
    const Pencil p = pencil(-0.05, 7);
    // A zero vector has no length to normalise by, so no step can be taken from it.
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(p.M.rows());
    const Diff::Curvature found = Diff::lowest_curvature(
        zero, 10, 0.0, [&](const Eigen::VectorXd& v, Eigen::VectorXd& out) { out = p.H * v; },
        [&](const Eigen::VectorXd& rhs, Eigen::VectorXd& out) { out = p.M.llt().solve(rhs); },
        [](const Eigen::VectorXd& a, const Eigen::VectorXd& b) { return a.dot(b); });
    // Infinity is not below any wanted bound, so a caller comparing the ratio sees no low
    // curvature, and the direction stays empty to match.
    EXPECT_EQ(found.ratio, std::numeric_limits<double>::infinity());
    EXPECT_EQ(found.direction.size(), 0);
}

}  // namespace
