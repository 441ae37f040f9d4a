/*
 * Builds the sparsity pattern of a reduced Newton system once, then evaluates an energy and its
 * derivatives as a sum of separate terms. The constructor turns every coupled pair of free
 * vertices into sorted neighbour lists, derives the column starts from them, and only then hands
 * out places through block_of(), which reads both. The planarity and fairness terms receive their
 * places at construction, while those of guard-edge pairs are looked up during assembly. A matrix
 * from pattern() has to exist before assemble() can fill it, and assemble() may then be called on
 * it repeatedly because it clears the old values first.
 */
#include "fast/system.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "diff/diagnostics.hpp"

namespace Fast {
// Averages the rest lengths of the edges at each vertex, every edge counting at both of its ends.
// With the limit at 1000, a mean of 2000 gives a unit of 0.5 and a scale of 0.25, while a mean of
// exactly 1000 keeps 1.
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
        // A vertex without edges gets mean 0 instead of 0 / 0, so it stays under the limit and
        // keeps scale 1.
        const double mean = count[v] > 0 ? total[v] / count[v] : 0.0;
        if (mean > closeness_length_limit) {
            const double unit = closeness_length_limit / mean;
            scale[v] = unit * unit;
            all_one = false;
        }
    }
    // An empty vector stands for "all ones", so callers must not index the result without checking
    // for that.
    if (all_one) {
        scale.clear();
    }
    return scale;
}

// Members initialise in the order the class declares them, and this list depends on it: n_ is read
// from the parameter before the vector is moved away, barrier_ asks the finished planarity_ for
// its window count, and closeness_ and fairness_ use n_.
System::System(Elements elements, std::vector<int> free_index,
               const std::vector<Eigen::Vector3d>& rest_positions, Diff::ThreadPool& pool,
               std::vector<GuardEdge> guard_edges, EdgeBarrier barrier, Stencils fairness)
    : n_(static_cast<int>(free_index.size())),
      free_index_(std::move(free_index)),
      planarity_(std::move(elements), pool),
      barrier_(std::move(guard_edges), barrier,
               planarity_.window_count() > 0 ? 1.0 / static_cast<double>(planarity_.window_count())
                                             : 1.0),
      closeness_(n_, rest_positions),
      fairness_(std::move(fairness), n_) {
    // Fixed vertices hold -1 and so contribute 0; a mesh with no free vertex ends with
    // free_vertices_ at 0.
    for (const int f : free_index_) {
        free_vertices_ = std::max(free_vertices_, f + 1);
    }
    // Tested in 64 bits before any 3 * v is formed in int: the largest count that passes is
    // 715827882.
    if (static_cast<int64_t>(free_vertices_) * 3 > std::numeric_limits<int>::max()) {
        DIFF_ERROR("Too many free vertices for the reduced system: " << free_vertices_);
    }
    const auto free_of = [this](int vertex) {
        return free_index_[static_cast<std::size_t>(vertex)];
    };

    // Free vertex pairs coupled by an element or a guard edge: (column, row), row < column.
    std::vector<std::pair<int, int>> pairs;
    // Four corners make six pairs. Stencil pairs are not counted here, so the vector may still
    // grow.
    pairs.reserve(planarity_.elements().size() * 6 + barrier_.edges().size());
    const auto couple = [&](int a, int b) {
        const int u = free_of(a);
        const int v = free_of(b);
        // Fixed vertices have no unknowns, and a vertex paired with itself needs no entry because
        // every free vertex gets a diagonal block in the layout below.
        if (u >= 0 && v >= 0 && u != v) {
            pairs.emplace_back(std::max(u, v), std::min(u, v));
        }
    };
    for (const Element& element : planarity_.elements()) {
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
            // Squaring a stencil's weighted sum multiplies each of its vertices with every other,
            // so all pairs within a row are coupled: a row of 5 vertices yields 10 pairs.
            for (int j = i + 1; j < stencils.start[static_cast<std::size_t>(k) + 1]; ++j) {
                couple(stencils.vertex[static_cast<std::size_t>(i)],
                       stencils.vertex[static_cast<std::size_t>(j)]);
            }
        }
    }
    // Sorting orders by column, then row, which lets the rows be copied straight into neighbour_
    // and leaves each list increasing, as the binary search in block_of() requires. Duplicates
    // must go before counting, or a shared pair would get two blocks.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

    neighbour_start_.assign(static_cast<std::size_t>(free_vertices_) + 1, 0);
    neighbour_.resize(pairs.size());
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        // Counts go one slot late so that the running sum below turns them into starts: with 0, 1
        // and 2 lower neighbours the array is 0 0 1 2 and becomes 0 0 1 3.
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
            // A vertex with k = 2 lower neighbours has columns of 7, 8 and 9 entries: six rows
            // from the neighbours plus the upper triangle of its own block.
            entries += 3 * k + c + 1;
        }
    }
    // The starts never decrease, so checking the 64-bit total once bounds all of them.
    if (entries > std::numeric_limits<int>::max()) {
        DIFF_ERROR("The reduced system has too many entries: " << entries);
    }
    column_start_[static_cast<std::size_t>(size)] = static_cast<int>(entries);

    planarity_.place(
        free_index_, free_vertices_,
        [this](int u, int v, std::uint8_t a, std::uint8_t b) { return block_of(u, v, a, b); });

    // Returns the value index of entry (c, c) of the block. For u == v the row offset is 3k, which
    // makes this the last entry of column 3v + c.
    fairness_.place(free_index_, [this](int u, int v, int c) {
        const Block block = block_of(u, v, 0, u == v ? 0 : 1);
        return column_start_[static_cast<std::size_t>(3 * block.column_vertex + c)] +
               block.row_offset + c;
    });
}

