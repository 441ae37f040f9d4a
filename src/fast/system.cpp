#include "fast/system.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "diff/diagnostics.hpp"

namespace Fast {
namespace {

// Kinds of a block (see System::Block).
enum BlockKind : std::uint8_t {
    skip = 0,      // a corner is fixed
    below = 1,     // rows of corner a, columns of corner b (free index of a < that of b)
    above = 2,     // rows of corner b, columns of corner a
    diagonal = 3,  // a == b: the corner's own diagonal block
    repeated = 4,  // a != b but the same vertex: both blocks land on its diagonal block
};

constexpr int block_pairs = 10;
constexpr std::uint8_t pair_a[block_pairs] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 3};
constexpr std::uint8_t pair_b[block_pairs] = {0, 1, 2, 3, 1, 2, 3, 2, 3, 3};

// Adds the block of corners (a, b) of a local symmetric matrix to the upper triangle.
template <typename Local>
void scatter(double* values, const int* column_start, const Local& H, std::uint8_t kind,
             int corner_a, int corner_b, int column_vertex, int row_offset) {
    const int a = 3 * corner_a;
    const int b = 3 * corner_b;
    const int column = 3 * column_vertex;
    switch (kind) {
        case below:
            for (int j = 0; j < 3; ++j) {
                double* out = values + column_start[column + j] + row_offset;
                for (int i = 0; i < 3; ++i) {
                    out[i] += H(a + i, b + j);
                }
            }
            break;
        case above:
            for (int j = 0; j < 3; ++j) {
                double* out = values + column_start[column + j] + row_offset;
                for (int i = 0; i < 3; ++i) {
                    out[i] += H(b + i, a + j);
                }
            }
            break;
        case diagonal:
            for (int j = 0; j < 3; ++j) {
                double* out = values + column_start[column + j] + row_offset;
                for (int i = 0; i <= j; ++i) {
                    out[i] += H(a + i, a + j);
                }
            }
            break;
        case repeated:
            for (int j = 0; j < 3; ++j) {
                double* out = values + column_start[column + j] + row_offset;
                for (int i = 0; i <= j; ++i) {
                    out[i] += H(a + i, b + j) + H(a + j, b + i);
                }
            }
            break;
        default:
            break;
    }
}

}  // namespace

Elements make_elements(const std::vector<std::vector<int>>& faces) {
    Elements result;
    int64_t windows = 0;
    for (const std::vector<int>& f : faces) {
        const int l = static_cast<int>(f.size());
        if (l < 4) {
            continue;
        }
        windows += l;
        if (l == 4) {
            result.elements.push_back({{f[0], f[1], f[2], f[3]}, 4.0});
            continue;
        }
        for (int i = 0; i < l; ++i) {
            result.elements.push_back(
                {{f[static_cast<std::size_t>(i)], f[static_cast<std::size_t>((i + 1) % l)],
                  f[static_cast<std::size_t>((i + 2) % l)],
                  f[static_cast<std::size_t>((i + 3) % l)]},
                 1.0});
        }
    }
    if (windows > std::numeric_limits<int>::max()) {
        DIFF_ERROR("The mesh has " << windows << " windows of four corners; at most "
                                   << std::numeric_limits<int>::max() << " are supported.");
    }
    result.window_count = static_cast<int>(windows);
    for (Element& element : result.elements) {
        element.weight /= static_cast<double>(windows);
    }
    return result;
}

std::vector<double> closeness_scales(int vertex_count, const std::vector<GuardEdge>& edges) {
    std::vector<double> total(static_cast<std::size_t>(vertex_count), 0.0);
    std::vector<int> count(static_cast<std::size_t>(vertex_count), 0);
    for (const GuardEdge& edge : edges) {
        for (const int v : {edge.a, edge.b}) {
            total[static_cast<std::size_t>(v)] += edge.rest_length;
            ++count[static_cast<std::size_t>(v)];
        }
    }
    std::vector<double> scale(static_cast<std::size_t>(vertex_count), 1.0);
    bool all_one = true;
    for (std::size_t v = 0; v < scale.size(); ++v) {
        const double mean = count[v] > 0 ? total[v] / count[v] : 0.0;
        if (mean > closeness_length_limit) {
            const double unit = closeness_length_limit / mean;
            scale[v] = unit * unit;
            all_one = false;
        }
    }
    if (all_one) {
        scale.clear();
    }
    return scale;
}

