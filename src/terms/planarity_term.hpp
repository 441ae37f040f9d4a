// planarity_term.hpp: the planarity energy of a mesh as a term, its windows summed.
//
// Element          one window of four corners and its weight in the energy.
// Elements         the elements of a mesh and the number of its windows.
// make_elements    the elements of a mesh: one per quad (its four windows are rotations of
//                  one another with the same four volumes) and one per window of every
//                  larger face; every window weighs 1 / W, W the number of windows.
// PlanarityTerm    sum over the elements of weight * window_energy (window_kernel.hpp), as
//                  a term.
//
// Elements are coloured so that no two elements of one colour share a free vertex: within
// a colour the elements are evaluated and scattered into the reduced Hessian in parallel
// without conflicts, and every entry receives its contributions in colour order. Each
// element's value goes into a per-element scratch summed in element order, so that value
// and derivatives are the same to the last bit for every thread count; the scratch makes
// the term's evaluations one thread at a time.
//
// Inputs: the faces (for the elements) and a pool of threads; the free-vertex index and
// where each block of two free vertices goes (place); then per evaluation positions x
// (3n, vertex-major). Outputs: the energy, and its gradient and Hessian (Gauss-Newton or
// exact, projected or not, as the Assembly asks) added into an Assembly.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/thread_pool.hpp"
#include "terms/blocks.hpp"
#include "terms/term.hpp"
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

class PlanarityTerm final : public Term {
  public:
    PlanarityTerm(Elements elements, Diff::ThreadPool& pool);

    // Colours the elements over the free vertices (`free_vertices` of them) and keeps where
    // their blocks go: `block_of(u, v, a, b)` is the Block of corners (a, b) of an element
    // whose corners are the free vertices u and v (-1 fixed).
    void place(const std::vector<int>& free_index, int free_vertices,
               const std::function<Block(int u, int v, std::uint8_t a, std::uint8_t b)>& block_of);

    const std::vector<Element>& elements() const { return elements_; }
    int window_count() const { return window_count_; }
    // The element numbers of each colour, in the order assembly runs them: no two elements
    // of one colour share a free vertex. Elements without a free corner are in none.
    const std::vector<std::vector<int>>& colours() const { return colours_; }

    // The closeness weight w plays no part in the planarity energy.
    double value(const Eigen::VectorXd& x, double w) const override;
    // With the exact kind an element Hessian is projected to positive semi-definiteness by
    // clamping its negative eigenvalues to zero; `exact_unprojected` leaves it as it is.
    double add_derivatives(const Eigen::VectorXd& x, double w, Assembly& out) const override;

  private:
    template <HessianKind kind>
    void assemble_elements(const Eigen::VectorXd& x, Assembly& out) const;
    double sum_element_values() const;

    std::vector<Element> elements_;
    int window_count_ = 0;
    // Per element, for each of its 10 corner pairs, the offset of the pair's block among
    // the rows of its columns (the columns and the kind follow from the corners).
    std::vector<int> block_offsets_;
    std::vector<std::vector<int>> colours_;      // element numbers of each colour
    std::vector<int> inert_;                     // elements without a free corner
    mutable std::vector<double> element_value_;  // per element, summed in element order
    Diff::ThreadPool& pool_;
};

}  // namespace Fast
