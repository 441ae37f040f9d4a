/*
 * Checks Python arguments and copies them into the C++ containers a run works on, and copies
 * positions back into new NumPy arrays. An incoming array is tested for its type and dtype first,
 * then its shape, then its values, so the error raised tells which of these failed. Index arrays
 * pass through 64-bit integers and are narrowed to int only after a range check. Compressed faces
 * are validated as a whole before any face is built from them. The functions keep no state between
 * calls.
 */
#include "bindings/convert.hpp"

#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "core/threads.hpp"

namespace py = pybind11;

namespace Bindings {
namespace {

// Boolean arrays have the kind 'b' and are refused, so a mask cannot pass for a list of indices.
bool is_integer_dtype(const py::array& array) {
    const char kind = array.dtype().kind();
    return kind == 'i' || kind == 'u';
}

// Converts any integer array to 32-bit indices; a value outside the 32-bit range is an
// error that names it (unsigned arrays are read as unsigned, so 2**63 reads as 2**63).
py::array_t<int64_t> checked_indices(const py::array& array, const char* what) {
    // Casting uint64 to int64 wraps: 2**64 - 1 would become -1, which the signed range test below
    // accepts. Unsigned values are therefore compared in their own type first.
    if (array.dtype().kind() == 'u') {
        const auto values = py::array_t<uint64_t, py::array::forcecast>::ensure(array);
        if (!values) {
            throw py::error_already_set();
        }
        const uint64_t* data = values.data();
        for (py::ssize_t i = 0; i < values.size(); ++i) {
            if (data[i] > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
                throw py::value_error(std::string(what) + " index " + std::to_string(data[i]) +
                                      " does not fit in a 32-bit integer");
            }
        }
    }
    // c_style asks for contiguous data, so a view such as a[::2] is copied and data[i] below is
    // its element i.
    auto indices = py::array_t<int64_t, py::array::forcecast | py::array::c_style>::ensure(array);
    if (!indices) {
        throw py::error_already_set();
    }
    const int64_t* data = indices.data();
    for (py::ssize_t i = 0; i < indices.size(); ++i) {
        // Only the 32-bit range is tested. Negative indices pass, and whether an index names an
        // existing vertex is left to the callers.
        if (data[i] < std::numeric_limits<int>::min() ||
            data[i] > std::numeric_limits<int>::max()) {
            throw py::value_error(std::string(what) + " index " + std::to_string(data[i]) +
                                  " does not fit in a 32-bit integer");
        }
    }
    return indices;
}

// One-dimensional integer array of `what`, as 64-bit integers (a converted copy if need be).
py::array_t<int64_t> index_array(const py::handle& object, const char* what) {
    // Lists are refused rather than converted. A wrong type or dtype is a TypeError; a wrong shape
    // or a value out of range is a ValueError.
    if (!py::isinstance<py::array>(object)) {
        throw py::type_error(std::string(what) + " must be a one-dimensional NumPy integer array");
    }
    const py::array array = py::reinterpret_borrow<py::array>(object);
    if (!is_integer_dtype(array)) {
        throw py::type_error(std::string(what) + " must be an integer array, got dtype " +
                             std::string(py::str(array.dtype())));
    }
    if (array.ndim() != 1) {
        throw py::value_error(std::string(what) + " must be one-dimensional, got shape " +
                              std::string(py::str(py::getattr(array, "shape"))));
    }
    return checked_indices(array, what);
}

}  // namespace

std::vector<Eigen::Vector3d> vertices_from_array(const py::handle& object) {
    if (!py::isinstance<py::array>(object)) {
        throw py::type_error("vertices must be a NumPy array of shape (n, 3)");
    }
    const py::array array = py::reinterpret_borrow<py::array>(object);
    const char kind = array.dtype().kind();
    // Tested before the conversion below, because forcecast would also take dtypes that are not
    // real numbers, for instance by dropping the imaginary part of complex input.
    if (kind != 'f' && kind != 'i' && kind != 'u') {
        throw py::type_error("vertices must have a real numeric dtype, got " +
                             std::string(py::str(array.dtype())));
    }
    if (array.ndim() != 2 || array.shape(1) != 3) {
        throw py::value_error("vertices must have shape (n, 3), got " +
                              std::string(py::str(py::getattr(array, "shape"))));
    }
    // Converts other real dtypes once; float64 input of any strides is read in place.
    const auto values = py::array_t<double, py::array::forcecast>::ensure(array);
    if (!values) {
        throw py::error_already_set();
    }
    // unchecked accessors skip the bounds test on each access, so the shape test above has to come
    // first. An array of shape (0, 3) gives an empty vector.
    const auto view = values.unchecked<2>();
    std::vector<Eigen::Vector3d> vertices(static_cast<std::size_t>(view.shape(0)));
    for (py::ssize_t i = 0; i < view.shape(0); ++i) {
        vertices[static_cast<std::size_t>(i)] = Eigen::Vector3d(view(i, 0), view(i, 1), view(i, 2));
    }
    return vertices;
}

// Faces given as compressed rows: face f has the corners indices[offsets[f]:offsets[f+1]].
CsrFaces checked_csr(const py::handle& offsets_object, const py::handle& indices_object) {
    // Braced initialisers are evaluated from left to right, so when both arrays are bad the error
    // is about face_offsets.
    CsrFaces csr{index_array(offsets_object, "face_offsets"),
                 index_array(indices_object, "face_indices")};
    const auto o = csr.offsets.unchecked<1>();
    const auto corners = csr.indices.unchecked<1>();
    // Must come before o(0) is read, since the accessor does not check bounds.
    if (o.shape(0) == 0) {
        throw py::value_error(
            "face_offsets must have one entry more than there are faces (0 for no face)");
    }
    if (o(0) != 0) {
        throw py::value_error("face_offsets must start at 0, got " + std::to_string(o(0)));
    }
    // With the start and end tests, this keeps every face's range inside face_indices: offsets [0,
    // 4, 7] with 7 indices describe a quad and a triangle. Equal neighbours are allowed and mean a
    // face without corners.
    for (py::ssize_t f = 0; f + 1 < o.shape(0); ++f) {
        if (o(f + 1) < o(f)) {
            throw py::value_error("face_offsets must not decrease: entry " + std::to_string(f + 1) +
                                  " is " + std::to_string(o(f + 1)) + ", after " +
                                  std::to_string(o(f)));
        }
    }
    // For offsets [0], which describe no face, this requires face_indices to be empty.
    if (o(o.shape(0) - 1) != corners.shape(0)) {
        throw py::value_error("face_offsets must end at the length of face_indices (" +
                              std::to_string(corners.shape(0)) + "), got " +
                              std::to_string(o(o.shape(0) - 1)));
    }
    return csr;
}

std::vector<std::vector<int>> faces_from_csr(const py::handle& offsets_object,
                                             const py::handle& indices_object) {
    const CsrFaces csr = checked_csr(offsets_object, indices_object);
    const auto o = csr.offsets.unchecked<1>();
    const auto corners = csr.indices.unchecked<1>();
    // checked_csr has refused empty offsets, so the subtraction cannot go below zero.
    std::vector<std::vector<int>> faces(static_cast<std::size_t>(o.shape(0) - 1));
    for (std::size_t f = 0; f < faces.size(); ++f) {
        const auto begin = static_cast<py::ssize_t>(o(static_cast<py::ssize_t>(f)));
        const auto end = static_cast<py::ssize_t>(o(static_cast<py::ssize_t>(f) + 1));
        faces[f].reserve(static_cast<std::size_t>(end - begin));
        for (py::ssize_t k = begin; k < end; ++k) {
            // The narrowing loses nothing, as checked_indices has refused values beyond 32 bits.
            faces[f].push_back(static_cast<int>(corners(k)));
        }
    }
    return faces;
}

// The thread count of a call: a whole number; 0 means the cores this process may use, and
// counts beyond 4 x those are capped there (Quadlevel::resolve_threads).
int threads_from(const py::handle& object) {
    // NumPy integer scalars such as np.int64(4) are not Python ints, so they need a test of their
    // own.
    const bool integer = py::isinstance<py::int_>(object) ||
                         py::isinstance(object, py::module_::import("numpy").attr("integer"));
    // In Python bool is a subclass of int; without this test True would be read as one thread.
    if (!integer || py::isinstance<py::bool_>(object)) {
        throw py::value_error(Quadlevel::thread_count_rule() + ", got " +
                              std::string(py::repr(object)));
    }
    const py::int_ value(py::reinterpret_borrow<py::object>(object));
    int overflow = 0;
    // Reports a value too large for long long through overflow instead of raising, so 10**30 gets
    // the same ValueError as other bad counts. Negative counts that fit go on to resolve_threads.
    const long long count = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) {
        throw py::value_error(Quadlevel::thread_count_rule() + ", got " +
                              std::string(py::str(value)));
    }
    return Quadlevel::resolve_threads(count);
}

