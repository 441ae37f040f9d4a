// The smoothness (fairness) energy of a polygon mesh: linear stencils whose squares it sums.
//
// At a regular interior vertex v (four quads around it, four neighbours) the mesh's two
// polylines cross; each gives the second difference x_a - 2 x_v + x_b of the opposite
// neighbours a, b. At a boundary vertex with two boundary edges the boundary polyline gives
// the second difference of its two neighbours along the boundary, unless it belongs to one
// face only (a corner, where the boundary turns). Every other vertex of a
// face (irregular interior vertices, vertices of triangles or larger faces) gets the umbrella
// x_v - mean of its edge neighbours. Other boundary vertices (corners, those with other than
// two boundary edges) get no stencil: any would pull them inwards.
//
// Every stencil vanishes on a uniformly spaced straight polyline or planar regular grid, so
// the energy measures bending and uneven spacing, not the mesh's size.
//
// Inputs: the faces (vertex index lists in boundary order) and the vertex count, then per
// evaluation positions x (3n, vertex-major) and the closeness weight w. Outputs: the
// stencils, rows of a sparse matrix L over the vertices; the energy of FairnessTerm and its
// derivatives added into an Assembly.
#pragma once

#include <Eigen/Core>
#include <functional>
#include <vector>

#include "terms/term.hpp"

namespace Fast {

// Rows of a sparse matrix L over the vertices: row k has the entries
// (vertex[i], coefficient[i]) for i in start[k] .. start[k + 1] - 1.
struct Stencils {
    std::vector<int> start{0};
    std::vector<int> vertex;
    std::vector<double> coefficient;

    int rows() const { return static_cast<int>(start.size()) - 1; }
};

Stencils make_fairness_stencils(const std::vector<std::vector<int>>& faces, int vertex_count);

// The fairness energy as a term: weight * w / n * sum_k |(L x)_k|^2 over the rows of the
// stencils L, with `weight` relative to the closeness weight w, so that the balance of
// closeness and smoothness stays the same as w falls (0: no term). Its Hessian is the
// constant 2 weight w / n L^T L on every coordinate, whose entries on free vertex pairs are
// placed in the reduced Hessian once (place).
class FairnessTerm final : public Term {
  public:
    FairnessTerm(Stencils stencils, int vertex_count);

    // Where the entries of 2 L^T L go: `position(u, v, c)` is the place in the reduced
    // Hessian's values of the entry (row 3u + c, column 3v + c), free vertices u <= v.
    void place(const std::vector<int>& free_index,
               const std::function<int(int u, int v, int c)>& position);

    const Stencils& stencils() const { return stencils_; }
    void set_weight(double weight) { weight_ = weight; }
    // sum_k |(L x)_k|^2 (without weights), and the largest |(L x)_k|.
    double sum(const Eigen::VectorXd& x, double* largest = nullptr) const;

    double value(const Eigen::VectorXd& x, double w) const override;
    double add_derivatives(const Eigen::VectorXd& x, double w, Assembly& out) const override;

  private:
    // The energy; with `out` given, also adds its derivatives.
    double evaluate(const Eigen::VectorXd& x, double w, Assembly* out) const;

    Stencils stencils_;
    double inverse_n_ = 0.0;
    double weight_ = 0.0;
    // A nonzero of 2 L^T L on free vertex pairs: its place in the values of each of the three
    // coordinates' diagonals, and its value.
    struct Entry {
        int position[3];
        double value;
    };
    std::vector<Entry> entries_;
};

}  // namespace Fast
