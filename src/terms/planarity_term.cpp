/*
 * Splits polygon faces into windows of four consecutive corners and sums a weighted energy over
 * them, with its gradient and Hessian. make_elements() fixes the windows and weights; place() must
 * run before any evaluation, as it sizes the value buffer, records where the Hessian blocks go and
 * colours the elements. add_derivatives() takes the colours one after another and runs the
 * elements of a colour in parallel, which share no free vertex and so need no locks. Evaluations
 * write to the shared element_value_, so calls on one term must not overlap.
 */
#include "terms/planarity_term.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "diff/diagnostics.hpp"

namespace Fast {
namespace {

constexpr int block_pairs = 10;
// The ten corner pairs with a <= b, the upper triangle of a symmetric 4 x 4 block matrix; entry 5
// is the pair (1, 2). place() and assemble_elements() both index by position in these tables, so
// their order must agree.
constexpr std::uint8_t pair_a[block_pairs] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 3};
constexpr std::uint8_t pair_b[block_pairs] = {0, 1, 2, 3, 1, 2, 3, 2, 3, 3};

}  // namespace

Elements make_elements(const std::vector<std::vector<int>>& faces) {
    Elements result;
    int64_t windows = 0;
    for (const std::vector<int>& f : faces) {
        const int l = static_cast<int>(f.size());
        // Three corners always lie in a plane, so triangles add no windows.
        if (l < 4) {
            continue;
        }
        windows += l;
        if (l == 4) {
            // All four windows of a quad hold the same corners, so one element stands for them
            // with weight 4. A quad and a pentagon make 9 windows: the quad weighs 4/9 and each of
            // the pentagon's five elements 1/9, which sums to 1.
            result.elements.push_back({{f[0], f[1], f[2], f[3]}, 4.0});
            continue;
        }
        for (int i = 0; i < l; ++i) {
            // Indices wrap around the face: in a pentagon the window at i = 3 takes corners 3, 4,
            // 0 and 1.
            result.elements.push_back(
                {{f[static_cast<std::size_t>(i)], f[static_cast<std::size_t>((i + 1) % l)],
                  f[static_cast<std::size_t>((i + 2) % l)],
                  f[static_cast<std::size_t>((i + 3) % l)]},
                 1.0});
        }
    }
    // Counted in 64 bits and checked before it is narrowed to the int window_count.
    if (windows > std::numeric_limits<int>::max()) {
        DIFF_ERROR("The mesh has " << windows << " windows of four corners; at most "
                                   << std::numeric_limits<int>::max() << " are supported.");
    }
    result.window_count = static_cast<int>(windows);
    for (Element& element : result.elements) {
        // Without windows there are no elements either, so this never divides by zero.
        element.weight /= static_cast<double>(windows);
    }
    return result;
}

PlanarityTerm::PlanarityTerm(Elements elements, Diff::ThreadPool& pool)
    : elements_(std::move(elements.elements)), window_count_(elements.window_count), pool_(pool) {}

void PlanarityTerm::place(
    const std::vector<int>& free_index, int free_vertices,
    const std::function<Block(int u, int v, std::uint8_t a, std::uint8_t b)>& block_of) {
    const auto free_of = [&free_index](int vertex) {
        return free_index[static_cast<std::size_t>(vertex)];
    };
    // Cleared so that place() can be called again when the set of free vertices changes.
    block_offsets_.clear();
    colours_.clear();
    inert_.clear();
    // Where every block of every element and guard edge goes.
    block_offsets_.resize(elements_.size() * block_pairs);
    for (std::size_t e = 0; e < elements_.size(); ++e) {
        const Element& element = elements_[e];
        for (int p = 0; p < block_pairs; ++p) {
            // A corner that is not free passes its negative index on, so block_of must accept one.
            // assemble_elements() skips such pairs and does not read their offsets.
            block_offsets_[e * block_pairs + static_cast<std::size_t>(p)] =
                block_of(free_of(element.corner[pair_a[p]]), free_of(element.corner[pair_b[p]]),
                         pair_a[p], pair_b[p])
                    .row_offset;
        }
    }

    // Greedy colouring: an element takes the smallest colour that no element sharing one
    // of its free vertices has taken before it. Elements without a free vertex write nothing
    // and get no colour.
    std::vector<int> vertex_element_start(static_cast<std::size_t>(free_vertices) + 1, 0);
    // Builds the list of elements around each free vertex in one flat array: counts stored one
    // place ahead, then a running sum that turns them into start positions.
    for (const Element& element : elements_) {
        for (const int corner : element.corner) {
            const int f = free_of(corner);
            if (f >= 0) {
                ++vertex_element_start[static_cast<std::size_t>(f) + 1];
            }
        }
    }
    for (int v = 0; v < free_vertices; ++v) {
        vertex_element_start[static_cast<std::size_t>(v) + 1] +=
            vertex_element_start[static_cast<std::size_t>(v)];
    }
    std::vector<int> vertex_elements(static_cast<std::size_t>(vertex_element_start.back()));
    {
        // A copy of the starts serves as the write positions, leaving the starts themselves intact
        // for the loop below.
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
        // One slot more than there are colours, so the search for a free one always ends, at worst
        // on a new colour.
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
                // Elements not yet coloured, the current one included, still have -1 and exclude
                // nothing.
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
        // If element 0 uses vertices 0 to 3, element 1 uses 3 to 6 and element 2 uses 7 to 10, all
        // free, they get colours 0, 1 and 0.
        colour[e] = c;
        colours_[static_cast<std::size_t>(c)].push_back(static_cast<int>(e));
    }
    element_value_.assign(elements_.size(), 0.0);
}