std::vector<int> fixed_from_object(const py::handle& object) {
    if (object.is_none()) {
        return {};
    }
    // Arrays get their own path so that the error can name the dtype or the offending value; other
    // sequences go through pybind11's caster. Both paths keep the order and any duplicates.
    if (py::isinstance<py::array>(object)) {
        const py::array array = py::reinterpret_borrow<py::array>(object);
        if (!is_integer_dtype(array)) {
            throw py::type_error("fixed must hold integer vertex indices, got dtype " +
                                 std::string(py::str(array.dtype())));
        }
        if (array.ndim() != 1) {
            throw py::value_error("fixed must be a one-dimensional array of vertex indices");
        }
        const py::array_t<int64_t> indices = checked_indices(array, "fixed vertex");
        const auto view = indices.unchecked<1>();
        std::vector<int> fixed;
        fixed.reserve(static_cast<std::size_t>(view.shape(0)));
        for (py::ssize_t i = 0; i < view.shape(0); ++i) {
            fixed.push_back(static_cast<int>(view(i)));
        }
        return fixed;
    }
    py::detail::make_caster<std::vector<int>> caster;
    // load returns false on a mismatch instead of throwing, which lets one TypeError cover every
    // unsuitable object.
    if (!caster.load(object, true)) {
        throw py::type_error("fixed must be a sequence of 32-bit integer vertex indices");
    }
    return py::detail::cast_op<std::vector<int>&&>(std::move(caster));
}

