/*
 * Turns the fixed vertices and the boundary setting into per-vertex tables, then tests each face
 * against them corner by corner. One table marks the held vertices; the other, filled only for a
 * sliding boundary, gives each boundary vertex its neighbours along the boundary. The second entry
 * point starts from the resulting face list, measures just those faces and keeps the ones that
 * miss a target. Its measured values are matched to faces by position in that list, so the order
 * must stay the same throughout.
 */
#include "fast/stuck_faces.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/planarity.hpp"
#include "core/topology.hpp"
#include "terms/surface.hpp"

namespace Fast {
namespace {

// Guards the unchecked indexing by corner further down. With n = 4, the indices 0 to 3 pass and 4
// or -1 rejects the whole mesh.
bool indices_valid(const std::vector<std::vector<int>>& faces, int n) {
    for (const std::vector<int>& f : faces) {
        for (const int v : f) {
            if (v < 0 || v >= n) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

std::vector<int> stuck_faces(const std::vector<Eigen::Vector3d>& vertices,
                             const std::vector<std::vector<int>>& faces,
                             const std::vector<int>& fixed_vertices, const Settings& fast) {
    const int n = static_cast<int>(vertices.size());
    std::vector<int> stuck;
    if (fixed_vertices.empty() && fast.boundary == Boundary::free) {
        return stuck;  // nothing is held
    }
    if (!indices_valid(faces, n)) {
        return stuck;
    }
    std::vector<char> held(vertices.size(), 0);
    for (const int v : fixed_vertices) {
        // An index out of range is skipped here, while the rest of the list still counts.
        if (v >= 0 && v < n) {
            held[static_cast<std::size_t>(v)] = 1;
        }
    }
    // Per sliding vertex, its two neighbours along the boundary (-1: none).
    std::vector<std::array<int, 2>> along;
    if (fast.boundary == Boundary::fixed) {
        for (const int v : open_boundary(faces)) {
            held[static_cast<std::size_t>(v)] = 1;
        }
    } else if (fast.boundary == Boundary::slide) {
        const BoundaryCurve curve(vertices, faces, fast.corner_angle);
        for (const int v : curve.corners()) {
            held[static_cast<std::size_t>(v)] = 1;
        }
        // Sized only in this branch: an empty table tells on_own_sides that nothing slides.
        along.assign(vertices.size(), {-1, -1});
        for (const std::array<int, 2>& edge : boundary_edges(faces)) {
            for (int side = 0; side < 2; ++side) {
                std::array<int, 2>& next = along[static_cast<std::size_t>(edge[side])];
                (next[0] < 0 ? next[0] : next[1]) = edge[1 - side];
            }
        }
    }
    // True when both boundary neighbours of corner i are also its neighbours in the quad. Their
    // order depends on the edge list, so both orders are compared. An interior vertex keeps {-1,
    // -1} and never matches.
    const auto on_own_sides = [&](const std::vector<int>& f, std::size_t i) {
        if (along.empty() || f.size() != 4) {
            return false;
        }
        const std::array<int, 2>& next = along[static_cast<std::size_t>(f[i])];
        // Adding 3 steps back one corner without a negative index: for i = 0 it gives corner 3.
        const int before = f[(i + 3) % 4];
        const int after = f[(i + 1) % 4];
        return (next[0] == before && next[1] == after) || (next[0] == after && next[1] == before);
    };
    for (std::size_t k = 0; k < faces.size(); ++k) {
        const std::vector<int>& f = faces[k];
        // Three points always lie in a plane, so triangles have nothing to miss.
        if (f.size() < 4) {
            continue;
        }
        bool fixed_in_place = true;
        // Counts the corners that pass only by sliding. Two held and two sliding corners leave a
        // quad stuck; one held and three sliding do not.
        int sliding = 0;
        for (std::size_t i = 0; i < f.size() && fixed_in_place; ++i) {
            if (held[static_cast<std::size_t>(f[i])] != 0) {
                continue;
            }
            if (on_own_sides(f, i)) {
                ++sliding;
                continue;
            }
            fixed_in_place = false;
        }
        // Three or four corners sliding on the face's own sides: every side is on the
        // boundary, and the face is a part of the mesh of its own that may move.
        if (fixed_in_place && sliding <= 2) {
            stuck.push_back(static_cast<int>(k));
        }
    }
    return stuck;
}

std::vector<int> unreachable_faces(const std::vector<Eigen::Vector3d>& vertices,
                                   const std::vector<std::vector<int>>& faces,
                                   const std::vector<int>& fixed_vertices, const Settings& fast,
                                   double tolerance, double max_deviation) {
    std::vector<int> out;
    // With both targets off no face can miss one, so the search is skipped.
    if (tolerance <= 0.0 && max_deviation <= 0.0) {
        return out;
    }
    const std::vector<int> stuck = stuck_faces(vertices, faces, fixed_vertices, fast);
    if (stuck.empty()) {
        return out;
    }
    std::vector<std::vector<int>> stuck_corners;
    stuck_corners.reserve(stuck.size());
    for (const int f : stuck) {
        stuck_corners.push_back(faces[static_cast<std::size_t>(f)]);
    }
    // Holds every vertex, not just those of stuck faces, because the corner lists keep the mesh's
    // numbering. Vertex 2 fills entries 6 to 8.
    Eigen::VectorXd x(3 * static_cast<Eigen::Index>(vertices.size()));
    for (std::size_t v = 0; v < vertices.size(); ++v) {
        x.segment<3>(3 * static_cast<Eigen::Index>(v)) = vertices[v];
    }
    Diff::ThreadPool pool(1);
    const PlanarityMeasure measure(stuck_corners);
    measure.largest(x, pool);
    // Copied, because the distance pass below refills the per-face values that a reference would
    // see.
    const std::vector<double> planarity = measure.face_values();
    measure.largest_distance(x, pool);
    const std::vector<double>& distance = measure.face_values();
    for (std::size_t k = 0; k < stuck.size(); ++k) {
        // A NaN counts as missing the target.
        const bool planar = tolerance <= 0.0 || planarity[k] <= tolerance;
        // A target of zero or less counts as met. With tolerance 0.01, max_deviation 0 and
        // planarity 0.02, this test passes but the face is still reported.
        const bool close = max_deviation <= 0.0 || distance[k] <= max_deviation;
        if (!(planar && close)) {
            // Maps the position back to the mesh's face index: with stuck = {2, 5}, k = 1 reports
            // face 5.
            out.push_back(stuck[k]);
        }
    }
    return out;
}

}  // namespace Fast
