/*
 * Collects every face side as a vertex pair, sorts the pairs so that equal ones become neighbours,
 * and keeps those occurring once; the boundary vertices come from these edges.
 */
#include "core/topology.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace Fast {

std::vector<std::array<int, 2>> boundary_edges(const std::vector<std::vector<int>>& faces) {
    std::vector<std::pair<int, int>> edges;
    for (const std::vector<int>& f : faces) {
        for (std::size_t i = 0; i < f.size(); ++i) {
            const int a = f[i];
            const int b = f[(i + 1) % f.size()];
            if (a != b) {
                // Smaller index first, so sides walked in opposite directions match: 5 to 2 and 2
                // to 5 both give (2, 5).
                edges.emplace_back(std::min(a, b), std::max(a, b));
            }
        }
    }
    std::sort(edges.begin(), edges.end());
    std::vector<std::array<int, 2>> out;
    for (std::size_t i = 0; i < edges.size();) {
        std::size_t j = i;
        while (j < edges.size() && edges[j] == edges[i]) {
            ++j;
        }
        if (j - i == 1) {
            out.push_back({edges[i].first, edges[i].second});
        }
        i = j;
    }
    return out;
}

std::vector<int> open_boundary(const std::vector<std::vector<int>>& faces) {
    std::vector<int> out;
    for (const std::array<int, 2>& e : boundary_edges(faces)) {
        out.push_back(e[0]);
        out.push_back(e[1]);
    }
    // Edges sharing a vertex repeat it, and std::unique drops only adjacent repeats, hence the
    // sort.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace Fast
