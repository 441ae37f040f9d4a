// The planarity measure users see: for a window of four corners p0..p3, the distance
// between its two diagonal lines (through p0, p2 and through p1, p3) over the mean length of
// the diagonals; for parallel diagonals the distance between the two parallel lines. A quad
// has one such value (its four windows share the diagonals), a face of more corners the
// largest over its windows; triangles are planar. Independent of position and scale, at
// any scale: the corner differences are scaled by a power of two near each face's largest
// coordinate difference, which changes no bit of the value but keeps the products from
// overflowing (near 1e150) or underflowing (near 1e-150).
//
// Inputs: the four corners of a window, or a mesh's faces (vertex index lists in boundary
// order) and then positions x (3n, vertex-major) with a thread pool. Outputs: a window's
// planarity or diagonal-line distance; a mesh's largest over its faces and each face's
// value. The fast engine and the module's planarity function measure with it.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "core/thread_pool.hpp"

namespace Fast {

double window_planarity(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1,
                        const Eigen::Vector3d& p2, const Eigen::Vector3d& p3);
// The distance between the window's diagonal lines itself, in the positions' units: how
// fabricators state a panel's flatness.
double window_distance(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1,
                       const Eigen::Vector3d& p2, const Eigen::Vector3d& p3);

// The measured faces of a mesh (those with four or more corners) and their windows.
class PlanarityMeasure {
  public:
    explicit PlanarityMeasure(const std::vector<std::vector<int>>& faces);

    // Largest planarity over all faces at positions x (3n, vertex-major).
    double largest(const Eigen::VectorXd& x, Diff::ThreadPool& pool) const;
    // Largest diagonal-line distance over all windows at positions x, in their units.
    double largest_distance(const Eigen::VectorXd& x, Diff::ThreadPool& pool) const;
    // Each measured face's value (in face order) from the last call of either.
    const std::vector<double>& face_values() const { return face_value_; }
    // Leaves these faces (indices into the faces given, any order) out of `largest` and
    // `largest_distance`; their entries of `face_values` are still measured.
    void leave_out(const std::vector<int>& faces);

  private:
    template <typename Measure>
    double largest_of(const Eigen::VectorXd& x, Diff::ThreadPool& pool, Measure measure) const;

    std::vector<int> window_start_;  // per measured face, into window_corners_ (4 each)
    std::vector<int> window_corners_;
    std::vector<int> face_of_;    // per given face, its measured index (-1: not measured)
    std::vector<char> left_out_;  // per measured face (empty: none left out)
    mutable std::vector<double> face_value_;
};

}  // namespace Fast
