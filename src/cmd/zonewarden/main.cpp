#include <csignal>
#include <string>
#include <vector>

#include "cmd/zonewarden/run.hpp"

int main(int argc, char** argv) {
  // A client that goes away mid-write must cost an error value, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return zonewarden::cmd::run(args);
}
