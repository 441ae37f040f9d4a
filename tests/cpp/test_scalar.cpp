// The active scalar: exact first and second derivatives of the arithmetic, the vector
// helpers the energies use through Eigen, and a finite-difference check of a whole energy.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <Eigen/LU>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "diff/element.hpp"
#include "diff/scalar.hpp"
#include "module/energies.hpp"
#include "test_support.hpp"

namespace {

using test_support::expect_failure;
using test_support::run_captured;

using S12 = Diff::Scalar<12, double, true>;
using G12 = Diff::Scalar<12, double, false>;
using S3 = Diff::Scalar<3, double, true>;

// A coordinate is linear in itself, so the variable constructor seeds a 1 at its own index and
// leaves the Hessian zero. The default constructor must zero all three parts.
TEST(ActiveScalar, VariableHasAUnitGradientAndZeroHessian) {
    const S12 a(1.5, 4);
    EXPECT_EQ(a.value, 1.5);
    Eigen::Matrix<double, 12, 1> unit = Eigen::Matrix<double, 12, 1>::Zero();
    unit(4) = 1.0;
    EXPECT_EQ(a.gradient, unit);
    EXPECT_EQ(a.hessian, (Eigen::Matrix<double, 12, 12>::Zero()));

    const S12 zero;
    EXPECT_EQ(zero.value, 0.0);
    EXPECT_TRUE(zero.gradient.isZero(0.0));
    EXPECT_TRUE(zero.hessian.isZero(0.0));
}

TEST(ActiveScalar, VariableIndexOutsideTheElementFails) {
    struct Case {
        int64_t index;
        std::string text;
    };
    // Index 12 is the first one past the end. The value 2^40 has only zeros in its lower 32 bits,
    // so cutting the index to 32 bits would turn it into the valid index 0; the check must see the
    // full 64-bit value.
    for (const Case& c :
         {Case{12, "Assertion failed: 12 < 12"}, Case{-1, "Assertion failed: -1 >= 0"},
          Case{int64_t{1} << 40, "Assertion failed: 1099511627776 < 12"}}) {
        SCOPED_TRACE(c.text);
        const test_support::Outcome outcome = run_captured([&] { S12 a(1.5, c.index); });
        const test_support::Location location =
            expect_failure(outcome, c.text, "Diff::Scalar<", "diff/scalar.hpp");
        // The location names the variable constructor of this instance.
        EXPECT_TRUE(test_support::ends_with(location.function, "::Scalar")) << location.function;
        EXPECT_TRUE(test_support::contains(location.function, "12")) << location.function;
    }
}

// For x * y the gradient is (y, x) and the only second derivative is the mixed one, equal to 1 and
// stored on both sides of the diagonal. The inputs are exact in binary, so exact comparison is
// justified.
TEST(ActiveScalar, ProductHasExactDerivatives) {
    const S12 x(1.5, 0);
    const S12 y(-2.5, 1);
    const S12 r = x * y;
    EXPECT_EQ(r.value, -3.75);
    Eigen::Matrix<double, 12, 1> g = Eigen::Matrix<double, 12, 1>::Zero();
    g(0) = -2.5;
    g(1) = 1.5;
    EXPECT_EQ(r.gradient, g);
    Eigen::Matrix<double, 12, 12> h = Eigen::Matrix<double, 12, 12>::Zero();
    h(0, 1) = 1.0;
    h(1, 0) = 1.0;
    EXPECT_EQ(r.hessian, h);
}

TEST(ActiveScalar, QuotientHasExactDerivatives) {
    const double x0 = 3.0;
    const double y0 = 2.0;
    const S12 r = S12(x0, 0) / S12(y0, 1);
    EXPECT_EQ(r.value, 1.5);
    EXPECT_EQ(r.gradient(0), 1.0 / y0);
    EXPECT_EQ(r.gradient(1), -x0 / (y0 * y0));
    EXPECT_EQ(r.hessian(0, 0), 0.0);
    EXPECT_EQ(r.hessian(0, 1), -1.0 / (y0 * y0));
    EXPECT_EQ(r.hessian(1, 0), -1.0 / (y0 * y0));
    EXPECT_EQ(r.hessian(1, 1), 2.0 * x0 / (y0 * y0 * y0));
    // The operands use only indices 0 and 1, so the other ten entries must stay exactly zero and
    // not pick up rounding noise.
    EXPECT_EQ(r.gradient.tail<10>(), (Eigen::Matrix<double, 10, 1>::Zero()));
    EXPECT_TRUE((r.hessian.bottomRightCorner<10, 10>().isZero(0.0)));
}

// The derivatives of sqrt at 4 are 1 / (2 * 2) = 0.25 and -1 / (4 * 8) = -1/32. The last check
// covers the overload for plain double, which lets one templated formula run with and without
// derivatives.
TEST(ActiveScalar, SquareRootOfFour) {
    const S12 r = Diff::sqrt(S12(4.0, 0));
    EXPECT_EQ(r.value, 2.0);
    EXPECT_EQ(r.gradient(0), 0.25);
    EXPECT_EQ(r.hessian(0, 0), -1.0 / 32.0);
    EXPECT_EQ(Diff::sqrt(4.0), 2.0);
}

TEST(ActiveScalar, SquareAgreesWithTheProduct) {
    const S12 x(-1.25, 7);
    const S12 s = Diff::square(x);
    const S12 p = x * x;
    EXPECT_EQ(s.value, 1.5625);
    EXPECT_EQ(s.gradient(7), -2.5);
    EXPECT_EQ(s.hessian(7, 7), 2.0);
    // The absolute sum equals the single entry at (7, 7), so every other Hessian entry is zero.
    EXPECT_EQ(s.hessian.cwiseAbs().sum(), 2.0);
    EXPECT_EQ(p.value, s.value);
    EXPECT_EQ(p.gradient, s.gradient);
    EXPECT_EQ(p.hessian, s.hessian);
    EXPECT_EQ(Diff::square(-3.0), 9.0);
}

// A scalar built from a value alone is a constant. Shifting, scaling and dividing it by doubles
// must not bring in any derivative.
TEST(ActiveScalar, OperationsWithDoublesOnConstantsKeepZeroDerivatives) {
    const S12 c(3.0);
    const S12 shifted = c - 1.0;
    const S12 scaled = 2.0 * c;
    const S12 divided = c / 4.0;
    EXPECT_EQ(shifted.value, 2.0);
    EXPECT_EQ(scaled.value, 6.0);
    EXPECT_EQ(divided.value, 0.75);
    for (const S12* r : {&c, &shifted, &scaled, &divided}) {
        EXPECT_TRUE(r->gradient.isZero(0.0));
        EXPECT_TRUE(r->hessian.isZero(0.0));
    }
}

TEST(ActiveScalar, OperationsWithDoublesOnAVariable) {
    // Squaring first gives an operand whose gradient and Hessian are both nonzero, so the checks
    // below see how each operation treats second derivatives; a plain variable would have a zero
    // Hessian there.
    const S12 x = Diff::square(S12(3.0, 2));  // value 9, gradient 6, Hessian 2
    const S12 shifted = x - 1.0;
    EXPECT_EQ(shifted.value, 8.0);
    EXPECT_EQ(shifted.gradient, x.gradient);
    EXPECT_EQ(shifted.hessian, x.hessian);
    const S12 scaled = 0.5 * x;
    EXPECT_EQ(scaled.value, 4.5);
    EXPECT_EQ(scaled.gradient(2), 3.0);
    EXPECT_EQ(scaled.hessian(2, 2), 1.0);
    // A true division: 49 / 49 is 1, while 49 * (1 / 49) is not.
    ASSERT_NE(49.0 * (1.0 / 49.0), 1.0);
    const S12 divided = S12(49.0, 0) / 49.0;
    EXPECT_EQ(divided.value, 1.0);
    EXPECT_EQ(divided.gradient(0), 1.0 / 49.0);
}

TEST(ActiveScalar, ComparisonReadsValuesOnly) {
    // The smallest positive double must still compare greater than zero, which rules out any
    // tolerance. The negative gradient set on it must not influence the result.
    S12 tiny(std::numeric_limits<double>::denorm_min());
    tiny.gradient.setConstant(-5.0);
    EXPECT_TRUE(tiny > S12(0.0));
    EXPECT_FALSE(S12(0.0) > tiny);
    EXPECT_FALSE(S12(0.0) > S12(0.0));
    // A NaN value makes the comparison false both ways, as for doubles, so code that branches on x
    // > 0 takes its other branch.
    const S12 nan(std::numeric_limits<double>::quiet_NaN(), 3);
    EXPECT_FALSE(nan > S12(0.0));
    EXPECT_FALSE(S12(0.0) > nan);
}

// A formula that uses every operation of the scalar.
template <typename T>
T mixed_formula(const T& x, const T& y, const T& z) {
    // The template is instantiated with S12, G12 and double, so the same sequence of operations
    // runs in each mode and results may differ only by rounding.
    T r = x * y / Diff::sqrt(z) - Diff::square(y - z);
    r += 2.0 * (x - 0.5) / 3.0;
    return r;
}

// Indices 0, 5 and 11 place the variables at both ends and inside the gradient. The two checks at
// the end make sure that the compared derivatives are not merely zeros: the entry for z is about
// -8.3.
TEST(ActiveScalar, GradientOnlyInstanceMatchesTheHessianInstance) {
    const S12 h = mixed_formula(S12(0.7, 0), S12(-1.3, 5), S12(2.9, 11));
    const G12 g = mixed_formula(G12(0.7, 0), G12(-1.3, 5), G12(2.9, 11));
    const double d = mixed_formula(0.7, -1.3, 2.9);
    EXPECT_DOUBLE_EQ(h.value, d);
    EXPECT_DOUBLE_EQ(g.value, h.value);
    for (int i = 0; i < 12; ++i) {
        EXPECT_DOUBLE_EQ(g.gradient(i), h.gradient(i)) << "entry " << i;
    }
    EXPECT_NE(h.gradient(11), 0.0);
    EXPECT_NE(h.hessian(0, 11), 0.0);
}

TEST(ActiveScalar, GradientOnlyInstanceCarriesNoHessian) {
    const G12 g(1.0, 0);
    // The Hessian member still exists but has size 0 x 0, so generic code can name it without
    // paying for its storage.
    EXPECT_EQ(g.hessian.rows(), 0);
    EXPECT_EQ(g.hessian.cols(), 0);
    EXPECT_LT(sizeof(G12), sizeof(S12));
    // Smaller than the storage of a 12 x 12 Hessian alone.
    EXPECT_LT(sizeof(G12), 144 * sizeof(double));
    // One value, 12 gradient entries and 144 Hessian entries make at least 157 doubles, or 1256
    // bytes with 8-byte doubles.
    EXPECT_GE(sizeof(S12), (1 + 12 + 144) * sizeof(double));
}

// Vector helpers through Eigen, on active coordinates.

using Vector3S = Eigen::Matrix<S3, 3, 1>;

// Coordinate i becomes variable i, so gradient entry i of any result is its derivative by that
// coordinate.
Vector3S variables3(double x, double y, double z) {
    return Vector3S(S3(x, 0), S3(y, 1), S3(z, 2));
}

// The derivative of v/|v| is (I - n n^T)/|v|. For (2, 0, 0) this is the diagonal (0, 0.5, 0.5):
// moving along the vector changes nothing, while moving across it turns the unit vector at rate
// 1/2.
TEST(VectorHelpers, NormalisingAnAxisVector) {
    const Vector3S v = variables3(2.0, 0.0, 0.0).normalized();
    EXPECT_EQ(v(0).value, 1.0);
    EXPECT_EQ(v(1).value, 0.0);
    EXPECT_EQ(v(2).value, 0.0);
    EXPECT_TRUE(v(0).gradient.isZero(0.0)) << v(0).gradient.transpose();
    EXPECT_EQ(v(1).gradient, Eigen::Vector3d(0.0, 0.5, 0.0));
    EXPECT_EQ(v(2).gradient, Eigen::Vector3d(0.0, 0.0, 0.5));
}

TEST(VectorHelpers, NormalisedVectorHasUnitLengthAndOrthogonalGradient) {
    const Vector3S v = variables3(0.3, -1.2, 2.0).normalized();
    const S3 length2 = v.squaredNorm();
    EXPECT_NEAR(length2.value, 1.0, 1e-15);
    // |v|^2 stays 1 in every direction: its gradient and Hessian vanish.
    EXPECT_LT(length2.gradient.cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_LT(length2.hessian.cwiseAbs().maxCoeff(), 1e-13);
}

TEST(VectorHelpers, ZeroVectorIsLeftUnchanged) {
    using S6 = Diff::Scalar<6, double, true>;
    using Vector3S6 = Eigen::Matrix<S6, 3, 1>;
    // Two distinct vertices at the same position: value zero, derivatives not zero.
    const Vector3S6 a(S6(0.5, 0), S6(-1.0, 1), S6(2.0, 2));
    const Vector3S6 b(S6(0.5, 3), S6(-1.0, 4), S6(2.0, 5));
    // The difference has value zero but gradient +1 for the coordinate of a and -1 for that of b.
    // Eigen's normalized() divides only when the squared norm is greater than zero, and that
    // comparison reads values only, so the vector comes back undivided with its derivatives
    // intact.
    const Vector3S6 d = a - b;
    const Vector3S6 n = d.normalized();
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(n(c).value, 0.0);
        EXPECT_EQ(n(c).gradient, d(c).gradient);
        EXPECT_EQ(n(c).hessian, d(c).hessian);
        EXPECT_EQ(n(c).gradient(c), 1.0);
        EXPECT_EQ(n(c).gradient(c + 3), -1.0);
    }
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero().normalized();
    EXPECT_TRUE(zero.isZero(0.0));
}

TEST(VectorHelpers, ActiveMinusPassiveVector) {
    // The passive operand is a plain double vector, so it shifts the value only: 2.0 - 0.5 = 1.5,
    // with the unit gradient of the active operand kept.
    const Vector3S d = variables3(1.0, 2.0, 3.0) - Eigen::Vector3d(0.5, 0.5, 0.5);
    EXPECT_EQ(d(1).value, 1.5);
    EXPECT_EQ(d(1).gradient, Eigen::Vector3d(0.0, 1.0, 0.0));
}

TEST(VectorHelpers, SquaredNormHasGradientTwiceTheVectorAndHessianTwiceTheIdentity) {
    const S3 s = variables3(1.5, -2.0, 0.25).squaredNorm();
    EXPECT_EQ(s.value, 1.5 * 1.5 + 4.0 + 0.0625);
    EXPECT_EQ(s.gradient, Eigen::Vector3d(3.0, -4.0, 0.5));
    EXPECT_EQ(s.hessian, (2.0 * Eigen::Matrix3d::Identity()).eval());
}

TEST(VectorHelpers, DeterminantOfPermutedUnitColumns) {
    using S9 = Diff::Scalar<9, double, true>;
    struct Case {
        std::array<int, 3> order;  // column c is the unit vector e_order[c]
        double det;
    };
    // The sign is that of the permutation: one swap, as in {1, 0, 2}, gives -1, and a cyclic
    // shift, as in {1, 2, 0}, gives +1.
    const Case cases[] = {{{0, 1, 2}, 1.0},  {{1, 0, 2}, -1.0}, {{2, 1, 0}, -1.0},
                          {{0, 2, 1}, -1.0}, {{1, 2, 0}, 1.0},  {{2, 0, 1}, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.order[0] << c.order[1] << c.order[2]);
        Eigen::Matrix3d P = Eigen::Matrix3d::Zero();
        Eigen::Matrix<S9, 3, 3> M;
        for (int col = 0; col < 3; ++col) {
            P(c.order[static_cast<std::size_t>(col)], col) = 1.0;
        }
        for (int col = 0; col < 3; ++col) {
            for (int row = 0; row < 3; ++row) {
                // All nine entries become variables, numbered column by column. For order {1, 0,
                // 2} the entry at row 1, column 0 is variable 1, and its expected derivative is -1
                // * 1 = -1.
                M(row, col) = S9(P(row, col), 3 * col + row);
            }
        }
        EXPECT_EQ(P.determinant(), c.det);
        const S9 det = M.determinant();
        EXPECT_EQ(det.value, c.det);
        // The derivative by M(r, c) is the cofactor, det(P) * P(r, c) for a permutation.
        for (int col = 0; col < 3; ++col) {
            for (int row = 0; row < 3; ++row) {
                EXPECT_EQ(det.gradient(3 * col + row), c.det * P(row, col));
            }
        }
    }
}

// Products that cancel on paper may leave a small remainder in floating point. The test demands
// exactly 0.0 for a zero or repeated column in each position, over 20 random pairs, so the order
// of operations in the determinant matters.
TEST(VectorHelpers, DeterminantWithAZeroOrRepeatedColumnIsExactlyZero) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-2.0, 2.0);
    const auto random_vector = [&] {
        return Eigen::Vector3d(uniform(random), uniform(random), uniform(random));
    };
    for (int trial = 0; trial < 20; ++trial) {
        const Eigen::Vector3d a = random_vector();
        const Eigen::Vector3d b = random_vector();
        const Eigen::Vector3d z = Eigen::Vector3d::Zero();
        const std::array<std::array<Eigen::Vector3d, 3>, 6> columns = {{
            {z, a, b},
            {a, z, b},
            {a, b, z},
            {a, a, b},
            {a, b, a},
            {b, a, a},
        }};
        for (const auto& cols : columns) {
            Eigen::Matrix3d M;
            M << cols[0], cols[1], cols[2];
            EXPECT_EQ(M.determinant(), 0.0);
            Eigen::Matrix<S3, 3, 3> A;
            for (int col = 0; col < 3; ++col) {
                for (int row = 0; row < 3; ++row) {
                    // Entries start as constants, so the active determinant works on the same
                    // values as the double matrix and must also give exactly zero.
                    A(row, col) = S3(M(row, col));
                }
            }
            A(0, 0) = S3(M(0, 0), 0);  // an active entry does not change the value
            EXPECT_EQ(A.determinant().value, 0.0);
        }
    }
}

