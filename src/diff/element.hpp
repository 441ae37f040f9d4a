// The view of one element handed to an objective closure: its handle and the variables it
// asks for. In the active modes each requested coordinate becomes an active variable whose
// derivative slot is its local index, so the closure's result carries the element's local
// gradient and Hessian; global_indices maps local slots back to the variable vector.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "diff/diagnostics.hpp"
#include "diff/scalar.hpp"

namespace Diff {
namespace {

// Index of coordinate c of a variable block in a vector of the given size.
template <int dim, typename HandleT>
int64_t global_idx(const HandleT& handle, const int64_t& c, const int64_t& size) {
    const int64_t index = static_cast<int64_t>(dim) * static_cast<int64_t>(handle) + c;
    DIFF_ASSERT_GEQ(index, 0);
    DIFF_ASSERT_LESS(index, size);
    return index;
}

}  // namespace

// ScalarT is double (A = false, passive) or Diff::Scalar<dim * N, PassiveT, ...> (A = true).
template <int dim, int N, typename PassiveT, typename ScalarT, typename VariableHandleT,
          typename ElementHandleT, bool A>
struct Element {
    using Scalar = ScalarT;
    using VariableVector = Eigen::Matrix<ScalarT, dim, 1>;
    static constexpr int valence = N;
    static constexpr int local_variable_count = dim * N;
    static constexpr bool is_active = A;

    ElementHandleT handle;
    std::vector<int64_t> global_indices;
    const Eigen::Matrix<PassiveT, Eigen::Dynamic, 1>& x;

    Element(const ElementHandleT& element_handle,
            const Eigen::Matrix<PassiveT, Eigen::Dynamic, 1>& variables_x)
        : handle(element_handle), x(variables_x) {
        // Room for every local variable up front: variables() never reallocates.
        global_indices.reserve(local_variable_count);
    }

    // The dim coordinates of a variable block. Asking twice for the same block returns the
    // same derivative slots; at most N distinct blocks may be asked for.
    VariableVector variables(const VariableHandleT& variable_handle) {
        const int64_t length = x.size();
        const int64_t a = global_idx<dim>(variable_handle, 0, length);
        DIFF_ASSERT_LEQ(a + dim, length);

        int64_t i = -1;
        const int64_t count = static_cast<int64_t>(global_indices.size());
        for (int64_t p = 0; p < count; ++p) {
            if (global_indices[static_cast<std::size_t>(p)] == a) {
                i = p;
                break;
            }
        }
        if (i >= 0) {
            DIFF_ASSERT_EQ(i % dim, 0);
        } else {
            DIFF_ASSERT_EQ(count % dim, 0);
            if (count < local_variable_count) {
                i = count;
                for (int c = 0; c < dim; ++c) {
                    global_indices.push_back(a + c);
                }
            } else {
                DIFF_ERROR("Too many variables requested via element.variables(...).");
            }
        }
        DIFF_ASSERT_LEQ(static_cast<int64_t>(global_indices.size()),
                        static_cast<int64_t>(local_variable_count));

        VariableVector v;
        for (int c = 0; c < dim; ++c) {
            const PassiveT value = x(static_cast<Eigen::Index>(a + c));
            if constexpr (A) {
                v(c) = ScalarT(value, i + c);
            } else {
                v(c) = value;
            }
        }
        return v;
    }
};

}  // namespace Diff
