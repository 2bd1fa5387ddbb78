// routes.h - scripting the library's built-in simulated services from a
// routes document (see the README section "Routes format").
#ifndef KUMCAT_SCAN_ROUTES_H
#define KUMCAT_SCAN_ROUTES_H

#include <string>
#include <vector>

#include "tree_source.h"

namespace kscan {

// Host of the title matcher while the simulated services answer: the library
// needs one, and the simulation routes every request itself.
constexpr char kSimulatedMatcherHost[] = "https://matcher.simulated.invalid";

// Reads a routes document and installs its answers. An id that is not an
// IMDb id ("tt" and 7 to 10 digits) makes its matcher or TV-show route a no
// match, and drops its correction, each with a warning in *warnings. On
// failure returns false with a one-line reason.
bool routes_load_file(const std::string& path, std::vector<std::string>* warnings, std::string* why);

// Installs the answers a synthetic library needs.
bool routes_install_pool(const std::vector<PoolRoute>& pool, std::string* why);

}  // namespace kscan

#endif
