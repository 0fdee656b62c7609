#include "cmd/zonewarden/run.hpp"

#include <cstdio>

#include "build_settings.hpp"

namespace zonewarden::cmd {

int run(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "version" || args[0] == "-version" || args[0] == "--version")) {
    std::fwrite(build::kVersion.data(), 1, build::kVersion.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  return 1;
}

}  // namespace zonewarden::cmd
