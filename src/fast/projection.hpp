// projection.hpp: a cheap way to a loose tolerance, tried before the Newton run.
//
// Local/global projection steps on one factorised matrix. Each step projects every face of
// four or more corners onto its best-fitting plane (through the corners' centroid, normal to
// the direction in which they spread least; the local step) and then moves the free vertices
// to the positions that best fit all those projected faces while holding them to their
// input points with a small weight (the global step: one linear system whose matrix, the
// sum over faces of the centring matrices plus the weight, does not change, so it is
// factorised once). The energy that falls step by step is
//   sum over faces |centred corners - their projection|^2 + weight sum over vertices
//   |x - input|^2,
// whose minimisers are planar up to the weight. A step costs a few triangular solves with a
// sparse factor of one scalar unknown per vertex (a ninth of the Newton system's entries),
// so on a mesh that starts close to a loose tolerance the tolerance is reached in a fraction
// of the Newton run's setup and first factorisation.
//
// An averaging step (average_step) takes one Jacobi step of the global system in place of
// its solve: no factorisation and a step at about the local step's cost, which reaches a
// loose tolerance in fewer seconds wherever a few dozen such steps get there. The matrix is
// built, analysed and factorised only once a step solves with it.
//
// The global step's matrix is factorised by SparseCholesky (CHOLMOD's analysis, with the
// weight as its diagonal shift, so that a lower weight refactorises the same pattern).
//
// Inputs: the rest positions and the starting ones (3n, vertex-major, the prepared mesh's
// scaled units), the faces, the free-vertex index (-1: fixed), the closeness weight (which
// may be lowered between steps, each time with a new factorisation of the same pattern). The
// steps never move a fixed vertex. Determinism: every step gives the same bits on every
// thread count (each vertex sums its faces' contributions in face order).
#pragma once

#include <Eigen/Core>
#include <memory>
#include <vector>

#include "core/thread_pool.hpp"
#include "fast/system.hpp"
#include "linalg/sparse_cholesky.hpp"

namespace Fast {

class PlaneProjection {
  public:
    PlaneProjection(const std::vector<std::vector<int>>& faces, const std::vector<int>& free_index,
                    double weight, Diff::ThreadPool& pool);

    // The closeness weight from now on (the next step factorises the matrix again).
    void set_weight(double weight);
    double weight() const { return weight_; }

    // One local and one global step from x (3n) in place, towards the planes and `rest`;
    // returns the energy at x before the step's global solve (that of its local step).
    // With `kept` (one value in [0, 1] per face of four or more corners, in face order), the
    // local step keeps that fraction of each face's offsets from its plane: the face's
    // target is its own shape flattened only that far (1: as it stands).
    double step(Eigen::VectorXd& x, const Eigen::VectorXd& rest,
                const std::vector<double>* kept = nullptr);

    // One local step and, in place of the global solve, one Jacobi step of it: every free
    // vertex moves by the energy's gradient at x over its diagonal entry of the global
    // step's matrix (the matrix is an M-matrix, so the energy falls). No factorisation: a
    // step costs about what the local step does, and on a mesh that starts close to the
    // tolerance a few of them get there before the factorisation would have been made.
    // Returns the energy at x before the step, as step() does.
    double average_step(Eigen::VectorXd& x, const Eigen::VectorXd& rest,
                        const std::vector<double>* kept = nullptr);

    // The number of free vertices.
    int free_count() const { return free_count_; }

  private:
    // The local step from x: projected_, centroid_ and face_energy_; returns the energy at x.
    double local_step(const Eigen::VectorXd& x, const Eigen::VectorXd& rest,
                      const std::vector<double>* kept);
    // The global step's matrix (matrix_), built, analysed and factorised on the first step
    // that solves with it, and factorised again after a change of the weight.
    void build_matrix();
    void factorise();

    Diff::ThreadPool& pool_;
    int n_ = 0;
    int free_count_ = 0;
    double weight_ = 0.0;
    const std::vector<int>& free_index_;
    std::vector<int> face_start_;  // per measured face, into corner_vertex_
    std::vector<int> corner_vertex_;
    std::vector<int> vertex_start_;  // per vertex, into vertex_corner_: its corners, in order
    std::vector<int> vertex_corner_;
    // A free vertex's couplings to fixed ones through the centring: (fixed vertex, -1/k).
    std::vector<int> fixed_start_;
    std::vector<int> fixed_vertex_;
    std::vector<double> fixed_coefficient_;
    std::vector<int> corner_face_;
    std::vector<double> projected_;  // 3 per corner: the centred corner on its face's plane
    std::vector<double> centroid_;   // 3 per measured face, from the last local step
    std::vector<double> diagonal_;   // per vertex: the matrix's diagonal less the weight
    Eigen::VectorXd moved_;
    bool analysed_ = false;
    double factorised_weight_ = 0.0;
    std::vector<double> face_energy_;
    UpperCsc matrix_;  // the upper triangle without the weight, which the factorisation adds
    std::unique_ptr<SparseCholesky> factor_;  // made with the matrix
    Eigen::MatrixXd rhs_;                     // one column per coordinate
    Eigen::VectorXd column_;
    Eigen::VectorXd solution_;
};

}  // namespace Fast
