/*
 * Translates between a Python dict of options and Fast::Settings, in both directions.
 * fast_settings_from walks the dict once and passes each value to the helper for its kind: a
 * number, one of several names, a pair or the nested schedule dict. Names that are absent keep the
 * defaults of a freshly constructed Settings, and since that object is local, an error leaves
 * nothing half changed. The schedule is read and written through one table of member pointers, so
 * both directions know the same names.
 */
#include "bindings/options.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <variant>
#include <vector>

#include "bindings/queries.hpp"

namespace py = pybind11;

namespace Bindings {
namespace {

// The schedule's fields by name, for schedule_from and schedule_dict alike.
struct ScheduleField {
    // Also the key seen from Python, so renaming it changes the interface.
    const char* name;
    // The alternative held records the field's C++ type, which std::visit recovers when reading or
    // writing. A field of a fourth type needs another alternative here.
    std::variant<double Fast::Schedule::*, int Fast::Schedule::*, bool Fast::Schedule::*> member;
};

// Built on the first call and shared afterwards. A schedule field that is not listed can neither
// be set from Python nor appears among the defaults.
const std::vector<ScheduleField>& schedule_fields() {
    using S = Fast::Schedule;
    static const std::vector<ScheduleField> fields = {
        {"round_converged", &S::round_converged},
        {"settled_growth", &S::settled_growth},
        {"settled_exponent", &S::settled_exponent},
        {"settle_rounds", &S::settle_rounds},
        {"settled_ratio", &S::settled_ratio},
        {"follow_path", &S::follow_path},
        {"reuse_iterations", &S::reuse_iterations},
        {"reuse_tolerance", &S::reuse_tolerance},
        {"damping_floor", &S::damping_floor},
        {"aim_from", &S::aim_from},
        {"aim", &S::aim},
        {"aim_above", &S::aim_above},
        {"aim_ratio", &S::aim_ratio},
        {"model_converged", &S::model_converged},
        {"pull_back", &S::pull_back},
        {"negligible_weight", &S::negligible_weight},
        {"negligible_iterations", &S::negligible_iterations},
        {"project_from", &S::project_from},
        {"project_weight", &S::project_weight},
        {"project_ratio", &S::project_ratio},
        {"project_floor", &S::project_floor},
        {"project_steps", &S::project_steps},
        {"project_average_steps", &S::project_average_steps},
        {"project_relax", &S::project_relax},
        {"project_relax_allowed", &S::project_relax_allowed},
        {"project_extrapolate", &S::project_extrapolate},
        {"saddle_steps", &S::saddle_steps},
        {"saddle_ratio", &S::saddle_ratio},
        {"saddle_gradient", &S::saddle_gradient},
    };
    return fields;
}

// The schedule's tuning from a dict of its field names (for experiments); unknown names and
// values of the wrong type are errors.
Fast::Schedule schedule_from(const py::dict& values) {
    // Starts from the defaults, so the dict needs to name only the fields that change and an empty
    // dict changes nothing.
    Fast::Schedule schedule;
    for (const auto& item : values) {
        const std::string name = py::str(item.first);
        const py::handle value = item.second;
        const auto& fields = schedule_fields();
        const auto field = std::find_if(fields.begin(), fields.end(),
                                        [&](const ScheduleField& f) { return name == f.name; });
        if (field == fields.end()) {
            throw py::value_error("unknown schedule field '" + name + "'");
        }
        std::visit(
            [&](auto member) {
                using Value = std::remove_reference_t<decltype(schedule.*member)>;
                // Casting to the field's own type is what rejects wrong values: an int field
                // throws on 2.5, while a double field takes the int 3 as 3.0. The expression's
                // type is a reference, which has to be stripped before it can serve as the cast's
                // target.
                schedule.*member = value.cast<Value>();
            },
            field->member);
    }
    return schedule;
}

// The schedule's tuning as a dict of its field names.
py::dict schedule_dict(const Fast::Schedule& schedule) {
    py::dict out;
    for (const ScheduleField& field : schedule_fields()) {
        // Writes each value under the key schedule_from looks up, so an edited copy of this dict
        // can be passed back.
        std::visit([&](auto member) { out[field.name] = schedule.*member; }, field.member);
    }
    return out;
}

// The names must stay those that fast_settings_from accepts for hessian.
const char* hessian_name(Fast::HessianKind kind) {
    return kind == Fast::HessianKind::exact ? "exact" : "gauss-newton";
}

// One of the names of a mode option, as its index in `names`.
std::size_t mode_option(const py::handle& value, const std::string& name,
                        const std::vector<std::string>& names) {
    // A value that is not a str is not cast, so it ends in the error below, which lists the
    // choices, rather than in a general cast error.
    const std::string text = py::isinstance<py::str>(value) ? value.cast<std::string>() : "";
    // The result is a position in names, so callers must list the names in the same order as the
    // values they select with it.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (text == names[i]) {
            return i;
        }
    }
    std::string known;
    for (const std::string& n : names) {
        // Quotes each name and puts a comma before all but the first, as in 'free', 'slide',
        // 'fixed'.
        known += (known.empty() ? "'" : ", '") + n + "'";
    }
    throw py::value_error("option " + name + " must be one of " + known + ", got " +
                          std::string(py::repr(value)));
}

