// Forward-mode active scalar: a value with its exact gradient and, optionally, its exact
// Hessian with respect to the k variables of one element.
//
// Energies are written once, generic in their coordinate type, and evaluated on doubles
// (value), Scalar<k, double, false> (value and gradient) or Scalar<k, double, true> (value,
// gradient and Hessian). All sizes are compile-time constants: no operation allocates.
// The Eigen integration below lets 3-vectors and 3x3 matrices of active scalars use
// squaredNorm, normalized and determinant exactly as they do on doubles.
#pragma once

#include <Eigen/Core>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "diff/diagnostics.hpp"

namespace Diff {

template <int k, typename PassiveT = double, bool with_hessian = false>
struct Scalar {
    static_assert(k > 0, "an active scalar needs at least one variable");

    using PassiveType = PassiveT;
    using GradientType = Eigen::Matrix<PassiveT, k, 1>;
    using HessianType = std::conditional_t<with_hessian, Eigen::Matrix<PassiveT, k, k>,
                                           Eigen::Matrix<PassiveT, 0, 0>>;
    static constexpr int variable_count = k;
    static constexpr bool has_hessian = with_hessian;

    PassiveT value;
    GradientType gradient;
    HessianType hessian;

    // Zero with zero derivatives.
    Scalar() : value(0), gradient(GradientType::Zero()), hessian(HessianType::Zero()) {}

    // A constant: value c, zero derivatives. Implicit, so that 0.0 can start a sum.
    Scalar(PassiveT c) : value(c), gradient(GradientType::Zero()), hessian(HessianType::Zero()) {}

    // The variable with index i: value c, gradient the unit vector e_i, zero Hessian.
    Scalar(PassiveT c, int64_t i)
        : value(c), gradient(GradientType::Zero()), hessian(HessianType::Zero()) {
        DIFF_ASSERT_GEQ(i, 0);
        DIFF_ASSERT_LESS(i, k);
        gradient(static_cast<Eigen::Index>(i)) = 1;
    }

    Scalar& operator+=(const Scalar& b) {
        value += b.value;
        gradient += b.gradient;
        if constexpr (with_hessian) {
            hessian += b.hessian;
        }
        return *this;
    }

