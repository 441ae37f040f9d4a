// result_checks.hpp: what a run's result is judged by besides its planarity, measured in one
// pass over the faces: how far an edge shrank, how far an edge turned, which faces fold and
// which vertex moved furthest against the size of its part of the mesh.
//
// The measures and their rules are those of the package's Python functions of the same
// names (quadlevel.planarity.shortest_edge_ratio, smallest_edge_cosine, folded_faces and
// quadlevel.report.largest_move over part_diagonals); a call of the package judges its result
// with these, the Python functions stay for results judged apart from a run.
//
// Inputs: the positions before and after (n points each) and the faces in compressed rows
// (offsets, indices), every index checked by the caller. Outputs: a ResultChecks record.
// The fold rule's thresholds are the edge guard's (fold_corner_sine and fold_short_edge in
// terms/edge_barrier.hpp).
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <vector>

namespace Fast {

struct ResultChecks {
    // The smallest length of a face edge after over its length before, at most 1 (edges of
    // length 0 before not measured; 1 without measured edges).
    double shortest_edge_ratio = 1.0;
    // The smallest cosine between a face edge's direction before and after, at most 1.
    double smallest_edge_cosine = 1.0;
    // The faces (positions in the face list, increasing) with a watched corner turned over.
    std::vector<int64_t> folded_faces;
    // The vertex whose move over its part's input bounding-box diagonal is largest, and that
    // ratio (infinite where a part of zero diagonal moved; -1 and 0 without vertices).
    int64_t move_vertex = -1;
    double move_ratio = 0.0;
};

ResultChecks check_result(const std::vector<Eigen::Vector3d>& before,
                          const std::vector<Eigen::Vector3d>& after,
                          const std::vector<int64_t>& offsets, const std::vector<int64_t>& indices);

}  // namespace Fast