double number_option(const py::handle& value, const std::string& name) {
    // The cast to double would accept a bool and turn True into 1.0.
    if (py::isinstance<py::bool_>(value)) {
        throw py::value_error("option " + name + " must be a number, got a bool");
    }
    const double number = value.cast<double>();
    // Written as a negated >= because comparisons with NaN are false: number < 0.0 would let NaN
    // through. Infinity is caught by isfinite, and zero is allowed.
    if (!(number >= 0.0) || !std::isfinite(number)) {
        throw py::value_error("option " + name + " must be a finite number >= 0, got " +
                              std::string(py::repr(value)));
    }
    return number;
}

// None (no bound) or a pair (low, high) of finite numbers, 0 < low <= 1 <= high.
Fast::EdgeRatio edge_ratio_option(const py::handle& value) {
    Fast::EdgeRatio ratio;
    if (value.is_none()) {
        return ratio;
    }
    // Only builds the exception; the throw stays at each failing test, so all of them give the
    // same message.
    const auto refuse = [&value]() {
        return py::value_error(
            "option edge_ratio must be None or a pair (low, high) of finite numbers with 0 < "
            "low <= 1 <= high, got " +
            std::string(py::repr(value)));
    };
    // A str is a sequence too, and one of two characters would pass the length test. The sequence
    // test comes first so that len is asked only of objects that can have one.
    if (!py::isinstance<py::sequence>(value) || py::isinstance<py::str>(value) ||
        py::len(value) != 2) {
        throw refuse();
    }
    const py::sequence pair = py::reinterpret_borrow<py::sequence>(value);
    for (const py::handle item : pair) {
        if (py::isinstance<py::bool_>(item)) {
            throw refuse();
        }
    }
    ratio.low = pair[0].cast<double>();
    ratio.high = pair[1].cast<double>();
    // The conditions are stated positively and negated as a whole, which also refuses NaN in
    // either place. (0.5, 2) and (1, 1) pass; (0, 2) and (1.2, 2) do not. low needs no isfinite
    // because it is already bounded on both sides.
    if (!(ratio.low > 0.0 && ratio.low <= 1.0 && ratio.high >= 1.0 && std::isfinite(ratio.high))) {
        throw refuse();
    }
    return ratio;
}

}  // namespace

