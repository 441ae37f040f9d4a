// energies.hpp: the two energies of the planarization run.
//
// make_closeness_energy   w |x_v - r_v|^2 / n for vertex v: the closeness to the scaled rest
//                         positions r, with the current closeness weight w read by reference.
// make_planarity_energy   the planarity energy of one quad window (four consecutive corners).
//
// Each is one closure generic in the element type, so the same body is evaluated on doubles
// (value) and on gradient- and Hessian-carrying active scalars (diff/scalar.hpp). The
// closures hold references to the run's data (rest positions, windows, counts, weight) and
// read it afresh at every evaluation, so that data must outlive the objective.
// Inputs: an element's vertex positions; output: its energy.
#pragma once

#include <Eigen/Core>
#include <Eigen/LU>
#include <type_traits>
#include <vector>

#include "diff/scalar.hpp"
#include "module/quadlevel.hpp"

namespace Quadlevel {

// Closeness of vertex v: w |x_v - r_v|^2 / n, the weighted mean squared displacement from
// the scaled rest positions when summed over all vertices.
inline auto make_closeness_energy(const std::vector<Eigen::Vector3d>& rest_positions,
                                  const double& closeness_weight, const int& n) {
    return [&rest_positions, &closeness_weight, &n](auto& element) {
        using T = typename std::decay_t<decltype(element)>::Scalar;
        const Eigen::Matrix<T, 3, 1> x = element.variables(element.handle);
        const Eigen::Vector3d& r = rest_positions[static_cast<std::size_t>(element.handle)];
        const Eigen::Matrix<T, 3, 1> D = x - r;
        const T S = D.squaredNorm();
        return T((closeness_weight * S) / static_cast<double>(n));
    };
}

// Planarity of quad window i: the sum over j of det[ê_j, ê_j+1, ê_j+2]^2, the squared volumes
// spanned by three consecutive unit edges of the window, divided by the window count W.
// All four volumes vanish exactly when the window is planar.
inline auto make_planarity_energy(const std::vector<QuadWindow>& quad_windows, const int& W) {
    return [&quad_windows, &W](auto& element) {
        using T = typename std::decay_t<decltype(element)>::Scalar;
        using Vector3T = Eigen::Matrix<T, 3, 1>;
        const QuadWindow& q = quad_windows[static_cast<std::size_t>(element.handle)];

        // Requested one at a time, in the order q1, q0, q2, q1, q3, q2, q0, q3: four distinct
        // corners then take the local slots q1: 0-2, q0: 3-5, q2: 6-8, q3: 9-11.
        Vector3T edges[4];
        for (int j = 0; j < 4; ++j) {
            const Vector3T head = element.variables(q[(j + 1) % 4]);
            const Vector3T tail = element.variables(q[j]);
            edges[j] = (head - tail).normalized();
        }

        T E = T(0.0);
        for (int j = 0; j < 4; ++j) {
            Eigen::Matrix<T, 3, 3> M;
            M << edges[j], edges[(j + 1) % 4], edges[(j + 2) % 4];
            const T d = M.determinant();
            E += Diff::square(d);
        }
        return T(E / static_cast<double>(W));
    };
}

}  // namespace Quadlevel
