#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace zonewarden::cmd {

// The value of an environment variable; the empty string when it is unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

// What a command talks to; tests pass string streams and a fixed
// environment, main the process's own.
struct IO {
  std::ostream& out;
  std::ostream& err;
  EnvLookup getenv;
};

// std::cout, std::cerr and the process environment.
IO processIO();

// Runs the command line (the arguments after the program name) and returns
// the exit status: 0 success, 1 failure, 2 usage error.
int run(const std::vector<std::string>& args);
int run(const std::vector<std::string>& args, const IO& io);

}  // namespace zonewarden::cmd
