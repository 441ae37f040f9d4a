// Fixtures shared by the tests of the fast engine's linear algebra: the vertices of a noisy
// curved grid, and the product with a symmetric matrix stored as its upper triangle.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <random>
#include <vector>

#include "fast/system.hpp"

namespace test_systems {

// The (n + 1) x (n + 1) vertices of an n x n grid of unit spacing on a saddle-and-dome height
// field, every coordinate moved by up to 0.05 at random (seeded: the same grid every time),
// row by row (vertex i + j * (n + 1) at grid point (i, j)).
inline std::vector<Eigen::Vector3d> noisy_grid_vertices(int n, unsigned seed) {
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
    return vertices;
}

// y = A x for the symmetric matrix whose upper triangle A holds.
inline Eigen::VectorXd multiply(const Fast::UpperCsc& A, const Eigen::VectorXd& x) {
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

}  // namespace test_systems
