#include <string>
#include <vector>

#include "cmd/zonewarden/run.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return zonewarden::cmd::run(args);
}
