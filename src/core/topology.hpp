// topology.hpp: the open boundary of a polygon mesh, from its faces alone.
//
// boundary_edges  the edges that belong to exactly one face, each as (smaller vertex,
//                 larger vertex), in increasing order.
// open_boundary   the vertices on those edges, in increasing order.
// set_root        the root of a vertex's set in a union-find forest (parent[r] == r at a
//                 root), the path halved on the way (for merging vertices joined by edges).
//
// Inputs: faces as vertex index lists in boundary order (an edge joins consecutive corners
// and the last corner to the first; an edge from a vertex to itself is no edge). Outputs:
// as above; empty for a closed mesh.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace Fast {

std::vector<std::array<int, 2>> boundary_edges(const std::vector<std::vector<int>>& faces);

std::vector<int> open_boundary(const std::vector<std::vector<int>>& faces);

template <class Index>
Index set_root(std::vector<Index>& parent, Index v) {
    while (parent[static_cast<std::size_t>(v)] != v) {
        Index& up = parent[static_cast<std::size_t>(v)];
        up = parent[static_cast<std::size_t>(up)];
        v = up;
    }
    return v;
}

}  // namespace Fast
