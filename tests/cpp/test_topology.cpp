// The open boundary from the faces alone: the edges of exactly one face and their vertices,
// on meshes with and without a boundary, with faces of mixed sizes and a repeated corner.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/topology.hpp"

namespace {

struct TopologyCase {
    std::string name;
    std::vector<std::vector<int>> faces;
    std::vector<std::array<int, 2>> edges;
    std::vector<int> vertices;
};

std::vector<TopologyCase> topology_cases() {
    return {
        {"one quad", {{3, 1, 0, 2}}, {{0, 1}, {0, 2}, {1, 3}, {2, 3}}, {0, 1, 2, 3}},
        // 0 1 2 / 3 4 5 / 6 7 8: the centre vertex 4 and the inner edges are not boundary.
        {"2 x 2 grid",
         {{0, 1, 4, 3}, {1, 2, 5, 4}, {3, 4, 7, 6}, {4, 5, 8, 7}},
         {{0, 1}, {0, 3}, {1, 2}, {2, 5}, {3, 6}, {5, 8}, {6, 7}, {7, 8}},
         {0, 1, 2, 3, 5, 6, 7, 8}},
        {"closed cube",
         {{0, 1, 2, 3}, {4, 7, 6, 5}, {0, 4, 5, 1}, {1, 5, 6, 2}, {2, 6, 7, 3}, {3, 7, 4, 0}},
         {},
         {}},
        // A triangle and a pentagon sharing the edge 1-2; the pentagon repeats corner 4, an
        // edge from a vertex to itself that is no edge.
        {"triangle and pentagon with a repeated corner",
         {{0, 1, 2}, {2, 1, 3, 4, 4}},
         {{0, 1}, {0, 2}, {1, 3}, {2, 4}, {3, 4}},
         {0, 1, 2, 3, 4}},
        {"no faces", {}, {}, {}},
    };
}

TEST(Topology, BoundaryEdgesAndVerticesAreThoseOfExactlyOneFace) {
    for (const TopologyCase& c : topology_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Fast::boundary_edges(c.faces), c.edges);
        EXPECT_EQ(Fast::open_boundary(c.faces), c.vertices);
    }
}

}  // namespace
