// reduce.hpp: the mesh a fast run works on, with the vertices it need not carry removed.
//
// Two kinds of vertices add nothing but cost to a run:
// - vertices no face uses: they never move, yet every one of them is a free vertex of the
//   Newton system, held only by its closeness term;
// - the two ends of an edge of a face of four or more corners far shorter than the edges
//   around it (below `tiny_edge_ratio` of the longest such edge at either end). The run's
//   coordinates are in units of the shortest edge, so the other vertices sit some 1e12 units and
//   more from the origin, where the rounding of a position is a sizeable fraction of that edge: its
//   direction, and with it the energy of its windows, becomes rounding noise that no line
//   search gets past, and the run stalls at the input's planarity.
// The reduced mesh keeps one vertex for each group of vertices joined by such tiny edges and
// drops the unused ones; a face loses the repeated corners of a merged edge (a quad with one
// becomes a triangle). After the run every vertex of a group moves as its group's vertex
// did, so a tiny edge keeps its vector: a face with one measures at most about that edge
// over the face's size, far within any tolerance. Unused vertices come back as they were.
//
// The closeness term averages over the vertices (w / n); the reduced run's weights are
// scaled by n_reduced / n, which keeps every closeness weight meaning what it did.
//
// Inputs: the vertices, faces and fixed vertices of a run. Outputs: the reduced mesh, the
// weight factor, and the expansion of reduced positions (model or scaled units) back to the
// whole mesh.
#pragma once

#include <Eigen/Core>
#include <vector>

namespace Fast {

// An edge shorter than this fraction of the longest edge at either of its ends is merged.
inline constexpr double tiny_edge_ratio = 1e-11;

struct ReducedMesh {
    // false: the mesh is used as it is (every vertex used, no tiny edge, or a mesh the
    // preparation must judge as it stands: a bad index, a non-finite coordinate).
    bool reduced = false;
    std::vector<Eigen::Vector3d> vertices;
    std::vector<std::vector<int>> faces;
    std::vector<int> fixed;
    // The reduced vertex of every input vertex (-1: no face uses it).
    std::vector<int> vertex_of;
    // The input vertex each reduced vertex stands for (the first of its group).
    std::vector<int> representative;
    int merged_edges = 0;     // tiny edges merged
    int unused_vertices = 0;  // vertices no face uses
    // n_reduced / n: closeness weights of the reduced run are the input's times this.
    double weight_factor = 1.0;

    // The input's vertices moved as their reduced vertices moved from `reduced_rest` to
    // `reduced_positions` (in the same units); vertices no face uses keep `rest`.
    std::vector<Eigen::Vector3d> expand(
        const std::vector<Eigen::Vector3d>& rest,
        const std::vector<Eigen::Vector3d>& reduced_positions) const;
    // The same for a stacked vector in scaled units (`scale` times the input's units).
    Eigen::VectorXd expand_scaled(const std::vector<Eigen::Vector3d>& rest,
                                  const Eigen::VectorXd& reduced_scaled, double scale) const;
};

ReducedMesh reduce_mesh(const std::vector<Eigen::Vector3d>& vertices,
                        const std::vector<std::vector<int>>& faces,
                        const std::vector<int>& fixed_vertices);

}  // namespace Fast
