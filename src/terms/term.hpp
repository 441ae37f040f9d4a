// term.hpp: one term of the fast engine's energy, as System sums it.
//
// Term      the interface: the term's value at positions x with closeness weight w, and
//           the same value with its gradient and Hessian added into the reduced Newton
//           system.
// Assembly  what a term adds its derivatives into: the gradient over the free coordinates
//           and the reduced Hessian (upper triangle, compressed columns, free coordinates
//           only, in System's pattern of 3 x 3 blocks), with the free-vertex index and the
//           pattern's column starts that locate a vertex's entries, the diagonal shift of
//           the Newton system, the kind of Hessian asked for, and how to add the Hessian
//           of a term of two vertices.
//
// Inputs: positions x (3n, vertex-major, scaled coordinates) and the closeness weight w.
// Outputs: the term's energy; its derivatives added (never assigned) into an Assembly, so
// that System decides the order in which the terms' contributions reach each entry.
#pragma once

#include <Eigen/Core>
#include <functional>
#include <vector>

#include "linalg/upper_csc.hpp"
#include "terms/window_kernel.hpp"

namespace Fast {

struct Assembly {
    // Free vertex of every vertex (its coordinates are reduced unknowns 3 f + c), -1 fixed.
    const std::vector<int>& free_index;
    // Column starts of the pattern `hessian` is in: column 3 f + c ends with its rows
    // 3 f .. 3 f + c, the diagonal entry last.
    const std::vector<int>& column_start;
    // Added to the diagonal of every free vertex (times its closeness scale) by the term that
    // holds the vertices near the design; the other terms leave it alone.
    double diagonal_shift;
    // The Hessian asked for (see window_kernel.hpp); a term with one kind of Hessian only
    // gives that one.
    HessianKind kind;
    Eigen::VectorXd& gradient;
    UpperCsc& hessian;
    // Adds the 6 x 6 Hessian of a term of two vertices a, b (free vertices fa, fb, -1 when
    // fixed; a's coordinates first) into their blocks of `hessian`.
    std::function<void(int fa, int fb, const Eigen::Matrix<double, 6, 6>& H)> add_pair;

    // Adds the derivatives of a term of one edge vector e = x_b - x_a: its gradient g and its
    // Hessian K in e (so -g, +g and [K -K; -K K] for the two vertices).
    void add_edge(int a, int b, const Eigen::Vector3d& g, const Eigen::Matrix3d& K) {
        Eigen::Matrix<double, 6, 6> H;
        H << K, -K, -K, K;
        const int fa = free_index[static_cast<std::size_t>(a)];
        const int fb = free_index[static_cast<std::size_t>(b)];
        if (fa >= 0) {
            gradient.segment<3>(3 * fa) -= g;
        }
        if (fb >= 0) {
            gradient.segment<3>(3 * fb) += g;
        }
        add_pair(fa, fb, H);
    }
};

class Term {
  public:
    virtual ~Term() = default;
    // The term's energy at x.
    virtual double value(const Eigen::VectorXd& x, double w) const = 0;
    // Adds the term's gradient and Hessian at x into `out`; returns value(x, w).
    virtual double add_derivatives(const Eigen::VectorXd& x, double w, Assembly& out) const = 0;
};

}  // namespace Fast