double PlanarityTerm::sum_element_values() const {
    double sum = 0.0;
    // Added serially in element order, because floating-point sums depend on the order; the total
    // does not vary with how the threads divided the work.
    for (const double value : element_value_) {
        sum += value;
    }
    return sum;
}

double PlanarityTerm::value(const Eigen::VectorXd& x, double) const {
    pool_.parallel_for(static_cast<int64_t>(elements_.size()), [&](int64_t begin, int64_t end) {
        for (int64_t e = begin; e < end; ++e) {
            const Element& element = elements_[static_cast<std::size_t>(e)];
            // Each element writes only its own slot, so this loop needs no colouring.
            element_value_[static_cast<std::size_t>(e)] =
                element.weight * window_energy(x.segment<3>(3 * element.corner[0]),
                                               x.segment<3>(3 * element.corner[1]),
                                               x.segment<3>(3 * element.corner[2]),
                                               x.segment<3>(3 * element.corner[3]));
        }
    });
    return sum_element_values();
}

double PlanarityTerm::add_derivatives(const Eigen::VectorXd& x, double, Assembly& out) const {
    // Elements without a free corner only add to the energy.
    for (const int e : inert_) {
        const Element& element = elements_[static_cast<std::size_t>(e)];
        element_value_[static_cast<std::size_t>(e)] =
            element.weight *
            window_energy(x.segment<3>(3 * element.corner[0]), x.segment<3>(3 * element.corner[1]),
                          x.segment<3>(3 * element.corner[2]), x.segment<3>(3 * element.corner[3]));
    }
    // The kind is turned into a template argument here, once, so the choice is not made again for
    // each element.
    if (out.kind == HessianKind::exact) {
        assemble_elements<HessianKind::exact>(x, out);
    } else if (out.kind == HessianKind::exact_unprojected) {
        assemble_elements<HessianKind::exact_unprojected>(x, out);
    } else {
        assemble_elements<HessianKind::gauss_newton>(x, out);
    }
    return sum_element_values();
}

template <HessianKind kind>
void PlanarityTerm::assemble_elements(const Eigen::VectorXd& x, Assembly& out) const {
    double* values = out.hessian.value.data();
    const int* column_start = out.column_start.data();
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
            // Negative eigenvalues are raised to zero, leaving each element matrix positive
            // semidefinite up to rounding, and so their sum too. A matrix that has none is kept as
            // it is, which spares the product and its rounding.
            if (eigen.eigenvalues().minCoeff() < 0.0) {
                const Vector12 clamped = eigen.eigenvalues().cwiseMax(0.0);
                H = eigen.eigenvectors() * clamped.asDiagonal() * eigen.eigenvectors().transpose();
            }
        }
        int free[4];
        for (int a = 0; a < 4; ++a) {
            free[a] = out.free_index[static_cast<std::size_t>(element.corner[a])];
            // Corners that are not free contribute to the energy but have no gradient entries or
            // Hessian blocks.
            if (free[a] >= 0) {
                out.gradient.segment<3>(3 * free[a]) += g.segment<3>(3 * a);
            }
        }
        // The block of corners (a, b) goes into the columns of the later of their free
        // vertices (see Block); only its offset there is kept.
        const int* offsets = &block_offsets_[static_cast<std::size_t>(e) * block_pairs];
        for (int p = 0; p < block_pairs; ++p) {
            const int u = free[pair_a[p]];
            const int v = free[pair_b[p]];
            if (u < 0 || v < 0) {
                continue;
            }
            // Two different corners can map to the same free vertex. Their block then falls on the
            // diagonal, and as only pairs with a <= b are visited it also stands for its
            // transpose, so it needs a kind of its own.
            const std::uint8_t block_kind = u == v  ? (pair_a[p] == pair_b[p] ? diagonal : repeated)
                                            : u < v ? below
                                                    : above;
            scatter(values, column_start, H, block_kind, pair_a[p], pair_b[p], std::max(u, v),
                    offsets[p]);
        }
    };
    // Elements of different colours may write to the same vertex, so this relies on parallel_for
    // returning only once its whole range is done.
    for (const std::vector<int>& members : colours_) {
        pool_.parallel_for(static_cast<int64_t>(members.size()), [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                run_element(members[static_cast<std::size_t>(i)]);
            }
        });
    }
}

}  // namespace Fast