// One quad window's planarity energy, evaluated in the three element modes on 4 vertices.

struct WindowEvaluation {
    double value = 0.0;
    // Gradient and Hessian are stored in global variable order, which makes evaluations comparable
    // even when their local slots are ordered differently. Entries that no slot maps to keep this
    // initial zero.
    Eigen::Matrix<double, 12, 1> gradient = Eigen::Matrix<double, 12, 1>::Zero();
    Eigen::Matrix<double, 12, 12> hessian = Eigen::Matrix<double, 12, 12>::Zero();
    std::vector<int64_t> global_indices;
};

template <typename ScalarT, bool active>
using WindowElement = Diff::Element<3, 4, double, ScalarT, int64_t, int64_t, active>;

double window_value(const std::vector<Quadlevel::QuadWindow>& windows, const Eigen::VectorXd& x) {
    const int W = 1;
    const auto energy = Quadlevel::make_planarity_energy(windows, W);
    // Element handle 0 selects the single window. The element is a named, non-const object because
    // evaluating the energy changes it: each request for a vertex may register new slots.
    WindowElement<double, false> element(0, x);
    return energy(element);
}

// Value and gradient from the gradient-only scalar, in global variable order.
WindowEvaluation window_first_order(const std::vector<Quadlevel::QuadWindow>& windows,
                                    const Eigen::VectorXd& x) {
    const int W = 1;
    const auto energy = Quadlevel::make_planarity_energy(windows, W);
    WindowElement<G12, true> element(0, x);
    const G12 r = energy(element);
    WindowEvaluation e;
    e.value = r.value;
    // The index list must be read after the energy ran, since the energy's requests for vertices
    // are what fill it.
    e.global_indices = element.global_indices;
    for (std::size_t j = 0; j < element.global_indices.size(); ++j) {
        // Local slot j belongs to global variable global_indices[j]. With vertex 1 requested
        // first, local entry 0 goes to global entry 3.
        e.gradient(element.global_indices[j]) = r.gradient(static_cast<Eigen::Index>(j));
    }
    return e;
}

