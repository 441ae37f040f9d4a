/*
 * Shrinks a mesh before a run by joining vertices linked by relatively tiny edges and dropping
 * vertices that no face uses, then carries the results back to the full vertex list. Input that
 * fails the first checks, or has nothing to shrink, comes back without the reduced flag and with
 * its maps unfilled. Otherwise a union-find over the input vertices gives each group one
 * representative, and vertex_of maps input numbers to reduced ones, -1 for an unused vertex. Both
 * expansions read that map and the representatives' input positions, so they need a reduced mesh
 * and rest positions in the input's numbering.
 */
#include "fast/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <utility>

#include "core/topology.hpp"
#include "module/prepare.hpp"

namespace Fast {
namespace {

// Whether the preparation must see the mesh as it stands: an index out of range, a fixed
// vertex listed twice, a non-finite coordinate or an edge the zero rule refuses are its to
// report, in the input's numbering.
bool left_to_preparation(const std::vector<Eigen::Vector3d>& vertices,
                         const std::vector<std::vector<int>>& faces,
                         const std::vector<int>& fixed_vertices) {
    const int n = static_cast<int>(vertices.size());
    for (const Eigen::Vector3d& p : vertices) {
        if (!p.allFinite()) {
            return true;
        }
    }
    // A face with fewer than three corners is handed over too. The zero-edge test skips triangles,
    // and both indices are range-checked before they are used to read a position.
    for (const std::vector<int>& f : faces) {
        if (f.size() < 3) {
            return true;
        }
        for (std::size_t i = 0; i < f.size(); ++i) {
            const int a = f[i];
            const int b = f[(i + 1) % f.size()];
            if (a < 0 || a >= n || b < 0 || b >= n) {
                return true;
            }
            if (f.size() >= 4 && Quadlevel::is_near_zero_edge(Quadlevel::edge_length(
                                     vertices[static_cast<std::size_t>(a)],
                                     vertices[static_cast<std::size_t>(b)]))) {
                return true;
            }
        }
    }
    std::vector<char> listed(vertices.size(), 0);
    for (const int v : fixed_vertices) {
        if (v < 0 || v >= n || listed[static_cast<std::size_t>(v)] != 0) {
            return true;
        }
        listed[static_cast<std::size_t>(v)] = 1;
    }
    return false;
}

}  // namespace

ReducedMesh reduce_mesh(const std::vector<Eigen::Vector3d>& vertices,
                        const std::vector<std::vector<int>>& faces,
                        const std::vector<int>& fixed_vertices) {
    ReducedMesh out;
    const std::size_t n = vertices.size();
    if (n == 0 || left_to_preparation(vertices, faces, fixed_vertices)) {
        return out;
    }
    // Which vertices a face uses, and the longest edge at every vertex of the faces with
    // windows (those of four or more corners, whose edges the run is scaled by).
    std::vector<double> longest(n, 0.0);
    // Triangles mark their vertices as used but add nothing to the longest lengths, and their
    // edges are not merged by themselves below.
    std::vector<char> used(n, 0);
    for (const std::vector<int>& f : faces) {
        for (std::size_t i = 0; i < f.size(); ++i) {
            const std::size_t a = static_cast<std::size_t>(f[i]);
            const std::size_t b = static_cast<std::size_t>(f[(i + 1) % f.size()]);
            used[a] = 1;
            if (f.size() < 4) {
                continue;
            }
            const double length = Quadlevel::edge_length(vertices[a], vertices[b]);
            longest[a] = std::max(longest[a], length);
            longest[b] = std::max(longest[b], length);
        }
    }
    std::vector<int> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    for (const std::vector<int>& f : faces) {
        for (std::size_t i = 0; i < f.size() && f.size() >= 4; ++i) {
            const int a = f[i];
            const int b = f[(i + 1) % f.size()];
            if (a == b) {
                continue;
            }
            const std::size_t ia = static_cast<std::size_t>(a);
            const std::size_t ib = static_cast<std::size_t>(b);
            const double length = Quadlevel::edge_length(vertices[ia], vertices[ib]);
            // Tiny is relative: the edge is measured against the longer of its two ends' longest
            // edges, not against a fixed length. Merging is transitive, so a chain of tiny edges
            // becomes one group even if its ends lie further apart than the threshold.
            if (length < tiny_edge_ratio * std::max(longest[ia], longest[ib])) {
                const int ra = set_root(parent, a);
                const int rb = set_root(parent, b);
                if (ra != rb) {
                    // The group's root is its lowest vertex: the representative.
                    parent[static_cast<std::size_t>(std::max(ra, rb))] = std::min(ra, rb);
                    // Counts joins, not tiny edges: an edge seen again from a neighbouring face
                    // finds equal roots and adds nothing, and three tiny edges in a ring count as
                    // two.
                    ++out.merged_edges;
                }
            }
        }
    }
    out.unused_vertices =
        static_cast<int>(std::count(used.begin(), used.end(), static_cast<char>(0)));
    // (A mesh without faces has nothing to run: it goes through as it stands.)
    if ((out.merged_edges == 0 && out.unused_vertices == 0) ||
        out.unused_vertices == static_cast<int>(n)) {
        return out;
    }
    out.reduced = true;
    out.vertex_of.assign(n, -1);
    // Roots are numbered first, in increasing input order. Edges join only used vertices, so a
    // used vertex's root is used as well and has its number when the next loop looks it up.
    for (std::size_t v = 0; v < n; ++v) {
        if (used[v] == 0) {
            continue;
        }
        const int root = set_root(parent, static_cast<int>(v));
        if (root == static_cast<int>(v)) {
            out.vertex_of[v] = static_cast<int>(out.representative.size());
            out.representative.push_back(root);
            out.vertices.push_back(vertices[v]);
        }
    }
    for (std::size_t v = 0; v < n; ++v) {
        if (used[v] != 0) {
            out.vertex_of[v] =
                out.vertex_of[static_cast<std::size_t>(set_root(parent, static_cast<int>(v)))];
        }
    }
    // Faces in the reduced numbering, without the second corner of a merged edge; a face
    // left with fewer than three corners has nothing to planarize and is left out.
    out.faces.reserve(faces.size());
    // The input number is kept beside the reduced one to tell a merged neighbour from a corner the
    // input itself repeats, which stays. With 1 merged into 0, face 0 1 2 3 becomes 0 0 1 2 in
    // reduced numbers and is stored as 0 1 2.
    std::vector<std::pair<int, int>> corners;  // (reduced, input)
    for (const std::vector<int>& f : faces) {
        corners.clear();
        for (const int c : f) {
            const int r = out.vertex_of[static_cast<std::size_t>(c)];
            if (!corners.empty() && corners.back().first == r && corners.back().second != c) {
                continue;
            }
            corners.emplace_back(r, c);
        }
        // The ring closes on itself, so the last corner can be in the first one's group: with the
        // same merge, face 1 2 3 0 reads 0 1 2 0 and loses its final 0.
        while (corners.size() > 1 && corners.front().first == corners.back().first &&
               corners.front().second != corners.back().second) {
            corners.pop_back();
        }
        // After a face is left out, later faces have lower indices than in the input. Its vertices
        // keep their reduced numbers.
        if (corners.size() < 3) {
            continue;
        }
        std::vector<int> face;
        face.reserve(corners.size());
        for (const auto& corner : corners) {
            face.push_back(corner.first);
        }
        out.faces.push_back(std::move(face));
    }
    // One fixed member makes the whole group's reduced vertex fixed. It is listed once however
    // many members are fixed, and fixed vertices without a face are passed over.
    std::vector<char> fixed(out.vertices.size(), 0);
    for (const int v : fixed_vertices) {
        const int r = out.vertex_of[static_cast<std::size_t>(v)];
        if (r >= 0 && fixed[static_cast<std::size_t>(r)] == 0) {
            fixed[static_cast<std::size_t>(r)] = 1;
            out.fixed.push_back(r);
        }
    }
    // The share of vertices that remain: 8 left of 10 gives 0.8.
    out.weight_factor = static_cast<double>(out.vertices.size()) / static_cast<double>(n);
    return out;
}

// Unused vertices keep their rest position and representatives take the reduced one exactly. Other
// members keep their input offset from the representative: if it moves from 1.0 to 1.5, a member
// at 1.001 goes to 1.501. Adding the offset back can round, hence the separate case for a group
// that has not moved.
std::vector<Eigen::Vector3d> ReducedMesh::expand(
    const std::vector<Eigen::Vector3d>& rest,
    const std::vector<Eigen::Vector3d>& reduced_positions) const {
    std::vector<Eigen::Vector3d> positions = rest;
    for (std::size_t v = 0; v < rest.size(); ++v) {
        const int r = vertex_of[v];
        if (r < 0) {
            continue;
        }
        const std::size_t ir = static_cast<std::size_t>(r);
        const int first = representative[ir];
        if (static_cast<int>(v) == first) {
            positions[v] = reduced_positions[ir];
        } else if (reduced_positions[ir] != vertices[ir]) {  // a group that stays keeps its bits
            positions[v] = reduced_positions[ir] + (rest[v] - vertices[ir]);
        }
    }
    return positions;
}

// Here reduced_scaled is already in scaled units while rest and the stored vertices are not, so
// only the offset is multiplied: at scale 2, an offset of 0.001 adds 0.002. An unused vertex gets
// its scaled rest position.
Eigen::VectorXd ReducedMesh::expand_scaled(const std::vector<Eigen::Vector3d>& rest,
                                           const Eigen::VectorXd& reduced_scaled,
                                           double scale) const {
    Eigen::VectorXd x(3 * static_cast<Eigen::Index>(rest.size()));
    for (std::size_t v = 0; v < rest.size(); ++v) {
        const Eigen::Index at = 3 * static_cast<Eigen::Index>(v);
        const int r = vertex_of[v];
        if (r < 0) {
            x.segment<3>(at) = scale * rest[v];
            continue;
        }
        const Eigen::Index from = 3 * static_cast<Eigen::Index>(r);
        x.segment<3>(at) = reduced_scaled.segment<3>(from) +
                           scale * (rest[v] - vertices[static_cast<std::size_t>(r)]);
    }
    return x;
}

}  // namespace Fast
