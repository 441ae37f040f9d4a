// Fixtures shared by the tests of the fast engine's linear algebra: the vertices of a noisy
// curved grid, the engine's Newton systems on a mesh, and the product with a symmetric matrix
// stored as its upper triangle.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <random>
#include <utility>
#include <vector>

#include "core/thread_pool.hpp"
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

// The fast engine's Gauss-Newton system H y = rhs of a mesh at its input positions.
struct NewtonSystem {
    Fast::UpperCsc H;
    Eigen::VectorXd rhs;
};

// One system per closeness weight, with every `fixed_every`-th vertex fixed (0: none).
inline std::vector<NewtonSystem> newton_systems(const std::vector<Eigen::Vector3d>& vertices,
                                                const std::vector<std::vector<int>>& faces,
                                                int fixed_every,
                                                const std::vector<double>& weights) {
    std::vector<int> free_index(vertices.size(), -1);
    int free = 0;
    for (std::size_t v = 0; v < vertices.size(); ++v) {
        const bool fixed = fixed_every > 0 && v % static_cast<std::size_t>(fixed_every) == 0;
        free_index[v] = fixed ? -1 : free++;
    }
    Diff::ThreadPool pool(1);
    Fast::System system(Fast::make_elements(faces), free_index, vertices, pool,
                        Fast::make_guard_edges(faces, vertices));
    Eigen::VectorXd x(3 * static_cast<Eigen::Index>(vertices.size()));
    for (std::size_t v = 0; v < vertices.size(); ++v) {
        x.segment<3>(3 * static_cast<Eigen::Index>(v)) = vertices[v];
    }
    std::vector<NewtonSystem> systems;
    for (const double weight : weights) {
        NewtonSystem out{system.pattern(), {}};
        Eigen::VectorXd g;
        system.assemble(x, weight, Fast::HessianKind::gauss_newton, 1e-12, g, out.H);
        out.rhs = -g;
        systems.push_back(std::move(out));
    }
    return systems;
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
