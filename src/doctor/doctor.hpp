// `zonewarden doctor`: whether the operator's configuration and the runtime
// overlay load and validate, and whether the first-admin setup is complete,
// without starting the server. The token directories, TLS files and DNS
// settings are not examined.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zonewarden::doctor {

struct Report {
  bool Healthy = false;          // "healthy": both files loaded and validated
  std::string ConfigPath;        // "config_path": as given on the command line
  bool RuntimeComplete = false;  // "runtime_complete": false when unhealthy
  std::string Error;             // "error", left out when empty: the first failure
};

// Loads the configuration at path, then the runtime overlay at its
// RuntimePath (a missing overlay means the defaults). Never fails as an
// operation: a failure is the report's Error.
Report Run(const std::string& path);

// The report as one compact JSON object (no line feed).
std::string encode(const Report& r);

// The command, given the arguments after "doctor": flags -config PATH
// (required) and -json. Writes the text line or the JSON report on out and
// flag diagnostics on err. Returns 0 when healthy, 1 when unhealthy or the
// report could not be written, 2 on a usage error.
int runDoctor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zonewarden::doctor
