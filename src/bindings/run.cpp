#include "bindings/run.hpp"

#include <utility>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/options.hpp"
#include "bindings/python_run.hpp"
#include "bindings/result.hpp"
#include "engine/run.hpp"

namespace py = pybind11;

namespace Bindings {

py::tuple run(const std::string& method_name, const py::object& vertices_object,
              const py::object& face_offsets, const py::object& face_indices,
              const py::object& fixed_object, const Quadlevel::QuadlevelSettings& settings_record,
              const py::object& on_round, const py::object& on_diagnostic,
              const py::object& threads_object, const py::object& options) {
    const Engine::Method method = Engine::method_from_name(method_name);
    // Everything is read once, now: the run works on its own copies, so a caller that changes
    // the arrays or the settings record from another thread while the lock is released does
    // not change the run.
    const std::vector<Eigen::Vector3d> vertices = vertices_from_array(vertices_object);
    const std::vector<std::vector<int>> faces = faces_from_csr(face_offsets, face_indices);
    const std::vector<int> fixed = fixed_from_object(fixed_object);
    const Quadlevel::QuadlevelSettings settings = settings_record;
    if (!on_round.is_none() && !PyCallable_Check(on_round.ptr())) {
        throw py::type_error("on_round must be a callable or None");
    }
    if (!on_diagnostic.is_none() && !PyCallable_Check(on_diagnostic.ptr())) {
        throw py::type_error("on_diagnostic must be a callable or None");
    }
    Fast::Settings fast = fast_settings_from(method_name, options);
    fast.threads = threads_from(threads_object);

    PythonRun python_run(on_round, on_diagnostic);
    Engine::Result result;
    python_run(Quadlevel::RunOptions{}, [&](const Quadlevel::RunOptions& hooks) {
        result = Engine::run(method, vertices, faces, fixed, settings, fast, hooks);
    });
    return py::make_tuple(positions_array(result.positions), run_info_from(result));
}

}  // namespace Bindings
