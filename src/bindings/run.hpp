// run.hpp: the native module's `run`, the one entry of the quadlevel package.
//
// run  converts its Python arguments (NumPy arrays, the settings record, the options dict,
//      the hooks), runs Engine::run with the interpreter lock released (PythonRun) and
//      returns (positions, RunInfo).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "module/settings.hpp"

namespace Bindings {

pybind11::tuple run(const std::string& method, const pybind11::object& vertices,
                    const pybind11::object& face_offsets, const pybind11::object& face_indices,
                    const pybind11::object& fixed, const Quadlevel::QuadlevelSettings& settings,
                    const pybind11::object& on_round, const pybind11::object& on_diagnostic,
                    const pybind11::object& threads, const pybind11::object& options);

}  // namespace Bindings
