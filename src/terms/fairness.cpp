#include "terms/fairness.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <utility>

namespace Fast {

Stencils make_fairness_stencils(const std::vector<std::vector<int>>& faces, int vertex_count) {
    const std::size_t n = static_cast<std::size_t>(std::max(vertex_count, 0));
    // Per vertex: its faces' corner pairs (previous, next) around it, whether every face is a
    // quad, and its edge neighbours.
    std::vector<std::vector<std::array<int, 2>>> around(n);
    std::vector<char> only_quads(n, 1);
    std::map<std::pair<int, int>, int> edge_uses;
    for (const std::vector<int>& f : faces) {
        const std::size_t l = f.size();
        for (std::size_t i = 0; i < l; ++i) {
            const int v = f[i];
            const int prev = f[(i + l - 1) % l];
            const int next = f[(i + 1) % l];
            around[static_cast<std::size_t>(v)].push_back({prev, next});
            if (l != 4) {
                only_quads[static_cast<std::size_t>(v)] = 0;
            }
            if (v != next) {
                ++edge_uses[{std::min(v, next), std::max(v, next)}];
            }
        }
    }
    std::vector<std::vector<int>> neighbours(n);
    std::vector<std::vector<int>> boundary_neighbours(n);
    for (const auto& [edge, uses] : edge_uses) {
        neighbours[static_cast<std::size_t>(edge.first)].push_back(edge.second);
        neighbours[static_cast<std::size_t>(edge.second)].push_back(edge.first);
        if (uses == 1) {
            boundary_neighbours[static_cast<std::size_t>(edge.first)].push_back(edge.second);
            boundary_neighbours[static_cast<std::size_t>(edge.second)].push_back(edge.first);
        }
    }

    Stencils out;
    const auto add_row = [&out](std::initializer_list<std::pair<int, double>> entries) {
        for (const auto& [v, c] : entries) {
            out.vertex.push_back(v);
            out.coefficient.push_back(c);
        }
        out.start.push_back(static_cast<int>(out.vertex.size()));
    };
    for (std::size_t v = 0; v < n; ++v) {
        const int vi = static_cast<int>(v);
        const std::vector<int>& ring = neighbours[v];
        if (ring.empty()) {
            continue;
        }
        if (!boundary_neighbours[v].empty()) {
            // A vertex of one face only is a corner of the boundary, not a point on a line.
            if (boundary_neighbours[v].size() == 2 && around[v].size() >= 2) {
                add_row({{boundary_neighbours[v][0], 1.0},
                         {vi, -2.0},
                         {boundary_neighbours[v][1], 1.0}});
            }
            continue;
        }
        if (only_quads[v] != 0 && around[v].size() == 4 && ring.size() == 4) {
            // The opposite of a neighbour is the one neighbour it shares no face with.
            bool regular = true;
            std::array<int, 4> opposite{-1, -1, -1, -1};
            for (std::size_t a = 0; a < 4 && regular; ++a) {
                for (std::size_t b = 0; b < 4; ++b) {
                    if (a == b) {
                        continue;
                    }
                    bool shares = false;
                    for (const std::array<int, 2>& pair : around[v]) {
                        shares |= (pair[0] == ring[a] && pair[1] == ring[b]) ||
                                  (pair[0] == ring[b] && pair[1] == ring[a]);
                    }
                    if (!shares) {
                        regular &= opposite[a] < 0;
                        opposite[a] = static_cast<int>(b);
                    }
                }
                regular &= opposite[a] >= 0;
            }
            if (regular) {
                for (std::size_t a = 0; a < 4; ++a) {
                    const std::size_t b = static_cast<std::size_t>(opposite[a]);
                    if (a < b) {
                        add_row({{ring[a], 1.0}, {vi, -2.0}, {ring[b], 1.0}});
                    }
                }
                continue;
            }
        }
        const double share = -1.0 / static_cast<double>(ring.size());
        out.vertex.push_back(vi);
        out.coefficient.push_back(1.0);
        for (const int u : ring) {
            out.vertex.push_back(u);
            out.coefficient.push_back(share);
        }
        out.start.push_back(static_cast<int>(out.vertex.size()));
    }
    return out;
}

}  // namespace Fast