System::System(Elements elements, std::vector<int> free_index,
               const std::vector<Eigen::Vector3d>& rest_positions, Diff::ThreadPool& pool,
               std::vector<GuardEdge> guard_edges, EdgeBarrier barrier, Stencils fairness)
    : n_(static_cast<int>(free_index.size())),
      elements_(std::move(elements.elements)),
      free_index_(std::move(free_index)),
      barrier_(std::move(guard_edges), barrier,
               elements.window_count > 0 ? 1.0 / static_cast<double>(elements.window_count) : 1.0),
      closeness_(n_, rest_positions),
      fairness_(std::move(fairness), n_),
      pool_(pool) {
    for (const int f : free_index_) {
        free_vertices_ = std::max(free_vertices_, f + 1);
    }
    if (static_cast<int64_t>(free_vertices_) * 3 > std::numeric_limits<int>::max()) {
        DIFF_ERROR("Too many free vertices for the reduced system: " << free_vertices_);
    }
    const auto free_of = [this](int vertex) {
        return free_index_[static_cast<std::size_t>(vertex)];
    };

    // Free vertex pairs coupled by an element or a guard edge: (column, row), row < column.
    std::vector<std::pair<int, int>> pairs;
    pairs.reserve(elements_.size() * 6 + barrier_.edges().size());
    const auto couple = [&](int a, int b) {
        const int u = free_of(a);
        const int v = free_of(b);
        if (u >= 0 && v >= 0 && u != v) {
            pairs.emplace_back(std::max(u, v), std::min(u, v));
        }
    };
    for (const Element& element : elements_) {
        for (int a = 0; a < 4; ++a) {
            for (int b = a + 1; b < 4; ++b) {
                couple(element.corner[a], element.corner[b]);
            }
        }
    }
    for (const GuardEdge& edge : barrier_.edges()) {
        couple(edge.a, edge.b);
    }
    const Stencils& stencils = fairness_.stencils();
    for (int k = 0; k < stencils.rows(); ++k) {
        for (int i = stencils.start[static_cast<std::size_t>(k)];
             i < stencils.start[static_cast<std::size_t>(k) + 1]; ++i) {
            for (int j = i + 1; j < stencils.start[static_cast<std::size_t>(k) + 1]; ++j) {
                couple(stencils.vertex[static_cast<std::size_t>(i)],
                       stencils.vertex[static_cast<std::size_t>(j)]);
            }
        }
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

    neighbour_start_.assign(static_cast<std::size_t>(free_vertices_) + 1, 0);
    neighbour_.resize(pairs.size());
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        ++neighbour_start_[static_cast<std::size_t>(pairs[p].first) + 1];
        neighbour_[p] = pairs[p].second;
    }
    for (int v = 0; v < free_vertices_; ++v) {
        neighbour_start_[static_cast<std::size_t>(v) + 1] +=
            neighbour_start_[static_cast<std::size_t>(v)];
    }

    // Column 3v + c holds three rows per lower neighbour, then rows 3v .. 3v + c. Only the
    // column starts are kept: the rows follow from the neighbour lists, and pattern() writes
    // them out for the one matrix a run assembles into (keeping them here as well would hold
    // a second copy of the largest part of the pattern for the whole run).
    const int size = 3 * free_vertices_;
    column_start_.assign(static_cast<std::size_t>(size) + 1, 0);
    int64_t entries = 0;
    for (int v = 0; v < free_vertices_; ++v) {
        const int k = neighbour_start_[static_cast<std::size_t>(v) + 1] -
                      neighbour_start_[static_cast<std::size_t>(v)];
        for (int c = 0; c < 3; ++c) {
            column_start_[static_cast<std::size_t>(3 * v + c)] = static_cast<int>(entries);
            entries += 3 * k + c + 1;
        }
    }
    if (entries > std::numeric_limits<int>::max()) {
        DIFF_ERROR("The reduced system has too many entries: " << entries);
    }
    column_start_[static_cast<std::size_t>(size)] = static_cast<int>(entries);

    // Where every block of every element and guard edge goes.
    block_offsets_.resize(elements_.size() * block_pairs);
    for (std::size_t e = 0; e < elements_.size(); ++e) {
        const Element& element = elements_[e];
        for (int p = 0; p < block_pairs; ++p) {
            block_offsets_[e * block_pairs + static_cast<std::size_t>(p)] =
                block_of(free_of(element.corner[pair_a[p]]), free_of(element.corner[pair_b[p]]),
                         pair_a[p], pair_b[p])
                    .row_offset;
        }
    }

    // Greedy colouring: an element takes the smallest colour that no element sharing one
    // of its free vertices has taken before it. Elements without a free vertex write nothing
    // and get no colour.
    std::vector<int> vertex_element_start(static_cast<std::size_t>(free_vertices_) + 1, 0);
    for (const Element& element : elements_) {
        for (const int corner : element.corner) {
            const int f = free_of(corner);
            if (f >= 0) {
                ++vertex_element_start[static_cast<std::size_t>(f) + 1];
            }
        }
    }
    for (int v = 0; v < free_vertices_; ++v) {
        vertex_element_start[static_cast<std::size_t>(v) + 1] +=
            vertex_element_start[static_cast<std::size_t>(v)];
    }
    std::vector<int> vertex_elements(static_cast<std::size_t>(vertex_element_start.back()));
    {
        std::vector<int> fill(vertex_element_start.begin(), vertex_element_start.end() - 1);
        for (std::size_t e = 0; e < elements_.size(); ++e) {
            for (const int corner : elements_[e].corner) {
                const int f = free_of(corner);
                if (f >= 0) {
                    vertex_elements[static_cast<std::size_t>(fill[static_cast<std::size_t>(f)]++)] =
                        static_cast<int>(e);
                }
            }
        }
    }
    std::vector<int> colour(elements_.size(), -1);
    std::vector<char> taken;
    for (std::size_t e = 0; e < elements_.size(); ++e) {
        taken.assign(colours_.size() + 1, 0);
        bool has_free = false;
        for (const int corner : elements_[e].corner) {
            const int f = free_of(corner);
            if (f < 0) {
                continue;
            }
            has_free = true;
            for (int i = vertex_element_start[static_cast<std::size_t>(f)];
                 i < vertex_element_start[static_cast<std::size_t>(f) + 1]; ++i) {
                const int other =
                    colour[static_cast<std::size_t>(vertex_elements[static_cast<std::size_t>(i)])];
                if (other >= 0) {
                    taken[static_cast<std::size_t>(other)] = 1;
                }
            }
        }
        if (!has_free) {
            inert_.push_back(static_cast<int>(e));
            continue;
        }
        int c = 0;
        while (taken[static_cast<std::size_t>(c)] != 0) {
            ++c;
        }
        if (c == static_cast<int>(colours_.size())) {
            colours_.emplace_back();
        }
        colour[e] = c;
        colours_[static_cast<std::size_t>(c)].push_back(static_cast<int>(e));
    }
    element_value_.assign(elements_.size(), 0.0);

    fairness_.place(free_index_, [this](int u, int v, int c) {
        const Block block = block_of(u, v, 0, u == v ? 0 : 1);
        return column_start_[static_cast<std::size_t>(3 * block.column_vertex + c)] +
               block.row_offset + c;
    });
}