WindowEvaluation window_second_order(const std::vector<Quadlevel::QuadWindow>& windows,
                                     const Eigen::VectorXd& x) {
    const int W = 1;
    const auto energy = Quadlevel::make_planarity_energy(windows, W);
    WindowElement<S12, true> element(0, x);
    const S12 r = energy(element);
    WindowEvaluation e;
    e.value = r.value;
    e.global_indices = element.global_indices;
    const std::size_t s = element.global_indices.size();
    for (std::size_t i = 0; i < s; ++i) {
        e.gradient(element.global_indices[i]) = r.gradient(static_cast<Eigen::Index>(i));
        for (std::size_t j = 0; j < s; ++j) {
            // Rows and columns go through the same map, so a symmetric local Hessian stays
            // symmetric in global order.
            e.hessian(element.global_indices[i], element.global_indices[j]) =
                r.hessian(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
        }
    }
    return e;
}

struct WindowCase {
    const char* name;
    Quadlevel::QuadWindow window;
    unsigned seed;               // 0: the almost planar quad below
    std::vector<int64_t> slots;  // expected global indices of the local slots
};

// GoogleTest finds this overload through the argument's type and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const WindowCase& c, std::ostream* os) {
    *os << c.name;
}

// Each vertex expands to its three consecutive coordinates, so {1, 0, 2, 3} becomes 3, 4, 5, 0, 1,
// 2, 6, 7, 8, 9, 10, 11.
std::vector<int64_t> slots_of(std::array<int, 4> vertices) {
    std::vector<int64_t> slots;
    for (const int v : vertices) {
        for (int c = 0; c < 3; ++c) {
            slots.push_back(3 * v + c);
        }
    }
    return slots;
}

class PlanarityWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(PlanarityWindow, DerivativesMatchFiniteDifferences) {
    const WindowCase& c = GetParam();
    Eigen::VectorXd x(12);
    if (c.seed == 0) {
        // The quad is a square of side 3 with its third corner lifted by 0.15, and the next line
        // moves it away from the origin by adding 5 to every coordinate.
        x << 0.0, 0.0, 0.0, 3.0, 0.0, 0.0, 3.0, 3.0, 0.15, 0.0, 3.0, 0.0;
        x.array() += 5.0;
    } else {
        std::mt19937 random(c.seed);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            x(i) = uniform(random);
        }
    }
    const std::vector<Quadlevel::QuadWindow> windows{c.window};

    const double passive = window_value(windows, x);
    const WindowEvaluation first = window_first_order(windows, x);
    const WindowEvaluation second = window_second_order(windows, x);

    // Corners take the slots in the order q1, q0, q2, q3.
    EXPECT_EQ(second.global_indices, c.slots);
    EXPECT_EQ(first.global_indices, c.slots);

    // The three instances agree.
    EXPECT_NEAR(first.value, passive, 1e-15);
    EXPECT_NEAR(second.value, passive, 1e-15);
    EXPECT_LT((first.gradient - second.gradient).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_GT(passive, 0.0);
    EXPECT_LE(passive, 4.0 + 1e-12);

    // Symmetric Hessian.
    EXPECT_LT((second.hessian - second.hessian.transpose()).cwiseAbs().maxCoeff(), 1e-12);

    // Central differences have an error of order h^2 from truncation and roughly machine precision
    // divided by h from rounding, both far below the tolerances used here.
    const double h = 1e-6;
    for (Eigen::Index i = 0; i < 12; ++i) {
        Eigen::VectorXd plus = x;
        Eigen::VectorXd minus = x;
        plus(i) += h;
        minus(i) -= h;
        const double dvalue =
            (window_value(windows, plus) - window_value(windows, minus)) / (2 * h);
        EXPECT_NEAR(second.gradient(i), dvalue, 1e-6) << "gradient entry " << i;
        // Differencing the gradient along variable i gives column i of the Hessian. The
        // gradient-only instance supplies it, so the second-order code is checked against an
        // independent path rather than against itself.
        const Eigen::Matrix<double, 12, 1> dgradient =
            (window_first_order(windows, plus).gradient -
             window_first_order(windows, minus).gradient) /
            (2 * h);
        for (Eigen::Index j = 0; j < 12; ++j) {
            EXPECT_NEAR(second.hessian(j, i), dgradient(j), 1e-5)
                << "Hessian entry " << j << ", " << i;
        }
    }
}

// In the permuted case the window is {2, 0, 3, 1}, so q0 = 2, q1 = 0, q2 = 3 and q3 = 1, and the
// slot order q1, q0, q2, q3 gives vertices 0, 2, 3, 1. The names become part of the test names and
// so must be unique.
INSTANTIATE_TEST_SUITE_P(
    ActiveScalar, PlanarityWindow,
    testing::Values(WindowCase{"random_a", {0, 1, 2, 3}, 11, slots_of({1, 0, 2, 3})},
                    WindowCase{"random_b", {0, 1, 2, 3}, 12, slots_of({1, 0, 2, 3})},
                    WindowCase{"permuted_corners", {2, 0, 3, 1}, 13, slots_of({0, 2, 3, 1})},
                    WindowCase{"almost_planar", {0, 1, 2, 3}, 0, slots_of({1, 0, 2, 3})}),
    [](const testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

}  // namespace