// The engine's settings from `options` (None or a dict): for both engines `tolerance` (the
// run stops at it: both engines), and for the fast engine `hessian`, `edge_floor`,
// `barrier_start`, `schedule` and what holds the vertices: `closeness`, `surface` (a
// reference surface as reference_from takes it, or None), `boundary`, `fairness`,
// `max_deviation`, `edge_ratio`, and the factor's `precision`. Unknown names and values of
// the wrong type are errors.
Fast::Settings fast_settings_from(const std::string& method, const py::handle& options) {
    Fast::Settings fast;
    // No options means the defaults, whichever engine is named.
    if (options.is_none()) {
        return fast;
    }
    if (!py::isinstance<py::dict>(options)) {
        throw py::type_error("options must be a dict or None");
    }
    for (const auto& item : py::reinterpret_borrow<py::dict>(options)) {
        const std::string name = py::str(item.first);
        const py::handle value = item.second;
        // Handled before the engine is looked at, because both engines take it. The continue skips
        // the test below, which refuses all other names for any engine but the fast one.
        if (name == "tolerance") {
            fast.tolerance = number_option(value, name);
            continue;
        }
        if (method != "fast") {
            throw py::value_error("unknown option '" + name + "' of the " + method +
                                  " engine; it takes: tolerance");
        }
        if (name == "hessian") {
            const std::string hessian = value.cast<std::string>();
            if (hessian == "gauss-newton") {
                fast.hessian = Fast::HessianKind::gauss_newton;
            } else if (hessian == "exact") {
                fast.hessian = Fast::HessianKind::exact;
            } else {
                throw py::value_error("hessian must be 'gauss-newton' or 'exact', got '" + hessian +
                                      "'");
            }
        } else if (name == "edge_floor") {
            fast.edge_floor = number_option(value, name);
        } else if (name == "barrier_start") {
            fast.barrier_start = number_option(value, name);
        } else if (name == "schedule") {
            fast.schedule = schedule_from(value.cast<py::dict>());
        } else if (name == "closeness") {
            fast.closeness = mode_option(value, name, {"vertices", "surface"}) == 0
                                 ? Fast::Closeness::vertices
                                 : Fast::Closeness::surface;
        } else if (name == "surface") {
            // None clears the reference. Each option writes only its own field, so the order of
            // the dict's keys does not matter, and no check is made here that closeness and
            // surface fit together.
            fast.reference = value.is_none() ? nullptr : reference_from(value);
        } else if (name == "boundary") {
            // This array and the list of names must keep the same order: 'slide' is found at
            // position 1 and selects modes[1]. Reordering only one of them would silently pick
            // another mode.
            const Fast::Boundary modes[] = {Fast::Boundary::free, Fast::Boundary::slide,
                                            Fast::Boundary::fixed};
            fast.boundary = modes[mode_option(value, name, {"free", "slide", "fixed"})];
        } else if (name == "fairness") {
            fast.fairness = number_option(value, name);
        } else if (name == "max_deviation") {
            fast.max_deviation = number_option(value, name);
        } else if (name == "edge_ratio") {
            fast.edge_ratio = edge_ratio_option(value);
        } else if (name == "precision") {
            // Paired by position with the names below, like the boundary modes: 'single' is at
            // position 2 and selects single_precision.
            const Fast::Precision precisions[] = {Fast::Precision::automatic,
                                                  Fast::Precision::double_precision,
                                                  Fast::Precision::single_precision};
            fast.precision = precisions[mode_option(value, name, {"auto", "double", "single"})];
        } else {
            // A new option needs its own branch above, its name in this message and an entry in
            // fast_defaults.
            throw py::value_error("unknown option '" + name +
                                  "' of the fast engine; it takes: tolerance, hessian, "
                                  "edge_floor, barrier_start, schedule, closeness, surface, "
                                  "boundary, fairness, max_deviation, edge_ratio, precision");
        }
    }
    return fast;
}

// The fast engine's settings and their defaults, as `run` takes them in `options`.
py::dict fast_defaults() {
    // Numbers, hessian and schedule are read from a default Settings and follow any change there.
    // The closeness, surface, boundary, edge_ratio and precision entries are literals, which have
    // to be changed by hand along with the struct's defaults.
    const Fast::Settings defaults;
    py::dict out;
    out["tolerance"] = defaults.tolerance;
    out["hessian"] = hessian_name(defaults.hessian);
    out["edge_floor"] = defaults.edge_floor;
    out["barrier_start"] = defaults.barrier_start;
    out["schedule"] = schedule_dict(defaults.schedule);
    out["closeness"] = "vertices";
    out["surface"] = py::none();
    out["boundary"] = "free";
    out["fairness"] = defaults.fairness;
    out["max_deviation"] = defaults.max_deviation;
    // None is the form edge_ratio_option reads as no bound.
    out["edge_ratio"] = py::none();
    out["precision"] = "auto";
    return out;
}

}  // namespace Bindings
