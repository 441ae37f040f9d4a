/*
 * Turns mesh connectivity into sparse rows of vertex weights, then charges the weighted sum of
 * their squared lengths as an energy. The rows depend on the faces alone, so they are built once
 * and handed to the term, which applies them to new positions at each evaluation. Before
 * derivatives are taken, the Hessian entries must have been placed for the same numbering of free
 * vertices that the Assembly uses; until then only the gradient is added. The weight starts at 0,
 * which leaves the energy at 0 until one is set.
 */
#include "terms/fairness.hpp"

#include <algorithm>
#include <array>
#include <cmath>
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
    // The key holds the smaller vertex first, so two faces that run along an edge in opposite
    // directions count towards the same entry.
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
            // A vertex repeated in succession would make an edge from a vertex to itself, and so a
            // vertex that is its own neighbour.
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
        // One use marks a boundary edge; an edge shared by three or more faces counts as interior
        // here.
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
        // Closes the row by recording its end, which is also the start of the next. The list
        // begins with a 0, so an empty row set is already valid.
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
            // Leaves even when no row was added, so that a boundary vertex never falls through to
            // the umbrella below.
            continue;
        }
        if (only_quads[v] != 0 && around[v].size() == 4 && ring.size() == 4) {
            // The opposite of a neighbour is the one neighbour it shares no face with.
            bool regular = true;
            // Holds places in the ring, not vertex indices; -1 means none found yet. With ring {1,
            // 2, 3, 4} and face pairs (1,2), (2,3), (3,4), (4,1), neighbour 1 shares no face with
            // 3 only, and the result is {2, 3, 0, 1}.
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
                        // A second neighbour without a shared face makes the opposite ambiguous,
                        // and the vertex then gets the umbrella instead.
                        regular &= opposite[a] < 0;
                        opposite[a] = static_cast<int>(b);
                    }
                }
                regular &= opposite[a] >= 0;
            }
            if (regular) {
                for (std::size_t a = 0; a < 4; ++a) {
                    const std::size_t b = static_cast<std::size_t>(opposite[a]);
                    // Sharing a face is symmetric, so each opposite pair turns up from both ends;
                    // this keeps one of them and yields two rows per regular vertex.
                    if (a < b) {
                        add_row({{ring[a], 1.0}, {vi, -2.0}, {ring[b], 1.0}});
                    }
                }
                continue;
            }
        }
        // With three neighbours the row is 1, -1/3, -1/3, -1/3. The coefficients sum to 0, so
        // moving the whole mesh leaves the row unchanged.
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

