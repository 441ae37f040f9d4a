// options.hpp: the `options` dict of the native `run` as the engines' settings.
//
// fast_settings_from  Fast::Settings from None or a dict: `tolerance` for both engines and
//                     the fast engine's own options; unknown names and values of the wrong
//                     type are errors (ValueError, TypeError).
// fast_defaults       the options and their defaults, as a dict of the same names.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "fast/run.hpp"

namespace Bindings {

// `method` is the engine's name ("fast" or "reference"): the reference engine takes only
// `tolerance`.
Fast::Settings fast_settings_from(const std::string& method, const pybind11::handle& options);

pybind11::dict fast_defaults();

}  // namespace Bindings