System::Block System::block_of(int u, int v, std::uint8_t a, std::uint8_t b) const {
    Block block{0, 0, a, b, skip};
    if (u < 0 || v < 0) {
        return block;
    }
    const auto lower_count = [this](int vertex) {
        return neighbour_start_[static_cast<std::size_t>(vertex) + 1] -
               neighbour_start_[static_cast<std::size_t>(vertex)];
    };
    const auto rank = [this](int column, int row) {
        const auto begin = neighbour_.begin() + neighbour_start_[static_cast<std::size_t>(column)];
        const auto end =
            neighbour_.begin() + neighbour_start_[static_cast<std::size_t>(column) + 1];
        return static_cast<int>(std::lower_bound(begin, end, row) - begin);
    };
    if (u == v) {
        block.kind = a == b ? diagonal : repeated;
        block.column_vertex = v;
        block.row_offset = 3 * lower_count(v);
    } else if (u < v) {
        block.kind = below;
        block.column_vertex = v;
        block.row_offset = 3 * rank(v, u);
    } else {
        block.kind = above;
        block.column_vertex = u;
        block.row_offset = 3 * rank(u, v);
    }
    return block;
}

UpperCsc System::pattern() const {
    UpperCsc matrix;
    matrix.size = free_count();
    matrix.column_start = column_start_;
    const std::size_t entries = static_cast<std::size_t>(column_start_.back());
    matrix.row.resize(entries);
    for (int v = 0; v < free_vertices_; ++v) {
        const int first = neighbour_start_[static_cast<std::size_t>(v)];
        const int last = neighbour_start_[static_cast<std::size_t>(v) + 1];
        for (int c = 0; c < 3; ++c) {
            int at = column_start_[static_cast<std::size_t>(3 * v + c)];
            for (int p = first; p < last; ++p) {
                for (int r = 0; r < 3; ++r) {
                    matrix.row[static_cast<std::size_t>(at++)] =
                        3 * neighbour_[static_cast<std::size_t>(p)] + r;
                }
            }
            for (int r = 0; r <= c; ++r) {
                matrix.row[static_cast<std::size_t>(at++)] = 3 * v + r;
            }
        }
    }
    matrix.value.assign(entries, 0.0);
    return matrix;
}

