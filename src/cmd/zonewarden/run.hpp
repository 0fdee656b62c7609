#pragma once

#include <string>
#include <vector>

namespace zonewarden::cmd {

// Runs the command line (the arguments after the program name) and returns
// the exit status.
int run(const std::vector<std::string>& args);

}  // namespace zonewarden::cmd