// The result is a newly allocated array with its own copy of the data, so it stays valid after
// positions is gone.
py::array_t<double> positions_array(const std::vector<Eigen::Vector3d>& positions) {
    py::array_t<double> result({static_cast<py::ssize_t>(positions.size()), py::ssize_t{3}});
    auto view = result.mutable_unchecked<2>();
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const auto row = static_cast<py::ssize_t>(i);
        view(row, 0) = positions[i].x();
        view(row, 1) = positions[i].y();
        view(row, 2) = positions[i].z();
    }
    return result;
}

// scaled_x holds x, y, z of each vertex in turn, so coordinate c of vertex i is entry 3 * i + c.
// With a scale factor of 2, a value of 3 at entry 5 becomes 1.5 as the z of vertex 1. The factor
// must not be zero.
py::array_t<double> unscaled_positions(const Eigen::VectorXd& scaled_x, double scale_factor) {
    const auto n = static_cast<py::ssize_t>(scaled_x.size() / 3);
    py::array_t<double> result({n, py::ssize_t{3}});
    auto view = result.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < n; ++i) {
        for (py::ssize_t c = 0; c < 3; ++c) {
            view(i, c) = scaled_x(3 * i + c) / scale_factor;
        }
    }
    return result;
}

}  // namespace Bindings