// Finds a block by the larger free vertex as column and the smaller as row, since only the upper
// triangle is stored. (u, v) = (2, 5) and (5, 2) share one place in column vertex 5; the kind,
// below or above, keeps the corner order that the place alone loses.
Block System::block_of(int u, int v, std::uint8_t a, std::uint8_t b) const {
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
        // The pair must have been coupled in the constructor: lower_bound gives a position even
        // for a row that is not in the list.
        return static_cast<int>(std::lower_bound(begin, end, row) - begin);
    };
    if (u == v) {
        // Two different corners can fall on the same free vertex; they share its diagonal block
        // but are marked apart from a corner paired with itself.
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

// Writes rows in the same order the column starts were counted in. For vertex 4 with the single
// lower neighbour 1, column 13 gets rows 3, 4, 5, 12, 13.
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
            // The vertex's own rows come last and stay in increasing order, because every listed
            // neighbour has a smaller number.
            for (int r = 0; r <= c; ++r) {
                matrix.row[static_cast<std::size_t>(at++)] = 3 * v + r;
            }
        }
    }
    matrix.value.assign(entries, 0.0);
    return matrix;
}

double System::shortest_edge_ratio(const Eigen::VectorXd& x) const {
    return barrier_.shortest_ratio(x);
}

// Rebuilds the term over the barrier's edges with the same per-window weight the constructor gives
// the barrier, falling back to 1 when there are no windows to divide by.
void System::set_edge_ratio(const EdgeRatio& ratio) {
    const int windows = planarity_.window_count();
    edge_ratio_ = EdgeRatioTerm(barrier_.edges(), ratio,
                                windows > 0 ? 1.0 / static_cast<double>(windows) : 1.0);
}

double System::energy(const Eigen::VectorXd& x, double w) {
    const double guard = barrier_.value(x, w);
    // An infinite barrier decides the result, so the remaining terms are not evaluated.
    if (guard == std::numeric_limits<double>::infinity()) {
        return guard;
    }
    if (edge_ratio_.active()) {
        const double bound = edge_ratio_.value(x, w);
        if (bound == std::numeric_limits<double>::infinity()) {
            return bound;
        }
        const double planarity = planarity_.value(x, w);
        const double hold = closeness_.value(x, w);
        const double fair = fairness_.value(x, w);
        // Grouped as in assemble(), where the bound is added to the guard first: floating-point
        // sums depend on grouping, so equal term values give an equal total in both.
        return (hold + planarity) + (guard + bound) + fair;
    }
    const double planarity = planarity_.value(x, w);
    const double hold = closeness_.value(x, w);
    const double fair = fairness_.value(x, w);
    return (hold + planarity) + guard + fair;
}

double System::planarity_energy(const Eigen::VectorXd& x) {
    return planarity_.value(x, 0.0);
}

double System::assemble(const Eigen::VectorXd& x, double w, HessianKind kind, double diagonal_shift,
                        Eigen::VectorXd& gradient, UpperCsc& hessian) {
    // Only the entry count is compared; the rows must also be those of pattern(), as values are
    // written by position.
    DIFF_ASSERT_EQ(hessian.value.size(), static_cast<std::size_t>(column_start_.back()));
    // The terms add into the gradient and the values, so both start from zero at each call.
    gradient.setZero(free_count());
    std::fill(hessian.value.begin(), hessian.value.end(), 0.0);
    Assembly out{free_index_,
                 column_start_,
                 diagonal_shift,
                 kind,
                 gradient,
                 hessian,
                 [this, &hessian](int fa, int fb, const Eigen::Matrix<double, 6, 6>& H) {
                     // Where the pair's blocks go, found only when a term adds to them:
                     // most guard edges never do, and keeping the places of every edge
                     // would hold memory in proportion to the mesh for the whole run.
                     for (const Block& block : {block_of(fa, fa, 0, 0), block_of(fa, fb, 0, 1),
                                                block_of(fb, fb, 1, 1)}) {
                         // The fourth block, (b, a), is left out because it mirrors (a, b) in a
                         // symmetric matrix. A fixed end gives blocks of kind skip.
                         scatter(hessian.value.data(), column_start_.data(), H, block.kind, block.a,
                                 block.b, block.column_vertex, block.row_offset);
                     }
                 }};
    // The terms add into the entries they share in a fixed order: the planarity elements
    // (colour by colour), the edge guard, then the holds before the fairness term, or the
    // plain closeness term after it.
    const double planarity = planarity_.add_derivatives(x, w, out);
    double guard = barrier_.add_derivatives(x, w, out);
    if (edge_ratio_.active()) {
        guard += edge_ratio_.add_derivatives(x, w, out);
    }
    if (!closeness_.holds().empty()) {
        const double hold = closeness_.add_derivatives(x, w, out);
        const double fair = fairness_.add_derivatives(x, w, out);
        return hold + planarity + guard + fair;
    }
    // Fairness goes first here, unlike in the branch above. Swapping the two calls could change
    // the last bits of entries both terms add to, though the returned sum is grouped alike in both
    // branches.
    const double fair = fairness_.add_derivatives(x, w, out);
    const double hold = closeness_.add_derivatives(x, w, out);
    return (hold + planarity) + guard + fair;
}

}  // namespace Fast
