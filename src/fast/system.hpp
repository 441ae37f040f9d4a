// The fast engine's view of a prepared mesh: the free coordinates, the reduced Newton system
// in a sparsity pattern fixed once per run, and the energy as the sum of its terms
// (terms/term.hpp).
//
// The energy is the one the reference run minimises, on the same scaled mesh:
//
//     E(x) = w / n * sum_v |x_v - r_v|^2 + 1 / W * sum_windows sum_j d_j^2
//
// with W the number of windows of four consecutive corners: the closeness term
// (terms/closeness.hpp) and the planarity elements (terms/planarity_term.hpp); the design
// terms add the edge guard (terms/edge_barrier.hpp), the fairness energy
// (terms/fairness.hpp) and holds to the surface or the boundary in place of the plain
// closeness term.
//
// The reduced Hessian (upper triangle, compressed columns, free coordinates only) comes in
// dense 3 x 3 blocks, one per pair of free vertices coupled by an element, a guard edge or a
// fairness stencil; System lays the pattern out and tells the terms where each block goes
// (block_of). Assembly lets every term add its derivatives straight into the values, in an
// order fixed for every run of one set of terms, so that the assembled system is the same to
// the last bit for every thread count.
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
#include "terms/blocks.hpp"
#include "terms/closeness.hpp"
#include "terms/edge_barrier.hpp"
#include "terms/edge_ratio.hpp"
#include "terms/fairness.hpp"
#include "terms/planarity_term.hpp"
#include "terms/window_kernel.hpp"

namespace Fast {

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

    // Keeps every guard edge within the factors of `ratio` of its input length
    // (terms/edge_ratio.hpp); an inactive ratio: no bound.
    void set_edge_ratio(const EdgeRatio& ratio);
    // The face corners the edge guard keeps from turning over (see FoldCorners); none unless
    // set.
    void set_fold_corners(FoldCorners corners) { barrier_.set_corners(std::move(corners)); }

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
    int colour_count() const { return static_cast<int>(planarity_.colours().size()); }
    // The element numbers of each colour, in the order assembly runs them: no two elements
    // of one colour share a free vertex. Elements without a free corner are in none.
    const std::vector<std::vector<int>>& colours() const { return planarity_.colours(); }
    const std::vector<Element>& elements() const { return planarity_.elements(); }

    // The evaluations below write the system's own per-element scratch (summed in element
    // order, so that every thread count gives the same bits): one thread at a time.

    // Energy at positions x (3n, vertex-major) with closeness weight w, the edge guard's
    // barrier included (+infinity when an edge is at or below one of the guard's floors, or a
    // face folds).
    double energy(const Eigen::VectorXd& x, double w);

    // The planarity term alone: no closeness, no edge guard.
    double planarity_energy(const Eigen::VectorXd& x);
    // The edge guard's energy at x and closeness weight w: positive once an edge or a watched
    // corner is in its band.
    double guard_energy(const Eigen::VectorXd& x, double w) const { return barrier_.value(x, w); }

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
    // Where the 3 x 3 block of corners (a, b) of a term's local matrix goes, the corners
    // being the free vertices u and v (-1: fixed, the block is skipped).
    Block block_of(int u, int v, std::uint8_t a, std::uint8_t b) const;

    int n_ = 0;
    int free_vertices_ = 0;
    std::vector<int> free_index_;
    std::vector<int> column_start_;
    std::vector<int> neighbour_start_;  // lower neighbours of each free vertex ...
    std::vector<int> neighbour_;        // ... in increasing order
    // The terms the energy sums.
    PlanarityTerm planarity_;
    EdgeBarrierTerm barrier_;
    EdgeRatioTerm edge_ratio_;
    ClosenessTerm closeness_;
    FairnessTerm fairness_;
};

}  // namespace Fast