namespace Fast {

FairnessTerm::FairnessTerm(Stencils stencils, int vertex_count) : stencils_(std::move(stencils)) {
    // Without vertices the factor is 0, which makes the evaluation return 0 early rather than
    // divide by zero.
    inverse_n_ = vertex_count > 0 ? 1.0 / static_cast<double>(vertex_count) : 0.0;
}

// Multiplies every pair of free entries within each row and adds up what different rows give the
// same pair. A row 1, -2, 1 with all vertices free gives 8 on the centre's diagonal, 2 on each
// neighbour's, -4 between centre and neighbour, and 2 between the neighbours. Only the upper
// triangle is kept.
void FairnessTerm::place(const std::vector<int>& free_index,
                         const std::function<int(int u, int v, int c)>& position) {
    const auto free_of = [&free_index](int vertex) {
        return free_index[static_cast<std::size_t>(vertex)];
    };
    // 2 L^T L over the free vertices, in increasing (column, row) order.
    std::map<std::pair<int, int>, double> products;
    for (int k = 0; k < stencils_.rows(); ++k) {
        const int first = stencils_.start[static_cast<std::size_t>(k)];
        const int last = stencils_.start[static_cast<std::size_t>(k) + 1];
        for (int i = first; i < last; ++i) {
            const int u = free_of(stencils_.vertex[static_cast<std::size_t>(i)]);
            if (u < 0) {
                continue;
            }
            for (int j = first; j < last; ++j) {
                const int v = free_of(stencils_.vertex[static_cast<std::size_t>(j)]);
                if (v < u) {  // fixed (-1) or below the diagonal
                    continue;
                }
                products[{v, u}] += 2.0 * stencils_.coefficient[static_cast<std::size_t>(i)] *
                                    stencils_.coefficient[static_cast<std::size_t>(j)];
            }
        }
    }
    // Discards earlier placements, so a repeated call replaces the entries instead of doubling
    // them.
    entries_.clear();
    entries_.reserve(products.size());
    for (const auto& [pair, value] : products) {
        Entry entry{};
        for (int c = 0; c < 3; ++c) {
            // The key is (column, row), hence the swapped order of the arguments.
            entry.position[c] = position(pair.second, pair.first, c);
        }
        entry.value = value;
        entries_.push_back(entry);
    }
}

// Tracks the largest squared length and takes a single root at the end; without rows both results
// are 0.
double FairnessTerm::sum(const Eigen::VectorXd& x, double* largest) const {
    double sum = 0.0;
    double top = 0.0;
    for (int k = 0; k < stencils_.rows(); ++k) {
        Eigen::Vector3d row = Eigen::Vector3d::Zero();
        for (int i = stencils_.start[static_cast<std::size_t>(k)];
             i < stencils_.start[static_cast<std::size_t>(k) + 1]; ++i) {
            row += stencils_.coefficient[static_cast<std::size_t>(i)] *
                   x.segment<3>(3 * stencils_.vertex[static_cast<std::size_t>(i)]);
        }
        const double squared = row.squaredNorm();
        sum += squared;
        top = std::max(top, squared);
    }
    if (largest != nullptr) {
        *largest = std::sqrt(top);
    }
    return sum;
}

double FairnessTerm::value(const Eigen::VectorXd& x, double w) const {
    return evaluate(x, w, nullptr);
}

double FairnessTerm::add_derivatives(const Eigen::VectorXd& x, double w, Assembly& out) const {
    return evaluate(x, w, &out);
}

double FairnessTerm::evaluate(const Eigen::VectorXd& x, double w, Assembly* out) const {
    const double scale = weight_ * w * inverse_n_;
    // Written as a negated comparison so that a NaN scale also ends here.
    if (!(scale > 0.0) || stencils_.rows() == 0) {
        return 0.0;
    }
    double sum = 0.0;
    for (int k = 0; k < stencils_.rows(); ++k) {
        const int first = stencils_.start[static_cast<std::size_t>(k)];
        const int last = stencils_.start[static_cast<std::size_t>(k) + 1];
        Eigen::Vector3d row = Eigen::Vector3d::Zero();
        for (int i = first; i < last; ++i) {
            row += stencils_.coefficient[static_cast<std::size_t>(i)] *
                   x.segment<3>(3 * stencils_.vertex[static_cast<std::size_t>(i)]);
        }
        sum += row.squaredNorm();
        if (out == nullptr) {
            continue;
        }
        for (int i = first; i < last; ++i) {
            // A fixed vertex still contributes its position to the row above, but has no gradient
            // entry to receive a share.
            const int f = out->free_index[static_cast<std::size_t>(
                stencils_.vertex[static_cast<std::size_t>(i)])];
            if (f >= 0) {
                out->gradient.segment<3>(3 * f) +=
                    (2.0 * scale * stencils_.coefficient[static_cast<std::size_t>(i)]) * row;
            }
        }
    }
    // The energy is quadratic, so its Hessian does not depend on x and is added once, after the
    // loop over rows. The factor 2 is already in the stored values, and each value serves all
    // three coordinates because a row never mixes them.
    if (out != nullptr) {
        for (const Entry& entry : entries_) {
            for (int c = 0; c < 3; ++c) {
                out->hessian.value[static_cast<std::size_t>(entry.position[c])] +=
                    scale * entry.value;
            }
        }
    }
    return scale * sum;
}

}  // namespace Fast
