// Preparation of a mesh for planarization: the quad windows and the near-zero-edge rule,
// the scale factor, the basis of free coordinates and the scaled rest positions.
#include "module/prepare.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "diff/diagnostics.hpp"

namespace Quadlevel {
namespace {

// Triplet rows and columns are 32-bit: 3n must stay below 2^31.
constexpr std::size_t max_vertex_count =
    static_cast<std::size_t>(std::numeric_limits<int>::max()) / 3;

int checked_vertex_count(const std::vector<Eigen::Vector3d>& vertices) {
    if (vertices.size() > max_vertex_count) {
        DIFF_ERROR("The mesh has " << vertices.size() << " vertices; at most " << max_vertex_count
                                   << " are supported.");
    }
    return static_cast<int>(vertices.size());
}

bool all_finite(const std::vector<Eigen::Vector3d>& vertices) {
    for (const Eigen::Vector3d& v : vertices) {
        if (!v.allFinite()) {
            return false;
        }
    }
    return true;
}

}  // namespace

double edge_length(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    const Eigen::Vector3d delta = a - b;
    return std::sqrt((delta.x() * delta.x() + delta.y() * delta.y()) + delta.z() * delta.z());
}

QuadWindows build_quad_windows(const std::vector<Eigen::Vector3d>& vertices,
                               const std::vector<std::vector<int>>& faces) {
    const int n = checked_vertex_count(vertices);
    QuadWindows result;
    result.shortest_edge = std::numeric_limits<double>::infinity();
    for (std::size_t face_index = 0; face_index < faces.size(); ++face_index) {
        const std::vector<int>& f = faces[face_index];
        const int l = static_cast<int>(f.size());
        DIFF_ASSERT_GEQ(l, 3);
        // Every index is checked before any position is read with it.
        for (const int index : f) {
            if (index < 0 || index >= n) {
                DIFF_ERROR("Face " << face_index << " refers to vertex " << index
                                   << ", but the mesh has " << n << " vertices.");
            }
        }
        if (l == 3) {
            continue;
        }
        for (int i = 0; i < l; ++i) {
            const int next = (i + 1) % l;
            result.windows.emplace_back(f[i], f[next], f[(i + 2) % l], f[(i + 3) % l]);
            const double e = edge_length(vertices[f[i]], vertices[f[next]]);
            if (is_near_zero_edge(e)) {
                result.windows.clear();
                result.degenerate = true;
                return result;
            }
            if (e < result.shortest_edge) {
                result.shortest_edge = e;
            }
        }
    }
    return result;
}

namespace {

// The first near-zero edge of the faces size_of(f) corners long, corner i of face f being
// vertex corner(f, i).
template <class SizeOf, class Corner>
NearZeroEdge first_near_zero_edge(const std::vector<Eigen::Vector3d>& vertices,
                                  std::size_t face_count, const SizeOf& size_of,
                                  const Corner& corner) {
    const int n = checked_vertex_count(vertices);
    for (std::size_t face_index = 0; face_index < face_count; ++face_index) {
        const int l = size_of(face_index);
        if (l < 4) {
            continue;
        }
        for (int i = 0; i < l; ++i) {
            const int index = corner(face_index, i);
            if (index < 0 || index >= n) {
                DIFF_ERROR("Face " << face_index << " refers to vertex " << index
                                   << ", but the mesh has " << n << " vertices.");
            }
        }
        for (int i = 0; i < l; ++i) {
            const int next = (i + 1) % l;
            const int a = corner(face_index, i);
            const int b = corner(face_index, next);
            const double e = edge_length(vertices[static_cast<std::size_t>(a)],
                                         vertices[static_cast<std::size_t>(b)]);
            if (is_near_zero_edge(e)) {
                return NearZeroEdge{static_cast<int>(face_index), a, b, e};
            }
        }
    }
    return {};
}

}  // namespace

NearZeroEdge find_near_zero_edge(const std::vector<Eigen::Vector3d>& vertices,
                                 const std::vector<std::vector<int>>& faces) {
    return first_near_zero_edge(
        vertices, faces.size(), [&](std::size_t f) { return static_cast<int>(faces[f].size()); },
        [&](std::size_t f, int i) { return faces[f][static_cast<std::size_t>(i)]; });
}

NearZeroEdge find_near_zero_edge(const std::vector<Eigen::Vector3d>& vertices,
                                 const int64_t* offsets, std::size_t face_count,
                                 const int64_t* indices) {
    return first_near_zero_edge(
        vertices, face_count,
        [&](std::size_t f) { return static_cast<int>(offsets[f + 1] - offsets[f]); },
        [&](std::size_t f, int i) { return static_cast<int>(indices[offsets[f] + i]); });
}

Eigen::SparseMatrix<double> build_basis(int vertex_count, const std::vector<int>& fixed_vertices) {
    const int n = vertex_count;
    Eigen::SparseMatrix<double> B(3 * n, 3 * n);
    if (fixed_vertices.empty()) {
        B.setIdentity();
        return B;
    }
    const int m = 3 * (n - static_cast<int>(fixed_vertices.size()));
    std::vector<bool> fixed(static_cast<std::size_t>(n), false);
    for (const int index : fixed_vertices) {
        if (index < 0 || index >= n) {
            DIFF_ERROR("Fixed vertex " << index << " is out of range: the mesh has " << n
                                       << " vertices.");
        }
        fixed[static_cast<std::size_t>(index)] = true;
    }
    if (m < 0) {
        // The same exception as reserving a negative size, with a message that says why.
        throw std::length_error("More fixed vertices (" + std::to_string(fixed_vertices.size()) +
                                ") than vertices (" + std::to_string(n) + ").");
    }
    std::vector<Eigen::Triplet<double, int>> triplets;
    if (m != 0) {
        triplets.reserve(static_cast<std::size_t>(m));
    }
    int c = 0;
    for (int i = 0; i < n; ++i) {
        if (!fixed[static_cast<std::size_t>(i)]) {
            triplets.emplace_back(3 * i, c, 1.0);
            triplets.emplace_back(3 * i + 1, c + 1, 1.0);
            triplets.emplace_back(3 * i + 2, c + 2, 1.0);
            c += 3;
        }
    }
    DIFF_ASSERT_EQ(c, m);
    B = Eigen::SparseMatrix<double>(3 * n, m);
    B.setFromTriplets(triplets.begin(), triplets.end());
    DIFF_ASSERT_EQ(B.rows(), 3 * n);
    DIFF_ASSERT_EQ(B.cols(), m);
    return B;
}

PreparedMesh prepare_mesh(const std::vector<Eigen::Vector3d>& vertices,
                          const std::vector<std::vector<int>>& faces,
                          const std::vector<int>& fixed_vertices,
                          const QuadlevelSettings& settings) {
    PreparedMesh mesh;
    mesh.n = checked_vertex_count(vertices);

    QuadWindows quads = build_quad_windows(vertices, faces);
    if (quads.degenerate) {
        DIFF_INFO(
            "Quadlevel detected an edge with near zero length! Merge vertices and try again.");
        mesh.degenerate = true;
        return mesh;
    }
    mesh.quad_windows = std::move(quads.windows);
    mesh.W = static_cast<int>(mesh.quad_windows.size());
    if (mesh.W > 0 && !std::isfinite(quads.shortest_edge) && all_finite(vertices)) {
        // Every measured edge overflowed (coordinates beyond ~1e154): the scale factor would
        // be 0 and the unscaled result NaN. (Non-finite coordinates fail later, when the
        // variables are set up.)
        DIFF_ERROR(
            "Every edge length of the faces with four or more corners overflows; scale "
            "the mesh down before planarizing it.");
    }
    // Without a face of four or more corners there is no edge to scale by and nothing to
    // planarize: the run keeps scale 1 and goes through all its checks, and its closeness
    // term, at rest from the start, gives back the input positions.
    mesh.scale_factor = mesh.W > 0 ? 1.0 / quads.shortest_edge : 1.0;
    if (settings.verbose) {
        DIFF_INFO("Quadlevel internal mesh scaling factor: " << mesh.scale_factor);
    }

    mesh.B = build_basis(mesh.n, fixed_vertices);
    // build_basis has checked the fixed list: every index is in range and listed once.
    mesh.free_index.assign(static_cast<std::size_t>(mesh.n), 0);
    for (const int index : fixed_vertices) {
        mesh.free_index[static_cast<std::size_t>(index)] = -1;
    }
    int next_free = 0;
    for (int& entry : mesh.free_index) {
        entry = entry < 0 ? -1 : next_free++;
    }

    mesh.rest_positions.reserve(static_cast<std::size_t>(mesh.n));
    for (const Eigen::Vector3d& position : vertices) {
        mesh.rest_positions.push_back(mesh.scale_factor * position);
    }
    return mesh;
}

}  // namespace Quadlevel
