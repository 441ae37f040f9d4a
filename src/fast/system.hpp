// The fast engine's view of a prepared mesh: the energy's elements, the free coordinates,
// and the reduced Newton system in a sparsity pattern fixed once per run.
//
// The energy is the one the reference run minimises, on the same scaled mesh:
//
//     E(x) = w / n * sum_v |x_v - r_v|^2 + 1 / W * sum_windows sum_j d_j^2
//
// with W the number of windows of four consecutive corners. The four windows of a quad are
// rotations of one another with the same four volumes, so a quad is one element of weight
// 4 / W; a face of five or more corners gives one element of weight 1 / W per window.
//
// Assembly writes straight into the values of the reduced Hessian (upper triangle,
// compressed columns, free coordinates only) through offsets computed once. Elements are
// coloured so that no two elements of one colour share a free vertex: within a colour the
// elements are evaluated and scattered in parallel without conflicts, and every entry
// receives its contributions in colour order, so the assembled system is the same to the
// last bit for every thread count.
//
// Inputs: the elements of the faces, the free-vertex index, the scaled rest positions, a
// pool, and the design terms (guard edges and barrier, fairness stencils, holds, closeness
// scales). Outputs: energies at positions x, and per assembly the energy, its gradient over
// the free coordinates and the reduced Hessian in the fixed pattern (UpperCsc).
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/thread_pool.hpp"
#include "linalg/upper_csc.hpp"
#include "terms/closeness.hpp"
#include "terms/edge_barrier.hpp"
#include "terms/fairness.hpp"
#include "terms/window_kernel.hpp"

namespace Fast {

// One planarity element: four corners (vertex indices) and its weight in the energy.
struct Element {
    int corner[4];
    double weight;
};

// The elements of a mesh: one per quad and one per window of every larger face, in face
// order. `window_count` is W (every face of l >= 4 corners counts l windows).
struct Elements {
    std::vector<Element> elements;
    int window_count = 0;
};
Elements make_elements(const std::vector<std::vector<int>>& faces);

// Weights of the closeness term per vertex. The scaled mesh measures every displacement in
// units of its shortest face edge; where the edges around a vertex are far longer than that
// edge (one very short edge, or a component far larger than another) the closeness term
// then outweighs the planarity term at every weight a run reaches, and the run stalls. A
// vertex whose edges have a mean length L of at most `closeness_length_limit` shortest
// edges, which is every vertex of an ordinary mesh, keeps the weight 1 (the energy stays the
// reference run's); one with longer edges gets (closeness_length_limit / L)^2, so that its
// displacements count in units of L / closeness_length_limit. The diagonal shift of
// System::assemble (the run's identity weight and damping) is scaled alike, so that it
// does not outweigh the curvature of such a vertex either. Empty when every weight is 1.
inline constexpr double closeness_length_limit = 1e3;
std::vector<double> closeness_scales(int vertex_count, const std::vector<GuardEdge>& edges);

class System {
  public:
    // `free_index[v]` is the free-vertex number of vertex v (its coordinates are reduced
    // unknowns 3 * free_index[v] + c), or -1 for a fixed vertex. Positions are scaled.
    System(Elements elements, std::vector<int> free_index,
           const std::vector<Eigen::Vector3d>& rest_positions, Diff::ThreadPool& pool,
           std::vector<GuardEdge> guard_edges = {}, EdgeBarrier barrier = {},
           Stencils fairness = {});

    // Multiplies each vertex's closeness term (or hold) by its entry of `scales` (see
    // closeness_scales); empty: by 1.
    void set_closeness_scales(std::vector<double> scales) {
        closeness_.set_scales(std::move(scales));
    }

