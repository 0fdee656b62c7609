#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zonewarden::mcp {
class Server;
}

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

// Runs last before the served server listens, after everything the
// service installs; a failure ends the start like any other step. The
// service passes none: executables built for tests add tools of their own.
using ServeExtra = std::function<core::Status(mcp::Server&)>;

// Runs the command line (the arguments after the program name) and returns
// the exit status: 0 success, 1 failure, 2 usage error.
int run(const std::vector<std::string>& args);
int run(const std::vector<std::string>& args, const IO& io, const ServeExtra& extra = {});

}  // namespace zonewarden::cmd