double System::sum_element_values() const {
    double sum = 0.0;
    for (const double value : element_value_) {
        sum += value;
    }
    return sum;
}

double System::shortest_edge_ratio(const Eigen::VectorXd& x) const {
    return barrier_.shortest_ratio(x);
}

double System::element_energy(const Eigen::VectorXd& x) {
    pool_.parallel_for(static_cast<int64_t>(elements_.size()), [&](int64_t begin, int64_t end) {
        for (int64_t e = begin; e < end; ++e) {
            const Element& element = elements_[static_cast<std::size_t>(e)];
            element_value_[static_cast<std::size_t>(e)] =
                element.weight * window_energy(x.segment<3>(3 * element.corner[0]),
                                               x.segment<3>(3 * element.corner[1]),
                                               x.segment<3>(3 * element.corner[2]),
                                               x.segment<3>(3 * element.corner[3]));
        }
    });
    return sum_element_values();
}

double System::energy(const Eigen::VectorXd& x, double w) {
    const double guard = barrier_.value(x, w);
    if (guard == std::numeric_limits<double>::infinity()) {
        return guard;
    }
    const double planarity = element_energy(x);
    const double hold = closeness_.value(x, w);
    const double fair = fairness_.value(x, w);
    return (hold + planarity) + guard + fair;
}

double System::planarity_energy(const Eigen::VectorXd& x) {
    return element_energy(x);
}

