// convert.hpp: the native module's conversions between NumPy arrays and the run's types.
//
// vertices_from_array   an (n, 3) real array as positions (a TypeError or ValueError names
//                       what is wrong).
// faces_from_csr        faces given as compressed rows (offsets and indices) as index lists.
// fixed_from_object     None, an integer array or a sequence of ints as fixed indices.
// threads_from          a thread count as a run resolves it (Quadlevel::resolve_threads).
// positions_array       positions as an (n, 3) float64 array.
// unscaled_positions    a run's scaled variables divided by its scale factor, as (n, 3).
//
// All of them need the interpreter lock.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <Eigen/Core>
#include <vector>

namespace Bindings {

std::vector<Eigen::Vector3d> vertices_from_array(const pybind11::handle& object);

// Face f has the corners indices[offsets[f]:offsets[f+1]]; offsets start at 0, never
// decrease and end at the length of indices, and every index fits in 32 bits.
// Compressed rows checked as faces_from_csr checks them (int64 copies where needed).
struct CsrFaces {
    pybind11::array_t<int64_t> offsets;
    pybind11::array_t<int64_t> indices;
};
CsrFaces checked_csr(const pybind11::handle& offsets_object,
                     const pybind11::handle& indices_object);
std::vector<std::vector<int>> faces_from_csr(const pybind11::handle& offsets_object,
                                             const pybind11::handle& indices_object);

std::vector<int> fixed_from_object(const pybind11::handle& object);

// A whole number; 0 means the cores this process may use, and counts beyond 4 x those are
// capped there. Anything else is a ValueError.
int threads_from(const pybind11::handle& object);

pybind11::array_t<double> positions_array(const std::vector<Eigen::Vector3d>& positions);

pybind11::array_t<double> unscaled_positions(const Eigen::VectorXd& scaled_x, double scale_factor);

}  // namespace Bindings
