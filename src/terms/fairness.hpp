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
// Inputs: the faces (vertex index lists in boundary order) and the vertex count. Outputs:
// the stencils, rows of a sparse matrix L over the vertices; System sums |(L x)_k|^2.
#pragma once

#include <vector>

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

}  // namespace Fast