    // Builds a result whose members the caller assigns right away; skips the zero fill.
    struct Uninitialized {};
    explicit Scalar(Uninitialized) {}
};

template <int k, typename P, bool H>
Scalar<k, P, H> operator+(const Scalar<k, P, H>& a, const Scalar<k, P, H>& b) {
    Scalar<k, P, H> r{typename Scalar<k, P, H>::Uninitialized{}};
    r.value = a.value + b.value;
    r.gradient = a.gradient + b.gradient;
    if constexpr (H) {
        r.hessian = a.hessian + b.hessian;
    }
    return r;
}

template <int k, typename P, bool H>
Scalar<k, P, H> operator-(const Scalar<k, P, H>& a, const Scalar<k, P, H>& b) {
    Scalar<k, P, H> r{typename Scalar<k, P, H>::Uninitialized{}};
    r.value = a.value - b.value;
    r.gradient = a.gradient - b.gradient;
    if constexpr (H) {
        r.hessian = a.hessian - b.hessian;
    }
    return r;
}

template <int k, typename P, bool H>
Scalar<k, P, H> operator*(const Scalar<k, P, H>& a, const Scalar<k, P, H>& b) {
    Scalar<k, P, H> r{typename Scalar<k, P, H>::Uninitialized{}};
    r.value = a.value * b.value;
    r.gradient = a.value * b.gradient + b.value * a.gradient;
    if constexpr (H) {
        r.hessian = b.value * a.hessian + a.gradient * b.gradient.transpose() +
                    b.gradient * a.gradient.transpose() + a.value * b.hessian;
    }
    return r;
}

template <int k, typename P, bool H>
Scalar<k, P, H> operator/(const Scalar<k, P, H>& a, const Scalar<k, P, H>& b) {
    Scalar<k, P, H> r{typename Scalar<k, P, H>::Uninitialized{}};
    r.value = a.value / b.value;
    r.gradient = (b.value * a.gradient - a.value * b.gradient) / (b.value * b.value);
    if constexpr (H) {
        r.hessian = (a.hessian - r.gradient * b.gradient.transpose() -
                     b.gradient * r.gradient.transpose() - r.value * b.hessian) /
                    b.value;
    }
    return r;
}

// a - d: shifts the value; derivatives unchanged.
template <int k, typename P, bool H>
Scalar<k, P, H> operator-(const Scalar<k, P, H>& a, const P& d) {
    Scalar<k, P, H> r = a;
    r.value = a.value - d;
    return r;
}

// d * a: scales value and every derivative.
template <int k, typename P, bool H>
Scalar<k, P, H> operator*(const P& d, const Scalar<k, P, H>& a) {
    Scalar<k, P, H> r{typename Scalar<k, P, H>::Uninitialized{}};
    r.value = d * a.value;
    r.gradient = d * a.gradient;
    if constexpr (H) {
        r.hessian = d * a.hessian;
    }
    return r;
}

// a / d: divides value and every derivative (a division, not a product with 1 / d).
template <int k, typename P, bool H>
Scalar<k, P, H> operator/(const Scalar<k, P, H>& a, const P& d) {
    Scalar<k, P, H> r{typename Scalar<k, P, H>::Uninitialized{}};
    r.value = a.value / d;
    r.gradient = a.gradient / d;
    if constexpr (H) {
        r.hessian = a.hessian / d;
    }
    return r;
}

// Compares values only: false when either value is NaN.
template <int k, typename P, bool H>
bool operator>(const Scalar<k, P, H>& a, const Scalar<k, P, H>& b) {
    return a.value > b.value;
}

// a * a by its own rule: grad = 2a grad a, Hess = 2 (a Hess a + grad a grad a^T).
template <int k, typename P, bool H>
Scalar<k, P, H> square(const Scalar<k, P, H>& a) {
    Scalar<k, P, H> r{typename Scalar<k, P, H>::Uninitialized{}};
    r.value = a.value * a.value;
    r.gradient = (P(2) * a.value) * a.gradient;
    if constexpr (H) {
        r.hessian = P(2) * (a.value * a.hessian + a.gradient * a.gradient.transpose());
    }
    return r;
}

// f(a) from f's value f0 and its first and second derivatives f1, f2 at a's value.
template <int k, typename P, bool H>
Scalar<k, P, H> chain(const Scalar<k, P, H>& a, const P& f0, const P& f1, const P& f2) {
    Scalar<k, P, H> r{typename Scalar<k, P, H>::Uninitialized{}};
    r.value = f0;
    r.gradient = f1 * a.gradient;
    if constexpr (H) {
        r.hessian = f1 * a.hessian + (f2 * a.gradient) * a.gradient.transpose();
    }
    return r;
}

template <int k, typename P, bool H>
Scalar<k, P, H> sqrt(const Scalar<k, P, H>& a) {
    using std::sqrt;
    const P s = sqrt(a.value);
    return chain(a, s, P(0.5) / s, P(-0.25) / (s * a.value));
}

// The same names on doubles, so one generic formula compiles for every coordinate type.
inline double square(double d) {
    return d * d;
}
inline double sqrt(double d) {
    return std::sqrt(d);
}

}  // namespace Diff

namespace Eigen {

// The active scalar is its own real type: Eigen compares a squared norm with an active 0
// (built from the double 0), and that comparison reads values only.
template <int k, typename P, bool H>
struct NumTraits<Diff::Scalar<k, P, H>> : GenericNumTraits<P> {
    using Real = Diff::Scalar<k, P, H>;
    using NonInteger = Diff::Scalar<k, P, H>;
    using Nested = Diff::Scalar<k, P, H>;
    using Literal = Diff::Scalar<k, P, H>;
    enum {
        IsComplex = 0,
        IsInteger = 0,
        IsSigned = 1,
        RequireInitialization = 1,
        ReadCost = 1 + k + (H ? k * k : 0),
        AddCost = 1 + k + (H ? k * k : 0),
        MulCost = 1 + 2 * k + (H ? 4 * k * k : 0),
    };
};

// An active scalar minus a double is an active scalar: lets "active 3-vector - Vector3d"
// be written as one expression.
template <int k, typename P, bool H>
struct ScalarBinaryOpTraits<Diff::Scalar<k, P, H>, P,
                            internal::scalar_difference_op<Diff::Scalar<k, P, H>, P>> {
    using ReturnType = Diff::Scalar<k, P, H>;
};

}  // namespace Eigen