template <HessianKind kind>
void System::assemble_elements(const Eigen::VectorXd& x, Eigen::VectorXd& gradient,
                               UpperCsc& hessian) {
    double* values = hessian.value.data();
    const int* column_start = column_start_.data();
    const auto run_element = [&](int e) {
        const Element& element = elements_[static_cast<std::size_t>(e)];
        Vector12 g;
        Matrix12 H;
        element_value_[static_cast<std::size_t>(e)] = window_derivatives<kind>(
            x.segment<3>(3 * element.corner[0]), x.segment<3>(3 * element.corner[1]),
            x.segment<3>(3 * element.corner[2]), x.segment<3>(3 * element.corner[3]),
            element.weight, g, H);
        if constexpr (kind == HessianKind::exact) {
            const Eigen::SelfAdjointEigenSolver<Matrix12> eigen(H);
            if (eigen.eigenvalues().minCoeff() < 0.0) {
                const Vector12 clamped = eigen.eigenvalues().cwiseMax(0.0);
                H = eigen.eigenvectors() * clamped.asDiagonal() * eigen.eigenvectors().transpose();
            }
        }
        int free[4];
        for (int a = 0; a < 4; ++a) {
            free[a] = free_index_[static_cast<std::size_t>(element.corner[a])];
            if (free[a] >= 0) {
                gradient.segment<3>(3 * free[a]) += g.segment<3>(3 * a);
            }
        }
        // The block of corners (a, b) goes into the columns of the later of their free
        // vertices (see block_of); only its offset there is kept.
        const int* offsets = &block_offsets_[static_cast<std::size_t>(e) * block_pairs];
        for (int p = 0; p < block_pairs; ++p) {
            const int u = free[pair_a[p]];
            const int v = free[pair_b[p]];
            if (u < 0 || v < 0) {
                continue;
            }
            const std::uint8_t block_kind = u == v  ? (pair_a[p] == pair_b[p] ? diagonal : repeated)
                                            : u < v ? below
                                                    : above;
            scatter(values, column_start, H, block_kind, pair_a[p], pair_b[p], std::max(u, v),
                    offsets[p]);
        }
    };
    for (const std::vector<int>& members : colours_) {
        pool_.parallel_for(static_cast<int64_t>(members.size()), [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                run_element(members[static_cast<std::size_t>(i)]);
            }
        });
    }
}

double System::assemble(const Eigen::VectorXd& x, double w, HessianKind kind, double diagonal_shift,
                        Eigen::VectorXd& gradient, UpperCsc& hessian) {
    DIFF_ASSERT_EQ(hessian.value.size(), static_cast<std::size_t>(column_start_.back()));
    gradient.setZero(free_count());
    std::fill(hessian.value.begin(), hessian.value.end(), 0.0);
    // Elements without a free corner only add to the energy.
    for (const int e : inert_) {
        const Element& element = elements_[static_cast<std::size_t>(e)];
        element_value_[static_cast<std::size_t>(e)] =
            element.weight *
            window_energy(x.segment<3>(3 * element.corner[0]), x.segment<3>(3 * element.corner[1]),
                          x.segment<3>(3 * element.corner[2]), x.segment<3>(3 * element.corner[3]));
    }
    if (kind == HessianKind::exact) {
        assemble_elements<HessianKind::exact>(x, gradient, hessian);
    } else if (kind == HessianKind::exact_unprojected) {
        assemble_elements<HessianKind::exact_unprojected>(x, gradient, hessian);
    } else {
        assemble_elements<HessianKind::gauss_newton>(x, gradient, hessian);
    }
    // The terms add into the entries they share in a fixed order: the edge guard first, then
    // the holds before the fairness term, or the plain closeness term after it.
    Assembly out{free_index_,
                 column_start_,
                 diagonal_shift,
                 gradient,
                 hessian,
                 [this, &hessian](int fa, int fb, const Eigen::Matrix<double, 6, 6>& H) {
                     // Where the pair's blocks go, found only when a term adds to them:
                     // most guard edges never do, and keeping the places of every edge
                     // would hold memory in proportion to the mesh for the whole run.
                     for (const Block& block : {block_of(fa, fa, 0, 0), block_of(fa, fb, 0, 1),
                                                block_of(fb, fb, 1, 1)}) {
                         scatter(hessian.value.data(), column_start_.data(), H, block.kind, block.a,
                                 block.b, block.column_vertex, block.row_offset);
                     }
                 }};
    const double guard = barrier_.add_derivatives(x, w, out);
    if (!closeness_.holds().empty()) {
        const double hold = closeness_.add_derivatives(x, w, out);
        const double fair = fairness_.add_derivatives(x, w, out);
        return hold + sum_element_values() + guard + fair;
    }
    const double fair = fairness_.add_derivatives(x, w, out);
    const double hold = closeness_.add_derivatives(x, w, out);
    return (hold + sum_element_values()) + guard + fair;
}

}  // namespace Fast
