/*
 * Turns the outcome of a run into a RunInfo and shows it to Python as a class that is also a
 * read-only mapping. run_info_from fills the record from the engine's result, and
 * register_run_info binds its fields as attributes. The mapping methods hold no data of their own:
 * they work from the list in info_names, and values are read from the attribute of the same name.
 * Each name in that list must therefore be bound as an attribute, while an attribute missing from
 * the list can be reached by dot only.
 */
#include "bindings/result.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <vector>

namespace py = pybind11;

namespace Bindings {
namespace {

// The mapping's keys, in the order of the attributes.
const std::vector<const char*>& info_names() {
    // Built at the first call and shared afterwards. Its order is what keys, iteration and repr
    // show. The four array properties are left out, so info.final_values works but
    // info['final_values'] raises KeyError. A name added here without an attribute of that name
    // would make its lookup, and the whole repr, fail with AttributeError.
    static const std::vector<const char*> names = {"method",
                                                   "status",
                                                   "message",
                                                   "rounds",
                                                   "iterations",
                                                   "settled_round",
                                                   "shifted_factorisations",
                                                   "initial_planarity",
                                                   "final_planarity",
                                                   "final_deviation",
                                                   "final_weight",
                                                   "tolerance",
                                                   "tolerance_reached",
                                                   "deviation_reached",
                                                   "kept_best",
                                                   "held_by_guard",
                                                   "degenerate",
                                                   "threads",
                                                   "profile"};
    return names;
}

// Makes a new dict each time info.profile is read, so a caller who changes the dict does not
// change the record. Keys added here show up in Python without any change to the binding.
py::dict profile_dict(const Fast::Profile& profile) {
    py::dict out;
    out["setup"] = profile.setup;
    out["assembly"] = profile.assembly;
    out["factorisation"] = profile.factorisation;
    out["solve"] = profile.solve;
    out["line_search"] = profile.line_search;
    out["measure"] = profile.measure;
    out["projection"] = profile.projection;
    out["projection_steps"] = profile.projection_steps;
    out["factorisations"] = profile.factorisations;
    out["single_factorisations"] = profile.single_factorisations;
    out["solver_iterations"] = profile.solver_iterations;
    out["energy_evaluations"] = profile.energy_evaluations;
    out["saddle_checks"] = profile.saddle_checks;
    out["saddle_steps"] = profile.saddle_steps;
    return out;
}
}  // namespace

// Derives nothing: apart from the method and status, which become their names, fields are handed
// over as they are. A field forgotten here raises no error and just lacks the run's value, so a
// new one needs a line here, a binding below and, if it is to be a key, an entry in info_names.
RunInfo run_info_from(const Engine::Result& result) {
    RunInfo info;
    info.method = Engine::method_name(result.method);
    info.status = Engine::status_name(result.status);
    info.message = result.message;
    info.rounds = result.rounds;
    info.iterations = result.iterations;
    info.settled_round = result.settled_round;
    info.shifted_factorisations = result.shifted_factorisations;
    info.initial_planarity = result.initial_planarity;
    info.final_planarity = result.final_planarity;
    info.final_deviation = result.final_deviation;
    info.initial_values = result.initial_values;
    info.final_values = result.final_values;
    info.unreachable_faces = result.unreachable_faces;
    info.held_faces = result.held_faces;
    info.final_weight = result.final_weight;
    info.tolerance = result.tolerance;
    info.tolerance_reached = result.tolerance_reached;
    info.deviation_reached = result.deviation_reached;
    info.kept_best = result.kept_best;
    info.held_by_guard = result.held_by_guard;
    info.degenerate = result.degenerate;
    info.threads = result.threads;
    info.profile = result.profile;
    return info;
}

// Must run before the first RunInfo is returned to Python, since pybind11 cannot convert a type
// that is not registered.
void register_run_info(py::module_& m) {
    // No constructor is bound, so Python code can receive a RunInfo but not create one, and the
    // read-only bindings refuse assignment.
    py::class_<RunInfo>(m, "RunInfo",
                        "How a run went: the same fields for both engines, as attributes and as "
                        "a read-only mapping (info.rounds == info['rounds']).")
        .def_readonly("method", &RunInfo::method, "The engine that ran.")
        .def_readonly("status", &RunInfo::status,
                      "'reached' (every target asked for holds), 'not reached' or 'degenerate' "
                      "(an edge of near zero length: the input came back and nothing ran).")
        .def_readonly("message", &RunInfo::message,
                      "One line saying what was reached or missed, after how many rounds.")
        .def_readonly("rounds", &RunInfo::rounds, "Rounds run.")
        .def_readonly("iterations", &RunInfo::iterations, "Newton iterations taken.")
        .def_readonly("settled_round", &RunInfo::settled_round,
                      "Fast engine: the first round of its settled phase (-1: none).")
        .def_readonly("shifted_factorisations", &RunInfo::shifted_factorisations,
                      "Fast engine: factorisations that needed a diagonal shift.")
        .def_readonly("initial_planarity", &RunInfo::initial_planarity,
                      "Largest face planarity of the input (NaN when degenerate).")
        .def_readonly("final_planarity", &RunInfo::final_planarity,
                      "Largest face planarity of the result (NaN when degenerate).")
        .def_readonly("final_deviation", &RunInfo::final_deviation,
                      "Largest distance between the diagonal lines of any window of the "
                      "result, in the mesh's units (NaN when degenerate).")
        .def_property_readonly(
            "initial_values",
            [](const RunInfo& info) {
                // Given no base object, array_t copies the data. The array stays valid after the
                // RunInfo is gone, and writing into it changes neither the record nor the next
                // array read from it.
                return py::array_t<double>(info.initial_values.size(), info.initial_values.data());
            },
            "Planarity of each face of four or more corners of the input, in face order "
            "(empty when degenerate); not part of the mapping.")
        .def_property_readonly(
            "final_values",
            [](const RunInfo& info) {
                // Copied anew at every access as well, so a loop in Python should fetch the array
                // once and not once per element.
                return py::array_t<double>(info.final_values.size(), info.final_values.data());
            },
            "Planarity of each face of four or more corners of the result, in face order "
            "(empty when degenerate); not part of the mapping.")
        .def_property_readonly(
            "unreachable_faces",
            [](const RunInfo& info) {
                // These numbers count every face of the mesh, while positions in initial_values
                // and final_values skip the triangles. In a mesh of one triangle followed by two
                // quads, the last quad is face 2 here but value 1 there.
                return py::array_t<int>(info.unreachable_faces.size(),
                                        info.unreachable_faces.data());
            },
            "Faces (mesh numbering) that cannot move and missed a target at the input: the "
            "targets are judged without them; not part of the mapping.")
        .def_property_readonly(
            "held_faces",
            [](const RunInfo& info) {
                // When no face was held this is an array of length zero, not None, so callers can
                // take its length or loop over it without a test.
                return py::array_t<int>(info.held_faces.size(), info.held_faces.data());
            },
            "Fast engine: faces (mesh numbering) its edge guard held above the target, as they "
            "become planar only by folding, while the run went on with the others: the targets "
            "are judged without them; not part of the mapping.")
        .def_readonly("final_weight", &RunInfo::final_weight, "Closeness weight of the last round.")
        .def_readonly("tolerance", &RunInfo::tolerance, "The target largest planarity.")
        .def_readonly("tolerance_reached", &RunInfo::tolerance_reached,
                      "Every face is within the tolerance (True when it is 0) and "
                      "deviation_reached holds: True when no target was asked for; False when "
                      "degenerate.")
        .def_readonly("deviation_reached", &RunInfo::deviation_reached,
                      "Fast engine: final_deviation is within max_deviation (True when none "
                      "was asked for; False when degenerate).")
        .def_readonly("kept_best", &RunInfo::kept_best,
                      "Fast engine: its last state was less planar than the input, so it "
                      "returned its most planar one.")
        .def_readonly("held_by_guard", &RunInfo::held_by_guard,
                      "Fast engine: it stopped above its target because the edge guard held "
                      "it: the faces left become planar only by folding or collapsing an edge.")
        .def_readonly("degenerate", &RunInfo::degenerate,
                      "An edge of near zero length: the input came back and nothing ran.")
        .def_readonly("threads", &RunInfo::threads, "Threads the run used.")
        .def_property_readonly(
            "profile", [](const RunInfo& info) { return profile_dict(info.profile); },
            "Fast engine: seconds of its phases (setup, assembly, factorisation, solve, "
            "line_search, measure, projection) and counts (factorisations, "
            "energy_evaluations, projection_steps, saddle_checks, saddle_steps).")
        .def("keys",
             [](const RunInfo&) {
                 // keys together with __getitem__ is what lets dict(info) build a plain dict. The
                 // list is new at each call, so the caller may change it.
                 py::list keys;
                 for (const char* name : info_names()) {
                     keys.append(name);
                 }
                 return keys;
             })
        .def("__getitem__",
             [](const py::object& self, const std::string& name) {
                 // Only listed names are looked up, so info['keys'] raises KeyError instead of
                 // returning the method.
                 for (const char* known : info_names()) {
                     if (name == known) {
                         // Reading through the Python attribute reuses the conversion of its
                         // binding: info['profile'] is a dict, just as info.profile is.
                         return self.attr(known);
                     }
                 }
                 // A mapping reports a missing key with KeyError, which is what callers catch; a
                 // bare attribute lookup would raise AttributeError instead.
                 throw py::key_error(name);
             })
        .def("__contains__",
             [](const RunInfo&, const py::object& name) {
                 // A key of another type is simply absent: 5 in info is False, as with a dict
                 // keyed by strings. Declaring the parameter as std::string would raise TypeError
                 // instead.
                 if (!py::isinstance<py::str>(name)) {
                     return false;
                 }
                 const std::string text = py::str(name);
                 const auto& names = info_names();
                 // text is a std::string, so each entry is compared by its characters. Between two
                 // const char* the search would compare addresses.
                 return std::find(names.begin(), names.end(), text) != names.end();
             })
        .def("__len__", [](const RunInfo&) { return info_names().size(); })
        .def("__iter__",
             [](const py::object& self) { return self.attr("keys")().attr("__iter__")(); })
        .def("__repr__", [](const py::object& self) {
            // Each value goes through its attribute and Python's own repr, so strings appear in
            // quotes, as in status='reached', and the profile appears as a dict.
            std::string text = "RunInfo(";
            const char* separator = "";
            for (const char* name : info_names()) {
                text += separator;
                text += name;
                text += "=" + std::string(py::repr(self.attr(name)));
                // Empty for the first entry and set from then on, so no comma leads or trails.
                separator = ", ";
            }
            return text + ")";
        });
}

}  // namespace Bindings
