// prepare.hpp: the preparation of a mesh for planarization, shared by both engines.
//
// build_quad_windows  the quad windows (four consecutive corners) of every face with more
//                     than three corners and the shortest edge of those faces, checking the
//                     faces as it reaches them; stops at the first edge of near zero length.
// build_basis         the 3n x m basis B of the free coordinates.
// prepare_mesh        all of it in the run's order: windows and shortest edge, the scale
//                     factor that makes that edge 1, B and the free-vertex index, and the
//                     scaled rest positions.
// find_near_zero_edge the first edge that the run takes as of zero length, for callers that
//                     refuse such a mesh before a run instead of getting their input back.
//
// Inputs: vertex positions (model units), faces as lists of vertex indices in boundary
// order, the indices of the fixed vertices, the settings (for the verbose scale message).
// Outputs: PreparedMesh, or an exception (DIFF_ERROR, DIFF_ASSERT_*) for a face of
// fewer than three corners, an index out of range, a repeated fixed vertex, more fixed
// vertices than vertices (std::length_error) or edges that all overflow.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "module/settings.hpp"

namespace Quadlevel {

using QuadWindow = Eigen::Vector4i;

// The near-zero-edge rule. An edge of a face with four or more corners that is at most this
// long (in model units, whatever the size of the mesh) counts as of zero length: the run
// scales the mesh by its shortest such edge, so it cannot work with one of zero length, and
// it ends with its input unchanged.
constexpr double near_zero_edge_length = 1e-16;

// The length of the edge from a to b as the run measures it: the square root of
// (dx^2 + dy^2) + dz^2, summed in this order.
double edge_length(const Eigen::Vector3d& a, const Eigen::Vector3d& b);

// Whether an edge of this length counts as of zero length (a NaN length does not).
inline bool is_near_zero_edge(double length) {
    return length <= near_zero_edge_length;
}

// Quad windows of all faces with more than three corners, and the shortest edge among
// those faces. Faces are checked as they are reached: fewer than three corners or a vertex
// index outside 0..vertex_count-1 fail. Stops early (degenerate = true) at the first edge of
// near zero length.
struct QuadWindows {
    std::vector<QuadWindow> windows;
    double shortest_edge = 0.0;
    bool degenerate = false;
};
QuadWindows build_quad_windows(const std::vector<Eigen::Vector3d>& vertices,
                               const std::vector<std::vector<int>>& faces);

// The first edge of near zero length of a face with four or more corners, in face order and
// then corner order (the edge from corner i to corner i+1): its face, its two vertices and
// its length. `face` is -1 when there is none. Faces of fewer than four corners are not
// measured; every index of a measured face must lie in 0..n-1 (checked).
struct NearZeroEdge {
    int face = -1;
    int a = -1;
    int b = -1;
    double length = 0.0;
};
NearZeroEdge find_near_zero_edge(const std::vector<Eigen::Vector3d>& vertices,
                                 const std::vector<std::vector<int>>& faces);
// The same for faces given as compressed rows: face f has the vertices
// indices[offsets[f]] .. indices[offsets[f + 1] - 1] (offsets checked by the caller, each index
// read as an int as a face list holds it).
NearZeroEdge find_near_zero_edge(const std::vector<Eigen::Vector3d>& vertices,
                                 const int64_t* offsets, std::size_t face_count,
                                 const int64_t* indices);

// The 3n x m basis of free coordinates: column j holds a 1 in the row of the j-th free
// coordinate (coordinate c of vertex i is row 3i + c). The identity when nothing is fixed.
Eigen::SparseMatrix<double> build_basis(int vertex_count, const std::vector<int>& fixed_vertices);

// A mesh prepared for planarization, shared by both engines: the checked quad windows, the
// scale factor that makes the shortest edge of a face with four or more corners 1, the basis
// of free coordinates, the free-vertex index and the scaled rest positions.
struct PreparedMesh {
    int n = 0;
    std::vector<QuadWindow> quad_windows;
    int W = 0;
    // Set when a face has an edge of near zero length; nothing below is filled then, and
    // the run returns its input.
    bool degenerate = false;
    double scale_factor = 1.0;
    Eigen::SparseMatrix<double> B;
    // Per vertex, its number among the free vertices in increasing order (its coordinates
    // are columns 3k, 3k+1, 3k+2 of B), or -1 for a fixed vertex.
    std::vector<int> free_index;
    std::vector<Eigen::Vector3d> rest_positions;
};

// Checks the faces, builds the windows and measures the edges, writes the scale message
// when verbose, builds the basis (checking the fixed list), the free-vertex index and the
// rest positions, in this order. An edge of near zero length writes the message "Quadlevel
// detected an edge with near zero length! Merge vertices and try again." (whatever
// `verbose` says) and returns with `degenerate` set.
PreparedMesh prepare_mesh(const std::vector<Eigen::Vector3d>& vertices,
                          const std::vector<std::vector<int>>& faces,
                          const std::vector<int>& fixed_vertices,
                          const QuadlevelSettings& settings);

}  // namespace Quadlevel