    // Replaces the closeness term by one hold per vertex (see Hold); empty restores it.
    void set_holds(std::vector<Hold> holds) { closeness_.set_holds(std::move(holds)); }
    const std::vector<Hold>& holds() const { return closeness_.holds(); }
    // The fairness energy is weight * w / n * sum_k |(L x)_k|^2 over the stencils L given to
    // the constructor: `weight` is relative to the closeness weight w, so the balance of
    // closeness and smoothness stays the same as w falls.
    void set_fairness_weight(double weight) { fairness_.set_weight(weight); }
    // sum_k |(L x)_k|^2 (without weights), and the largest |(L x)_k|.
    double fairness_sum(const Eigen::VectorXd& x, double* largest = nullptr) const {
        return fairness_.sum(x, largest);
    }

    int vertex_count() const { return n_; }
    int free_count() const { return 3 * free_vertices_; }
    const std::vector<int>& free_index() const { return free_index_; }
    int colour_count() const { return static_cast<int>(colours_.size()); }
    // The element numbers of each colour, in the order assembly runs them: no two elements
    // of one colour share a free vertex. Elements without a free corner are in none.
    const std::vector<std::vector<int>>& colours() const { return colours_; }
    const std::vector<Element>& elements() const { return elements_; }

    // The evaluations below write the system's own per-element scratch (summed in element
    // order, so that every thread count gives the same bits): one thread at a time.

    // Energy at positions x (3n, vertex-major) with closeness weight w, the edge guard's
    // barrier included (+infinity when an edge is at or below the guard's floor).
    double energy(const Eigen::VectorXd& x, double w);

    // The planarity term alone: no closeness, no edge guard.
    double planarity_energy(const Eigen::VectorXd& x);

    // The shortest edge over its rest length (1 without guard edges).
    double shortest_edge_ratio(const Eigen::VectorXd& x) const;

    // Energy, its gradient over the free coordinates and the reduced Hessian (Gauss-Newton
    // or exact, see window_kernel.hpp; the closeness part is exact) plus `diagonal_shift`
    // (times the vertex's closeness scale) on the diagonal, written into `hessian`, whose
    // pattern is fixed by the constructor.
    // With the exact kind an element Hessian is projected to positive semi-definiteness
    // by clamping its negative eigenvalues to zero; `exact_unprojected` leaves it as it is.
    double assemble(const Eigen::VectorXd& x, double w, HessianKind kind, double diagonal_shift,
                    Eigen::VectorXd& gradient, UpperCsc& hessian);

    // The fixed pattern of the reduced Hessian, values zero.
    UpperCsc pattern() const;

  private:
    // Where the 3 x 3 block of two corners of an element goes in the upper triangle.
    struct Block {
        int column_vertex;  // free vertex whose three columns hold the block
        int row_offset;     // offset of the block's first row within those columns
        std::uint8_t a, b;  // element corners (a <= b)
        std::uint8_t kind;  // see system.cpp
    };

    template <HessianKind kind>
    void assemble_elements(const Eigen::VectorXd& x, Eigen::VectorXd& gradient, UpperCsc& hessian);
    // Every element's value into the scratch, summed in element order.
    double element_energy(const Eigen::VectorXd& x);
    Block block_of(int u, int v, std::uint8_t a, std::uint8_t b) const;
    double sum_element_values() const;

    int n_ = 0;
    int free_vertices_ = 0;
    std::vector<Element> elements_;
    std::vector<int> free_index_;
    std::vector<int> column_start_;
    std::vector<int> neighbour_start_;  // lower neighbours of each free vertex ...
    std::vector<int> neighbour_;        // ... in increasing order
    // Per element, for each of its 10 corner pairs, the offset of the pair's block among
    // the rows of its columns (the columns and the kind follow from the corners).
    std::vector<int> block_offsets_;
    std::vector<std::vector<int>> colours_;  // element numbers of each colour
    std::vector<int> inert_;                 // elements without a free corner
    std::vector<double> element_value_;      // per element, summed in element order
    // The terms besides the planarity elements.
    EdgeBarrierTerm barrier_;
    ClosenessTerm closeness_;
    FairnessTerm fairness_;
    Diff::ThreadPool& pool_;
};

}  // namespace Fast
